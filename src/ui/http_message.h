// One HTTP request and its answer as the setup server's guard and handlers
// see them, apart from the HTTP library underneath.
//
// Header names compare without regard to case; header values are kept
// exactly as they came (never percent-decoded), and the path is the request
// target up to any "?", as sent.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ui {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // as sent, case kept ("get" is not "GET")
  std::string target;  // the request target as sent
  std::string path;    // target before any "?"
  HeaderList headers;  // in the order sent; a name may repeat

  // Whether the header was sent at all (an empty value counts).
  bool has_header(std::string_view name) const;
  // The first value of the header, empty when absent.
  std::string get_header_value(std::string_view name) const;
  size_t header_count(std::string_view name) const;
};

struct Response {
  int status = 200;
  HeaderList headers;

  // Sets a header, replacing any earlier value of that name.
  void set_header(std::string_view name, std::string value);
  std::string get_header_value(std::string_view name) const;
  // The body and its Content-Type.
  void set_content(std::string body, std::string_view contentType);
  // A body that lives as long as the program (the built-in page files): it
  // is sent without a copy.
  void set_static_content(std::string_view body, std::string_view contentType);
  std::string_view content() const { return static_.data() ? static_ : std::string_view(body_); }

 private:
  std::string body_;
  std::string_view static_;
};

}  // namespace ui
