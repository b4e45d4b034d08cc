/*
 * Builds error chains from immutable shared nodes: New makes a leaf, Wrap and WrapText put a new
 * text in front of an existing node. Copies of an Error share that node, and Is walks the chain
 * comparing node pointers.
 */
#include "src/core/error.h"

namespace core {

namespace {
class TextNode final : public ErrorNode {
 public:
  TextNode(std::string text, std::shared_ptr<const ErrorNode> cause)
      : ErrorNode(std::move(text), std::move(cause)) {}
};
}  // namespace

std::string ErrorNode::Text() const { return text_; }
Error ErrorNode::Unwrap() const { return Error(cause_); }

Error Error::Unwrap() const { return node_ ? node_->Unwrap() : Error(); }

Error New(std::string text) { return Error(std::make_shared<const TextNode>(std::move(text), nullptr)); }

Error Wrap(std::string_view context, const Error& cause) {
  if (!cause) return New(std::string(context));
  std::string text(context);
  text += ": ";
  text += cause.Text();
  return Error(std::make_shared<const TextNode>(std::move(text), cause.shared()));
}

Error WrapText(std::string text, const Error& cause) {
  return Error(std::make_shared<const TextNode>(std::move(text), cause.shared()));
}

bool Is(const Error& err, const Error& target) {
  // An empty target asks for success, so it matches only an empty err.
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

}  // namespace core
