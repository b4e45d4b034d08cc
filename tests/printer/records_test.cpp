/*
 * Checks the printer records as plain values: IPv4 and host:port parsing, profile construction,
 * status predicates, UTC timestamps and the JSON forms. Larger sets of inputs sit in tables whose
 * loop tags a failure with the row's name or input, so a new rule is mostly one more row. The JSON
 * tests compare a record's compact text byte for byte, then decode that text and compare it with
 * the record, which makes key order and left-out keys part of what is fixed here. The tests share
 * no fixture or state and can run in any order.
 */
#include "src/printer/records.h"

#include <gtest/gtest.h>

namespace {

using printer::Identity;
using printer::Status;

TEST(Addresses, ParseIPv4) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<uint32_t> want;
  } cases[] = {
      {"plain", "10.0.0.7", 0x0A000007},
      {"spaces around", "  10.0.0.7\t", 0x0A000007},
      {"leading zeros", "192.168.001.020", 0xC0A80114},
      {"max", "255.255.255.255", 0xFFFFFFFF},
      {"empty", "", std::nullopt},
      {"three parts", "1.2.3", std::nullopt},
      {"five parts", "1.2.3.4.5", std::nullopt},
      {"256", "1.2.3.256", std::nullopt},
      {"negative", "1.2.3.-4", std::nullopt},
      {"plus sign", "1.2.3.+4", std::nullopt},
      {"empty part", "1.2..4", std::nullopt},
      {"trailing dot", "1.2.3.4.", std::nullopt},
      {"inner space", "1.2. 3.4", std::nullopt},
      {"four digits", "1.2.3.0004", std::nullopt},
      {"arabic-indic digits", "\xd9\xa1.2.3.4", std::nullopt},
      {"fullwidth digit", "1.2.3.\xef\xbc\x94", std::nullopt},
      {"host name", "printer.local", std::nullopt},
  };
  for (const auto& c : cases) {
    // Comparing whole optionals covers both kinds of failure, a text wrongly accepted or refused
    // and a wrong value.
    EXPECT_EQ(printer::ParseIPv4(c.text), c.want) << c.name;
  }
  EXPECT_EQ(printer::FormatIPv4(0xC0A80114), "192.168.1.20");
  EXPECT_EQ(printer::FormatIPv4(0), "0.0.0.0");
}

// The second argument of ParseHostPort is the port for text without a colon. A colon with nothing
// after it is refused and does not fall back to that default.
TEST(Addresses, ParseHostPort) {
  struct Case {
    const char* name;
    const char* text;
    // When this is false, the host and port of the row are fillers that are not compared.
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"default port", "192.168.1.20", true, "192.168.1.20", 9100},
      {"explicit port", "192.168.1.20:515", true, "192.168.1.20", 515},
      {"host kept as written", " 192.168.001.020:9100 ", true, "192.168.001.020", 9100},
      {"plus sign", "192.168.1.20:+80", true, "192.168.1.20", 80},
      {"port 65535", "192.168.1.20:65535", true, "192.168.1.20", 65535},
      {"port 0", "192.168.1.20:0", false, "", 0},
      {"port 65536", "192.168.1.20:65536", false, "", 0},
      {"negative port", "192.168.1.20:-5", false, "", 0},
      {"huge port", "192.168.1.20:99999999999999999999999", false, "", 0},
      {"bare colon", "192.168.1.20:", false, "", 0},
      {"sign only", "192.168.1.20:+", false, "", 0},
      {"word port", "192.168.1.20:ipp", false, "", 0},
      {"host name", "printer.local:9100", false, "", 0},
      {"no host", ":9100", false, "", 0},
      {"ipv6", "[::1]:9100", false, "", 0},
      {"empty", "", false, "", 0},
  };
  for (const auto& c : cases) {
    auto hp = printer::ParseHostPort(c.text, 9100);
    // Stops the test at the first row that disagrees, so later rows are not reported in that run.
    ASSERT_EQ(hp.has_value(), c.ok) << c.name;
    if (hp) {
      EXPECT_EQ(hp->Host, c.host) << c.name;
      EXPECT_EQ(hp->Port, c.port) << c.name;
    }
  }
}

