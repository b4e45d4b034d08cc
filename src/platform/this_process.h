// The running process and its machine: the names tools show.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Names the calling thread for ps, top and debuggers (at most 15 bytes are
// kept on Linux).
void NameThisThread(std::string_view name);

// The computer's name; empty when it cannot be read.
std::string HostName();

}  // namespace platform
