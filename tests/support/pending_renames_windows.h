// The deletions Windows keeps for the next restart (MoveFileExW with
// MOVEFILE_DELAY_UNTIL_REBOOT), read back from the registry, and a tests'
// lock around marking and taking them back. Windows only.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <string>
#include <vector>

#include "src/platform/windows/utf16.h"

namespace testsupport {

// The pending deletions: pairs of (source, target) in one multi-string value;
// an empty target means "delete".
inline constexpr wchar_t kSessionManager[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
inline constexpr wchar_t kPending[] = L"PendingFileRenameOperations";

inline std::vector<std::wstring> pendingOps() {
  std::vector<std::wstring> out;
  DWORD size = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kSessionManager, kPending, RRF_RT_REG_MULTI_SZ, nullptr, nullptr,
                   &size) != ERROR_SUCCESS)
    return out;
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kSessionManager, kPending, RRF_RT_REG_MULTI_SZ, nullptr, buf.data(),
                   &size) != ERROR_SUCCESS)
    return out;
  // Entries are zero-ended; an empty entry (a delete's target) is kept.
  size_t n = size / sizeof(wchar_t);
  for (size_t i = 0; i + 1 < n;) {
    size_t end = buf.find(L'\0', i);
    out.push_back(buf.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// The deletions marked for paths under dir, in order (the test's own marks
// are taken out of the system's list again).
inline std::vector<std::string> takeMarksUnder(const std::string& dir) {
  std::wstring prefix = L"\\??\\" + platform::win::Widen(dir);
  auto ops = pendingOps();
  std::vector<std::string> marks;
  std::wstring kept;
  for (size_t i = 0; i + 1 < ops.size(); i += 2) {
    if (ops[i].starts_with(prefix) && ops[i + 1].empty()) {
      marks.push_back(platform::win::Narrow(ops[i].substr(4)));
      continue;
    }
    kept += ops[i] + L'\0' + ops[i + 1] + L'\0';
  }
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
    if (kept.empty()) {
      RegDeleteValueW(key, kPending);
    } else {
      kept += L'\0';
      RegSetValueExW(key, kPending, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(kept.data()),
                     static_cast<DWORD>(kept.size() * sizeof(wchar_t)));
    }
    RegCloseKey(key);
  }
  return marks;
}

// CTest may run these tests in parallel processes: each marks and takes its
// marks back under one named mutex, so that no test's rewrite of the value
// drops another's fresh mark.
class MarksLock {
 public:
  MarksLock() : m_(CreateMutexW(nullptr, FALSE, L"Local\\qr-test-pending-renames")) {
    if (m_) WaitForSingleObject(m_.get(), 60000);
  }
  ~MarksLock() {
    if (m_) ReleaseMutex(m_.get());
  }

 private:
  platform::win::Handle m_;
};

}  // namespace testsupport

#endif  // _WIN32
