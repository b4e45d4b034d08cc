// A program file that may be running, taken out of the way for good: a
// running program cannot be deleted on Windows, so it is moved aside and
// marked for deletion at the next restart of the computer. (Linux unlinks a
// running file, so this has no Linux counterpart.)
#pragma once

#include <string>

#include "src/core/error.h"

namespace platform::win {

// Moves path to the system's temporary folder (else beside itself) under a
// fresh AsideName() and marks it for deletion at the next restart, with its
// folder and that folder's parent when it stayed beside itself. Answers the
// path it was moved to. Failures: "move <path> aside: <cause>",
// "schedule <moved> for removal: <cause>".
core::Result<std::string> MoveAside(const std::string& path);

// "QuorvelRudovovov-uninstalled-" + 16 lower-case hex digits of system
// randomness + ".exe".
core::Result<std::string> AsideName();

// MoveAside with tempDir in place of the system's temporary folder.
core::Result<std::string> MoveAsideVia(const std::string& path, const std::string& tempDir);

}  // namespace platform::win
