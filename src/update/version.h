// Versions as the update manifest and the program's "version" command give
// them: MAJOR.MINOR.PATCH with an optional pre-release, build metadata
// ignored, and the ordering that decides whether a published build is newer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/error.h"

namespace update {

struct Version {
  uint64_t Major = 0, Minor = 0, Patch = 0;
  std::vector<std::string> Pre;  // pre-release identifiers, empty for a release

  // -1, 0 or 1.
  int Compare(const Version& other) const;
};

// Reads "v1.2.3-rc.1+build": white space trimmed, one leading "v" dropped,
// build metadata ignored. Error: "version \"...\" is not semver".
core::Result<Version> ParseVersion(std::string_view text);

// a is a valid version greater than the valid version b; false when either
// does not parse.
bool Newer(std::string_view a, std::string_view b);

}  // namespace update