// NormalizeAddress gives an empty string for text that is no IPv4 address, while AddressKey falls
// back to the trimmed text, so a printer known by name still has a key to compare.
TEST(Addresses, NormalizeKeyAndSame) {
  EXPECT_EQ(printer::NormalizeAddress("192.168.001.020"), "192.168.1.20:9100");
  EXPECT_EQ(printer::NormalizeAddress(" 10.0.0.7:515 "), "10.0.0.7:515");
  EXPECT_EQ(printer::NormalizeAddress("kitchen"), "");
  EXPECT_EQ(printer::NormalizeAddress("   "), "");
  EXPECT_EQ(printer::AddressKey("  kitchen \t"), "kitchen");
  EXPECT_EQ(printer::AddressKey("192.168.001.020"), "192.168.1.20:9100");

  EXPECT_TRUE(printer::SameAddress("192.168.1.20", "192.168.1.20:9100"));
  EXPECT_TRUE(printer::SameAddress(" 192.168.001.020 ", "192.168.1.20:9100"));
  EXPECT_FALSE(printer::SameAddress("192.168.1.20:9100", "192.168.1.20:9101"));
  EXPECT_TRUE(printer::SameAddress(" kitchen", "kitchen "));
  // Text that is not an address is compared trimmed but case-sensitive.
  EXPECT_FALSE(printer::SameAddress("kitchen", "Kitchen"));
}

TEST(Addresses, ScanHosts) {
  const uint32_t own = *printer::ParseIPv4("192.168.1.20");
  // A prefix of 16 is narrowed to the /24 around the own address: 256 addresses less the network,
  // the broadcast and the own one leave 253.
  auto wide = printer::ScanHosts(own, 16);
  ASSERT_EQ(wide.size(), 253u);
  EXPECT_EQ(printer::FormatIPv4(wide.front()), "192.168.1.1");
  EXPECT_EQ(printer::FormatIPv4(wide.back()), "192.168.1.254");
  EXPECT_TRUE(std::is_sorted(wide.begin(), wide.end()));
  EXPECT_EQ(std::find(wide.begin(), wide.end(), own), wide.end());

  // A negative prefix is treated like any that is too wide and also ends up as the /24.
  EXPECT_EQ(printer::ScanHosts(own, -5), wide);
  EXPECT_EQ(printer::ScanHosts(own, 24), wide);
  EXPECT_TRUE(printer::ScanHosts(own, 32).empty());
  EXPECT_EQ(printer::ScanHosts(own, 31), std::vector<uint32_t>{own + 1});
  EXPECT_EQ(printer::ScanHosts(own + 1, 31), std::vector<uint32_t>{own});

  // 29 bits leave a block of eight, .8 to .15. Without .8, .15 and the own .9, five hosts remain.
  auto small = printer::ScanHosts(*printer::ParseIPv4("10.0.0.9"), 29);  // 10.0.0.8/29
  std::vector<std::string> got;
  for (auto a : small) got.push_back(printer::FormatIPv4(a));
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.10", "10.0.0.11", "10.0.0.12", "10.0.0.13", "10.0.0.14"}));
}

// Widths of 58, 76 and 80 mm are kept with their own column counts. The other rows, zero and
// negative included, fall back to 80 mm and 48 columns.
TEST(Records, NewLanProfile) {
  struct Case {
    int width;
    int wantWidth;
    int wantColumns;
  } cases[] = {{58, 58, 32}, {76, 76, 40}, {80, 80, 48}, {100, 80, 48}, {0, 80, 48}, {-58, 80, 48}};
  for (const auto& c : cases) {
    auto p = printer::NewLanProfile("10.0.0.7:9100", "Cocina", "TM-T20", std::nullopt, c.width);
    EXPECT_EQ(p.PaperWidthMm, c.wantWidth) << c.width;
    EXPECT_EQ(p.Columns, c.wantColumns) << c.width;
    EXPECT_EQ(p.Transport, "lan");
    EXPECT_EQ(p.Codepage, "cp850");
    EXPECT_TRUE(p.Cut);
  }
  // An identity holding nothing but whitespace is stored as absent, so has_value means there is
  // something to match on.
  auto blank = printer::NewLanProfile("a", "b", "", Identity{.Serial = " \t "}, 80);
  EXPECT_FALSE(blank.Identity.has_value());
  auto kept = printer::NewLanProfile("a", "b", "", Identity{.Serial = "X1"}, 80);
  ASSERT_TRUE(kept.Identity.has_value());
  EXPECT_EQ(kept.Identity->Serial, "X1");
}

