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
  // The normalised text: "1.2.3" or "1.2.3-rc.1", without "v" or build metadata.
  std::string String() const;
};

// Reads "v1.2.3-rc.1+build": white space trimmed, one leading "v" dropped,
// build metadata ignored. Pre-release and build identifiers are made of
// ASCII letters, digits and hyphens, as in semver, so no version text
// carries a control character or a space. Error: "version \"...\" is not
// semver".
core::Result<Version> ParseVersion(std::string_view text);

// a is a valid version greater than the valid version b; false when either
// does not parse.
bool Newer(std::string_view a, std::string_view b);

// Whether two version texts name the same version ("v2.0.0", "2.0.0+build.7"
// and "2.0.0" do); texts that do not parse are the same only when equal.
bool SameVersion(std::string_view a, std::string_view b);

// The normalised text of a version, or the text unchanged when it does not parse.
std::string Normalized(std::string_view text);

}  // namespace update
