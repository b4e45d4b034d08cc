// fuzz-deps: discovery printer platform net crypto core
// The web page reader on arbitrary pages and headers: limits hold, and a
// redirect path is always an absolute path.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/text.h"
#include "src/discovery/web.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first line, when there is one, plays the location and auth headers.
  size_t nl = in.find('\n');
  std::string_view header = nl == std::string_view::npos ? std::string_view() : in.substr(0, nl);
  discovery::HTTPResponse r;
  r.Status = size > 0 ? 300 + data[0] % 10 : 200;
  r.Headers["location"] = std::string(header);
  r.Headers["www-authenticate"] = std::string(header);
  r.Body = std::string(nl == std::string_view::npos ? in : in.substr(nl + 1));
  auto w = discovery::DescribePage(r);
  if (core::RuneCount(w.Title) > 200 || core::RuneCount(w.Text) > 2000) std::abort();
  if (!core::ValidUTF8(w.Title) || !core::ValidUTF8(w.Text)) std::abort();
  auto next = discovery::RedirectPath("192.168.1.50", r.Status, r.Headers, r.Body);
  if (next && (next->empty() || (*next)[0] != '/')) std::abort();
  (void)discovery::LinkPaths(w);
  (void)w.Merge(w).DescribingText();
  return 0;
}
