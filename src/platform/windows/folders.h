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

// The owner, in SDDL, of what an elevated run protects: Administrators. An
// owner may always rewrite the DACL, so a folder or file an ordinary user
// made first must not stay theirs. Empty without administrator rights
// (ownership cannot be given away then).
std::wstring ProtectedOwner();

// The descriptor of a private file, in SDDL: ProtectedOwner (when any) and
// the protected DACL of ProtectedDacl, for a file (nothing passed on).
std::wstring PrivateFileDescriptor();

// Gives a file (or folder) the rights its folder passes on, and nothing of
// its own: what a program copied or downloaded into Program Files needs so
// that everyone may run it, whatever it was created with.
core::Error InheritAccess(const std::string& path);

// A security descriptor from its SDDL text, freed with the object.
class Descriptor {
 public:
  explicit Descriptor(const std::wstring& sddl);
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  const core::Error& Err() const { return err_; }
  PSECURITY_DESCRIPTOR Get() const { return sd_; }
  // Its parts; null when absent.
  PACL Dacl() const;
  PSID Owner() const;

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  core::Error err_;
};

}  // namespace platform::win
