/*
 * Looks up and sets HTTP headers by scanning the list in order, and keeps an answer's body in one
 * of two forms, owned text or a view, where the setter called last wins.
 */
#include "src/ui/http_message.h"

#include "src/core/text.h"

namespace ui {

bool Request::has_header(std::string_view name) const { return header_count(name) > 0; }

std::string Request::get_header_value(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (core::EqualFold(k, name)) return v;
  return {};
}

size_t Request::header_count(std::string_view name) const {
  size_t n = 0;
  // The comparison's bool adds 1 or 0: Host and host together count 2.
  for (const auto& h : headers) n += core::EqualFold(h.first, name);
  return n;
}

void Response::set_header(std::string_view name, std::string value) {
  for (auto& [k, v] : headers) {
    if (core::EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::get_header_value(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (core::EqualFold(k, name)) return v;
  return {};
}

void Response::set_content(std::string body, std::string_view contentType) {
  body_ = std::move(body);
  // content() prefers static_ while its pointer is non-null, so an earlier static body must be
  // dropped here for body_ to show.
  static_ = {};
  set_header("Content-Type", std::string(contentType));
}

void Response::set_static_content(std::string_view body, std::string_view contentType) {
  body_.clear();
  // A non-null pointer marks the static body even when it is empty.
  static_ = body.data() ? body : std::string_view("", 0);
  set_header("Content-Type", std::string(contentType));
}

}  // namespace ui
