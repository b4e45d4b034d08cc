// This test program doubles as the child that the process tests start:
// "--helper=<mode>" as its first argument makes it act before main runs.
#pragma once

#include <string>
#include <vector>

namespace platform::testing {

// The running test program's own path (UTF-8).
std::string SelfPath();

// Arguments that need quoting; "--helper=expect" exits 0 when given exactly
// these.
const std::vector<std::string>& ExpectedArgs();

}  // namespace platform::testing