// Connectivity is narrower than retryable: paper_out is worth another try but says nothing about
// the network. A code that is not known, such as something_else, counts as retryable.
TEST(Records, PredicatesOnCodesAndConfidence) {
  struct Case {
    const char* code;
    bool retryable;
    bool connectivity;
  } cases[] = {
      {"offline", true, false},     {"timeout", true, true},
      {"paper_out", true, false},   {"cover_open", true, false},
      {"not_paired", false, false}, {"not_started", true, false},
      {"unreachable", true, true},  {"permission_denied", false, false},
      {"unknown", true, false},     {"something_else", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printer::Retryable(c.code), c.retryable) << c.code;
    EXPECT_EQ(printer::IsConnectivity(c.code), c.connectivity) << c.code;
  }
  EXPECT_EQ(printer::Rank("confirmed"), 3);
  EXPECT_EQ(printer::Rank("likely"), 2);
  // Unknown words, the empty one and a different case share the lowest rank, which is 1 and not 0.
  for (const char* w : {"", "possible", "certain", "Confirmed"}) EXPECT_EQ(printer::Rank(w), 1) << w;

  EXPECT_TRUE(printer::Result{}.OK());
  EXPECT_FALSE((printer::Result{"paper_out", "x"}.OK()));
  // A default Status is offline and therefore a problem. Being online clears that only while no
  // error code is set.
  EXPECT_TRUE(Status{}.HasProblem());
  EXPECT_FALSE(Status{.Online = true}.HasProblem());
  EXPECT_TRUE((Status{.Online = true, .Error = "offline"}.HasProblem()));

  EXPECT_TRUE(printer::IsEmpty(std::optional<Identity>{}));
  EXPECT_TRUE(printer::IsEmpty(Identity{.Serial = " ", .MdnsName = "\n"}));
  // A vendor ID of 0 still counts as content, because what matters is that the field is set and
  // not its value.
  EXPECT_FALSE(printer::IsEmpty(Identity{.UsbVendorID = 0}));
  EXPECT_FALSE(printer::IsEmpty(Identity{.MdnsName = "tm.local"}));
}

TEST(Times, IsoTime) {
  using namespace std::chrono;
  // The extra 999 microseconds must be cut off and not rounded: 09.120999 prints as 09.120, where
  // rounding would give 09.121.
  auto t = sys_days{2025y / March / 7} + 14h + 5min + 9s + 120ms + 999us;
  EXPECT_EQ(printer::IsoTime(time_point_cast<core::WallTime::duration>(t)), "2025-03-07T14:05:09.120Z");
  // The default WallTime stands for no time and prints as year 1, not as a date in 1970.
  EXPECT_EQ(printer::IsoTime(core::WallTime{}), "0001-01-01T00:00:00.000Z");
  EXPECT_EQ(printer::IsoTime(core::FromUnixMs(1)), "1970-01-01T00:00:00.001Z");
  // Times before 1970 round down to the earlier second, so the fraction stays positive: -1 ms is
  // 23:59:59.999 of the day before.
  EXPECT_EQ(printer::IsoTime(core::FromUnixMs(-1)), "1969-12-31T23:59:59.999Z");
}

// The accepted rows name the same second: 11:05:09 at -03:00 and 15:35:09 at +01:30 are both
// 14:05:09 UTC. Fraction digits past the third are dropped, and .12 means 120 ms.
TEST(Times, ParseRFC3339) {
  struct Case {
    const char* text;
    std::optional<int64_t> wantMs;
  } cases[] = {
      {"2025-03-07T14:05:09.120Z", 1741356309120},
      {"2025-03-07T14:05:09Z", 1741356309000},
      {"2025-03-07T11:05:09.12-03:00", 1741356309120},
      {"2025-03-07T15:35:09.120123456+01:30", 1741356309120},
      {"2025-02-30T00:00:00Z", std::nullopt},
      {"2025-03-07 14:05:09Z", std::nullopt},
      {"2025-03-07T14:05:09", std::nullopt},
      {"2025-03-07T14:05:09.Z", std::nullopt},
      {"2025-03-07T24:00:00Z", std::nullopt},
      {"2025-03-07T14:05:09Zjunk", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},  // outside the clock's range
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = printer::ParseRFC3339(c.text);
    ASSERT_EQ(t.has_value(), c.wantMs.has_value()) << c.text;
    if (t) {
      EXPECT_EQ(core::UnixMs(*t), *c.wantMs) << c.text;
    }
  }
}

TEST(Json, ProfileForm) {
  auto p = printer::NewLanProfile("10.0.0.7:9100", "Cocina", "", Identity{}, 58);
  // NewLanProfile already discards an empty identity, so it is put back by hand to reach the check
  // inside ToJson.
  p.Identity = Identity{};  // present but empty: dropped
  EXPECT_EQ(core::Compact(printer::ToJson(p)),
            R"({"transport":"lan","address":"10.0.0.7:9100","name":"Cocina","paperWidthMm":58,)"
            R"("columns":32,"codepage":"cp850","cut":true})");

  p.Model = "TM-T20III";
  p.Identity = Identity{.UsbVendorID = 0};
  EXPECT_EQ(core::Compact(printer::ToJson(p)),
            R"({"transport":"lan","address":"10.0.0.7:9100","name":"Cocina","model":"TM-T20III",)"
            R"("identity":{"usbVendorId":0},"paperWidthMm":58,"columns":32,"codepage":"cp850",)"
            R"("cut":true})");

  // With these fields filled, a key that ToJson and DecodeProfile spelled differently would leave
  // the two profiles unequal.
  p.Identity = Identity{.Serial = "S1", .MdnsName = "tm.local", .UsbVendorID = 1208, .UsbProductID = 3605};
  auto back = printer::DecodeProfile(core::Compact(printer::ToJson(p)));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, p);

  // Unknown keys are skipped, and missing ones leave zero values and not the defaults of
  // NewLanProfile: width 0 instead of 80, no cut instead of a cut.
  auto partial = printer::DecodeProfile(R"({"address":"1.2.3.4:9100","extra":[1]})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->Address, "1.2.3.4:9100");
  EXPECT_EQ(partial->PaperWidthMm, 0);
  EXPECT_FALSE(partial->Cut);

  // One value of the wrong type refuses the whole profile. A width of 80.5 is not truncated to 80.
  for (const char* bad : {R"({"paperWidthMm":"80"})", R"({"cut":1})", R"({"identity":[]})",
                          R"({"paperWidthMm":80.5})", "[1]", "{"}) {
    EXPECT_FALSE(printer::DecodeProfile(bad)) << bad;
  }
}

