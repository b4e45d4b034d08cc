#include "src/config/fsretry.h"

#include <cstdio>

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
        if (std::rename(from.c_str(), to.c_str()) != 0) return platform::Errno("rename " + from, to);
        return {};
      },
      sleep);
}

}  // namespace fsretry
