// What each system's backend of file.h gives the shared part (file.cpp):
// the steps that differ between systems, below the logic written once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "src/core/error.h"
#include "src/platform/file.h"

namespace platform {

// Creates WriteFileAtomic's temporary file, pattern with the '*' at star
// replaced by a unique part, never over anything at that name. The handle's
// Path() is the name made.
core::Result<FileHandle> createTemp(const std::string& pattern, size_t star, FileAccess access);

// The rest of f, a regular file the system says holds size bytes: a
// RefusedFileError past maxBytes, whether the size said so or the file
// grew while it was read.
core::Result<std::optional<std::string>> readBounded(FileHandle& f, uint64_t size, size_t maxBytes);

}  // namespace platform
