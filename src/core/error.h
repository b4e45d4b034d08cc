// Errors as values.
//
// An Error is empty on success. A non-empty Error has an English text and an
// optional cause; wrapping ("write state file: <cause>") keeps the cause
// reachable so Is() and As<T>() can test the whole chain. Sentinels are
// compared by identity, never by text. Person-facing errors (printer IOError,
// station APIError, the pairing error) derive from ErrorNode and add fields.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace core {

class Error;

// One link of an error chain. Derive from it for typed errors.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The full text of this error, causes included.
  virtual std::string Text() const;
  // The wrapped error, or an empty Error.
  virtual Error Unwrap() const;

 protected:
  ErrorNode() = default;
  ErrorNode(std::string text, std::shared_ptr<const ErrorNode> cause)
      : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string text_;
  std::shared_ptr<const ErrorNode> cause_;
  friend class Error;
};

// [[nodiscard]]: an error a caller drops must be dropped on purpose, with a
// (void) cast and a comment saying why.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  // `if (err)` reads "failed", `if (!err)` "succeeded". Tests check success
  // with EXPECT_OK (tests/support/expect_ok.h), which prints the error's
  // text where EXPECT_FALSE(err) prints only "Actual: true".

  std::string Text() const { return node_ ? node_->Text() : std::string(); }
  Error Unwrap() const;
  const ErrorNode* node() const { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& shared() const { return node_; }

  // Identity comparison (same node), as sentinels need.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

template <class T>
using Result = std::expected<T, Error>;

// Makes an error with a plain text.
Error New(std::string text);
// A sentinel: the same as New, meant to be made once and compared with Is().
inline Error NewSentinel(std::string text) { return New(std::move(text)); }
// "<context>: <cause text>", with the cause reachable. An empty cause gives an
// error with the context alone.
Error Wrap(std::string_view context, const Error& cause);
// An error whose text is given in full but which still wraps cause (for
// formats where the cause's text is not at the end).
Error WrapText(std::string text, const Error& cause);

// Whether err is, or wraps, target (identity).
bool Is(const Error& err, const Error& target);

// The first node of the chain that is a T, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (auto* t = dynamic_cast<const T*>(e.node())) return t;
  }
  return nullptr;
}

// Makes a typed error: core::Make<IOError>(args...).
template <class T, class... Args>
Error Make(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace core
