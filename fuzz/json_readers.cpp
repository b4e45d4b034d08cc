// fuzz-deps: core
// The tolerant JSON readers on arbitrary text: never throw, strings come out
// as valid UTF-8, every value they return respects its reader's contract,
// and every text the JSON library reads as an object reads here too, with
// the same strings (a cross-check against another implementation).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/json.h"
#include "src/core/text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void walk(const core::Value& v) {
  if (v.is_string()) check(core::ValidUTF8(v.text()));
  for (const auto& item : v.items()) walk(item);
  for (const auto& [k, m] : v.members()) {
    check(core::ValidUTF8(k));
    walk(m);
  }
}

// How many values the library built: the root and everything inside it.
size_t countValues(const core::Json& j) {
  size_t n = 1;
  if (j.is_structured()) {
    for (const auto& e : j) n += countValues(e);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto obj = core::DecodeObject(text);

  // JSON never holds a raw NUL (not even inside a string), so such a text is
  // refused. The library stops reading at the first NUL as at the end of
  // the input, so it is no reference for these.
  if (text.find('\0') != std::string_view::npos) {
    check(!obj);
    return 0;
  }

  // Cross-check: the library is strict; nesting or size beyond our bounds is
  // ours to refuse.
  size_t opens = 0;
  for (char c : text) opens += (c == '{' || c == '[');
  core::Json lib = core::Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!lib.is_discarded() && lib.is_object() && opens <= static_cast<size_t>(core::kMaxDepth) &&
      countValues(lib) <= core::kMaxValues) {
    check(obj.has_value());
    for (auto it = lib.begin(); it != lib.end(); ++it) {
      const core::Value* mine = obj->find(it.key());
      check(mine != nullptr);
      if (it->is_string()) check(mine->is_string() && mine->text() == it->get_ref<const std::string&>());
      if (it->is_number_integer())
        check(core::Integer(*obj, it.key()) == it->get<int64_t>() || it->is_number_unsigned());
    }
  }
  if (!obj) return 0;
  walk(*obj);
  for (const auto& [k, v] : obj->members()) {
    std::string s = core::String(*obj, k);
    check(s == core::TrimSpace(s));
    if (auto n = core::LooseInt(*obj, k)) check(*n <= 2147483647 && *n >= -2147483647);
    if (auto f = core::FloatValue(*obj, k)) check(std::isfinite(*f));
    (void)core::Integer(*obj, k);
    (void)core::Quote(s);
  }
  return 0;
}
