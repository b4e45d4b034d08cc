// Known folders, the token's elevation and folder protection on Windows.
// The folders this program keeps its state in get a protected DACL: SYSTEM
// and Administrators with full control, nothing inherited from above, and
// the same passed on to everything inside.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "src/platform/folders.h"
#include "src/platform/windows/folders.h"
#include "src/platform/windows/utf16.h"

namespace platform {

namespace {

bool separator(char c) { return c == '\\' || c == '/'; }

// A fake root is an absolute path ("C:\root", "\\server\share\root").
std::string fakeRoot() {
  const char* r = std::getenv(kRootVariable);
  if (!r) return {};
  std::string root(r);
  bool absolute = (root.size() >= 3 && root[1] == ':' && separator(root[2])) ||
                  (root.size() >= 2 && separator(root[0]) && separator(root[1]));
  if (!absolute) return {};
  while (root.size() > 3 && separator(root.back())) root.pop_back();
  return root;
}

}  // namespace

bool FakeRoot() { return !fakeRoot().empty(); }

std::string SystemPath(const std::string& path) { return fakeRoot() + path; }

core::Result<std::string> ProgramDataFolder() {
  if (FakeRoot()) return SystemPath("\\ProgramData");
  return win::KnownFolder(FOLDERID_ProgramData, "ProgramData");
}

core::Result<std::string> ProgramFilesFolder() { return win::ProgramFilesFolder(); }

bool IsElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  win::Handle t(token);
  TOKEN_ELEVATION e{};
  DWORD size = 0;
  return GetTokenInformation(t.get(), TokenElevation, &e, sizeof e, &size) && e.TokenIsElevated != 0;
}

namespace win {

core::Result<std::string> KnownFolder(const KNOWNFOLDERID& id, const std::string& name) {
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  std::string out = SUCCEEDED(hr) && path ? Narrow(path) : std::string();
  CoTaskMemFree(path);
  if (FAILED(hr)) return core::Fail(ErrorOf(static_cast<DWORD>(hr), "find the " + name + " folder"));
  return out;
}

core::Result<std::string> ProgramFilesFolder() {
  if (FakeRoot()) return SystemPath("\\Program Files");
  return KnownFolder(FOLDERID_ProgramFiles, "Program Files");
}

namespace {

// The calling user's SID as text, for a run without administrator rights.
std::wstring userSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  Handle t(token);
  DWORD size = 0;
  GetTokenInformation(t.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (size == 0 || !GetTokenInformation(t.get(), TokenUser, buf.data(), size, &size)) return {};
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return {};
  std::wstring sid = text;
  LocalFree(text);
  return sid;
}

}  // namespace

namespace {

// flags: "OICI" for a folder (passed on to what is inside), "" for a file.
std::wstring dacl(const std::wstring& flags) {
  // P: protected (nothing inherited from above); FA: full control.
  std::wstring sddl = L"D:P(A;" + flags + L";FA;;;SY)(A;" + flags + L";FA;;;BA)";
  // Without administrator rights (a foreground run by an ordinary user) the
  // user keeps their own folder, as its owner does on Linux.
  if (!IsElevated()) {
    std::wstring sid = userSid();
    if (!sid.empty()) sddl += L"(A;" + flags + L";FA;;;" + sid + L")";
  }
  return sddl;
}

}  // namespace

std::wstring ProtectedDacl() { return dacl(L"OICI"); }

std::wstring ProtectedOwner() { return IsElevated() ? L"BA" : L""; }

std::wstring PrivateFileDescriptor() {
  std::wstring owner = ProtectedOwner();
  return (owner.empty() ? L"" : L"O:" + owner) + dacl(L"");
}

core::Error InheritAccess(const std::string& path) {
  // An empty DACL that is not protected takes what the folder passes on.
  Descriptor sd(L"D:");
  if (sd.Err()) return sd.Err();
  std::wstring w = Widen(path);
  DWORD rc = SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, sd.Dacl(), nullptr);
  if (rc != ERROR_SUCCESS) return ErrorOf(rc, "set the rights of", path);
  return {};
}

