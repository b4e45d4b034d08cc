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

// An odd request id from 1 to 2147483647 drawn from the system's secure
// random source.
int32_t randomRequestID();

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
