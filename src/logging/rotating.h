// A size-limited log file with numbered backups ("<path>.1" is the newest).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "src/core/error.h"
#include "src/platform/file.h"

namespace logging {

class Rotating {
 public:
  Rotating(std::string path, int64_t maxBytes, int files);
  ~Rotating();
  Rotating(const Rotating&) = delete;
  Rotating& operator=(const Rotating&) = delete;

  // Appends bytes, rotating first when no file is open or when a non-empty
  // file would grow past the limit. A rotation failure is returned and
  // nothing is written.
  core::Result<size_t> Write(std::string_view bytes);
  // Closes the live file; a later Write rotates and reopens.
  core::Error Close();

  const std::string& Path() const { return path_; }

 private:
  friend core::Result<std::unique_ptr<Rotating>> OpenRotating(const std::string&, int64_t, int);
  core::Error openLocked();
  core::Error rotateLocked();

  const std::string path_;
  const int64_t maxBytes_;
  const int files_;
  std::mutex mu_;              // guards file_ and size_: writes, rotation and closing
  platform::FileHandle file_;  // the live file, opened for appending
  int64_t size_ = 0;
};

// Opens (creating, mode 0600) the live file at path. files below 1 count as 1.
core::Result<std::unique_ptr<Rotating>> OpenRotating(const std::string& path, int64_t maxBytes, int files);

}  // namespace logging
