// A fresh folder under the system's temporary folder whose name holds "ñ",
// removed with its contents at the end of the test.
#pragma once

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "src/platform/windows/utf16.h"

namespace platform::testing {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n = 0;
    wchar_t tmp[MAX_PATH + 1];
    DWORD len = GetTempPathW(MAX_PATH + 1, tmp);
    path_ = std::filesystem::path(std::wstring(tmp, len)) /
            (L"qr-test-ñ-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++n));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // The folder, or a path under it, in UTF-8 with backslashes.
  std::string Path(const std::wstring& name = {}) const {
    std::filesystem::path p = name.empty() ? path_ : path_ / name;
    return win::Narrow(p.make_preferred().wstring());
  }

 private:
  std::filesystem::path path_;
};

}  // namespace platform::testing
