// An operating-system failure with the operation, the path and errno, so that
// callers can test for "file does not exist" through any wrapping.
#pragma once

#include <string>

#include "src/core/error.h"

namespace platform {

class SysError : public core::ErrorNode {
 public:
  SysError(std::string op, std::string path, int err);
  // "<op> <path>: <reason>", or "<op>: <reason>" without a path.
  std::string Text() const override;

  std::string Op;
  std::string Path;
  int Errno;
};

// A SysError for the current errno.
core::Error Errno(std::string op, std::string path = {});
core::Error ErrnoOf(int err, std::string op, std::string path = {});

// Whether err is, or wraps, a failure because a file or folder does not exist.
bool IsNotExist(const core::Error& err);

}  // namespace platform
