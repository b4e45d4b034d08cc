// Tolerant readers of outside JSON (the ordering service's answers, the state
// file): one object per text, trimmed strings, numbers given as JSON numbers
// or as text, and no value rather than an error for anything unusable.
//
// Outside documents are read by our own parser into Value, not by the JSON
// library: a number keeps its exact decimal text (so 1e400 under a key nobody
// reads, or in "leaseSeconds", costs only that value), and invalid UTF-8 in a
// string reads as U+FFFD instead of failing the whole document. Writing stays
// with nlohmann (Json, OrderedJson).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// One JSON value as read from outside. Immutable once parsed.
class Value {
 public:
  enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Value() = default;  // null

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_boolean() const { return type_ == Type::Bool; }
  bool is_number() const { return type_ == Type::Number; }
  bool is_string() const { return type_ == Type::String; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_object() const { return type_ == Type::Object; }

  // The value of a boolean; false for any other type.
  bool boolean() const { return type_ == Type::Bool && bool_; }
  // A string's text (valid UTF-8), or a number's literal as written.
  const std::string& text() const { return text_; }
  // An array's elements (empty for any other type).
  const std::vector<Value>& items() const { return items_; }
  // An object's members in document order, duplicates included.
  const std::vector<Member>& members() const { return members_; }
  // The member named key (the last one when a key repeats), or nullptr.
  const Value* find(std::string_view key) const;

  // Range-for over an array's elements.
  std::vector<Value>::const_iterator begin() const { return items_.begin(); }
  std::vector<Value>::const_iterator end() const { return items_.end(); }

 private:
  friend class Parser;
  Type type_ = Type::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// What one document may build: deeper nesting or more values than this is
// read as a damaged document, so an outside text costs memory in proportion
// to what our documents hold (a claim of a few hundred jobs, a state file
// with its capped ledger), not to what a sender packs into 16 MiB. A value
// counts once wherever it sits: an element, a member's value, the root.
inline constexpr int kMaxDepth = 512;
inline constexpr size_t kMaxValues = 100000;

// The text as exactly one JSON value with only white space around it. On
// failure, *errorAt (when given) is the byte offset where reading stopped.
std::optional<Value> Parse(std::string_view text, size_t* errorAt = nullptr);
// The first JSON value of the text; whatever follows it is not read, as a
// token stream stops after its first value.
std::optional<Value> ParseFirst(std::string_view text);

// The text as exactly one JSON object (not null) with nothing after it.
std::optional<Value> DecodeObject(std::string_view text);

// The string at key, trimmed; empty for a missing key or any other type.
std::string String(const Value& obj, std::string_view key);
// A JSON number written as a base-10 integer that fits in 64 bits.
std::optional<int64_t> Integer(const Value& obj, std::string_view key);
// An integral JSON number (3, 3.0, 3e0) within ±2147483647, or a string
// that, trimmed, is a decimal integer in that range.
std::optional<int64_t> LooseInt(const Value& obj, std::string_view key);
// A finite JSON number, or a string that, trimmed, is a decimal number.
std::optional<double> FloatValue(const Value& obj, std::string_view key);

// A text that, trimmed, is a base-10 integer with at most one sign and fits
// in 64 bits.
std::optional<int64_t> DecimalInt(std::string_view text);

// The value at key when obj is an object holding it and it is not null.
const Value* Field(const Value& obj, std::string_view key);

// Compact JSON text; invalid UTF-8 is replaced rather than thrown on.
std::string Compact(const Json& j);
std::string Compact(const OrderedJson& j);
// Two-space indented JSON text, as files are written.
std::string Indented(const OrderedJson& j);

}  // namespace core
