/*
 * Keeps one document on disk by replacing it whole through a temporary file, and looks after its
 * folder, its damaged copies and the lock that reserves it. Save first has the folder set up
 * through EnsureDir, which remembers success and repeats the work when the folder has disappeared,
 * then writes and sorts failures by the step they came from. Load and SetAside work together: an
 * error that IsDamaged recognises is the caller's cue to move the file away. StateLock must be
 * held before RemoveStaleTemps, which cannot tell an abandoned temporary file from one still being
 * written.
 */
#include "src/config/file.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "src/core/json.h"
#include "src/platform/file.h"
#include "src/platform/folders.h"
#include "src/platform/path.h"
#include "src/platform/sys_error.h"

namespace config {

namespace {
// The temporary files of saves: ".config-<unique>.tmp" beside the state file.
constexpr std::string_view kTempPrefix = ".config-", kTempSuffix = ".tmp";
}  // namespace

File::File(std::string path) : Path(std::move(path)) {}

std::string File::Dir() const { return platform::DirOf(Path); }

namespace {

// Whether dir is the default state folder (which is ours to protect even
// when it already exists).
bool isDefaultDir(const std::string& dir) {
  // With no default path to compare against, the folder counts as not ours.
  auto def = DefaultPath();
  if (!def) return false;
  std::error_code ec;
  // Compares the folders themselves rather than their spelling, so another route to the same
  // folder matches. With ec passed, a folder that cannot be examined gives false instead of an
  // exception.
  return std::filesystem::equivalent(std::filesystem::path(*def).parent_path(), dir, ec);
}

// The names in dir that start with prefix and end with suffix.
core::Result<std::vector<std::string>> namesMatching(const std::string& dir, std::string_view prefix,
                                                     std::string_view suffix) {
  auto names = platform::ListDir(dir);
  if (!names) return core::Fail(names.error());
  std::vector<std::string> out;
  for (auto& n : *names) {
    // The length test keeps prefix and suffix from sharing characters: for temporary files a name
    // needs at least 8 + 4 = 12. An empty suffix matches on the prefix alone.
    if (n.size() >= prefix.size() + suffix.size() && n.starts_with(prefix) && n.ends_with(suffix))
      out.push_back(std::move(n));
  }
  return out;
}

// "20261215T101502.123Z": sorts as the time does.
std::string stamp() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  // Every field is zero-padded, so comparing text compares times: 1234567890123 ms splits into
  // second 1234567890 and ".123".
  return fmt::format("{:%Y%m%dT%H%M%S}.{:03}Z", fmt::gmtime(secs), ms % 1000);
}

}  // namespace

bool IsDamaged(const core::Error& err) { return core::As<DamagedError>(err) != nullptr; }

core::Error secureDir(const std::string& dir, std::string* note) {
  // Asked before MakeDirs, since afterwards the folder exists either way and a new one could not
  // be told from an old one.
  bool existed = platform::IsDir(dir);
  if (auto err = platform::MakeDirs(dir, platform::FolderAccess::Private))
    return core::Wrap("create config directory", err);
  if (!platform::IsElevated()) return {};
  // Elevated, the program trusts what it finds here (the state, the lock's
  // holder, the log it appends to): a folder that another user can change
  // is refused, not used and not taken over.
  auto untrusted = [&](const core::Error& why) {
    return core::Wrap(
        fmt::format(
            "config directory {} can be changed by another user, so the elevated program does not use it",
            dir),
        why);
  };
  // An existing folder of ours keeps its owner and mode.
  if (existed && !isDefaultDir(dir)) {
    if (auto err = platform::CheckFolderTrusted(dir)) return untrusted(err);
    if (note)
      *note = fmt::format("state folder {} already existed; its owner and mode are left as they are", dir);
    return {};
  }
  if (auto err = platform::ProtectFolder(dir)) return core::Wrap("restrict config directory", err);
  // Ours now; what lies above it must be too.
  if (auto err = platform::CheckFolderTrusted(dir)) return untrusted(err);
  return {};
}

core::Error File::EnsureDir() {
  std::lock_guard lock(dirMu_);
  std::string dir = Dir();
  // The flag alone is not enough: a folder deleted since then must go through secureDir again to
  // regain its protection.
  if (dirReady_ && platform::IsDir(dir)) return {};
  std::string note;
  core::Error err = secureDir(dir, &note);
  dirReady_ = !err;
  // A set-up with nothing to say leaves the earlier note in place.
  if (!note.empty()) dirNote_ = std::move(note);
  return err;
}

std::string File::DirNote() {
  std::lock_guard lock(dirMu_);
  return dirNote_;
}

core::Result<std::optional<std::string>> File::Load() {
  auto bytes = platform::ReadFile(Path, kMaxStateBytes);
  if (!bytes) {
    // Only a refused file becomes DamagedError. Other read failures stay as they are, so a passing
    // fault is not taken for a bad document and the file set aside.
    if (auto* refused = core::As<platform::RefusedFileError>(bytes.error()))
      return core::Fail(core::Make<DamagedError>(refused->Text()));
    return core::Fail(bytes.error());
  }
  return bytes;
}

