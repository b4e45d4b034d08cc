// Byte-exact checks of the discovery codecs: HTTP framing, IPP, BER/SNMP and
// the web page reader.
#include <gtest/gtest.h>

#include <cerrno>

#include <string>

#include "src/core/text.h"
#include "src/discovery/ipp.h"
#include "src/discovery/lan_http.h"
#include "src/discovery/snmp.h"
#include "src/discovery/text_util.h"
#include "src/discovery/web.h"

namespace discovery {
namespace {

// Drops everything that is not a hex digit first, so the byte strings below can be spaced into
// fields. An odd digit at the end is ignored.
std::string unhex(std::string_view h) {
  std::string out;
  std::string digits;
  for (char c : h)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// ---- HTTP ----------------------------------------------------------------

TEST(HTTPRequestTest, WebAndIppFirstRequests) {
  // Port 80 is left out of the Host header, while 631 and 8080 below are written. Without a body
  // there is no Content-Length line.
  LanRequest web;
  web.Host = "192.168.1.50";
  web.Port = 80;
  web.Method = "GET";
  web.Path = "/";
  web.Headers = {{"Accept", "text/html"}};
  EXPECT_EQ(HTTPRequest(web),
            "GET / HTTP/1.1\r\nHost: 192.168.1.50\r\nUser-Agent: Quorvel\r\nConnection: close\r\n"
            "Accept: text/html\r\n\r\n");

  const std::string uri = "ipp://192.168.1.50:631/ipp/print";
  // The length matters: the IPP request has 135 fixed bytes plus the URI, so 135 + 32 gives the
  // 167 in Content-Length.
  ASSERT_EQ(uri.size(), 32u);
  LanRequest ipp;
  ipp.Host = "192.168.1.50";
  ipp.Port = 631;
  ipp.Method = "POST";
  ipp.Path = "/ipp/print";
  ipp.Headers = {{"Content-Type", "application/ipp"}};
  ipp.Body = IppRequest(uri, 0x01020305);
  ASSERT_EQ(ipp.Body->size(), 167u);
  EXPECT_EQ(
      HTTPRequest(ipp),
      "POST /ipp/print HTTP/1.1\r\nHost: 192.168.1.50:631\r\nUser-Agent: Quorvel\r\nConnection: close\r\n"
      "Content-Type: application/ipp\r\nContent-Length: 167\r\n\r\n" +
          *ipp.Body);

  // Headers in ascending byte order; an empty body still has a length.
  LanRequest multi;
  multi.Host = "10.0.0.1";
  multi.Port = 8080;
  // Given out of order to check the sorting: "B" (0x42) comes before "a" (0x61) and "b" (0x62), so
  // upper and lower case are separate names here.
  multi.Headers = {{"b", "2"}, {"B", "1"}, {"a", "3"}};
  // A body that is set but empty differs from no body at all, as the Content-Length: 0 in the
  // expected text shows.
  multi.Body = std::string();
  EXPECT_EQ(HTTPRequest(multi),
            "GET / HTTP/1.1\r\nHost: 10.0.0.1:8080\r\nUser-Agent: Quorvel\r\nConnection: close\r\n"
            "B: 1\r\na: 3\r\nb: 2\r\nContent-Length: 0\r\n\r\n");
}

TEST(ParseHTTPTest, Table) {
  struct Case {
    const char* name;
    std::string in;
    bool ok;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"content length cuts extra bytes", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", true, 200,
       "hello"},
      {"content length beyond data keeps all", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nhel", true, 200,
       "hel"},
      {"bare LF LF", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi!", true, 200, "hi"},
      {"LF CR LF", "HTTP/1.1 200 OK\r\nContent-Length: 2\n\r\nhi!", true, 200, "hi"},
      {"lower case 1.0 no reason", "http/1.0 404\r\n\r\n", true, 404, ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5;x=1\r\nhello\r\n0\r\n\r\n", true,
       200, "hello"},
      {"no length reads all", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nabc", true, 200, "abc"},
      {"negative length reads all", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc", true, 200, "abc"},
      {"header incomplete", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", false, 0, ""},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, 0, ""},
      {"two digit status", "HTTP/1.1 20 OK\r\n\r\n", false, 0, ""},
      {"empty", "", false, 0, ""},
  };
  // A complete header is enough for a result. The body is then cut to a longer input's
  // Content-Length, or kept as far as it came when the connection ended early; a negative length
  // is treated as none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseHTTP(c.in);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->Body, c.body);
  }
}

TEST(ParseHTTPTest, HeadersAreLowerCasedTrimmedAndJoined) {
  auto r = ParseHTTP(
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate:  Basic realm=\"x\" \r\nSet-Cookie: a=1\r\nset-cookie: "
      "b=2\r\n"
      ":nameless\r\nno colon here\r\nServer: caf\xe9\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("WWW-Authenticate"), "Basic realm=\"x\"");
  EXPECT_EQ(r->Header("set-cookie"), "a=1, b=2");
  EXPECT_EQ(r->Header("server"), "caf\u00e9");  // ISO 8859-1 decoded
  // The line without a name and the line without a colon are skipped, and the two cookie lines
  // share one entry, which leaves three.
  EXPECT_EQ(r->Headers.size(), 3u);
}

TEST(HTTPCompleteTest, Table) {
  struct Case {
    const char* name;
    std::string in;
    bool complete;
  };
  const Case cases[] = {
      {"length reached", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true},
      {"length short", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhell", false},
      {"length zero", "HTTP/1.1 200 OK\r\ncontent-length:0\r\n\r\n", true},
      {"chunked ended", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true},
      {"chunked open", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", false},
      {"chunked only terminator too short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r",
       false},
      {"no length 204", "HTTP/1.1 204 No Content\r\n\r\n", true},
      {"no length 304", "HTTP/1.1 304 Not Modified\r\n\r\n", true},
      {"no length 100", "HTTP/1.1 100 Continue\r\n\r\n", true},
      {"no length 200 waits for end", "HTTP/1.1 200 OK\r\n\r\nabc", false},
      {"header incomplete", "HTTP/1.1 204 No Content\r\n", false},
  };
  // Decides whether reading can stop before the peer closes the connection. A 200 without a length
  // has no such point, so it stays incomplete however much has arrived, while 204, 304 and 1xx end
  // with their header. A chunked body needs the whole last chunk: "0\r\n\r" still lacks one byte.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HTTPComplete(c.in), c.complete);
  }
}

TEST(DechunkTest, Table) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"extension and terminator", "5;x=1\r\nhello\r\n0\r\n\r\n", "hello"},
      {"two chunks, hex size", "3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n", "abc0123456789"},
      {"short last chunk", "a\r\nabc", "abc"},
      {"bad size stops", "3\r\nabc\r\nzz\r\nmore\r\n", "abc"},
      {"size beyond 32 bits stops", "100000000\r\nabc\r\n", ""},
      {"no line feed", "5", ""},
      {"bare LF framing", "2\nhi\n1\n!\n0\n\n", "hi!"},
  };
  // Sizes are hex, so "A" means ten bytes. Decoding keeps what it has when it meets a bad size or
  // runs out of data; the size 100000000 is 2^32, one past what 32 bits hold, and stops it before
  // any output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dechunk(c.in), c.out);
  }
}

// ---- IPP -----------------------------------------------------------------

TEST(IppRequestTest, ByteExact) {
  const std::string uri = "ipp://192.168.1.50:631/ipp/print";
  std::string b = IppRequest(uri, 0x12345679);
  // The header is version 1.1, operation 000B, the request ID and the group tag 01. Each attribute
  // then follows as a tag, a two-byte name length, the name, a two-byte value length and the
  // value: 0012 is the 18 letters of "attributes-charset".
  std::string want = unhex("0101 000B 12345679 01") + unhex("47 0012") + "attributes-charset" +
                     unhex("0005") + "utf-8" + unhex("48 001B") + "attributes-natural-language" +
                     unhex("0002") + "en" + unhex("45 000B") + "printer-uri" + unhex("0020") + uri +
                     unhex("44 0014") + "requested-attributes" + unhex("0016") + "printer-make-and-model" +
                     unhex("03");
  EXPECT_EQ(core::Hex(b), core::Hex(want));
  EXPECT_EQ(b.size(), 135 + uri.size());
  // The printer-uri attribute starts at 71: 9 header bytes, 28 for the charset and 34 for the
  // language.
  EXPECT_EQ(b[71], 0x45);
  // The next tag follows 16 bytes of framing and name plus the URI, so it sits at 71 + 16 +
  // uri.size().
  EXPECT_EQ(static_cast<uint8_t>(b[87 + uri.size()]), 0x44);
}

TEST(RandomRequestIDTest, OddPositive) {
  // The IDs are random, so a single draw would prove little; 64 draws make a wrong sign or an even
  // value very likely to show.
  for (int i = 0; i < 64; ++i) {
    int32_t id = randomRequestID();
    EXPECT_GE(id, 1);
    EXPECT_EQ(id & 1, 1);
  }
}

TEST(RandomRequestIDTest, FailingSourceNeverSpins) {
  struct Case {
    const char* name;
    int err;   // errno of every failed call; 0 for a source that gives 0 bytes
    // EINTR may be retried, but only eight times. Any other error, or a read of no bytes, must end
    // the attempt at once.
    int most;  // calls allowed
  } cases[] = {{"broken source", EIO, 1}, {"always interrupted", EINTR, 8}, {"empty source", 0, 1}};
  for (const auto& c : cases) {
    int calls = 0;
    int32_t id = requestIDFrom([&](uint8_t*, size_t) -> long {
      ++calls;
      // Set on each call, because the code under test tells an interrupted read from a broken one
      // by errno.
      errno = c.err;
      return c.err ? -1 : 0;
    });
    EXPECT_LE(calls, c.most) << c.name;
    // Even with no random bytes at all the caller gets a usable ID, odd and positive, and no error
    // to handle.
    EXPECT_GE(id, 1) << c.name;
    EXPECT_EQ(id & 1, 1) << c.name;
  }
  // Short reads are put together in order.
  int calls = 0;
  int32_t id = requestIDFrom([&](uint8_t* buf, size_t) -> long {
    // Gives one byte per call: 10, 11, 12, 13.
    buf[0] = static_cast<uint8_t>(0x10 + calls++);
    return 1;
  });
  // The first byte read is the highest. This value is already odd and positive, so forcing those
  // properties leaves it unchanged.
  EXPECT_EQ(id, 0x10111213);
}

// Builds an answer with version 2.0, the status code high byte first and request ID 1. These eight
// bytes are the whole fixed header; attrs must bring its own group tags and end tag.
std::string ippBody(uint16_t code, std::string attrs) {
  std::string b = unhex("0200");
  b.push_back(static_cast<char>(code >> 8));
  b.push_back(static_cast<char>(code & 0xFF));
  b += unhex("00000001");
  return b + attrs;
}

TEST(ParseIppResponseTest, Table) {
  // The spaces around the model are deliberate: the expected result has them trimmed.
  std::string mm = ippAttribute(0x41, "printer-make-and-model", "  EPSON TM-T20III ");
  std::string group = unhex("01") + ippAttribute(0x47, "attributes-charset", "utf-8") + unhex("04");
  struct Case {
    const char* name;
    int http;
    std::string body;
    IppAnswerKind kind;
    std::string model;
  };
  const Case cases[] = {
      {"found after groups", 200, ippBody(0, group + mm + unhex("03")), IppAnswerKind::Found,
       "EPSON TM-T20III"},
      {"first attribute wins", 200,
       ippBody(0, unhex("04") + mm + ippAttribute(0x41, "printer-make-and-model", "Other")),
       IppAnswerKind::Found, "EPSON TM-T20III"},
      {"http 404", 404, "", IppAnswerKind::NotFound, ""},
      {"ipp not found", 200, ippBody(0x0406, unhex("03")), IppAnswerKind::NotFound, ""},
      {"ipp client error", 200, ippBody(0x0400, group + unhex("03")), IppAnswerKind::NotIpp, ""},
      {"success without model", 200, ippBody(0x0001, group + unhex("03")), IppAnswerKind::NoModel, ""},
      {"blank model", 200, ippBody(0, ippAttribute(0x41, "printer-make-and-model", "   ")),
       IppAnswerKind::NoModel, ""},
      {"truncated attribute", 200, ippBody(0, mm.substr(0, mm.size() - 3)), IppAnswerKind::NotIpp, ""},
      {"truncated name length", 200, ippBody(0, unhex("41 00")), IppAnswerKind::NotIpp, ""},
      {"version 3", 200, unhex("0300 0000 00000001 03"), IppAnswerKind::NotIpp, ""},
      {"eight bytes only", 200, unhex("0200 0000 00000001"), IppAnswerKind::NotIpp, ""},
      {"http 500", 500, ippBody(0, mm), IppAnswerKind::NotIpp, ""},
      {"html on 200", 200, "<html><body>hello</body></html>", IppAnswerKind::NotIpp, ""},
  };
  // The HTTP status is judged first, so a 500 is NotIpp even with a good body. Then 0x0406 means
  // that this path has no printer, other client errors mean NotIpp, and a success such as 0x0001
  // without a model, or with a blank one, gives NoModel. Any cut inside an attribute spoils the
  // whole answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IppAnswer a = ParseIppResponse(c.http, c.body);
    EXPECT_EQ(a.Kind, c.kind);
    EXPECT_EQ(a.MakeAndModel, c.model);
  }
}

TEST(FoldIppTest, Paths) {
  const std::string paths[] = {"/ipp/print", "/ipp"};
  // Makes the outcome of a path that did answer; refused and silent below carry an empty response,
  // as nothing was received.
  auto answer = [](int status, std::string body) {
    IppPathOutcome o;
    o.Kind = LanKind::Answer;
    o.Response.Status = status;
    o.Response.Body = std::move(body);
    return o;
  };
  auto model = answer(200, ippBody(0, ippAttribute(0x41, "printer-make-and-model", "HP LaserJet")));
  auto notFound = answer(404, "");
  // Neither counts as an answer, so as a first outcome it decides the state and the second path is
  // not tried.
  IppPathOutcome refused{LanKind::NoConnection, {}}, silent{LanKind::NoAnswer, {}};
  struct Case {
    const char* name;
    std::vector<IppPathOutcome> outcomes;
    IppState want;
    size_t asked;
  };
  const Case cases[] = {
      {"404 then model", {notFound, model}, {IppIdentified, 0, "HP LaserJet"}, 2},
      {"404 twice", {notFound, notFound}, {IppAnswered, 404, ""}, 2},
      {"refused first", {refused, model}, {IppClosed, 0, ""}, 1},
      {"silent first", {silent, model}, {IppSilent, 0, ""}, 1},
      {"404 then silent", {notFound, silent}, {IppAnswered, 404, ""}, 2},
      {"404 then refused", {notFound, refused}, {IppAnswered, 404, ""}, 2},
      {"ipp error status", {answer(200, ippBody(0x0400, unhex("03")))}, {IppAnswered, 200, ""}, 1},
      {"ipp not-found then 500",
       {answer(200, ippBody(0x0406, unhex("03"))), answer(500, "")},
       {IppAnswered, 500, ""},
       2},
      {"model on first", {model, notFound}, {IppIdentified, 0, "HP LaserJet"}, 1},
  };
  // Only a "not found", by HTTP or by IPP status, leads on to the next path. Once a path has
  // answered, later silence or refusal does not undo that: 404 then silent stays IppAnswered with
  // 404. A later answer does replace the status, as 500 does.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t asked = 0;
    IppState got = FoldIpp(paths, [&](const std::string& p) {
      // Checks that the paths are asked in the given order; asked then moves on to the next
      // prepared outcome.
      EXPECT_EQ(p, paths[asked]);
      return c.outcomes[asked++];
    });
    EXPECT_EQ(got, c.want);
    // The count shows that asking stops early, for instance after a model on the first path.
    EXPECT_EQ(asked, c.asked);
  }
}

