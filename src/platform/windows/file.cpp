// Win32 backend of file.h. Readers open with FILE_SHARE_DELETE, so that a
// file they hold can still be replaced; the replace is MoveFileExW with
// REPLACE_EXISTING and WRITE_THROUGH (then the POSIX-semantics rename for a
// target held with that sharing), tried again for a moment while another
// program (an antivirus, an indexer, a backup agent) holds the target
// without it. Windows cannot flush a folder: FlushFileBuffers on
// the file and the written-through move are what make the replace durable.
// A private file gets our protected DACL; others follow their folder's ACL.
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#include <bcrypt.h>
#include <winternl.h>
// windows.h names ReplaceFileA this way; ours is platform::ReplaceFile.
#undef ReplaceFile

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/core/json.h"
#include "src/core/text.h"
#include "src/platform/file.h"
#include "src/platform/file_backend.h"
#include "src/platform/windows/folders.h"
#include "src/platform/windows/utf16.h"

namespace platform {

class FileOpener {
 public:
  static FileHandle Make(HANDLE h, std::string path) {
    return FileHandle(reinterpret_cast<intptr_t>(h), std::move(path));
  }
  static HANDLE Native(const FileHandle& f) { return reinterpret_cast<HANDLE>(f.native_); }
};

namespace {

HANDLE nativeOf(intptr_t n) { return reinterpret_cast<HANDLE>(n); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A plain file on a disk: no folder, no device or pipe, no reparse point
// (a link opened as itself).
core::Error regularFile(HANDLE h, const std::string& path, const char* op) {
  if (GetFileType(h) != FILE_TYPE_DISK) return core::New(fmt::format("{} {}: not a regular file", op, path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return win::LastError("stat", path);
  if (info.dwFileAttributes &
      (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
    return core::New(fmt::format("{} {}: not a regular file", op, path));
  return {};
}

core::Result<FileHandle> open(const std::string& path, DWORD access, DWORD disposition, DWORD flags,
                              const char* op) {
  HANDLE h = CreateFileW(win::Widen(path).c_str(), access, kShareAll, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::Fail(win::LastError(op, path));
  FileHandle f = FileOpener::Make(h, path);
  if (auto err = regularFile(h, path, op)) return core::Fail(err);
  return f;
}

}  // namespace

FileHandle::~FileHandle() {
  if (native_ >= 0) CloseHandle(nativeOf(native_));
}

FileHandle::FileHandle(FileHandle&& o) noexcept
    : native_(std::exchange(o.native_, -1)), path_(std::move(o.path_)) {}

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    if (native_ >= 0) CloseHandle(nativeOf(native_));
    native_ = std::exchange(o.native_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

core::Result<size_t> FileHandle::Read(std::span<char> buf) {
  DWORD n = 0;
  DWORD want = buf.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buf.size());
  if (!::ReadFile(nativeOf(native_), buf.data(), want, &n, nullptr)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
    return core::Fail(win::LastError("read", path_));
  }
  return static_cast<size_t>(n);
}

core::Error FileHandle::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    DWORD want = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    if (!::WriteFile(nativeOf(native_), bytes.data(), want, &n, nullptr))
      return win::LastError("write", path_);
    bytes.remove_prefix(n);
  }
  return {};
}

core::Result<uint64_t> FileHandle::Size() {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(nativeOf(native_), &size)) return core::Fail(win::LastError("stat", path_));
  return static_cast<uint64_t>(size.QuadPart);
}

core::Error FileHandle::Sync() {
  if (!FlushFileBuffers(nativeOf(native_))) return win::LastError("sync", path_);
  return {};
}

// A private file gets the protected DACL of our folders, also in a folder
// of someone else's choosing (--config), and Administrators as its owner in
// an elevated run. Program and public files take their folder's ACL (under
// Program Files everyone reads and runs).
core::Error FileHandle::SetAccess(FileAccess access) {
  if (access != FileAccess::Private) return {};
  win::Descriptor sd(win::PrivateFileDescriptor());
  if (sd.Err()) return sd.Err();
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  if (sd.Owner()) what |= OWNER_SECURITY_INFORMATION;
  std::wstring w = win::Widen(path_);
  DWORD rc = SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, what, sd.Owner(), nullptr, sd.Dacl(), nullptr);
  if (rc != ERROR_SUCCESS) return win::ErrorOf(rc, "protect", path_);
  return {};
}

core::Error FileHandle::Close() {
  if (native_ < 0) return {};
  if (!CloseHandle(nativeOf(std::exchange(native_, -1)))) return win::LastError("close", path_);
  return {};
}

core::Result<FileHandle> OpenRead(const std::string& path) {
  return open(path, GENERIC_READ, OPEN_EXISTING, 0, "open");
}

core::Result<FileHandle> CreateNew(const std::string& path, FileAccess access) {
  // A private file is born with its protected DACL: no moment with the
  // folder's rights.
  std::optional<win::Descriptor> sd;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  if (access == FileAccess::Private) {
    sd.emplace(win::PrivateFileDescriptor());
    if (sd->Err()) return core::Fail(sd->Err());
    sa.lpSecurityDescriptor = sd->Get();
  }
  // CREATE_NEW fails on anything at the name, a link included.
  HANDLE h = CreateFileW(win::Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         sd ? &sa : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::Fail(win::LastError("open", path));
  return FileOpener::Make(h, path);
}

core::Result<FileHandle> OpenAppend(const std::string& path) {
  // FILE_APPEND_DATA alone: every write lands at the end. A link planted at
  // the name is opened as itself and refused.
  return open(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, "open");
}

core::Result<std::optional<std::string>> ReadFile(const std::string& path, size_t maxBytes) {
  WIN32_FILE_ATTRIBUTE_DATA attrs{};
  if (!GetFileAttributesExW(win::Widen(path).c_str(), GetFileExInfoStandard, &attrs)) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
    return core::Fail(win::ErrorOf(err, "open", path));
  }
  // A folder is no damaged document: someone put it there.
  if (attrs.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return core::Fail(ErrnoOf(EISDIR, "read", path));
  HANDLE h = CreateFileW(win::Widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
    return core::Fail(win::ErrorOf(err, "open", path));
  }
  FileHandle f = FileOpener::Make(h, path);
  if (GetFileType(h) != FILE_TYPE_DISK)
    return core::Fail(core::Make<RefusedFileError>(path + " is not a regular file"));
  auto size = f.Size();
  if (!size) return core::Fail(size.error());
  return readBounded(f, *size, maxBytes);
}

namespace {

// 16 hex digits of system randomness.
core::Result<std::string> uniquePart() {
  unsigned char r[8];
  NTSTATUS st = BCryptGenRandom(nullptr, r, sizeof r, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st < 0) return core::Fail(win::ErrorOf(static_cast<DWORD>(st), "random name"));
  std::string hex;
  for (unsigned char b : r) hex += fmt::format("{:02x}", b);
  return hex;
}

}  // namespace

core::Result<FileHandle> createTemp(const std::string& pattern, size_t star, FileAccess access) {
  core::Result<FileHandle> created = core::Fail(core::New("no name tried"));
  for (int i = 0; i < 8; ++i) {
    auto part = uniquePart();
    if (!part) return core::Fail(part.error());
    std::string tmp = pattern;
    tmp.replace(star, 1, *part);
    created = CreateNew(tmp, access);
    if (created || !IsExist(created.error())) break;
  }
  return created;
}

namespace {

bool busy(DWORD err) {
  return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
}

// The rename with POSIX semantics (FileRenameInformationEx, Windows 10
// 1709 and later): it replaces a target that readers hold open with
// FILE_SHARE_DELETE, where the classic rename refuses any open target. They
// keep reading what they opened. Through ntdll, which takes the NT path.
// Written through, as MOVEFILE_WRITE_THROUGH is: the handle is opened so,
// and flushed once the name has changed.
DWORD posixReplace(const std::wstring& from, const std::wstring& to) {
  using SetInformation = LONG(NTAPI*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, int);
  using ToWin32 = ULONG(NTAPI*)(LONG);
  static const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  static const auto set = reinterpret_cast<SetInformation>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtSetInformationFile")));
  static const auto toWin32 =
      reinterpret_cast<ToWin32>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlNtStatusToDosError")));
  if (!set || !toWin32) return ERROR_NOT_SUPPORTED;
  constexpr int kFileRenameInformationEx = 65;
  win::Handle f(CreateFileW(from.c_str(), DELETE | GENERIC_WRITE | SYNCHRONIZE, kShareAll, nullptr,
                            OPEN_EXISTING, FILE_FLAG_WRITE_THROUGH, nullptr));
  if (!f) return GetLastError();
  const std::wstring nt = L"\\??\\" + to;
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + nt.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nt.size() * sizeof(wchar_t));
  nt.copy(info->FileName, nt.size());
  IO_STATUS_BLOCK io{};
  LONG st = set(f.get(), &io, info, static_cast<ULONG>(buf.size()), kFileRenameInformationEx);
  if (st < 0) return toWin32(st);
  // The new name stands whatever the flush answers: a failure here must not
  // read as the old file still being in place.
  (void)FlushFileBuffers(f.get());
  return ERROR_SUCCESS;
}

}  // namespace

core::Error ReplaceFile(const std::string& from, const std::string& to) {
  const std::wstring wfrom = win::Widen(from), wto = win::Widen(to);
  // Another program's handle without FILE_SHARE_DELETE makes the move fail
  // for as long as it is open: usually a moment.
  DWORD wait = 10;
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return {};
    DWORD err = GetLastError();
    if (busy(err)) {
      DWORD posix = posixReplace(wfrom, wto);
      if (posix == ERROR_SUCCESS) return {};
      if (!busy(posix) && posix != ERROR_INVALID_PARAMETER && posix != ERROR_NOT_SUPPORTED &&
          posix != ERROR_INVALID_FUNCTION)
        err = posix;
    }
    if (!busy(err) || attempt == 6) return win::ErrorOf(err, "rename " + from, to);
    Sleep(wait);  // 10, 20 … 320 ms: about 0.6 s in all
    wait *= 2;
  }
}

// Windows cannot flush a folder's entries; the written-through move stands
// in for it.
core::Error SyncDir(const std::string&) { return {}; }

core::Error RemoveFile(const std::string& path) {
  if (!DeleteFileW(win::Widen(path).c_str())) return win::LastError("remove", path);
  return {};
}

core::Error RenameNoReplace(const std::string& from, const std::string& to) {
  if (!MoveFileExW(win::Widen(from).c_str(), win::Widen(to).c_str(), MOVEFILE_WRITE_THROUGH))
    return win::LastError("rename " + from, to);
  return {};
}

bool IsExist(const core::Error& err) {
  auto* se = core::As<SysError>(err);
  return se && se->Errno == EEXIST;
}

core::Result<std::vector<std::string>> ListDir(const std::string& dir) {
  WIN32_FIND_DATAW found{};
  std::string pattern = dir;
  if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
  HANDLE h = FindFirstFileW(win::Widen(pattern + "*").c_str(), &found);
  std::vector<std::string> names;
  if (h == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return names;  // an empty root
    return core::Fail(win::LastError("read", dir));
  }
  do {
    std::wstring_view n = found.cFileName;
    if (n != L"." && n != L"..") names.push_back(win::Narrow(n));
  } while (FindNextFileW(h, &found));
  DWORD err = GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES) return core::Fail(win::ErrorOf(err, "read", dir));
  return names;
}

bool IsDir(const std::string& path) {
  DWORD a = GetFileAttributesW(win::Widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool Exists(const std::string& path) {
  return GetFileAttributesW(win::Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {

// The locked byte lies far past anything written, so the holder's note
// stays readable by whoever finds the lock taken (a locked range cannot be
// read through another handle).
constexpr DWORD kLockOffsetHigh = 0x7fffffff;

}  // namespace

core::Result<std::unique_ptr<FileLock>> FileLock::TryLock(const std::string& path, std::string_view holder) {
  auto file = open(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, "open");
  if (!file) return core::Fail(file.error());
  HANDLE h = FileOpener::Native(*file);
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD err = GetLastError();
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING)
      return core::Fail(win::ErrorOf(err, "lock", path));
    char buf[256];
    DWORD n = 0;
    OVERLAPPED start{};
    if (!::ReadFile(h, buf, sizeof buf, &n, &start)) n = 0;
    return core::Fail(
        core::Make<LockHeldError>(path, std::string(core::TrimSpace(std::string_view(buf, n)))));
  }
  // Who holds it, for whoever finds it taken.
  if (SetEndOfFile(h) && !holder.empty()) {
    std::string line = std::string(holder) + "\n";
    DWORD n = 0;
    OVERLAPPED start{};
    (void)::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &n, &start);
  }
  return std::unique_ptr<FileLock>(new FileLock(std::move(*file)));
}

}  // namespace platform
