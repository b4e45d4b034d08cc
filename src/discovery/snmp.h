// The SNMP probe and its small BER codec. For each candidate host the probe
// asks, with the read community, for sysDescr.0, sysObjectID.0 and
// hrDeviceDescr.1 (one SNMPv2c and one SNMPv1 request) and takes the first
// useful answer within 1.2 seconds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/context.h"
#include "src/core/error.h"

namespace discovery {

extern const core::Error ErrMalformedBER;  // "malformed BER"
extern const core::Error ErrBadOID;        // "bad OID"

inline constexpr const char* kOidSysDescr = "1.3.6.1.2.1.1.1.0";
inline constexpr const char* kOidSysObjectID = "1.3.6.1.2.1.1.2.0";
inline constexpr const char* kOidDeviceDescr = "1.3.6.1.2.1.25.3.2.1.3.1";

struct SnmpIdentity {
  std::string SysDescr{};
  std::string SysObjectID{};  // dotted numbers
  std::string DeviceDescr{};
  // SysDescr and DeviceDescr joined by a space, trimmed.
  std::string DescribingText() const;
  friend bool operator==(const SnmpIdentity&, const SnmpIdentity&) = default;
};

// A window on a byte buffer.
struct berReader {
  std::string_view data;
  size_t pos = 0;
  size_t end = 0;

  berReader() = default;
  explicit berReader(std::string_view d) : data(d), pos(0), end(d.size()) {}

  struct Element;
  // Reads one element; its contents become the returned reader's window.
  core::Result<Element> next();
  core::Result<berReader> expect(uint8_t tag);
  core::Result<int32_t> expectInt();
  bool hasMore() const { return pos < end; }
  std::string_view bytes() const { return data.substr(pos, end - pos); }
};
struct berReader::Element {
  uint8_t tag = 0;
  berReader contents;
};

// A complete INTEGER element in its shortest form.
std::string berInt(int32_t v);
core::Result<std::string> EncodeOID(std::string_view dotted);
core::Result<std::string> DecodeOID(std::string_view contents);
// Bytes below 0x20 and 0x7F dropped, ISO 8859-1 otherwise, trimmed.
std::string printable(std::string_view bytes);

std::string SnmpGetRequest(int32_t version, std::string_view community, int32_t requestID,
                           const std::vector<std::string>& oids);

struct SnmpResponse {
  int32_t Version = 0;
  int32_t RequestID = 0;
  int32_t ErrorStatus = 0;
  std::map<std::string, std::string> Values;  // object identifier → value text
};
std::optional<SnmpResponse> ParseSnmpResponse(std::string_view msg);

// Read community of the probe: the factory default of printers' agents.
inline constexpr const char* kDefaultCommunity = "public";

std::optional<SnmpIdentity> probeSnmp(const core::Context& ctx, const std::string& host, int port,
                                      const std::string& community = kDefaultCommunity);

}  // namespace discovery
