// The updater's file operations over the platform's file layer.
#include "src/platform/executable.h"
#include "src/platform/file.h"

namespace platform {

core::Error FileOps::Replace(const std::string& from, const std::string& to) { return ReplaceFile(from, to); }

core::Error FileOps::Remove(const std::string& path) { return RemoveFile(path); }

bool FileOps::Exists(const std::string& path) { return platform::Exists(path); }

FileOps& RealFiles() {
  static FileOps ops;
  return ops;
}

}  // namespace platform
