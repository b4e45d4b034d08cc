// The running process itself: the name of its threads as tools show them.
#pragma once

#include <string_view>

namespace platform {

// Names the calling thread for ps, top and debuggers (at most 15 bytes are
// kept on Linux).
void NameThisThread(std::string_view name);

}  // namespace platform