// ---- SNMP ----------------------------------------------------------------

TEST(BerTest, Integers) {
  struct Case {
    int32_t v;
    const char* hex;
  };
  const Case cases[] = {{0, "020100"},
                        {127, "02017f"},
                        {128, "02020080"},
                        {-1, "0201ff"},
                        {-129, "0202ff7f"},
                        {-128, "020180"},
                        {256, "02020100"},
                        {0x12345679, "020412345679"},
                        {INT32_MIN, "020480000000"},
                        {INT32_MAX, "02047fffffff"}};
  // Encoding uses the fewest bytes that keep the sign: 128 needs a leading 00, because 80 alone
  // reads as -128, and -129 becomes ff7f. Each value is also read back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    std::string enc = berInt(c.v);
    EXPECT_EQ(core::Hex(enc), c.hex);
    berReader r(enc);
    auto back = r.expectInt();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.v);
  }
}

TEST(BerTest, OIDs) {
  struct Case {
    const char* dotted;
    const char* hex;  // nullptr: bad OID
  };
  // The first two numbers share one byte string as 40 * first + second, so 1.3 becomes 43, or 2b.
  // Larger values go in groups of seven bits, with the high bit set on all but the last byte: 2435
  // = 19 * 128 + 3 gives 93 03, and 2.945 is 80 + 945 = 1025, or 88 01. A leading dot and outer
  // spaces are allowed.
  const Case enc[] = {{".1.3.6.1.2.1.1.1.0", "2b06010201010100"},
                      {"1.3.6.1.4.1.2435",
                       "2b06010401930"
                       "3"},
                      {" 2.945 ", "8801"},
                      {"3.1", nullptr},
                      {"1.40", nullptr},
                      {"1", nullptr},
                      {"1..3", nullptr},
                      {"1.3.x", nullptr},
                      {"1.3.9223372036854775808", nullptr},
                      {"", nullptr}};
  for (const auto& c : enc) {
    SCOPED_TRACE(c.dotted);
    auto r = EncodeOID(c.dotted);
    // Bad input covers a first number above 2, a second above 39 under 1, a missing or empty part,
    // a non-digit, and 2^63, which does not fit a signed 64-bit integer.
    if (!c.hex) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(core::Is(r.error(), ErrBadOID));
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(core::Hex(*r), c.hex);
  }
  struct Dec {
    std::string bytes;
    const char* want;  // nullptr: bad OID
  };
  // Decoding splits the first value again: 0x27 is 39, so 0.39, and 0x4f is 79, so 1.39. Bytes
  // that end with the high bit still set are cut short and refused.
  const Dec dec[] = {{unhex("2b0601040193 03"), "1.3.6.1.4.1.2435"},
                     {unhex("8801"), "2.945"},
                     {unhex("27"), "0.39"},
                     {unhex("4f"), "1.39"},
                     {unhex("2b 06 81"), nullptr},
                     {"", nullptr},
                     {unhex("2b ffffffffff7f"), nullptr}};  // 42-bit subidentifier
  for (const auto& d : dec) {
    SCOPED_TRACE(core::Hex(d.bytes));
    auto r = DecodeOID(d.bytes);
    if (!d.want) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(core::Is(r.error(), ErrBadOID));
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, d.want);
  }
}

