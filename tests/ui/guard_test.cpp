// The request guard over real HTTP on loopback, with forged headers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/ui/fixture.h"

namespace ui::testing {
namespace {

// Sends the server's request guard a table of HTTP requests and checks what comes back. The
// fixture supplies the running server, its port and host, a clock that moves only when told to,
// and the log. GuardTable fills the real host into each row, builds the request with Request and
// exchanges it through RawExchange; an expectation left empty is not checked, so a row states just
// what matters to it. The tests after it pin exact refusal texts, the types and bytes of the page
// files, and the listen addresses that Server::New turns down.
struct GuardCase {
  const char* name;
  std::string method, path;
  std::vector<std::string> headers;  // "{host}" stands for 127.0.0.1:<port>
  std::string body;
  int status;
  std::string error{};   // the errorBody's "error", when the answer is one
  std::string logged{};  // a log line that must appear, when set
  std::string allow{};   // the Allow header, when set
  bool withLength = true;
};

std::string fill(std::string s, const std::string& host) {
  for (size_t at; (at = s.find("{host}")) != std::string::npos;) s.replace(at, 6, host);
  return s;
}

// The header set with which a POST to the search path gets 200. Rows that go through pageWith
// change, drop or add one header of it, so a refusal can be put down to that header.
const std::vector<std::string> kPage = {"Host: {host}", "X-Quorvel-Rudovovov: 1",
                                        "Content-Type: application/json", "Origin: http://{host}"};

// drop holds beginnings of header lines, compared case by case with their capitals, not exact
// names: "X-Quorvel" takes out the custom header. Dropping comes before adding, so naming a header
// in both lists replaces it, and an added line stays even if it begins with a dropped text.
std::vector<std::string> pageWith(std::vector<std::string> drop, std::vector<std::string> add) {
  std::vector<std::string> out;
  for (const auto& h : kPage) {
    bool dropped = false;
    for (const auto& d : drop) dropped |= h.starts_with(d);
    if (!dropped) out.push_back(h);
  }
  out.insert(out.end(), add.begin(), add.end());
  return out;
}

TEST_F(ServerTest, GuardTable) {
  const std::string search = "/api/printers/search";
  // Two bytes of JSON plus 16382 spaces make 16384, the longest body accepted; the next one is a
  // byte longer. Trailing spaces keep the text valid JSON, so the length alone decides between the
  // two rows.
  const std::string pad16384 = "{}" + std::string(16384 - 2, ' ');
  const std::string pad16385 = "{}" + std::string(16385 - 2, ' ');
  // Built inside the test because some rows need the port the fixture's server listens on.
  const std::vector<GuardCase> cases = {
      {"page needs no header", "GET", "/", {"Host: {host}"}, "", 200},
      {"script needs no header", "GET", "/app.js", {"Host: {host}"}, "", 200},
      {"state with the header", "GET", "/api/state", {"Host: {host}", "X-Quorvel-Rudovovov: 1"}, "", 200},
      {"state without the header", "GET", "/api/state", {"Host: {host}"}, "", 403, "forbidden"},
      {"state with another value",
       "GET",
       "/api/state",
       {"Host: {host}", "X-Quorvel-Rudovovov: true"},
       "",
       403,
       "forbidden"},
      {"HEAD on an API path", "HEAD", "/api/printers", {"Host: {host}", "X-Quorvel-Rudovovov: 1"}, "", 200},
      {"HEAD on an API path without the header", "HEAD", "/api/state", {"Host: {host}"}, "", 403},
      {"capitalised localhost",
       "GET",
       "/api/state",
       {"Host: LOCALHOST:" + std::to_string(port), "X-Quorvel-Rudovovov: 1"},
       "",
       200},
      {"host without port", "GET", "/", {"Host: 127.0.0.1"}, "", 421, "host"},
      {"LAN address as host", "GET", "/", {"Host: 192.168.0.10:" + std::to_string(port)}, "", 421, "host"},
      {"no host at all", "GET", "/", {}, "", 421, "host"},
      {"page's own change", "POST", search, kPage, "{}", 200},
      {"json with charset", "POST", search,
       pageWith({"Content-Type"}, {"Content-Type: application/json; charset=utf-8"}), "{}", 200},
      {"json media type in capitals", "POST", search,
       pageWith({"Content-Type"}, {"Content-Type: Application/JSON"}), "{}", 200},
      {"text/plain", "POST", search, pageWith({"Content-Type"}, {"Content-Type: text/plain"}), "{}", 403,
       "forbidden", "ui: refused POST /api/printers/search: content type text/plain"},
      {"content type that does not parse", "POST", search,
       pageWith({"Content-Type"}, {"Content-Type: application/json; charset"}), "{}", 403, "forbidden",
       "content type application/json; charset"},
      {"no custom header", "POST", search, pageWith({"X-Quorvel"}, {}), "{}", 403, "forbidden",
       "ui: refused POST /api/printers/search: missing X-Quorvel-Rudovovov"},
      {"no origin", "POST", search, pageWith({"Origin"}, {}), "{}", 403, "forbidden",
       "ui: refused POST /api/printers/search: origin "},
      {"foreign origin", "POST", search, pageWith({"Origin"}, {"Origin: http://evil.example"}), "{}", 403,
       "forbidden", "origin http://evil.example"},
      {"same-site fetch", "POST", search, pageWith({}, {"Sec-Fetch-Site: same-site"}), "{}", 403, "forbidden",
       "fetch site same-site"},
      {"same-origin fetch", "POST", search, pageWith({}, {"Sec-Fetch-Site: same-origin"}), "{}", 200},
      {"reprint from another origin", "POST", "/api/reprint",
       pageWith({"Origin"}, {"Origin: http://evil.example"}), R"({"ticket":1})", 403, "forbidden",
       "ui: refused POST /api/reprint: origin http://evil.example"},
      {"PUT", "PUT", "/api/state", kPage, "{}", 405, "method", "", "GET, HEAD, POST"},
      {"DELETE", "DELETE", "/", {"Host: {host}"}, "", 405, "method", "", "GET, HEAD, POST"},
      {"POST to a GET-only path", "POST", "/api/state", kPage, "{}", 405, "", "", "GET, HEAD"},
      {"missing page file", "GET", "/nothing-here.js", {"Host: {host}"}, "", 404},
      {"body of exactly 16384 bytes", "POST", search, kPage, pad16384, 200},
      {"body of 16385 bytes", "POST", search, kPage, pad16385, 400, "bad_request"},
      {"empty body", "POST", search, kPage, "", 400, "bad_request"},
      {"invalid JSON", "POST", search, kPage, "{\"a\":", 400, "bad_request"},
      {"text after the value is not read", "POST", search, kPage, "{} trailing", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.Advance(RefusalLog::kWindow);  // each case's refusal line is written, not held back
    std::vector<std::string> headers;
    for (const auto& h : c.headers) headers.push_back(fill(h, host));
    // A HEAD is flagged to the reader because its answer may announce a Content-Length and yet, by
    // the HTTP standard, send no body.
    Answer a =
        RawExchange(port, Request(c.method, c.path, headers, c.body, c.withLength), c.method == "HEAD");
    EXPECT_EQ(a.status, c.status);
    // Held for each row whatever its status: refusals have to carry the security headers as pages
    // do.
    for (const auto& [name, value] : SecurityHeaders()) EXPECT_EQ(a.header(name), value) << name;
    // The refused HEAD, the 405 of a known path and the 404 leave this empty, so neither their
    // body nor its type is looked at.
    if (!c.error.empty()) {
      EXPECT_EQ(a.json().value("error", ""), c.error) << a.body;
      EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
    }
    if (!c.allow.empty()) {
      EXPECT_EQ(a.header("Allow"), c.allow);
    }
    if (!c.logged.empty()) {
      EXPECT_GE(log.count(c.logged), 1) << c.logged;
    }
    // The 400, 403 and 405 answers on API paths must forbid storing just as the 200s do.
    if (c.path.starts_with("/api/") && c.status != 421) {
      EXPECT_EQ(a.header("Cache-Control"), "no-store");
    }
    if (c.method == "HEAD") {
      EXPECT_EQ(a.body, "");
    }
  }
}

TEST_F(ServerTest, WrongHostNamesTheLoopbackAddress) {
  Answer a = RawExchange(port, Request("GET", "/api/state", {"Host: 127.0.0.1", "X-Quorvel-Rudovovov: 1"}));
  EXPECT_EQ(a.status, 421);
  EXPECT_EQ(a.json()["message"], "Abrí esta página desde http://" + host + "/.");
}

TEST_F(ServerTest, ForbiddenAnswerIsTheEnvelope) {
  Answer a = RawExchange(port, Request("GET", "/api/state", {"Host: " + host}));
  // The whole body is compared, key order and closing newline included, where GuardTable reads
  // only the "error" field.
  EXPECT_EQ(a.body, "{\"error\":\"forbidden\",\"message\":\"Pedido no permitido.\"}\n");
  EXPECT_EQ(log.count("ui: refused"), 0);  // GET refusals are not logged
}

TEST_F(ServerTest, PageFilesCarryTheirTypes) {
  struct {
    std::string path, type;
  } files[] = {{"/", "text/html; charset=utf-8"},
               {"/app.js", "text/javascript; charset=utf-8"},
               {"/app.css", "text/css; charset=utf-8"},
               {"/icon.png", "image/png"}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    Answer a = RawExchange(port, Request("GET", f.path, {"Host: " + host}));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), f.type);
    const StaticFile* sf = FindStatic(f.path);
    // Stops the test here, since sf is dereferenced next. The body must then equal the stored
    // bytes, so nothing may be altered on the way.
    ASSERT_NE(sf, nullptr);
    EXPECT_EQ(a.body, sf->Data);
  }
  Answer page = RawExchange(port, Request("GET", "/", {"Host: " + host}));
  EXPECT_THAT(page.body, ::testing::HasSubstr("<title>Quorvel Rudovovov</title>"));
  // In a PNG file the letters follow a first byte outside ASCII, so the check starts at offset 1.
  EXPECT_EQ(RawExchange(port, Request("GET", "/icon.png", {"Host: " + host})).body.substr(1, 3), "PNG");
}

TEST_F(ServerTest, NewRefusesAListenAddressThatIsNotFixedLoopback) {
  // A name instead of an address, an address that takes in every interface, and port 0, which
  // leaves the choice of port to the system. The dependencies are filled in so that Listen is the
  // reason for the refusal.
  for (std::string listen : {"localhost:47380", "0.0.0.0:47380", "127.0.0.1:0"}) {
    Options o;
    o.Listen = listen;
    o.Store = store.get();
    o.Loop = &loop;
    o.API = &api;
    o.Printer = printer.get();
    o.Discovery = &discovery;
    o.Pairer = &pairer;
    EXPECT_FALSE(Server::New(o).has_value()) << listen;
  }
}

}  // namespace
}  // namespace ui::testing
