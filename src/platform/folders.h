// Known folders, the process's elevation and folder protection: the parts of
// the operating system the state file needs.
#pragma once

#include <string>

#include "src/core/error.h"

namespace platform {

// The environment variable that puts the system's own folders and tools
// under another folder: a fake system for tests, so that a suite run as
// root on a machine with systemd never touches the real installation.
inline constexpr const char* kRootVariable = "QUORVEL_RUDOVOVOV_ROOT";

// A path of the system ("/etc/systemd/system", "/usr/bin/systemctl") under
// the fake root when one is set, else unchanged.
std::string SystemPath(const std::string& path);
// Whether a fake root is set.
bool FakeRoot();

// The machine-wide program-data folder. On Linux this is fixed at /var/lib
// (under the fake root, when set) and the lookup cannot fail, so callers' fallback to the ProgramData
// environment variable (used only when the lookup fails or is empty) never
// applies here.
core::Result<std::string> ProgramDataFolder();

// The machine-wide folder of installed programs: Program Files on Windows,
// /opt on Linux (under the fake root, when set).
core::Result<std::string> ProgramFilesFolder();

// Whether the process runs with administrator rights (root on Linux).
bool IsElevated();

// Restricts an existing folder to the system and administrators: mode 0700
// and, when running as root, owned by root. The failing step's error is
// returned as it is.
core::Error ProtectFolder(const std::string& dir);

// Whether only the system (and this user) can change dir and what lies
// above it, so that nobody else can plant or swap a file there: each folder
// on the way from the root, links resolved and not, is owned by root or this
// user, and none is writable by others, save a folder above dir that has
// the sticky bit (as /tmp does). The error names the first folder that
// fails and why. A Windows folder is taken as it is (its ACL is set by
// ProtectFolder where the program made it).
core::Error CheckFolderTrusted(const std::string& dir);

// Who may use a folder this program creates.
enum class FolderAccess {
  Private,  // the owner alone (state, the sealing secret)
  Public,   // everyone may read and enter it, the owner alone change it (the program's folder)
};

// Creates dir and every missing parent with the given access.
core::Error MakeDirs(const std::string& dir, FolderAccess access);

// Removes dir when it is empty; anything else is an error.
core::Error RemoveEmptyDir(const std::string& dir);

}  // namespace platform
