#include "src/config/fsretry.h"

#include <cstdio>

#include "src/platform/file.h"
#include "src/platform/sys_error.h"

namespace fsretry {

core::Error Do(const std::function<core::Error()>& op, const core::SleepFunc& sleep) {
  core::Error last;
  for (int i = 0; i < kTries; ++i) {
    last = op();
    if (!last || platform::IsNotExist(last)) return last;
    if (i + 1 < kTries) {
      if (sleep)
        (void)sleep(core::Context::Background(), kWait);  // never cut short: no error
      else
        (void)core::RealSleep()(core::Context::Background(), kWait);
    }
  }
  return last;
}

core::Error Rename(const std::string& from, const std::string& to, const core::SleepFunc& sleep) {
  return Do(
      [&]() -> core::Error {
        // Replaces what is there on every system (std::rename does not on Windows).
        return platform::ReplaceFile(from, to);
      },
      sleep);
}

}  // namespace fsretry
