// Printer records shared by every module that talks about a printer, their
// JSON forms, and the address rules.
//
// A LAN printer is an IPv4 address and a TCP port (9100 by default); host
// names are never accepted. Addresses are normalised before they are compared
// or used as keys. Everything here is pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/clock.h"
#include "src/core/error.h"
#include "src/core/json.h"

namespace printer {

inline constexpr int kDefaultPort = 9100;
inline constexpr std::string_view kTransportLan = "lan";

// ---- Error codes ---------------------------------------------------------

// A closed set of texts; empty means no error.
using ErrorCode = std::string;

inline constexpr std::string_view CodeOffline = "offline";
inline constexpr std::string_view CodeTimeout = "timeout";
inline constexpr std::string_view CodePaperOut = "paper_out";
inline constexpr std::string_view CodeCoverOpen = "cover_open";
inline constexpr std::string_view CodeNotPaired = "not_paired";
inline constexpr std::string_view CodeNotStarted = "not_started";
inline constexpr std::string_view CodeUnreachable = "unreachable";
inline constexpr std::string_view CodePermissionDenied = "permission_denied";
inline constexpr std::string_view CodeUnknown = "unknown";

// True for every code except "permission_denied" and "not_paired".
bool Retryable(std::string_view code);
// True exactly for "unreachable" and "timeout".
bool IsConnectivity(std::string_view code);

// ---- Confidence ----------------------------------------------------------

using Confidence = std::string;

inline constexpr std::string_view ConfidenceConfirmed = "confirmed";
inline constexpr std::string_view ConfidenceLikely = "likely";
inline constexpr std::string_view ConfidencePossible = "possible";

// 3 confirmed, 2 likely, 1 anything else; higher sorts first.
int Rank(std::string_view confidence);

// ---- Records -------------------------------------------------------------

// Hardware identity used to find a printer again after its address changed.
struct Identity {
  std::string Serial{};
  std::string MdnsName{};
  std::optional<int> UsbVendorID{};
  std::optional<int> UsbProductID{};

  bool operator==(const Identity&) const = default;
};

// Blank serial and mDNS name (after trimming) and no USB numbers.
bool IsEmpty(const Identity& id);
// Absent, or empty.
bool IsEmpty(const std::optional<Identity>& id);

// The printer a station prints on.
struct Profile {
  std::string Transport{};
  std::string Address{};
  std::string Name{};
  std::string Model{};
  std::optional<printer::Identity> Identity{};
  int PaperWidthMm = 0;
  int Columns = 0;
  std::string Codepage{};
  bool Cut = false;

  bool operator==(const Profile&) const = default;
};

// A "lan" profile with code page "cp850" and a cut; the width becomes 80
// unless it is 58, 76 or 80, and an empty identity is dropped. The address
// is kept as given (callers pass a normalised one).
Profile NewLanProfile(std::string address, std::string name, std::string model,
                      std::optional<Identity> identity, int paperWidthMm);

// One observation of a printer. Tri-states are unknown when absent.
// CheckedAt's zero value is the default-constructed time point, written as
// 0001-01-01T00:00:00.000Z.
struct Status {
  bool Online = false;
  std::optional<bool> PaperOut{};
  std::optional<bool> PaperNearEnd{};
  std::optional<bool> CoverOpen{};
  bool StatusSupported = false;
  ErrorCode Error{};
  core::WallTime CheckedAt{};

  // Not online, or an error code set.
  bool HasProblem() const { return !Online || !Error.empty(); }
  bool operator==(const Status&) const = default;
};

// Outcome of one print: empty code on success.
struct Result {
  ErrorCode Code{};
  std::string Message{};

  bool OK() const { return Code.empty(); }
  bool operator==(const Result&) const = default;
};

// One print. Written is true once sending the ticket's bytes began; such an
// attempt is never repeated.
struct Attempt {
  printer::Result Result{};
  std::optional<printer::Status> Status{};
  bool Written = false;
  // A printer that confirms tickets took this one's bytes and did not
  // confirm it: it may be on paper or not (a failed attempt with Written).
  bool Unconfirmed = false;
  // Another device answers at the printer's address ("HP LaserJet M404"):
  // nothing was sent to it.
  std::string OtherDevice{};
  // The printer answered status requests before and answered none now:
  // nothing was sent to it.
  bool NotAnswering = false;
};

// A printer found on the local network or added by address.
struct Discovered {
  std::string ID{};  // "lan:" + address
  std::string Transport{};
  std::string Address{};
  std::string Name{};
  std::string Manufacturer{};
  std::string Model{};
  std::optional<printer::Identity> Identity{};
  printer::Confidence Confidence{};
  std::vector<std::string> Evidence{};
  int PaperWidthMm = 0;
  bool NotReceipt = false;

  bool operator==(const Discovered&) const = default;
};

// ---- Times ---------------------------------------------------------------

// UTC "2025-03-07T14:05:09.120Z"; the zero time gives
// "0001-01-01T00:00:00.000Z".
std::string IsoTime(core::WallTime t);
// RFC 3339 date and time with optional fractional seconds and any zone
// offset ("Z" or ±hh:mm); nullopt when the text does not parse or lies
// outside the range a time point holds.
std::optional<core::WallTime> ParseRFC3339(std::string_view text);

// ---- Addresses -----------------------------------------------------------

// Dotted decimal, four parts of 1-3 ASCII digits below 256 (leading zeros
// allowed), trimmed. First octet in the top byte.
std::optional<uint32_t> ParseIPv4(std::string_view text);
// "%d.%d.%d.%d".
std::string FormatIPv4(uint32_t addr);

struct HostPort {
  std::string Host{};  // as written
  int Port = 0;
};
// "host[:port]" where host is an IPv4 address and port lies in 1..65535.
std::optional<HostPort> ParseHostPort(std::string_view text, int defaultPort = kDefaultPort);

// "a.b.c.d:port" without leading zeros, or empty when not a valid address.
std::string NormalizeAddress(std::string_view text);
// The normalised address, or the trimmed text when it is not one.
std::string AddressKey(std::string_view text);
bool SameAddress(std::string_view a, std::string_view b);

// Hosts of the own /24 (or smaller) network, ascending, without own.
std::vector<uint32_t> ScanHosts(uint32_t own, int prefix);

// ---- JSON ----------------------------------------------------------------

// Keys in the fixed order, with the stated omissions.
core::OrderedJson ToJson(const Identity& id);
core::OrderedJson ToJson(const Profile& p);
core::OrderedJson ToJson(const Status& s);
core::OrderedJson ToJson(const Discovered& d);

// Read by key; absent keys leave zero values. A value of the wrong type, or
// a non-object, is an error. Unknown keys are ignored.
core::Result<Identity> IdentityFromJson(const core::Json& j);
core::Result<Profile> ProfileFromJson(const core::Json& j);
// "checkedAt" that is missing or no date leaves the zero time, without error.
core::Result<Status> StatusFromJson(const core::Json& j);
core::Result<Discovered> DiscoveredFromJson(const core::Json& j);

// The same from JSON text; invalid JSON is an error.
core::Result<Profile> DecodeProfile(std::string_view text);
core::Result<Status> DecodeStatus(std::string_view text);
core::Result<Discovered> DecodeDiscovered(std::string_view text);

}  // namespace printer
