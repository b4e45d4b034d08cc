#include "src/config/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "src/core/json.h"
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

namespace {

bool isDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether dir is the default state folder (which is ours to protect even
// when it already exists).
bool isDefaultDir(const std::string& dir) {
  auto def = DefaultPath();
  if (!def) return false;
  std::error_code ec;
  return std::filesystem::equivalent(std::filesystem::path(*def).parent_path(), dir, ec);
}

// The names in dir that match a shell pattern (leading dots matched only by
// the pattern's own).
core::Result<std::vector<std::string>> namesMatching(const std::string& dir, const std::string& pattern) {
  DIR* d = opendir(dir.c_str());
  if (!d) return core::Fail(platform::Errno("read", dir));
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (fnmatch(pattern.c_str(), e->d_name, FNM_PERIOD) == 0) names.emplace_back(e->d_name);
  }
  closedir(d);
  return names;
}

// "20261215T101502.123Z": sorts as the time does.
std::string stamp() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return fmt::format("{}.{:03}Z", buf, ms % 1000);
}

std::string baseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool IsDamaged(const core::Error& err) { return core::As<DamagedError>(err) != nullptr; }

core::Error secureDir(const std::string& dir, std::string* note) {
  bool existed = isDir(dir);
  if (auto err = platform::MakeDirs(dir, 0700)) return core::Wrap("create config directory", err);
  if (!platform::IsElevated()) return {};
  // Someone else's folder keeps its owner and mode: taking over a shared one
  // would lock its owner out of their own files. The state file is 0600 in
  // any folder.
  if (existed && !isDefaultDir(dir)) {
    if (note) *note = fmt::format("state folder {} already existed; its owner and mode are left as they are", dir);
    return {};
  }
  if (auto err = platform::ProtectFolder(dir)) return core::Wrap("restrict config directory", err);
  return {};
}

core::Error File::EnsureDir() {
  std::lock_guard lock(dirMu_);
  std::string dir = Dir();
  if (dirReady_ && isDir(dir)) return {};
  std::string note;
  core::Error err = secureDir(dir, &note);
  dirReady_ = !err;
  if (!note.empty()) dirNote_ = std::move(note);
  return err;
}

std::string File::DirNote() {
  std::lock_guard lock(dirMu_);
  return dirNote_;
}

core::Result<std::optional<std::string>> File::Load() {
  // Only a regular file is opened; O_NONBLOCK covers the moment between the
  // look and the open, so a FIFO put there never blocks the start.
  struct stat st;
  if (stat(Path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return core::Fail(platform::Errno("open", Path));
  }
  auto notRegular = [&] { return core::Fail(core::Make<DamagedError>(Path + " is not a regular file")); };
  // A folder is no damaged document to move aside: someone put it there.
  if (S_ISDIR(st.st_mode)) return core::Fail(platform::ErrnoOf(EISDIR, "read", Path));
  if (!S_ISREG(st.st_mode)) return notRegular();
  int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return core::Fail(platform::Errno("open", Path));
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return notRegular();
  }
  auto tooLarge = [&] {
    close(fd);
    return core::Fail(core::Make<DamagedError>(
        fmt::format("{} is larger than {} MiB", Path, kMaxStateBytes >> 20)));
  };
  if (static_cast<uint64_t>(st.st_size) > kMaxStateBytes) return tooLarge();
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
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
    // The size may have lied (a file still growing, a special file system).
    if (out.size() + static_cast<size_t>(n) > kMaxStateBytes) return tooLarge();
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return std::optional<std::string>(std::move(out));
}

namespace {
// A kept copy's name after the prefix: its time, and a number when several
// came in one millisecond (or the clock went back). Orders as they were kept.
struct KeptName {
  std::string time;
  int n = 0;
  std::string name;
  bool operator<(const KeptName& o) const { return time != o.time ? time < o.time : n < o.n; }
};

KeptName keptName(const std::string& name, size_t prefix) {
  KeptName k{name.substr(prefix), 0, name};
  if (auto dash = k.time.find('-'); dash != std::string::npos) {
    k.n = std::atoi(k.time.c_str() + dash + 1);
    k.time.resize(dash);
  }
  return k;
}
}  // namespace