Descriptor::Descriptor(const std::wstring& sddl) {
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr))
    err_ = LastError("build a security descriptor");
}

Descriptor::~Descriptor() { LocalFree(sd_); }

PACL Descriptor::Dacl() const {
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  if (!sd_ || !GetSecurityDescriptorDacl(sd_, &present, &acl, &defaulted) || !present) return nullptr;
  return acl;
}

PSID Descriptor::Owner() const {
  BOOL defaulted = FALSE;
  PSID owner = nullptr;
  if (!sd_ || !GetSecurityDescriptorOwner(sd_, &owner, &defaulted)) return nullptr;
  return owner;
}

}  // namespace win

core::Error CheckFolderTrusted(const std::string&) { return {}; }

core::Error ProtectFolder(const std::string& dir) {
  std::wstring owner = win::ProtectedOwner();
  win::Descriptor sd((owner.empty() ? L"" : L"O:" + owner) + win::ProtectedDacl());
  if (sd.Err()) return sd.Err();
  if (!sd.Dacl()) return core::New("protect " + dir + ": no DACL");
  std::wstring w = win::Widen(dir);
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  if (sd.Owner()) what |= OWNER_SECURITY_INFORMATION;
  DWORD rc = SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, what, sd.Owner(), nullptr, sd.Dacl(), nullptr);
  if (rc != ERROR_SUCCESS) return win::ErrorOf(rc, "protect", dir);
  if (!sd.Owner()) return {};
  // What an ordinary user left inside is taken over too: owned by
  // Administrators, with only the rights the folder passes on (an empty
  // DACL that is not protected takes them).
  win::Descriptor inherit(L"O:" + owner + L"D:");
  if (inherit.Err()) return inherit.Err();
  WIN32_FIND_DATAW found{};
  HANDLE find =
      FindFirstFileExW((w + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return {};
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    std::wstring child = w + L"\\" + name;
    rc = SetNamedSecurityInfoW(
        child.data(), SE_FILE_OBJECT,
        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
        inherit.Owner(), nullptr, inherit.Dacl(), nullptr);
    if (rc != ERROR_SUCCESS) {
      FindClose(find);
      return win::ErrorOf(rc, "protect", win::Narrow(child));
    }
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return {};
}

namespace {

core::Error makeDirs(const std::string& dir, FolderAccess access) {
  if (dir.empty()) return {};
  std::wstring w = win::Widen(dir);
  DWORD a = GetFileAttributesW(w.c_str());
  if (a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) return {};
    return ErrnoOf(ENOTDIR, "mkdir", dir);
  }
  // Parents first, down from the drive or share ("C:\", "\\server\share\").
  auto slash = dir.find_last_of("\\/");
  while (slash != std::string::npos && slash > 0 && slash == dir.size() - 1)
    slash = dir.find_last_of("\\/", slash - 1);
  if (slash != std::string::npos && slash > 0 && !(slash == 2 && dir[1] == ':')) {
    if (auto err = makeDirs(dir.substr(0, slash), access)) return err;
  }
  // A private folder is born protected; a public one takes its parent's
  // ACL (under Program Files: everyone reads and runs).
  std::optional<win::Descriptor> sd;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  if (access == FolderAccess::Private) {
    std::wstring owner = win::ProtectedOwner();
    sd.emplace((owner.empty() ? L"" : L"O:" + owner) + win::ProtectedDacl());
    if (sd->Err()) return sd->Err();
    sa.lpSecurityDescriptor = sd->Get();
  }
  if (!CreateDirectoryW(w.c_str(), access == FolderAccess::Private ? &sa : nullptr) &&
      GetLastError() != ERROR_ALREADY_EXISTS)
    return win::LastError("mkdir", dir);
  a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return win::LastError("mkdir", dir);
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return ErrnoOf(ENOTDIR, "mkdir", dir);
  return {};
}

}  // namespace

core::Error MakeDirs(const std::string& dir, FolderAccess access) { return makeDirs(dir, access); }

core::Error RemoveEmptyDir(const std::string& dir) {
  if (!RemoveDirectoryW(win::Widen(dir).c_str())) return win::LastError("remove", dir);
  return {};
}

}  // namespace platform
