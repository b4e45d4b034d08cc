#include "src/config/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "src/platform/folders.h"
#include "src/platform/sys_error.h"

namespace config {

namespace {

core::Error writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Errno("write", path);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

File::File(std::string path) : Path(std::move(path)) {}

std::string File::Dir() const {
  auto slash = Path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : Path.substr(0, slash);
}

core::Error secureDir(const std::string& dir) {
  if (auto err = platform::MakeDirs(dir, 0700)) return core::Wrap("create config directory", err);
  if (!platform::IsElevated()) return {};
  if (auto err = platform::ProtectFolder(dir)) return core::Wrap("restrict config directory", err);
  return {};
}

core::Error File::EnsureDir() {
  std::call_once(once_, [this] { dirErr_ = secureDir(Dir()); });
  return dirErr_;
}

core::Result<std::optional<std::string>> File::Load() {
  int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return core::Fail(platform::Errno("open", Path));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = platform::Errno("read", Path);
      close(fd);
      return core::Fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return std::optional<std::string>(std::move(out));
}

core::Error File::Save(std::string_view bytes) {
  std::lock_guard lock(writeMu_);
  if (auto err = EnsureDir()) return err;
  std::string dir = Dir();
  std::string tmp = dir + "/.config-XXXXXX.tmp";
  int fd = mkostemps(tmp.data(), 4, O_CLOEXEC);
  if (fd < 0) return core::Wrap("create temp state file", platform::Errno("open", dir + "/.config-*.tmp"));
  auto fail = [&](std::string_view context, core::Error err, bool open) {
    if (open) close(fd);
    unlink(tmp.c_str());
    return core::Wrap(context, err);
  };
  if (auto err = writeAll(fd, bytes, tmp)) return fail("write state file", err, true);
  if (fsync(fd) != 0) return fail("flush state file", platform::Errno("sync", tmp), true);
  if (close(fd) != 0) return fail("close state file", platform::Errno("close", tmp), false);
  if (rename(tmp.c_str(), Path.c_str()) != 0)
    return fail("replace state file", platform::Errno("rename " + tmp, Path), false);
  // The rename lives in the folder: without this flush a power cut could
  // bring the previous document back.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return core::Make<NotFlushedError>(platform::Errno("open", dir));
  int rc = fsync(dfd);
  auto err = rc != 0 ? platform::Errno("sync", dir) : core::Error();
  close(dfd);
  if (err) return core::Make<NotFlushedError>(err);
  return {};
}

bool WrittenNotFlushed(const core::Error& err) { return core::As<NotFlushedError>(err) != nullptr; }

core::Error File::Remove() {
  if (unlink(Path.c_str()) != 0 && errno != ENOENT) return platform::Errno("remove", Path);
  return {};
}

core::Result<std::string> DefaultPathFrom(const core::Result<std::string>& known, const char* env) {
  std::string base = known ? *known : std::string();
  if (base.empty() && env) base = env;
  if (base.empty()) {
    std::string why = known ? std::string("empty known folder") : known.error().Text();
    return core::Fail(core::WrapText("find ProgramData: " + why, known ? core::Error() : known.error()));
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/Quorvel/Rudovovov/config.json";
}

core::Result<std::string> DefaultPath() {
  return DefaultPathFrom(platform::ProgramDataFolder(), std::getenv("ProgramData"));
}

}  // namespace config
