// Asking a program file for its version, and the bounded capture writer that
// keeps the first bytes of a stream.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/context.h"

namespace update {

// Keeps the first max bytes ever written and drops the rest; Write always
// reports every offered byte as written, so a writer that fans out to it is
// never cut short.
class prefix {
 public:
  explicit prefix(size_t max) : max(max) {}
  size_t Write(std::string_view p) {
    if (b.size() < max) b.append(p.substr(0, max - b.size()));
    return p.size();
  }
  std::string b;
  size_t max;
};

// Runs path with args followed by "version" (no shell, output captured,
// killed with whatever it started when ctx ends) and answers the version it prints as
// "Quorvel Rudovovov <version>"; empty when it cannot be started, fails, or
// prints anything else.
std::string ProgramVersion(const core::Context& ctx, const std::string& path,
                           const std::vector<std::string>& args);

}  // namespace update