TEST(BerTest, ReaderRejectsMalformedLengths) {
  // In order: no length, four length bytes, the indefinite form, a length beyond the data, a long
  // form without its length byte, and a five-byte integer whose first byte is not zero.
  const std::string bad[] = {unhex("30"),   unhex("3084 00000001 00"), unhex("3080"), unhex("3005 0102"),
                             unhex("3081"), unhex("0205 0100000000")};
  for (const auto& b : bad) {
    SCOPED_TRACE(core::Hex(b));
    berReader r(b);
    auto e = r.next();
    // The last case is a well-formed element, so next() accepts it and only expectInt can refuse
    // it. That needs a fresh reader, since this one has moved past the element.
    if (e && e->tag == 0x02) {
      berReader again(b);
      auto v = again.expectInt();
      ASSERT_FALSE(v);
      EXPECT_TRUE(core::Is(v.error(), ErrMalformedBER));
      continue;
    }
    ASSERT_FALSE(e);
    EXPECT_TRUE(core::Is(e.error(), ErrMalformedBER));
  }
  // Long forms of one to three length bytes, and a 5-byte integer with a zero lead.
  std::string ok = unhex("0481 03 616263") + unhex("0205 00 ffffffff");
  berReader r(ok);
  auto s = r.expect(0x04);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->bytes(), "abc");
  auto v = r.expectInt();
  ASSERT_TRUE(v);
  // The zero lead makes this an unsigned 32-bit ffffffff, which comes back as the same bits in a
  // signed integer.
  EXPECT_EQ(*v, -1);
  EXPECT_FALSE(r.hasMore());
}

