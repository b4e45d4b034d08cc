// Known folders and the protected DACL, as the Windows backends and their
// tests use them.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <shlobj.h>

#include <string>

#include "src/core/error.h"

namespace platform::win {

// A known folder's path (SHGetKnownFolderPath); name is for the error.
core::Result<std::string> KnownFolder(const KNOWNFOLDERID& id, const std::string& name);

// The machine-wide folder of installed programs: Program Files, or
// "<fake root>\Program Files" under a fake root.
core::Result<std::string> ProgramFilesFolder();

// The DACL of the folders this program protects, in SDDL: protected,
// SYSTEM and Administrators with full control, passed on to what is
// inside; the calling user too when the process is not elevated.
std::wstring ProtectedDacl();

}  // namespace platform::win
