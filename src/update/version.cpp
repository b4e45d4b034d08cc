#include "src/update/version.h"

#include <fmt/format.h>

#include "src/core/json.h"
#include "src/core/text.h"

namespace update {

namespace {

// A decimal number of digits only that fits in 64 unsigned bits.
bool parseUint(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto p = s.find(sep);
    parts.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return parts;
    s.remove_prefix(p + 1);
  }
}

// A pre-release or build identifier: ASCII letters, digits and hyphens.
bool identChars(std::string_view id) {
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
      return false;
  }
  return true;
}

int cmp(uint64_t a, uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

int compareIdent(std::string_view a, std::string_view b) {
  uint64_t na = 0, nb = 0;
  bool an = parseUint(a, na), bn = parseUint(b, nb);
  if (an && bn) return cmp(na, nb);
  if (an) return -1;
  if (bn) return 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

core::Result<Version> ParseVersion(std::string_view text) {
  auto fail = [&] {
    return core::Fail(core::New(fmt::format("version {} is not semver", core::Quote(text))));
  };
  std::string_view s = core::TrimSpace(text);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  // Build metadata is ignored, but made of identifiers like the rest.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    for (auto id : split(s.substr(plus + 1), '.')) {
      if (id.empty() || !identChars(id)) return fail();
    }
    s = s.substr(0, plus);
  }
  Version v;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    std::string_view pre = s.substr(dash + 1);
    if (pre.empty()) return fail();
    for (auto id : split(pre, '.')) {
      if (id.empty() || !identChars(id)) return fail();
      v.Pre.emplace_back(id);
    }
    s = s.substr(0, dash);
  }
  auto core = split(s, '.');
  if (core.size() != 3) return fail();
  uint64_t* nums[3] = {&v.Major, &v.Minor, &v.Patch};
  for (int i = 0; i < 3; ++i) {
    if (core[i].size() > 1 && core[i][0] == '0') return fail();
    if (!parseUint(core[i], *nums[i])) return fail();
  }
  return v;
}

int Version::Compare(const Version& o) const {
  if (int c = cmp(Major, o.Major)) return c;
  if (int c = cmp(Minor, o.Minor)) return c;
  if (int c = cmp(Patch, o.Patch)) return c;
  if (Pre.empty() || o.Pre.empty()) return Pre.empty() == o.Pre.empty() ? 0 : Pre.empty() ? 1 : -1;
  for (size_t i = 0; i < Pre.size() && i < o.Pre.size(); ++i) {
    if (int c = compareIdent(Pre[i], o.Pre[i])) return c;
  }
  return cmp(Pre.size(), o.Pre.size());
}

bool Newer(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a);
  auto vb = ParseVersion(b);
  return va && vb && va->Compare(*vb) == 1;
}

std::string Version::String() const {
  std::string out = fmt::format("{}.{}.{}", Major, Minor, Patch);
  for (size_t i = 0; i < Pre.size(); ++i) {
    out += i == 0 ? '-' : '.';
    out += Pre[i];
  }
  return out;
}

bool SameVersion(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a);
  auto vb = ParseVersion(b);
  if (va && vb) return va->Compare(*vb) == 0;
  return a == b;
}

std::string Normalized(std::string_view text) {
  auto v = ParseVersion(text);
  return v ? v->String() : std::string(text);
}

}  // namespace update