TEST(SnmpGetRequestTest, ByteExact) {
  std::string v2 = SnmpGetRequest(1, "public", 0x12345679, {kOidSysDescr, kOidSysObjectID, kOidDeviceDescr});
  // The lengths nest: bindings of 14, 14 and 17 bytes make 45 (2d), the PDU holds 59 (3b), and the
  // message holds 72 (48) plus its two header bytes.
  EXPECT_EQ(v2.size(), 74u);
  EXPECT_EQ(core::Hex(v2), core::Hex(unhex("3048 020101 0406") + "public" +
                                     unhex("a03b 020412345679 020100 020100 302d"
                                           "300c 06082b06010201010100 0500"
                                           "300c 06082b06010201010200 0500"
                                           "300f 060b2b060102011903020103 01 0500")));
  // Version 0 on the wire is SNMPv1, while the 1 above is v2c. The request ID 1 takes one byte
  // instead of four.
  std::string v1 = SnmpGetRequest(0, "public", 1, {kOidSysDescr, kOidSysObjectID});
  EXPECT_EQ(v1.size(), 54u);
  EXPECT_EQ(core::Hex(v1.substr(0, 7)), "30340201000406");
  // A community of 200 bytes needs the 0x81 length form, and the message 0x82.
  std::string big(200, 'c'), big2(300, 'c');
  std::string m = SnmpGetRequest(1, big, 1, {kOidSysDescr});
  // The content is 3 bytes of version, 203 of community and 27 of PDU, which is 233 (e9); three
  // header bytes make 236.
  EXPECT_EQ(m.size(), 236u);
  EXPECT_EQ(core::Hex(m.substr(0, 3)), "3081e9");
  // Offset 6 skips the three-byte message header and the three-byte version.
  EXPECT_EQ(core::Hex(m.substr(6, 3)), "0481c8");
  std::string m2 = SnmpGetRequest(1, big2, 1, {kOidSysDescr});
  EXPECT_EQ(m2.size(), 338u);
  // With 300 bytes (012c) both lengths need two bytes, so the header grows to four and the
  // community starts at 7.
  EXPECT_EQ(core::Hex(m2.substr(0, 4)), "3082014e");
  EXPECT_EQ(core::Hex(m2.substr(7, 4)), "0482012c");
}

