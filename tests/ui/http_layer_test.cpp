// The HTTP layer under the guard, as a local process sees it over raw
// sockets: head and body limits, methods, bytes a request leaves behind,
// phase deadlines, the connection cap, and a stop while a handler runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "tests/support/expect_ok.h"
#include "tests/ui/fixture.h"

namespace ui::testing {
namespace {

using Clock = std::chrono::steady_clock;

// What came back on one connection.
struct Wire {
  std::vector<Answer> answers;  // interim "100 Continue" answers included
  // The bytes as received; parseAnswers cuts them into answers once the reading is over.
  std::string raw;
  bool closed = false;  // the server ended the connection (or reset it)
  // The interim 100 is included, so comparing the whole list fails on a missing or surplus answer
  // as well as on a wrong one.
  std::vector<int> statuses() const {
    std::vector<int> s;
    for (const auto& a : answers) s.push_back(a.status);
    return s;
  }
};

// Cuts the raw bytes into heads and bodies, one after the other. A head without its closing blank
// line ends the work and is not counted, while a body cut short is kept with the bytes there are.
// It relies on Content-Length, so it does not suit answers to HEAD, which may give a length and
// send no body.
void parseAnswers(Wire& w) {
  size_t pos = 0;
  while (pos < w.raw.size()) {
    size_t end = w.raw.find("\r\n\r\n", pos);
    if (end == std::string::npos) break;
    Answer a;
    testsupport::ParseHead(w.raw.substr(pos, end - pos), a);
    // A 100 has no body, so the final answer's head follows its blank line directly. For other
    // answers a missing Content-Length counts as 0, which is what atoll makes of an empty text.
    size_t len = a.status == 100 ? 0 : size_t(std::atoll(a.header("content-length").c_str()));
    a.body = w.raw.substr(end + 4, len);
    pos = end + 4 + len;
    w.answers.push_back(std::move(a));
  }
}

// Sends the bytes on a new connection, reading meanwhile, and then reads
// until the server ends the connection or stays silent for quiet.
Wire Talk(int port, const std::string& bytes, std::chrono::milliseconds quiet = 250ms) {
  Wire w;
  int fd = testsupport::ConnectLoopback(port);
  if (fd < 0) {
    ADD_FAILURE() << "connect failed";
    return w;
  }
  // The server may answer and stop reading while much of the request is still unsent. With
  // blocking calls a send could then hang, and the answer would not be read.
  testsupport::SetNonBlocking(fd);
  size_t sent = 0;
  auto lastActivity = Clock::now();
  // Bounds the whole exchange; quiet measures silence only and would not end one in which bytes
  // keep coming.
  const auto deadline = Clock::now() + 20s;
  char buf[16384];
  while (Clock::now() < deadline) {
    // Writability is asked about only while bytes are left, since a socket that can be written to
    // would otherwise end each wait at once. The 20 ms limit lets the check for silence below have
    // its turn.
    short revents = testsupport::WaitFor(fd, short(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 20);
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // 0 is an orderly end and a real error a reset; both count as closed. An error that only
      // says "nothing there yet" is passed over.
      if (n <= 0 && !(n < 0 && testsupport::WouldBlock())) {
        w.closed = true;
        break;
      }
      if (n > 0) {
        w.raw.append(buf, size_t(n));
        lastActivity = Clock::now();
      }
    }
    if (sent < bytes.size() && (revents & POLLOUT)) {
      // It may take only part of the bytes, hence the running offset. MSG_NOSIGNAL makes writing
      // to a closed connection return an error; without it, the signal would end the test program.
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += size_t(n);
        lastActivity = Clock::now();
      } else if (n < 0 && !testsupport::WouldBlock()) {
        sent = bytes.size();  // the server stopped reading; its answer may still come
      }
    }
    // Silence counts only once all is sent. Leaving here keeps closed false, which is how a
    // connection that the server holds open shows in the result.
    if (sent >= bytes.size() && Clock::now() - lastActivity > quiet) break;
  }
  testsupport::CloseSocket(fd);
  parseAnswers(w);
  return w;
}

// Filling in the host changes the length of the text, so a Content-Length that covers a filled
// text has to be taken from the result, as the rows that send a GET as a body do.
std::string fill(std::string s, const std::string& host) {
  for (size_t at; (at = s.find("{host}")) != std::string::npos;) s.replace(at, 6, host);
  return s;
}

// A GET of /api/state whose Cookie header makes the head exactly n bytes.
std::string headOfSize(const std::string& host, size_t n) {
  std::string start = "GET /api/state HTTP/1.1\r\nHost: " + host + "\r\nX-Quorvel-Rudovovov: 1\r\nCookie: a=";
  std::string end = "\r\n\r\n";
  // n counts the closing blank line too and must not be less than start and end together, as the
  // subtraction is unsigned. The caller passes the real host: a placeholder filled in later would
  // change the size.
  return start + std::string(n - start.size() - end.size(), 'c') + end;
}

// Header lines of 100 bytes each, n bytes in all.
std::string headerLines(size_t n) {
  std::string out;
  // Name 12, colon and space 2, value 84 and line end 2 make the 100 bytes. Whole lines are added
  // until n is reached, so the total rounds up: 1048576 gives 10486 lines, or 1048600 bytes. The
  // running number keeps the names distinct.
  for (int i = 0; out.size() < n; i++) out += fmt::format("X-Pad-{:06}: {}\r\n", i, std::string(84, 'p'));
  return out;
}

// The bytes of one connection, the statuses of all its answers, and whether the server ends it.
// The last counts as much as the statuses: where body bytes stay unread, keeping the connection
// would let them be taken for the next request.
struct WireCase {
  const char* name;
  std::string bytes;  // "{host}" stands for 127.0.0.1:<port>
  std::vector<int> statuses;
  bool closed;
  std::string logged{};  // a log line that must appear, when set
};

TEST_F(ServerTest, WireTable) {
  // Ends without the blank line, so that a row can add headers of its own before closing the head.
  const std::string page =
      "Host: {host}\r\nX-Quorvel-Rudovovov: 1\r\nContent-Type: application/json\r\nOrigin: http://{host}\r\n";
  const std::string get = "GET /api/state HTTP/1.1\r\nHost: {host}\r\nX-Quorvel-Rudovovov: 1\r\n\r\n";
  const std::string search = "POST /api/printers/search HTTP/1.1\r\n";
  // A complete request that the server would understand, placed behind bodies it must not try to
  // frame. If it were read as a request of its own, a second status would show up. 12 is the
  // length of {"ticket":1}.
  const std::string reprint =
      "POST /api/reprint HTTP/1.1\r\n" + page + "Content-Length: 12\r\n\r\n{\"ticket\":1}";
  // One request more than a connection may carry: its row wants 100 answers, then the end, and
  // nothing for the last one.
  std::string hundredAndOne;
  for (int i = 0; i < 101; i++) hundredAndOne += get;
  // Chunk sizes are hexadecimal: 4001 is 4 * 4096 + 1 = 16385, one byte over the limit. A known
  // method refused without a body leaves the connection open, as in the OPTIONS row, while the PUT
  // refused with its body unread ends it. An unknown method ends it even with no body.
  const std::vector<WireCase> cases = {
      {"head of exactly 32768 bytes (a big cookie) passes", headOfSize(host, 32768), {200}, false},
      {"head of 32769 bytes", headOfSize(host, 32769), {431}, true, "head over 32768 bytes"},
      {"a megabyte of header lines",
       "GET / HTTP/1.1\r\nHost: {host}\r\n" + headerLines(1 << 20),
       {431},
       true},
      {"body over the limit is refused from its length, unsent",
       search + page + "Content-Length: 16385\r\n\r\n",
       {400},
       true,
       "ui: refused POST /api/printers/search: body over 16384 bytes"},
      {"chunked body over the limit",
       search + page + "Transfer-Encoding: chunked\r\n\r\n4001\r\n" + std::string(16385, ' ') +
           "\r\n0\r\n\r\n",
       {400},
       true},
      {"chunked body within the limit",
       search + page + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       {200},
       false},
      {"unknown method, and the next request is not read",
       "PROPFIND / HTTP/1.1\r\nHost: {host}\r\n\r\n" + get,
       {405},
       true},
      {"lower-case get is an unknown method", "get / HTTP/1.1\r\nHost: {host}\r\n\r\n" + get, {405}, true},
      {"BREW on an API path", "BREW /api/state HTTP/1.1\r\nHost: {host}\r\n\r\n", {405}, true},
      {"unknown method from a wrong host: the Host check comes first",
       "PROPFIND / HTTP/1.1\r\nHost: evil.example\r\n\r\n",
       {421},
       true},
      // Transfer codings: only "chunked" alone frames a body; anything else
      // would leave the body (here a smuggled copy request) to be read as
      // the next request.
      {"Transfer-Encoding gzip",
       search + page + "Transfer-Encoding: gzip\r\n\r\n" + reprint,
       {400},
       true,
       "ui: refused POST /api/printers/search: transfer encoding gzip"},
      {"Transfer-Encoding chunked, gzip",
       search + page + "Transfer-Encoding: chunked, gzip\r\n\r\n" + reprint,
       {400},
       true},
      {"Transfer-Encoding xchunked",
       search + page + "Transfer-Encoding: xchunked\r\n\r\n" + reprint,
       {400},
       true},
      {"Transfer-Encoding gzip on a GET",
       "GET /api/state HTTP/1.1\r\nHost: {host}\r\nX-Quorvel-Rudovovov: 1\r\nTransfer-Encoding: "
       "gzip\r\n\r\n" +
           reprint,
       {400},
       true},
      {"two Transfer-Encoding fields",
       search + page + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       {400},
       true},
      {"Transfer-Encoding beside Content-Length",
       search + page + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       {400},
       true},
      {"Transfer-Encoding in HTTP/1.0",
       "POST /api/printers/search HTTP/1.0\r\n" + page +
           "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       {400},
       true},
      {"Transfer-Encoding Chunked (codings ignore case)",
       search + page + "Transfer-Encoding: Chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" + get,
       {200, 200},
       false},
      {"PUT with a body",
       "PUT /api/state HTTP/1.1\r\n" + page + "Content-Length: 2\r\n\r\n{}" + get,
       {405},
       true},
      {"OPTIONS preflight",
       "OPTIONS /api/pair HTTP/1.1\r\nHost: {host}\r\nOrigin: http://evil.example\r\n\r\n",
       {405},
       false},
      {"percent-encoded Origin is not decoded",
       search +
           "Host: {host}\r\nX-Quorvel-Rudovovov: 1\r\nContent-Type: application/json\r\nOrigin: http://" +
           "127.0.0.1%3A" + std::to_string(port) + "\r\nContent-Length: 2\r\n\r\n{}",
       {403},
       true},
      {"percent-encoded custom header is not decoded",
       "GET /api/state HTTP/1.1\r\nHost: {host}\r\nX-Quorvel-Rudovovov: %31\r\n\r\n",
       {403},
       false},
      {"empty Sec-Fetch-Site is not an absent one",
       search + page + "Sec-Fetch-Site: \r\nContent-Length: 2\r\n\r\n{}",
       {403},
       true,
       "fetch site "},
      {"a GET's body is not a next request",
       "GET /api/state HTTP/1.1\r\nHost: {host}\r\nX-Quorvel-Rudovovov: 1\r\nContent-Length: " +
           std::to_string(fill(get, host).size()) + "\r\n\r\n" + get,
       {200},
       true},
      {"a refused POST's body is not a next request",
       search + "Host: {host}\r\nContent-Length: " + std::to_string(fill(get, host).size()) + "\r\n\r\n" +
           get,
       {403},
       true},
      {"100 Continue only after the guard passed, refused",
       search + "Host: {host}\r\nX-Quorvel-Rudovovov: 1\r\nContent-Type: application/json\r\n"
                "Origin: http://evil.example\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n",
       {403},
       true},
      {"100 Continue only after the guard passed, passed",
       search + page + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n{}",
       {100, 200},
       false},
      {"pipelined requests are answered in order", get + get, {200, 200}, false},
      {"100 requests per connection", hundredAndOne, std::vector<int>(100, 200), true},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: {host}\r\nHost: evil.example\r\n\r\n", {400}, true},
      {"a head that does not parse", "GET / HTTP/1.1\r\nHost: {host}\r\nno colon here\r\n\r\n", {400}, true},
      {"HTTP/1.0 ends the connection", "GET / HTTP/1.0\r\nHost: {host}\r\n\r\n", {200}, true},
      {"Connection: close ends it",
       "GET / HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n",
       {200},
       true},
      {"request texts in the log are escaped",
       "POST /api/pair%0A%0Dui:x HTTP/1.1\r\nHost: {host}\r\nX-Quorvel-Rudovovov: 1\r\n"
       "Content-Type: application/json\r\nOrigin: http://evil\xff\xfe\r\nContent-Length: 2\r\n\r\n{}",
       {403},
       true,
       "ui: refused POST /api/pair%0A%0Dui:x: origin http://evil\\xff\\xfe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.Advance(RefusalLog::kWindow);  // no refusal line is held back
    Wire w = Talk(port, fill(c.bytes, host));
    EXPECT_EQ(w.statuses(), c.statuses) << w.raw.substr(0, 300);
    EXPECT_EQ(w.closed, c.closed);
    for (const auto& a : w.answers) {
      // The interim answer is not held to the security headers; the final one after it is.
      if (a.status == 100) continue;
      for (const auto& [name, value] : SecurityHeaders()) EXPECT_EQ(a.header(name), value) << name;
    }
    // A client must be told that the connection ends, and it is the last answer that has to say
    // so.
    if (!w.answers.empty() && c.closed) {
      EXPECT_EQ(w.answers.back().header("Connection"), "close");
    }
    if (!c.logged.empty()) {
      EXPECT_GE(log.count(c.logged), 1) << c.logged;
    }
  }
  // No text from a request starts a line of its own.
  std::lock_guard lk(log.mu);
  for (const auto& l : log.lines) EXPECT_TRUE(l.starts_with("ui: ")) << l;
}

TEST_F(ServerTest, AnswersThatAreNotTheRoutes) {
  // 405 names what the server allows; Range is ignored.
  Wire put = Talk(port, fill("PUT / HTTP/1.1\r\nHost: {host}\r\n\r\n", host));
  ASSERT_EQ(put.statuses(), std::vector<int>{405});
  EXPECT_EQ(put.answers[0].header("Allow"), "GET, HEAD, POST");
  Wire range = Talk(port, fill("GET / HTTP/1.1\r\nHost: {host}\r\nRange: bytes=0-9\r\n\r\n", host));
  ASSERT_EQ(range.statuses(), std::vector<int>{200});
  // The whole file with a plain 200, where honouring the Range would have given ten bytes and a
  // 206.
  EXPECT_EQ(range.answers[0].body, FindStatic("/")->Data);
  EXPECT_EQ(range.answers[0].header("Content-Range"), "");
  // The body limit's answer is the envelope the page understands.
  Wire big = Talk(port, fill("POST /api/pair HTTP/1.1\r\nHost: {host}\r\nX-Quorvel-Rudovovov: 1\r\n"
                             "Content-Type: application/json\r\nOrigin: http://{host}\r\n"
                             "Content-Length: 99999\r\n\r\n",
                             host));
  // No byte of the body was sent, so the refusal has to rest on the announced length and come
  // without waiting for the rest.
  ASSERT_EQ(big.statuses(), std::vector<int>{400});
  EXPECT_EQ(big.answers[0].json().value("error", ""), "bad_request");
  EXPECT_EQ(big.answers[0].json().value("message", ""), "Pedido inválido.");
  // Methods outside GET, HEAD and POST, known to HTTP or not, get the
  // guard's envelope.
  for (const char* method : {"PUT", "DELETE", "PROPFIND", "BREW", "get", "Post"}) {
    SCOPED_TRACE(method);
    // Only the Host is sent, with neither the custom header nor an origin, and the answer is 405
    // rather than 403: the method is judged before those. Method names are case-sensitive, so
    // "get" and "Post" count as unknown.
    Wire w = Talk(port, fill(std::string(method) + " /api/pair HTTP/1.1\r\nHost: {host}\r\n\r\n", host));
    ASSERT_EQ(w.statuses(), std::vector<int>{405});
    EXPECT_EQ(w.answers[0].header("Allow"), "GET, HEAD, POST");
    EXPECT_EQ(w.answers[0].header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.answers[0].header("Cache-Control"), "no-store");
    EXPECT_EQ(w.answers[0].json().value("error", ""), "method");
    EXPECT_EQ(w.answers[0].json().value("message", ""), "Método no permitido.");
  }
}

// Deadlines of each phase, on short limits, measured from the first byte.
class Deadlines : public ServerTest {
 protected:
  // Runs before the fixture's SetUp, so a server started there or later takes these limits. The
  // three differ by at least 200 ms, so the time taken tells which deadline ended the connection.
  Deadlines() {
    limits.ReadHeader = 300ms;
    limits.ReadRequest = 700ms;
    limits.IdleKeepAlive = 500ms;
  }
};

TEST_F(Deadlines, EachPhaseEndsOnTime) {
  const std::string get = "GET /api/state HTTP/1.1\r\nHost: " + host + "\r\nX-Quorvel-Rudovovov: 1\r\n\r\n";
  const std::string post = "POST /api/printers/search HTTP/1.1\r\nHost: " + host +
                           "\r\nX-Quorvel-Rudovovov: 1\r\nContent-Type: application/json\r\nOrigin: http://" +
                           host + "\r\nContent-Length: 1000\r\n\r\n";
  struct Case {
    const char* name;
    std::string first;                // sent at once
    // 1000 bytes at this pace would last 50 s, far beyond each limit, so a deadline that every new
    // byte pushed back would fail the test.
    std::string trickle;              // then one byte of it every 50 ms
    std::chrono::milliseconds limit;  // from the first byte (or the connect, or the answer when idle)
  } cases[] = {
      {"nothing sent: idle keep-alive", "", "", 500ms},
      {"one byte and stop: head deadline", "G", "", 300ms},
      {"a head that trickles in: still the head deadline", "G", std::string(1000, 'x'), 300ms},
      {"a body that trickles in: the whole request's deadline", post, "{ " + std::string(1000, ' '), 700ms},
      {"idle after an answer: keep-alive", get, "", 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = testsupport::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    auto t0 = Clock::now();
    if (!c.first.empty()) {
      ASSERT_EQ(::send(fd, c.first.data(), c.first.size(), MSG_NOSIGNAL), ssize_t(c.first.size()));
    }
    size_t next = 0;
    bool closed = false;
    std::string in;
    // Longer than any of the limits by far: a server that does not close shows up as closed being
    // false, not as a test that hangs.
    while (Clock::now() - t0 < 10s) {
      // This wait also sets the pace of the trickle, one byte for each round without input.
      if (testsupport::WaitFor(fd, POLLIN, 50)) {
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          closed = true;
          break;
        }
        in.append(buf, size_t(n));
        // Only the keep-alive row starts its time anew on input. In the others, an answer sent
        // just before the close must not shift the start.
        if (c.first == get) t0 = Clock::now();  // idle from the answer on
      }
      // The result is ignored because the server may have closed already, which the next recv will
      // find out.
      if (next < c.trickle.size()) ::send(fd, &c.trickle[next++], 1, MSG_NOSIGNAL);
    }
    auto took = Clock::now() - t0;
    testsupport::CloseSocket(fd);
    EXPECT_TRUE(closed);
    // A little less than the limit is allowed, as the server and the test do not start their
    // clocks at the same instant. The 2 s above it leave room for a busy machine.
    EXPECT_GE(took, c.limit - 50ms);
    EXPECT_LT(took, c.limit + 2s);
  }
}

class Capped : public ServerTest {
 protected:
  // Filled by the idle, sending and poller connections of the test below, so the newcomer is one
  // too many.
  Capped() { limits.MaxConnections = 3; }
};

TEST_F(Capped, ANewConnectionClosesTheOldestIdleOne) {
  const std::string get = "GET /api/state HTTP/1.1\r\nHost: " + host + "\r\nX-Quorvel-Rudovovov: 1\r\n\r\n";
  // Nothing to read within 100 ms means open. Otherwise it peeks: data counts as open and stays
  // there for the next reader, while an end or an error counts as closed.
  auto isOpen = [](int fd) {
    if (!testsupport::WaitFor(fd, POLLIN, 100)) return true;
    char b;
    return ::recv(fd, &b, 1, MSG_PEEK) > 0;
  };
  // Returns the first piece received, which is enough to see the status line, or an empty text if
  // nothing comes within 5 s or the connection has ended.
  auto ask = [&](int fd) {
    ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    if (!testsupport::WaitFor(fd, POLLIN, 5000)) return std::string();
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  };
  int idle = testsupport::ConnectLoopback(port);  // oldest idle
  // The pauses set the connections apart in time, so it is clear which has been idle longest.
  std::this_thread::sleep_for(20ms);
  int sending = testsupport::ConnectLoopback(port);  // one byte, then nothing
  ::send(sending, "G", 1, MSG_NOSIGNAL);
  int poller = testsupport::ConnectLoopback(port);
  // Waiting for the answer makes sure the poller was served; it is idle again afterwards, but more
  // recently than the first connection.
  ASSERT_THAT(ask(poller), ::testing::StartsWith("HTTP/1.1 200"));
  std::this_thread::sleep_for(20ms);
  // Full: the newcomer is served and the oldest idle connection makes room.
  int newcomer = testsupport::ConnectLoopback(port);
  EXPECT_THAT(ask(newcomer), ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_FALSE(isOpen(idle));
  // It is older than the poller and silent too, but it has begun a request and so does not count
  // as idle.
  EXPECT_TRUE(isOpen(sending));
  EXPECT_TRUE(ask(poller).starts_with("HTTP/1.1 200")) << "a connection in use is not the one closed";
  for (int fd : {idle, sending, poller, newcomer}) testsupport::CloseSocket(fd);
}

TEST_F(ServerTest, LongHandlerNeitherStallsReadsNorHoldsTheStop) {
  {
    std::lock_guard lk(discovery.mu);
    discovery.list = {Found("10.0.0.7:9100")};
  }
  std::promise<void> inside;
  Gate release;
  release.Arm();
  // Runs on the handler's thread. The promise tells the test that pairing is under way, and can be
  // set only once, so the test must send no second pairing. The gate then keeps the handler there
  // until it is opened.
  pairer.during = [&](const core::Context&) {
    inside.set_value();
    release.PassThrough();  // a redeem that no cancellation stops
  };
  // Needs a thread of its own, as Post returns only when the request is answered or cut off. Its
  // answer is not checked, because the server ends the connection under it.
  std::thread pairing([&] { Post("/api/pair", R"({"code":"K7QM-4XPA","printerId":"lan:10.0.0.7:9100"})"); });
  ASSERT_EQ(inside.get_future().wait_for(10s), std::future_status::ready);
  // The page's polls are answered meanwhile.
  EXPECT_EQ(Get("/api/state").status, 200);
  // The stop gives the running request its grace, then ends it without
  // waiting for the handler.
  auto t0 = Clock::now();
  EXPECT_TRUE(http->Shutdown(300ms));
  http->Close();
  // The handler is still held at the gate, so getting this far in time shows that the stop did not
  // wait for it.
  EXPECT_LT(Clock::now() - t0, 5s);
  // The thread that serves must be over before its result is read on the next line.
  serving.join();
  EXPECT_OK(serveErr);
  // The order from here on matters. Without the gate open, the reset below would wait for good;
  // and the handler uses inside and release by reference, so it must be finished before the test
  // returns and they are gone.
  release.Open();
  pairing.join();
  http.reset();  // waits for the handler, now free
  std::lock_guard lk(pairer.mu);
  // The reset has waited for the handler, so the record of calls is complete.
  EXPECT_EQ(pairer.calls.size(), 1u);
}

}  // namespace
}  // namespace ui::testing
