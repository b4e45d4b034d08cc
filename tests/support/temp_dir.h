// A fresh folder under the system temp folder, removed with its contents
// when the test ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>

namespace testsupport {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qr-test") {
#ifdef _WIN32
    // No mkdtemp: a random name, made only when nothing is there yet.
    std::random_device rd;
    for (int i = 0; i < 16 && path.empty(); ++i) {
      auto t = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(t, ec)) path = t;
    }
#else
    std::string t = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(t.data())) path = t;
#endif
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The path of name inside the folder.
  std::string File(const std::string& name) const { return (path / name).string(); }
  std::filesystem::path path;
};

}  // namespace testsupport
