// File operations that may fail for a moment (a scanner or another process
// holding the file) are tried again a few times.
#pragma once

#include <functional>
#include <string>

#include "src/core/clock.h"
#include "src/core/error.h"

namespace fsretry {

inline constexpr int kTries = 20;
inline constexpr core::Millis kWait{250};

// Calls op up to 20 times, 250 ms apart, until it succeeds. A failure that is
// (or wraps) "file does not exist" is returned at once, unchanged; after 20
// failures the last one is returned. sleep defaults to a real wait.
core::Error Do(const std::function<core::Error()>& op, const core::SleepFunc& sleep = nullptr);

// Do of a plain rename.
core::Error Rename(const std::string& from, const std::string& to, const core::SleepFunc& sleep = nullptr);

}  // namespace fsretry
