// RE2 patterns compiled once.
//
// Declare patterns as function-local or namespace-scope statics; a Regex is
// immutable after construction and safe to use from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace core {

class Regex {
 public:
  // Compiles the pattern in UTF-8 mode; an invalid pattern is a programming
  // error and aborts at start-up.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Whether the pattern matches somewhere in text.
  bool Find(std::string_view text) const;
  // Whether the pattern matches the whole text.
  bool FullMatch(std::string_view text) const;
  // The first match's group n (0 = whole match); empty when no match.
  std::string FindGroup(std::string_view text, int n = 1) const;
  const re2::RE2& re() const { return *re_; }

 private:
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace core