namespace {
// A kept copy's name after the prefix: its time, and a number when several
// came in one millisecond (or the clock went back). Orders as they were kept.
struct KeptName {
  std::string time;
  int n = 0;
  std::string name;
  // Numbers compare as integers, so copy 10 follows copy 9, which plain text order would reverse.
  bool operator<(const KeptName& o) const { return time != o.time ? time < o.time : n < o.n; }
};

// The stamp holds no dash, so the first one starts the number: "20261215T101502.123Z-2" gives that
// time and n = 2, and without a dash n stays 0.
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
  const std::string dir = Dir(), prefix = platform::BaseOf(Path) + ".damaged-";
  std::vector<KeptName> kept;
  // If the folder cannot be listed, kept stays empty: the file is still moved, but no older copy
  // is pruned this time.
  if (auto names = namesMatching(dir, prefix, "")) {
    for (const auto& n : *names) kept.push_back(keptName(n, prefix.size()));
  }
  std::sort(kept.begin(), kept.end());
  // The new copy sorts after every kept one, so pruning never takes it.
  KeptName next{stamp(), 0, {}};
  // When the clock reads the same as or earlier than the newest copy, that copy's time is reused
  // with the next number: after "...123Z-1" comes "...123Z-2".
  if (!kept.empty() && !(kept.back() < next)) next = {kept.back().time, kept.back().n + 1, {}};
  for (int tries = 0;; ++tries) {
    next.name = next.n == 0 ? prefix + next.time : fmt::format("{}{}-{}", prefix, next.time, next.n);
    std::string to = platform::JoinPath(dir, next.name);
    auto err = platform::RenameNoReplace(Path, to);
    if (!err) break;
    if (platform::IsNotExist(err)) return std::string();
    // A taken name moves on to the next number; any other failure, or the 101st taken name, ends
    // the attempt with the file still in place.
    if (!platform::IsExist(err) || tries >= 100) return core::Fail(err);
    next.n++;
  }
  kept.push_back(next);
  // Adding on the left avoids unsigned wrap-around when few copies exist: with 5 kept, indexes 0
  // and 1 go; with 2, none do.
  for (size_t i = 0; i + kKeptDamaged < kept.size(); ++i)
    (void)platform::RemoveFile(platform::JoinPath(dir, kept[i].name));
  return platform::JoinPath(dir, next.name);
}

core::Result<int> File::RemoveStaleTemps() {
  const std::string dir = Dir();
  auto names = namesMatching(dir, kTempPrefix, kTempSuffix);
  if (!names) return core::Fail(names.error());
  int removed = 0;
  for (const auto& n : *names) {
    if (auto err = platform::RemoveFile(platform::JoinPath(dir, n)); !err) {
      ++removed;
    } else if (!platform::IsNotExist(err)) {
      return core::Fail(err);
    }
  }
  return removed;
}

core::Error File::Save(std::string_view bytes) {
  // Shared with SetAside, so a save and a move aside cannot interleave. EnsureDir takes dirMu_
  // inside it, and the reverse order could deadlock.
  std::lock_guard lock(writeMu_);
  if (auto err = EnsureDir()) return err;
  using Step = platform::WriteFileError::Step;
  auto err = platform::WriteFileAtomic(
      Path, bytes,
      {.TempPattern = platform::JoinPath(Dir(), fmt::format("{}*{}", kTempPrefix, kTempSuffix)),
       .Access = {},
       .Replace = {}});
  auto* failed = core::As<platform::WriteFileError>(err);
  // Covers success as well as errors that carry no step.
  if (!failed) return err;
  switch (failed->At) {
    case Step::Create:
      return core::Wrap("create temp state file", err);
    case Step::Write:
      return core::Wrap("write state file", err);
    case Step::Flush:
      return core::Wrap("flush state file", err);
    case Step::Close:
      return core::Wrap("close state file", err);
    case Step::Replace:
      return core::Wrap("replace state file", err);
    case Step::FlushFolder:
      break;
  }
  // Reached only from FlushFolder, after the replacement, so callers can tell this from a save
  // that left the old document.
  return core::Make<NotFlushedError>(err);
}

bool WrittenNotFlushed(const core::Error& err) { return core::As<NotFlushedError>(err) != nullptr; }

core::Error File::Remove() {
  if (auto err = platform::RemoveFile(Path); err && !platform::IsNotExist(err)) return err;
  return {};
}

core::Result<std::string> DefaultPathFrom(const core::Result<std::string>& known, const char* env) {
  // The known folder wins, then env, which may be null. Trailing slashes are trimmed before
  // joining, but a lone "/" is kept.
  std::string base = known ? *known : std::string();
  if (base.empty() && env) base = env;
  if (base.empty()) {
    std::string why = known ? std::string("empty known folder") : known.error().Text();
    return core::Fail(core::WrapText("find ProgramData: " + why, known ? core::Error() : known.error()));
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return platform::JoinPath(platform::JoinPath(platform::JoinPath(base, "Quorvel"), "Rudovovov"),
                            "config.json");
}

// The base is initialised first, so the message reads path and holder before they are moved into
// the members.
LockedError::LockedError(std::string path, std::string holder)
    : ErrorNode(holder.empty()
                    ? fmt::format("state file {} is in use", path)
                    : fmt::format("state file {} is in use by the program serving {}", path, holder),
                nullptr),
      Path(std::move(path)),
      Holder(std::move(holder)) {}

core::Result<std::unique_ptr<StateLock>> StateLock::Acquire(const std::string& statePath,
                                                            std::string_view holder) {
  // The lock sits on its own file because each save replaces the state file, and a lock on that
  // would stay with the replaced one.
  auto lock = platform::FileLock::TryLock(statePath + ".lock", holder);
  if (lock) return std::unique_ptr<StateLock>(new StateLock(std::move(*lock)));
  if (auto* held = core::As<platform::LockHeldError>(lock.error())) {
    // Shown to a person: printable ASCII only, else unknown.
    std::string text = held->Holder;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; })) text.clear();
    return core::Fail(core::Make<LockedError>(statePath, std::move(text)));
  }
  return core::Fail(core::Wrap("lock state file", lock.error()));
}

core::Result<std::string> DefaultPath() {
  return DefaultPathFrom(platform::ProgramDataFolder(), std::getenv("ProgramData"));
}

}  // namespace config