core::Result<std::string> File::SetAside() {
  std::lock_guard lock(writeMu_);
  const std::string dir = Dir(), prefix = baseName(Path) + ".damaged-";
  std::vector<KeptName> kept;
  if (auto names = namesMatching(dir, prefix + "*")) {
    for (const auto& n : *names) kept.push_back(keptName(n, prefix.size()));
  }
  std::sort(kept.begin(), kept.end());
  // The new copy sorts after every kept one, so pruning never takes it.
  KeptName next{stamp(), 0, {}};
  if (!kept.empty() && !(kept.back() < next)) next = {kept.back().time, kept.back().n + 1, {}};
  for (int tries = 0;; ++tries) {
    next.name = next.n == 0 ? prefix + next.time : fmt::format("{}{}-{}", prefix, next.time, next.n);
    std::string to = dir + "/" + next.name;
    int rc = renameat2(AT_FDCWD, Path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL && access(to.c_str(), F_OK) != 0) {
      rc = rename(Path.c_str(), to.c_str());  // a file system without RENAME_NOREPLACE
    } else if (rc != 0 && errno == EINVAL) {
      errno = EEXIST;
    }
    if (rc == 0) break;
    if (errno == ENOENT) return std::string();
    if (errno != EEXIST || tries >= 100) return core::Fail(platform::Errno("rename " + Path, to));
    next.n++;
  }
  kept.push_back(next);
  for (size_t i = 0; i + kKeptDamaged < kept.size(); ++i) unlink((dir + "/" + kept[i].name).c_str());
  return dir + "/" + next.name;
}

core::Result<int> File::RemoveStaleTemps() {
  const std::string dir = Dir();
  auto names = namesMatching(dir, ".config-*.tmp");
  if (!names) return core::Fail(names.error());
  int removed = 0;
  for (const auto& n : *names) {
    std::string p = dir + "/" + n;
    if (unlink(p.c_str()) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      return core::Fail(platform::Errno("remove", p));
    }
  }
  return removed;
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

LockedError::LockedError(std::string path, std::string holder)
    : ErrorNode(holder.empty() ? fmt::format("state file {} is in use", path)
                               : fmt::format("state file {} is in use by the program serving {}", path, holder),
                nullptr),
      Path(std::move(path)),
      Holder(std::move(holder)) {}

core::Result<std::unique_ptr<StateLock>> StateLock::Acquire(const std::string& statePath, std::string_view holder) {
  const std::string path = statePath + ".lock";
  auto fail = [](const core::Error& err) { return core::Fail(core::Wrap("lock state file", err)); };
  // Not following a link and not blocking on a FIFO: in a folder others can
  // write, the lock file is only ever a plain file of ours.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return fail(platform::Errno("open", path));
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return fail(core::New(path + " is not a regular file"));
  }
  int rc;
  while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    int why = errno;
    if (why != EWOULDBLOCK) {
      close(fd);
      return fail(platform::ErrnoOf(why, "lock", path));
    }
    char buf[256];
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    close(fd);
    std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    // Shown to a person: printable ASCII only, else unknown.
    text = std::string(core::TrimSpace(text));
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; })) text.clear();
    return core::Fail(core::Make<LockedError>(statePath, std::move(text)));
  }
  // Who holds it, for whoever finds it taken; only into a file of ours.
  if (st.st_uid == geteuid() && ftruncate(fd, 0) == 0 && !holder.empty()) {
    std::string line = std::string(holder) + "\n";
    (void)!pwrite(fd, line.data(), line.size(), 0);
  }
  return std::unique_ptr<StateLock>(new StateLock(fd));
}

StateLock::~StateLock() { close(fd_); }

core::Result<std::string> DefaultPath() {
  return DefaultPathFrom(platform::ProgramDataFolder(), std::getenv("ProgramData"));
}

}  // namespace config
