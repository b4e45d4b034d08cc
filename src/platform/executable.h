// Program files of this platform: their name suffix, the check that a
// download is a program this platform runs, making a file runnable, and the
// file operations the updater uses (a seam, so tests can make one fail).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "src/core/error.h"

namespace platform {

// The suffix of program file names: ".exe" on Windows, none on Linux.
std::string_view ExeSuffix();

// A program file name split into its name and its suffix ("Quorvel.exe" ->
// {"Quorvel", ".exe"} on Windows; the whole name on Linux).
std::pair<std::string, std::string> SplitExeName(const std::string& name);

// The platform's name as messages show it ("Linux").
std::string_view PlatformName();
// How many leading bytes LooksLikeProgram needs.
size_t ProgramMagicSize();
// Whether a file starting with these bytes is a program of this platform
// (the ELF magic on Linux).
bool LooksLikeProgram(std::string_view head);

// Whether two paths name the same file as this system compares names
// (letter case and separators ignored on Windows), without touching it.
bool SamePath(const std::string& a, const std::string& b);

// Takes the running program's own file away for good. Windows cannot
// delete a running image: it is moved aside and deleted at the next restart
// of the computer (with its emptied folders when it had to stay in them).
// Linux unlinks it. A missing file is an error IsNotExist recognises.
core::Error RetireRunningProgram(const std::string& path);

// Lets the owner (and others, as installed programs are) run the file.
core::Error MakeExecutable(const std::string& path);

// File operations with SysError failures (so IsNotExist works through them).
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Renames from over to, replacing what is there (ReplaceFile).
  virtual core::Error Replace(const std::string& from, const std::string& to);
  // A missing file is an error that IsNotExist recognises.
  virtual core::Error Remove(const std::string& path);
  virtual bool Exists(const std::string& path);
};

// The real file system.
FileOps& RealFiles();

}  // namespace platform
