#include "src/printer/records.h"
#include "src/core/text.h"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

namespace printer {

namespace {

using core::Json;
using core::OrderedJson;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads key into out when present and not null; a wrong type is an error.
core::Error readString(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return core::New(fmt::format("json: field {:?} is not a string", key));
  out = it->get<std::string>();
  return {};
}

core::Error readBool(const Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return core::New(fmt::format("json: field {:?} is not a boolean", key));
  out = it->get<bool>();
  return {};
}

core::Error readOptBool(const Json& j, const char* key, std::optional<bool>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return core::New(fmt::format("json: field {:?} is not a boolean", key));
  out = it->get<bool>();
  return {};
}

core::Error readInt(const Json& j, const char* key, std::optional<int>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (it->is_number_integer()) {
    // Both signed and unsigned kinds; anything outside int is an error.
    if (it->is_number_unsigned()) {
      auto v = it->get<uint64_t>();
      if (v <= static_cast<uint64_t>(INT32_MAX)) {
        out = static_cast<int>(v);
        return {};
      }
    } else {
      auto v = it->get<int64_t>();
      if (v >= INT32_MIN && v <= INT32_MAX) {
        out = static_cast<int>(v);
        return {};
      }
    }
  }
  return core::New(fmt::format("json: field {:?} is not an integer", key));
}

core::Error readInt(const Json& j, const char* key, int& out) {
  std::optional<int> v;
  if (auto err = readInt(j, key, v)) return err;
  if (v) out = *v;
  return {};
}

core::Error requireObject(const Json& j, std::string_view what) {
  if (!j.is_object()) return core::New(fmt::format("json: {} is not an object", what));
  return {};
}

core::Error readIdentity(const Json& j, const char* key, std::optional<Identity>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  auto id = IdentityFromJson(*it);
  if (!id) return id.error();
  out = *id;
  return {};
}

template <class T, class F>
core::Result<T> decodeText(std::string_view text, F fromJson) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return core::Fail(core::New("json: invalid JSON text"));
  return fromJson(j);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days{year{static_cast<int>(y)} / month{m} / day{d}}.time_since_epoch().count();
}

bool readFixed(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!isDigit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

// ---- Codes ----------------------------------------------------------------

bool Retryable(std::string_view code) { return code != CodePermissionDenied && code != CodeNotPaired; }

bool IsConnectivity(std::string_view code) { return code == CodeUnreachable || code == CodeTimeout; }

int Rank(std::string_view confidence) {
  if (confidence == ConfidenceConfirmed) return 3;
  if (confidence == ConfidenceLikely) return 2;
  return 1;
}

// ---- Records --------------------------------------------------------------

bool IsEmpty(const Identity& id) {
  return core::TrimSpace(id.Serial).empty() && core::TrimSpace(id.MdnsName).empty() && !id.UsbVendorID &&
         !id.UsbProductID;
}

bool IsEmpty(const std::optional<Identity>& id) { return !id || IsEmpty(*id); }

Profile NewLanProfile(std::string address, std::string name, std::string model,
                      std::optional<Identity> identity, int paperWidthMm) {
  Profile p;
  p.Transport = std::string(kTransportLan);
  p.Address = std::move(address);
  p.Name = std::move(name);
  p.Model = std::move(model);
  if (!IsEmpty(identity)) p.Identity = std::move(identity);
  switch (paperWidthMm) {
    case 58:
      p.PaperWidthMm = 58;
      p.Columns = 32;
      break;
    case 76:
      p.PaperWidthMm = 76;
      p.Columns = 40;
      break;
    default:
      p.PaperWidthMm = 80;
      p.Columns = 48;
      break;
  }
  p.Codepage = "cp850";
  p.Cut = true;
  return p;
}

// ---- Times ----------------------------------------------------------------

std::string IsoTime(core::WallTime t) {
  using namespace std::chrono;
  if (t == core::WallTime{}) return "0001-01-01T00:00:00.000Z";
  auto ms = floor<milliseconds>(t);
  auto days = floor<std::chrono::days>(ms);
  year_month_day ymd{days};
  hh_mm_ss hms{ms - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

std::optional<core::WallTime> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  if (!readFixed(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !readFixed(s, 5, 2, mo) || s[7] != '-' ||
      !readFixed(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !readFixed(s, 11, 2, h) || s[13] != ':' ||
      !readFixed(s, 14, 2, mi) || s[16] != ':' || !readFixed(s, 17, 2, sec)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (d < 1 || !ymd.ok()) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && isDigit(s[pos])) {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!readFixed(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !readFixed(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  int64_t secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                 mi * 60 + sec - offset;
  // The system clock counts nanoseconds in 64 bits: about ±292 years.
  using Dur = core::WallTime::duration;
  constexpr int64_t kLimit = duration_cast<seconds>(Dur::max()).count() - 1;
  if (secs > kLimit || secs < -kLimit) return std::nullopt;
  return core::WallTime{duration_cast<Dur>(seconds{secs} + nanoseconds{nanos})};
}

// ---- Addresses ------------------------------------------------------------

std::optional<uint32_t> ParseIPv4(std::string_view text) {
  std::string_view s = core::TrimSpace(text);
  uint32_t addr = 0;
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (++parts > 4 || part.empty() || part.size() > 3) return std::nullopt;
    unsigned v = 0;
    for (char c : part) {
      if (!isDigit(c)) return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return std::nullopt;
    addr = (addr << 8) | v;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 4) return std::nullopt;
  return addr;
}

std::string FormatIPv4(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

std::optional<HostPort> ParseHostPort(std::string_view text, int defaultPort) {
  std::string_view s = core::TrimSpace(text);
  std::string_view host = s;
  int64_t port = defaultPort;
  if (size_t colon = s.rfind(':'); colon != std::string_view::npos) {
    host = s.substr(0, colon);
    std::string_view p = s.substr(colon + 1);
    bool negative = false;
    if (!p.empty() && (p[0] == '+' || p[0] == '-')) {
      negative = p[0] == '-';
      p.remove_prefix(1);
    }
    if (p.empty()) return std::nullopt;
    int64_t v = 0;
    for (char c : p) {
      if (!isDigit(c)) return std::nullopt;
      // Anything this large is out of range anyway; stop before overflow.
      if (v < 1'000'000) v = v * 10 + (c - '0');
    }
    port = negative ? -v : v;
  }
  if (!ParseIPv4(host) || port < 1 || port > 65535) return std::nullopt;
  return HostPort{std::string(host), static_cast<int>(port)};
}

std::string NormalizeAddress(std::string_view text) {
  std::string_view s = core::TrimSpace(text);
  if (s.empty()) return {};
  auto hp = ParseHostPort(s, kDefaultPort);
  if (!hp) return {};
  return fmt::format("{}:{}", FormatIPv4(*ParseIPv4(hp->Host)), hp->Port);
}

std::string AddressKey(std::string_view text) {
  std::string n = NormalizeAddress(text);
  if (!n.empty()) return n;
  return std::string(core::TrimSpace(text));
}

bool SameAddress(std::string_view a, std::string_view b) { return AddressKey(a) == AddressKey(b); }

std::vector<uint32_t> ScanHosts(uint32_t own, int prefix) {
  std::vector<uint32_t> out;
  if (prefix < 0) prefix = 0;
  if (prefix > 31) return out;
  if (prefix < 24) prefix = 24;
  uint32_t mask = ~uint32_t{0} << (32 - prefix);
  uint32_t network = own & mask;
  uint32_t broadcast = network | ~mask;
  if (prefix == 31) {
    for (uint32_t a : {network, broadcast}) {
      if (a != own) out.push_back(a);
    }
    return out;
  }
  for (uint32_t a = network + 1; a < broadcast; ++a) {
    if (a != own) out.push_back(a);
  }
  return out;
}

// ---- JSON -----------------------------------------------------------------

OrderedJson ToJson(const Identity& id) {
  OrderedJson j = OrderedJson::object();
  if (!id.Serial.empty()) j["serial"] = id.Serial;
  if (!id.MdnsName.empty()) j["mdnsName"] = id.MdnsName;
  if (id.UsbVendorID) j["usbVendorId"] = *id.UsbVendorID;
  if (id.UsbProductID) j["usbProductId"] = *id.UsbProductID;
  return j;
}

OrderedJson ToJson(const Profile& p) {
  OrderedJson j = OrderedJson::object();
  j["transport"] = p.Transport;
  j["address"] = p.Address;
  j["name"] = p.Name;
  if (!p.Model.empty()) j["model"] = p.Model;
  if (!IsEmpty(p.Identity)) j["identity"] = ToJson(*p.Identity);
  j["paperWidthMm"] = p.PaperWidthMm;
  j["columns"] = p.Columns;
  j["codepage"] = p.Codepage;
  j["cut"] = p.Cut;
  return j;
}

OrderedJson ToJson(const Status& s) {
  OrderedJson j = OrderedJson::object();
  j["online"] = s.Online;
  if (s.PaperOut) j["paperOut"] = *s.PaperOut;
  if (s.PaperNearEnd) j["paperNearEnd"] = *s.PaperNearEnd;
  if (s.CoverOpen) j["coverOpen"] = *s.CoverOpen;
  j["statusSupported"] = s.StatusSupported;
  if (!s.Error.empty()) j["error"] = s.Error;
  j["checkedAt"] = IsoTime(s.CheckedAt);
  return j;
}

OrderedJson ToJson(const Discovered& d) {
  OrderedJson j = OrderedJson::object();
  j["id"] = d.ID;
  j["transport"] = d.Transport;
  j["address"] = d.Address;
  j["name"] = d.Name;
  if (!d.Manufacturer.empty()) j["manufacturer"] = d.Manufacturer;
  if (!d.Model.empty()) j["model"] = d.Model;
  if (d.Identity) j["identity"] = ToJson(*d.Identity);
  j["confidence"] = d.Confidence;
  j["evidence"] = d.Evidence;
  if (d.PaperWidthMm != 0) j["paperWidthMm"] = d.PaperWidthMm;
  if (d.NotReceipt) j["notReceipt"] = true;
  return j;
}

core::Result<Identity> IdentityFromJson(const Json& j) {
  Identity id;
  core::Error err = requireObject(j, "identity");
  if (!err) err = readString(j, "serial", id.Serial);
  if (!err) err = readString(j, "mdnsName", id.MdnsName);
  if (!err) err = readInt(j, "usbVendorId", id.UsbVendorID);
  if (!err) err = readInt(j, "usbProductId", id.UsbProductID);
  if (err) return core::Fail(err);
  return id;
}

core::Result<Profile> ProfileFromJson(const Json& j) {
  Profile p;
  core::Error err = requireObject(j, "profile");
  if (!err) err = readString(j, "transport", p.Transport);
  if (!err) err = readString(j, "address", p.Address);
  if (!err) err = readString(j, "name", p.Name);
  if (!err) err = readString(j, "model", p.Model);
  if (!err) err = readIdentity(j, "identity", p.Identity);
  if (!err) err = readInt(j, "paperWidthMm", p.PaperWidthMm);
  if (!err) err = readInt(j, "columns", p.Columns);
  if (!err) err = readString(j, "codepage", p.Codepage);
  if (!err) err = readBool(j, "cut", p.Cut);
  if (err) return core::Fail(err);
  return p;
}

core::Result<Status> StatusFromJson(const Json& j) {
  Status s;
  std::string checkedAt;
  core::Error err = requireObject(j, "status");
  if (!err) err = readBool(j, "online", s.Online);
  if (!err) err = readOptBool(j, "paperOut", s.PaperOut);
  if (!err) err = readOptBool(j, "paperNearEnd", s.PaperNearEnd);
  if (!err) err = readOptBool(j, "coverOpen", s.CoverOpen);
  if (!err) err = readBool(j, "statusSupported", s.StatusSupported);
  if (!err) err = readString(j, "error", s.Error);
  if (!err) err = readString(j, "checkedAt", checkedAt);
  if (err) return core::Fail(err);
  if (auto t = ParseRFC3339(checkedAt)) s.CheckedAt = *t;
  return s;
}

core::Result<Discovered> DiscoveredFromJson(const Json& j) {
  Discovered d;
  core::Error err = requireObject(j, "discovered printer");
  if (!err) err = readString(j, "id", d.ID);
  if (!err) err = readString(j, "transport", d.Transport);
  if (!err) err = readString(j, "address", d.Address);
  if (!err) err = readString(j, "name", d.Name);
  if (!err) err = readString(j, "manufacturer", d.Manufacturer);
  if (!err) err = readString(j, "model", d.Model);
  if (!err) err = readIdentity(j, "identity", d.Identity);
  if (!err) err = readString(j, "confidence", d.Confidence);
  if (!err) {
    auto it = j.find("evidence");
    if (it != j.end() && !it->is_null()) {
      if (!it->is_array()) {
        err = core::New("json: field \"evidence\" is not a list");
      } else {
        for (const auto& e : *it) {
          if (!e.is_string()) {
            err = core::New("json: field \"evidence\" holds a non-text");
            break;
          }
          d.Evidence.push_back(e.get<std::string>());
        }
      }
    }
  }
  if (!err) err = readInt(j, "paperWidthMm", d.PaperWidthMm);
  if (!err) err = readBool(j, "notReceipt", d.NotReceipt);
  if (err) return core::Fail(err);
  return d;
}

core::Result<Profile> DecodeProfile(std::string_view text) {
  return decodeText<Profile>(text, ProfileFromJson);
}
core::Result<Status> DecodeStatus(std::string_view text) { return decodeText<Status>(text, StatusFromJson); }
core::Result<Discovered> DecodeDiscovered(std::string_view text) {
  return decodeText<Discovered>(text, DiscoveredFromJson);
}

}  // namespace printer
