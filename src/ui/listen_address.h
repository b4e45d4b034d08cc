// The setup page's address rule: it listens on a fixed loopback address, and
// answers only requests whose Host names that address. The command line
// checks --listen with the same rule.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/core/error.h"

namespace ui {

inline constexpr const char* kDefaultListen = "127.0.0.1:47380";

// The rule on the listen address; also the setup server's accepted Host
// values (the address as a browser writes it, and "localhost:<port>" for
// 127.0.0.1).
core::Result<std::vector<std::string>> AllowedHosts(std::string_view listen);

}  // namespace ui
