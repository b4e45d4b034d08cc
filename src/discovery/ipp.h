// The IPP probe: one Get-Printer-Attributes request for
// "printer-make-and-model" on "/ipp/print", then "/ipp", over the LAN HTTP
// client. It never fails; what it learned is an IppState.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "src/core/context.h"
#include "src/discovery/lan_http.h"

namespace discovery {

enum IppStateKind : int {
  IppClosed = 0,      // no TCP connection on the first path
  IppSilent = 1,      // connected, but no HTTP answer on the first path
  IppAnswered = 2,    // some HTTP or IPP answer, but no make-and-model
  IppIdentified = 3,  // an IPP answer named the make-and-model
};

struct IppState {
  IppStateKind Kind = IppClosed;
  int HTTPStatus = 0;  // last HTTP status seen, 0 when none
  std::string MakeAndModel{};
  friend bool operator==(const IppState&, const IppState&) = default;
};

// Fills up to n bytes of buf; answers the bytes written, or -1 with errno
// set (as getrandom does).
using RandomFill = std::function<long(uint8_t* buf, size_t n)>;
// An odd request id from 1 to 2147483647 drawn from the system's secure
// random source.
int32_t randomRequestID();
// The same from fill. When fill fails (other than a few interruptions) the id
// comes from the clock and a counter: it only pairs an answer with its
// request, so it never waits for the random source.
int32_t requestIDFrom(const RandomFill& fill);

// One attribute: tag, name length, name, value length, value.
std::string ippAttribute(uint8_t tag, std::string_view name, std::string_view value);
// A Get-Printer-Attributes request (IPP/1.1) asking for printer-make-and-model.
std::string IppRequest(std::string_view printerURI, int32_t requestID);

enum class IppAnswerKind { Found, NotFound, NoModel, NotIpp };
struct IppAnswer {
  IppAnswerKind Kind = IppAnswerKind::NotIpp;
  std::string MakeAndModel;
};
IppAnswer ParseIppResponse(int httpStatus, std::string_view body);

// What one path gave: the client's kind and, for an answer, the response.
struct IppPathOutcome {
  LanKind Kind = LanKind::NoConnection;
  HTTPResponse Response;
};
// Folds the outcomes of the paths, asking fetch for one path at a time and
// stopping as soon as the outcome is known.
IppState FoldIpp(std::span<const std::string> paths,
                 const std::function<IppPathOutcome(const std::string& path)>& fetch);

IppState probeIpp(const core::Context& ctx, const std::string& host, int port);

}  // namespace discovery