// A GetResponse built with the request encoder's pieces.
std::string tlvOf(uint8_t tag, const std::string& c) {
  // Writes one tag, length and content. Content may be at most 255 bytes, because the long form
  // used here has a single length byte.
  std::string out(1, static_cast<char>(tag));
  if (c.size() < 128) {
    out.push_back(static_cast<char>(c.size()));
  } else {
    out.push_back(static_cast<char>(0x81));
    out.push_back(static_cast<char>(c.size()));
  }
  return out + c;
}
std::string response(int32_t id, int32_t status,
                     const std::vector<std::pair<std::string, std::string>>& binds) {
  std::string vb;
  // Each value must already be encoded with its own tag and length. The OID has to be valid, as
  // the result is dereferenced unchecked.
  for (const auto& [oid, value] : binds) vb += tlvOf(0x30, tlvOf(0x06, *EncodeOID(oid)) + value);
  // The third integer is the error index, fixed at 0 because no test here reads it.
  std::string pdu = berInt(id) + berInt(status) + berInt(0) + tlvOf(0x30, vb);
  return tlvOf(0x30, berInt(1) + tlvOf(0x04, "public") + tlvOf(0xA2, pdu));
}

TEST(ParseSnmpResponseTest, Values) {
  std::string msg = response(77, 0,
                             {{kOidSysDescr, unhex("8000")},  // noSuchObject
                              {kOidSysObjectID, tlvOf(0x06, *EncodeOID("1.3.6.1.4.1.11.2.3.9.1"))},
                              {kOidDeviceDescr, tlvOf(0x04, "\x01 TM-T88V\x7f \xe9 ")},
                              {"1.3.6.1.2.1.1.3.0", unhex("4304 00000010")}});
  auto r = ParseSnmpResponse(msg);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Version, 1);
  EXPECT_EQ(r->RequestID, 77);
  EXPECT_EQ(r->ErrorStatus, 0);
  // A noSuchObject marker leaves its key out of the map, so a missing key means that the device
  // has no such value.
  EXPECT_EQ(r->Values.count(kOidSysDescr), 0u);
  EXPECT_EQ(r->Values.at(kOidSysObjectID), "1.3.6.1.4.1.11.2.3.9.1");
  EXPECT_EQ(r->Values.at(kOidDeviceDescr), "TM-T88V \u00e9");
  // The time ticks value, tag 43, is skipped as well: of these bindings only the string and the
  // OID are kept.
  EXPECT_EQ(r->Values.size(), 2u);

  auto err = ParseSnmpResponse(response(5, 2, {{kOidSysDescr, unhex("0500")}}));
  ASSERT_TRUE(err);
  // An error reply still parses, so callers must look at ErrorStatus and not only at whether there
  // is a result.
  EXPECT_EQ(err->ErrorStatus, 2);

  const std::string bad[] = {
      "",
      msg.substr(0, msg.size() - 1),                                       // cut short
      response(1, 0, {{kOidSysDescr, ""}}),                                // binding without a value
      tlvOf(0x30, berInt(1) + tlvOf(0x04, "p") + tlvOf(0xA0, berInt(1))),  // a GetRequest, not a response
      tlvOf(0x30, berInt(1) + tlvOf(0x04, "p") +
                      tlvOf(0xA2, berInt(1) + berInt(0) + berInt(0) +
                                      tlvOf(0x30, tlvOf(0x30, tlvOf(0x06, unhex("2b81")) + unhex("0500"))))),
  };
  for (const auto& b : bad) {
    // One malformed part makes the whole message fail, even when it lies deep inside, as with the
    // cut OID 2b 81 in the last case; no partial values are returned.
    SCOPED_TRACE(core::Hex(b));
    EXPECT_FALSE(ParseSnmpResponse(b));
  }
}

