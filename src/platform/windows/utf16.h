// UTF-8 inside the program, UTF-16 at the Win32 calls: the conversions, and
// the error type every failed Win32 call becomes.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "src/core/error.h"
#include "src/platform/sys_error.h"

namespace platform::win {

// Invalid UTF-8 (or lone surrogates the other way) becomes U+FFFD, so a
// damaged name still reaches the call and fails there, visibly.
std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view s);

// A failed Win32 call: "<op> <path>: <the system's text for code>". It is a
// SysError whose Errno is the nearest errno (ENOENT for a missing file or
// folder), so IsNotExist works through it.
class WinError : public SysError {
 public:
  WinError(std::string op, std::string path, DWORD code);
  std::string Text() const override;
  DWORD Code;
};

// The system's text for a Win32 error code, first letter lower-cased, without
// the final full stop.
std::string ErrorText(DWORD code);

core::Error LastError(std::string op, std::string path = {});
core::Error ErrorOf(DWORD code, std::string op, std::string path = {});

// Closes a handle when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (h_) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace platform::win
