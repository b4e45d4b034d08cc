#include "src/logging/rotating.h"

#include <fmt/format.h>

namespace logging {

Rotating::Rotating(std::string path, int64_t maxBytes, int files)
    : path_(std::move(path)), maxBytes_(maxBytes), files_(files < 1 ? 1 : files) {}

Rotating::~Rotating() = default;

core::Error Rotating::openLocked() {
  // The folder may be writable by others (a --config folder): the file layer
  // never follows a link planted at the log's name, nor blocks on a FIFO.
  auto f = platform::OpenAppend(path_);
  if (!f) return f.error();
  auto size = f->Size();
  if (!size) return size.error();
  file_ = std::move(*f);
  size_ = static_cast<int64_t>(*size);
  return {};
}

core::Error Rotating::rotateLocked() {
  (void)file_.Close();
  auto backup = [this](int n) { return fmt::format("{}.{}", path_, n); };
  if (files_ == 1) {
    (void)platform::RemoveFile(path_);
  } else {
    // A missing backup is normal; failures here never stop logging.
    (void)platform::RemoveFile(backup(files_ - 1));
    for (int n = files_ - 2; n >= 1; --n) (void)platform::ReplaceFile(backup(n), backup(n + 1));
    (void)platform::ReplaceFile(path_, backup(1));
  }
  return openLocked();
}

core::Result<size_t> Rotating::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (!file_.IsOpen() || (size_ > 0 && size_ + static_cast<int64_t>(bytes.size()) > maxBytes_)) {
    if (auto err = rotateLocked()) return core::Fail(err);
  }
  if (auto err = file_.Write(bytes)) {
    // Part may have been written: the file tells how much it holds.
    if (auto size = file_.Size()) size_ = static_cast<int64_t>(*size);
    return core::Fail(err);
  }
  size_ += static_cast<int64_t>(bytes.size());
  return bytes.size();
}

core::Error Rotating::Close() {
  std::lock_guard lock(mu_);
  return file_.Close();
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