TEST(PrintableTest, DropsControlBytes) {
  // The length is given because the text contains a zero byte. Control bytes vanish without
  // splitting a word: "TM\x7f-T20" becomes "TM-T20".
  EXPECT_EQ(printable(std::string("\t Epson\0 TM\x7f-T20\r\n", 18)), "Epson TM-T20");
  // A lone high byte is read as ISO 8859-1.
  EXPECT_EQ(printable("\xb0"), "\u00b0");
  EXPECT_EQ(printable("\x01\x02"), "");
}

// ---- Web page ------------------------------------------------------------

TEST(CleanHTMLTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  Hola &amp; &#x41;&#66;  ", "Hola & AB"},
      {"<b>a</b><i>b</i>", "a b"},
      {"&LT;x&Gt; &quot;q&quot; &apos;s&apos;", "<x> \"q\" 's'"},
      {"a&nbsp;b&copy;c", "a b c"},
      {"&#31;x&#1114112;y&#xD800;z", "x y\ufffdz"},
      {"&#99999999999;n", "n"},
      {"&#x20AC;", "\u20ac"},
      {"&amp", "&amp"},
      {"\n\t line \r\n two ", "line two"},
  };
  // Tags turn into gaps, so "a" and "b" do not run together, and runs of space collapse to one. An
  // unknown name such as &copy;, a control code and a number above U+10FFFF also become a gap,
  // while a surrogate becomes U+FFFD. Without its semicolon, &amp stays as written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanHTML(c.in), c.out);
  }
}