TEST(Json, StatusForm) {
  Status s{.Online = true, .StatusSupported = true, .CheckedAt = core::FromUnixMs(1741356309120)};
  EXPECT_EQ(core::Compact(printer::ToJson(s)),
            R"({"online":true,"statusSupported":true,"checkedAt":"2025-03-07T14:05:09.120Z"})");

  // A reading that is set to false is written, while one that was never taken is left out, so
  // readers can tell paper present from paper unknown.
  s.PaperOut = false;
  s.CoverOpen = true;
  s.Error = "cover_open";
  EXPECT_EQ(core::Compact(printer::ToJson(s)),
            R"({"online":true,"paperOut":false,"coverOpen":true,"statusSupported":true,)"
            R"("error":"cover_open","checkedAt":"2025-03-07T14:05:09.120Z"})");
  auto back = printer::DecodeStatus(core::Compact(printer::ToJson(s)));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, s);
  EXPECT_FALSE(back->PaperNearEnd.has_value());

  // An unreadable date does not fail the decode and becomes the zero time, unlike a wrong type in
  // online or paperOut, which refuses the status.
  auto noDate = printer::DecodeStatus(R"({"online":true,"checkedAt":"last tuesday"})");
  ASSERT_TRUE(noDate);
  EXPECT_EQ(noDate->CheckedAt, core::WallTime{});
  EXPECT_FALSE(noDate->PaperOut.has_value());

  auto zone = printer::DecodeStatus(R"({"checkedAt":"2025-03-07T11:05:09-03:00"})");
  ASSERT_TRUE(zone);
  EXPECT_EQ(core::UnixMs(zone->CheckedAt), 1741356309000);

  EXPECT_EQ(printer::IsoTime(printer::DecodeStatus(R"({"online":false})")->CheckedAt),
            "0001-01-01T00:00:00.000Z");
  for (const char* bad : {"not json", R"({"online":"yes"})", R"({"paperOut":0})", "null"}) {
    EXPECT_FALSE(printer::DecodeStatus(bad)) << bad;
  }
}

TEST(Json, DiscoveredForm) {
  printer::Discovered d{.ID = "lan:10.0.0.7:9100",
                        .Transport = "lan",
                        .Address = "10.0.0.7:9100",
                        .Name = "10.0.0.7",
                        .Confidence = "possible"};
  // Evidence is written as an empty list when there is none, whereas the unset optional fields and
  // a false notReceipt are left out.
  EXPECT_EQ(core::Compact(printer::ToJson(d)),
            R"({"id":"lan:10.0.0.7:9100","transport":"lan","address":"10.0.0.7:9100",)"
            R"("name":"10.0.0.7","confidence":"possible","evidence":[]})");

  d.Manufacturer = "EPSON";
  d.Model = "TM-T20";
  // Unlike in a profile, an identity that is present but empty is written as {}, so the round trip
  // below gets it back as present.
  d.Identity = Identity{};
  d.Evidence = {"escpos_status", "port_9100"};
  d.PaperWidthMm = 80;
  d.NotReceipt = true;
  EXPECT_EQ(core::Compact(printer::ToJson(d)),
            R"({"id":"lan:10.0.0.7:9100","transport":"lan","address":"10.0.0.7:9100",)"
            R"("name":"10.0.0.7","manufacturer":"EPSON","model":"TM-T20","identity":{},)"
            R"("confidence":"possible","evidence":["escpos_status","port_9100"],)"
            R"("paperWidthMm":80,"notReceipt":true})");
  auto back = printer::DecodeDiscovered(core::Compact(printer::ToJson(d)));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, d);
  EXPECT_FALSE(printer::DecodeDiscovered(R"({"evidence":[1]})"));
}

}  // namespace
