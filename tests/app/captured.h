// A stdio stream whose writes a test reads back (a temporary file opened
// binary, so line ends stay as written on every system).
#pragma once

#include <cstdio>
#include <string>

#include "tests/support/temp_dir.h"

namespace apptest {

class Captured {
 public:
  Captured() : file_(std::fopen(dir_.File("stream").c_str(), "w+b")) {}
  ~Captured() {
    if (file_) std::fclose(file_);
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;

  std::FILE* get() const { return file_; }
  // Everything written so far.
  std::string Text() const {
    std::string s;
    if (!file_) return s;
    std::fflush(file_);
    std::rewind(file_);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) s.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return s;
  }

 private:
  testsupport::TempDir dir_{"qr-stream"};
  std::FILE* file_;
};

}  // namespace apptest