TEST(DescribePageTest, OfficePage) {
  HTTPResponse r;
  r.Status = 200;
  // Header names are in lower case because ParseHTTP delivers them so.
  r.Headers = {{"server", " HP HTTP Server; HP LaserJet "},
               {"location", " /x "},
               {"www-authenticate", "Digest realm=\" HP Admin \", nonce=\"1\""}};
  r.Body =
      "<html><head><TITLE>  HP LaserJet &amp; M404 </title><style>p{}</style><script>var x='<p>';</script>"
      "<meta http-equiv=\"refresh\" content=\"0; URL='/start.html'\"></head>"
      "<frameset><frame src=\" /hp/device/top \"><frame src='a'><iframe src=\"b\"></iframe><frame src=\"c\">"
      "<frame src=\"d\"></frameset><body>Estado:\xa0Listo</body></html>";
  WebIdentity w = DescribePage(r);
  EXPECT_EQ(w.Server, "HP HTTP Server; HP LaserJet");
  EXPECT_EQ(w.Title, "HP LaserJet & M404");
  EXPECT_EQ(w.Realm, "HP Admin");
  // The order is the Location header, then the meta refresh, then the frames as they appear. The
  // fifth frame, "d", is dropped.
  EXPECT_EQ(w.Links, (std::vector<std::string>{"/x", "/start.html", "/hp/device/top", "a", "b", "c"}));
  // Title, style and script do not count as page text. The raw byte A0 becomes U+00A0 and is kept.
  EXPECT_EQ(w.Text, "Estado:\u00a0Listo");
  EXPECT_EQ(LinkPaths(w), (std::vector<std::string>{"/x", "/start.html", "/hp/device/top", "a", "b", "c"}));
  // Joins server, title, realm and text with single spaces.
  EXPECT_EQ(w.DescribingText(), "HP HTTP Server; HP LaserJet HP LaserJet & M404 HP Admin Estado:\u00a0Listo");
}

