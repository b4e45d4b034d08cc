/*
 * Wraps one compiled RE2 pattern per object. The constructor compiles the pattern or ends the
 * process, so the matching methods need no check for a failed compile. They work on the caller's
 * bytes in place; FindGroup copies its result out, so that result outlives the text.
 */
#include "src/core/regex.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <re2/re2.h>

namespace core {

Regex::Regex(std::string_view pattern) {
  RE2::Options opt;
  opt.set_encoding(RE2::Options::EncodingUTF8);
  opt.set_log_errors(false);
  re_ = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opt);
  if (!re_->ok()) {
    std::fprintf(stderr, "invalid pattern %.*s: %s\n", static_cast<int>(pattern.size()), pattern.data(),
                 re_->error().c_str());
    std::abort();
  }
}

Regex::~Regex() = default;

bool Regex::Find(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

bool Regex::FullMatch(std::string_view text) const {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

std::string Regex::FindGroup(std::string_view text, int n) const {
  int groups = re_->NumberOfCapturingGroups();
  if (n < 0 || n > groups) return {};
  // Slot 0 receives the whole match and slot n group n, hence one more than the group count: two
  // groups need three slots.
  std::vector<re2::StringPiece> sub(groups + 1);
  re2::StringPiece in(text.data(), text.size());
  if (!re_->Match(in, 0, in.size(), RE2::UNANCHORED, sub.data(), groups + 1)) return {};
  // A group that took no part in the match is an empty piece, so the caller sees the same empty
  // string as for no match.
  return std::string(sub[n].data(), sub[n].size());
}

}  // namespace core
