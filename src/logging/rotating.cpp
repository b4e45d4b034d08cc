#include "src/logging/rotating.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include <cstring>

namespace logging {

namespace {
// "<op> <path>: <reason>" for the current errno.
core::Error sysErr(std::string_view op, const std::string& path) {
  char buf[256];
  return core::New(fmt::format("{} {}: {}", op, path, strerror_r(errno, buf, sizeof buf)));
}
}  // namespace

Rotating::Rotating(std::string path, int64_t maxBytes, int files)
    : path_(std::move(path)), maxBytes_(maxBytes), files_(files < 1 ? 1 : files) {}

Rotating::~Rotating() {
  if (fd_ >= 0) close(fd_);
}

core::Error Rotating::openLocked() {
  // The folder may be writable by others (a --config folder): never follow a
  // link planted at the log's name, and never block on a FIFO there.
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return sysErr("open", path_);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    auto err = sysErr("stat", path_);
    close(fd);
    return err;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return core::New(fmt::format("open {}: not a regular file", path_));
  }
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

core::Error Rotating::rotateLocked() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  auto backup = [this](int n) { return fmt::format("{}.{}", path_, n); };
  if (files_ == 1) {
    unlink(path_.c_str());
  } else {
    // A missing backup is normal; failures here never stop logging.
    unlink(backup(files_ - 1).c_str());
    for (int n = files_ - 2; n >= 1; --n) std::rename(backup(n).c_str(), backup(n + 1).c_str());
    std::rename(path_.c_str(), backup(1).c_str());
  }
  return openLocked();
}

core::Result<size_t> Rotating::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (fd_ < 0 || (size_ > 0 && size_ + static_cast<int64_t>(bytes.size()) > maxBytes_)) {
    if (auto err = rotateLocked()) return core::Fail(err);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = sysErr("write", path_);
      size_ += static_cast<int64_t>(done);
      return core::Fail(err);
    }
    done += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(done);
  return done;
}

core::Error Rotating::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  int rc = close(fd_);
  fd_ = -1;
  if (rc != 0) return sysErr("close", path_);
  return {};
}

core::Result<std::unique_ptr<Rotating>> OpenRotating(const std::string& path, int64_t maxBytes, int files) {
  auto r = std::make_unique<Rotating>(path, maxBytes, files);
  {
    std::lock_guard lock(r->mu_);
    if (auto err = r->openLocked()) return core::Fail(err);
  }
  return r;
}

}  // namespace logging
