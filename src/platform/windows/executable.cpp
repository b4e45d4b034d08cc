// Windows program files: PE ("MZ"), the ".exe" suffix, and a running file
// moved aside to go at the next restart.
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "src/core/text.h"
#include "src/platform/executable.h"
#include "src/platform/path.h"
#include "src/platform/windows/aside.h"
#include "src/platform/windows/folders.h"
#include "src/platform/windows/utf16.h"

namespace platform {

std::string_view ExeSuffix() { return ".exe"; }

std::pair<std::string, std::string> SplitExeName(const std::string& name) {
  if (name.size() > 4 && core::ToLower(name.substr(name.size() - 4)) == ".exe")
    return {name.substr(0, name.size() - 4), name.substr(name.size() - 4)};
  return {name, ""};
}

std::string_view PlatformName() { return "Windows"; }

size_t ProgramMagicSize() { return 2; }

bool LooksLikeProgram(std::string_view head) { return head.size() >= 2 && head.substr(0, 2) == "MZ"; }

bool SamePath(const std::string& a, const std::string& b) {
  auto norm = [](const std::string& p) {
    std::wstring w = win::Widen(p);
    std::replace(w.begin(), w.end(), L'/', L'\\');
    return std::filesystem::path(w).lexically_normal().wstring();
  };
  const std::wstring wa = norm(a), wb = norm(b);
  // The file system's own comparison: upper-case folding of every letter,
  // "ñ" and "Ñ" too.
  return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(), static_cast<int>(wb.size()),
                              TRUE) == CSTR_EQUAL;
}

core::Error RetireRunningProgram(const std::string& path) {
  auto moved = win::MoveAside(path);
  if (!moved) return moved.error();
  return {};
}

// Windows runs a file by its name's suffix; who may run it follows its
// folder (a download is born private, and under Program Files everyone must
// run the program it becomes).
core::Error MakeExecutable(const std::string& path) {
  if (GetFileAttributesW(win::Widen(path).c_str()) == INVALID_FILE_ATTRIBUTES)
    return win::LastError("stat", path);
  return win::InheritAccess(path);
}

namespace win {

core::Result<std::string> AsideName() {
  unsigned char r[8];
  NTSTATUS st = BCryptGenRandom(nullptr, r, sizeof r, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st < 0) return core::Fail(ErrorOf(static_cast<DWORD>(st), "random name"));
  std::string hex;
  for (unsigned char b : r) hex += fmt::format("{:02x}", b);
  return "QuorvelRudovovov-uninstalled-" + hex + ".exe";
}

namespace {

core::Error deleteAtRestart(const std::string& path) {
  if (!MoveFileExW(Widen(path).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT))
    return LastError("schedule " + path + " for removal");
  return {};
}

}  // namespace

core::Result<std::string> MoveAsideVia(const std::string& path, const std::string& tempDir) {
  const std::string own = DirOf(path);
  core::Error last;
  const std::string dirs[] = {tempDir, own};
  for (int i = 0; i < 2; ++i) {
    const std::string& dir = dirs[i];
    if (dir.empty()) continue;
    auto name = AsideName();
    if (!name) {
      last = name.error();
      continue;
    }
    std::string to = JoinPath(dir, *name);
    // Not across volumes: a running file can be renamed but not copied.
    if (!MoveFileExW(Widen(path).c_str(), Widen(to).c_str(), 0)) {
      last = LastError("rename " + path, to);
      continue;
    }
    if (auto e = deleteAtRestart(to)) return core::Fail(e);
    if (i == 1) {
      // Marks run in order at restart: the file first, then the emptied
      // folders.
      std::string parent = DirOf(own);
      if (auto e = deleteAtRestart(own)) return core::Fail(e);
      if (auto e = deleteAtRestart(parent)) return core::Fail(e);
    }
    return to;
  }
  return core::Fail(core::Wrap("move " + path + " aside", last));
}

core::Result<std::string> MoveAside(const std::string& path) {
  std::wstring tmp(MAX_PATH + 1, L'\0');
  DWORD n = GetTempPathW(static_cast<DWORD>(tmp.size()), tmp.data());
  tmp.resize(n < tmp.size() ? n : 0);
  return MoveAsideVia(path, Narrow(tmp));
}

}  // namespace win

}  // namespace platform
