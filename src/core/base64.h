// Standard base64 with padding.
#pragma once

#include <string>
#include <string_view>

namespace core {

std::string Base64Encode(std::string_view bytes);

// Decodes standard base64 with padding into out. Strict decoding takes only
// the canonical form; lenient decoding reads as the ordering service's
// encoders may write: line breaks are skipped and unused trailing bits may
// be set. False on anything else.
bool Base64Decode(std::string_view text, std::string& out, bool strict = true);

}  // namespace core
