#include "src/platform/sys_error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {

SysError::SysError(std::string op, std::string path, int err)
    : Op(std::move(op)), Path(std::move(path)), Errno(err) {}

std::string SysError::Text() const {
  char buf[256];
#ifdef _WIN32
  std::string reason = strerror_s(buf, sizeof buf, Errno) == 0 ? buf : "error " + std::to_string(Errno);
#else
  std::string reason = strerror_r(Errno, buf, sizeof buf);
#endif
  // Lower-case first letter so the text reads as one sentence after a colon.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z'))
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  std::string t = Op;
  if (!Path.empty()) t += " " + Path;
  return t + ": " + reason;
}

core::Error Errno(std::string op, std::string path) { return ErrnoOf(errno, std::move(op), std::move(path)); }

core::Error ErrnoOf(int err, std::string op, std::string path) {
  return core::Make<SysError>(std::move(op), std::move(path), err);
}

bool IsNotExist(const core::Error& err) {
  auto* e = core::As<SysError>(err);
  return e && e->Errno == ENOENT;
}

}  // namespace platform
