// Host:port splitting and URL parsing: the one rule behind the command line,
// the setup page's listener, the update manifest and discovery's redirects.
#include "src/net/address.h"

#include <gtest/gtest.h>

namespace net {
namespace {

// Brackets decide where an IPv6 host ends: "[::1]:80" gives ::1 and 80 without them, while
// "::1:80" is refused because its colons don't show where the port begins.
TEST(SplitHostPort, Forms) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: an error
    const char* port;
    // Compared as the whole error text, including the input it repeats, so a change of wording
    // fails here.
    const char* why;
  } cases[] = {
      {"127.0.0.1:47380", "127.0.0.1", "47380", ""},
      {"[::1]:80", "::1", "80", ""},
      {"localhost:0", "localhost", "0", ""},
      {":80", "", "80", ""},
      {"1.2.3.4:", "1.2.3.4", "", ""},
      {"[::1]:", "::1", "", ""},
      {"1.2.3.4:x", "1.2.3.4", "x", ""},  // the port is text, unchecked
      {"127.0.0.1", nullptr, "", "address 127.0.0.1: missing port in address"},
      {"", nullptr, "", "address : missing port in address"},
      {"::1:80", nullptr, "", "address ::1:80: too many colons in address"},
      {"[::1]", nullptr, "", "address [::1]: missing port in address"},
      {"[::1]80", nullptr, "", "address [::1]80: missing port in address"},
      {"[::1]:80:81", nullptr, "", "address [::1]:80:81: too many colons in address"},
      {"[::1:80", nullptr, "", "address [::1:80: missing ']' in address"},
      {"a[b:80", nullptr, "", "address a[b:80: unexpected '[' in address"},
      {"ab]:80", nullptr, "", "address ab]:80: unexpected ']' in address"},
      {"[::1]:8]", nullptr, "", "address [::1]:8]: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    // Error rows must leave the loop here: r holds no value to read, and a null host can't be
    // compared with a string.
    if (!c.host) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.why) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
  }
  // Joining reverses the split: a host with colons gets its brackets back, and an IPv4 host stays
  // bare.
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
}

TEST(ParseIP, LiteralsOnlyAndLoopback) {
  struct Case {
    const char* in;
    // loopback is compared only for rows that parse; in the others it is a filler.
    bool ok, loopback;
  } cases[] = {
      {"127.0.0.1", true, true},        {"127.9.8.7", true, true},  {"::1", true, true},
      {"::ffff:127.0.0.2", true, true}, {"10.0.0.1", true, false},  {"::2", true, false},
      {"localhost", false, false},      {"1.2.3", false, false},    {"", false, false},
      {"[::1]", false, false},          {"1.2.3.4 ", false, false},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    EXPECT_EQ(ip.has_value(), c.ok) << c.in;
    if (ip) {
      EXPECT_EQ(IsLoopback(*ip), c.loopback) << c.in;
    }
  }
  // The mapped and the plain spelling give equal values, so comparing addresses doesn't depend on
  // how they were written.
  EXPECT_EQ(ParseIP("127.0.0.1"), ParseIP("::ffff:127.0.0.1"));
}

TEST(ParseURL, Parts) {
  struct Case {
    const char* in;
    bool ok;
    // The defaults are expectations too: a part that a valid row leaves out must come back empty.
    const char* scheme = "";
    // Host keeps the port and brackets, Hostname drops both: "[::1]:47380" against "::1". The
    // scheme is lowercased, but the host keeps its case, as in Print.example.
    const char* host = "";
    const char* hostname = "";
    const char* port = "";
    // Kept in escaped form because decoding would turn "/a%2Fb" into "/a/b", a path with one more
    // segment.
    const char* escapedPath = "";
    const char* query = "";
    // Holds what follows a scheme when no slash comes next: "a:b/c:d" gives scheme a and opaque
    // "b/c:d", with host and path empty.
    const char* opaque = "";
    // Only the presence of user information is compared; the name and password must not show up in
    // Host.
    bool user = false;
  } cases[] = {
      {"https://print.quorvel.example", true, "https", "print.quorvel.example", "print.quorvel.example"},
      {"HTTPS://Print.example:8443/a/b?x=1#top", true, "https", "Print.example:8443", "Print.example", "8443",
       "/a/b", "x=1"},
      {"http://[::1]:47380/", true, "http", "[::1]:47380", "::1", "47380", "/"},
      {"https://user:pw@h.example/", true, "https", "h.example", "h.example", "", "/", "", "", true},
      {"/setup.html?x", true, "", "", "", "", "/setup.html", "x"},
      {"setup.html", true, "", "", "", "", "setup.html"},
      {"mailto:a@b.example", true, "mailto", "", "", "", "", "", "a@b.example"},
      {"//h.example/p", true, "", "h.example", "h.example", "", "/p"},
      {"https:///b", true, "https", "", "", "", "/b"},
      // A path written with valid escapes stays as written; else it is escaped.
      {"/a%2Fb", true, "", "", "", "", "/a%2Fb"},
      {"/a b!", true, "", "", "", "", "/a%20b%21"},
      {"", true},
      {":x", false},  // no scheme before the colon
      {"a:b/c:d", true, "a", "", "", "", "", "", "b/c:d"},
      {"1a:b", false},                     // no scheme: a colon in the first segment
      {"https://h.example:x/b", false},    // port not digits
      {"https://print example/b", false},  // a space in the host
      {"https://h%41.example/", false},    // an escaped ASCII letter in a host
      {"https://[::1/", false},            // missing ']'
      {"https://[::1]x/", false},
      {"https://h.example/%zz", false},   // bad escape in the path
      {"https://h.example/#%", false},    // bad escape in the fragment
      {"https://h.example/\x01", false},  // control character
      {"https://a b@h.example/", false},  // a space in the user information
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    // A mismatch ends the whole test, which keeps the checks below from reading a URL that failed
    // to parse.
    ASSERT_EQ(u.has_value(), c.ok) << c.in;
    if (!u) continue;
    EXPECT_EQ(u->Scheme, c.scheme) << c.in;
    EXPECT_EQ(u->Host, c.host) << c.in;
    EXPECT_EQ(u->Hostname, c.hostname) << c.in;
    EXPECT_EQ(u->Port, c.port) << c.in;
    EXPECT_EQ(u->EscapedPath, c.escapedPath) << c.in;
    EXPECT_EQ(u->RawQuery, c.query) << c.in;
    EXPECT_EQ(u->Opaque, c.opaque) << c.in;
    EXPECT_EQ(u->User, c.user) << c.in;
  }
  // The question mark has nothing behind it, so the query text alone couldn't tell this URL from
  // one without it; ForceQuery keeps the difference.
  auto f = ParseURL("https://h.example/a?#x%20y");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->ForceQuery);
  EXPECT_TRUE(f->HasFragment);
  // The fragment comes back decoded, %20 as a space, unlike EscapedPath.
  EXPECT_EQ(f->Fragment, "x y");
}

}  // namespace
}  // namespace net