TEST(DescribePageTest, LimitsAndEmptyPage) {
  HTTPResponse r;
  r.Body = "<title>" + std::string(300, 'T') + "</title>" + std::string(2500, 'x');
  WebIdentity w = DescribePage(r);
  // The title is cut at 200 and the text at 2000, which keeps a huge page from filling the
  // identity.
  EXPECT_EQ(w.Title.size(), 200u);
  EXPECT_EQ(w.Text.size(), 2000u);
  EXPECT_EQ(DescribePage(HTTPResponse{}), WebIdentity{});
}

TEST(WebIdentityTest, Merge) {
  WebIdentity a{"srv", "", "", {"/a", "/b"}, "first"};
  WebIdentity b{"other", "Title", "R", {"/b", "/c"}, "  "};
  WebIdentity m = a.Merge(b);
  // The left side wins where it has a value and the right side only fills gaps. Links are joined
  // without repeating "/b", and the blank text adds nothing.
  EXPECT_EQ(m, (WebIdentity{"srv", "Title", "R", {"/a", "/b", "/c"}, "first"}));
  WebIdentity c{"", "", "", {}, std::string(2100, 'y')};
  // The limit applies to the joined text: "first", a space and 2100 letters are cut back to 2000.
  EXPECT_EQ(a.Merge(c).Text.size(), 2000u);
  EXPECT_EQ(a.Merge(c).Text.substr(0, 7), "first y");
}

TEST(RedirectPathTest, Table) {
  struct Case {
    const char* name;
    int status;
    std::map<std::string, std::string> headers;
    std::string body;
    // An empty optional means that the redirect is not followed.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"relative location", 302, {{"location", "setup.html"}}, "", "/setup.html"},
      {"absolute same host", 301, {{"location", "http://192.168.1.50/a b?x=1"}}, "", "/a%20b?x=1"},
      {"same host port 80", 301, {{"location", "HTTP://192.168.1.50:80/p"}}, "", "/p"},
      {"https", 302, {{"location", "https://192.168.1.50/"}}, "", std::nullopt},
      {"other host", 302, {{"location", "http://192.168.1.51/"}}, "", std::nullopt},
      {"port 8080", 302, {{"location", "http://192.168.1.50:8080/"}}, "", std::nullopt},
      {"opaque", 302, {{"location", "mailto:x@y"}}, "", std::nullopt},
      {"empty path", 302, {{"location", "http://192.168.1.50"}}, "", "/"},
      {"location ignored on 200", 200, {{"location", "/x"}}, "", std::nullopt},
      {"meta refresh on 200",
       200,
       {},
       "<META HTTP-EQUIV=Refresh CONTENT=\"0;url=/web/guest/index.html\">",
       "/web/guest/index.html"},
      {"3xx without location uses meta",
       302,
       {},
       "<meta http-equiv='refresh' content='1; URL=start.htm'>",
       "/start.htm"},
      {"bad escape", 302, {{"location", "/%zz"}}, "", std::nullopt},
      {"colon in first segment", 302, {{"location", "a:b/c"}}, "", std::nullopt},
      {"nothing", 200, {}, "<html></html>", std::nullopt},
  };
  // Only a target on the same host over plain HTTP at port 80 gives a path; https, another address
  // or port 8080 gives none. A relative target gets a leading slash and a space becomes %20.
  // Location counts only for a 3xx status, and the meta refresh is used when there is none. In
  // "a:b/c" the part before the colon reads as a scheme, so it is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedirectPath("192.168.1.50", c.status, c.headers, c.body), c.want);
  }
}

TEST(ShortLineTest, Table) {
  EXPECT_EQ(shortLine("  EPSON \t TM-T20III\n"), "EPSON TM-T20III");
  std::string long80(80, 'a');
  // Exactly 80 characters still fit, so no ellipsis is added.
  EXPECT_EQ(shortLine(long80), long80);
  std::string s = std::string(78, 'a') + "  b" + std::string(10, 'c');
  // After the double space collapses there are 90 characters. The cut leaves room for the ellipsis
  // at 79, which ends on the space, and that space is trimmed before the ellipsis is added.
  EXPECT_EQ(shortLine(s), std::string(78, 'a') + "\u2026");
  std::string accents;
  for (int i = 0; i < 81; ++i) accents += "\u00e9";
  // Each é takes two bytes, so a limit counted in bytes would cut this line at about half the
  // length.
  EXPECT_EQ(core::RuneCount(shortLine(accents)), 80u);
}

}  // namespace
}  // namespace discovery
