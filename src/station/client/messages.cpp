#include "src/station/client/messages.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "src/core/text.h"
#include "src/printer/classify.h"

namespace station {

namespace {

constexpr int64_t kMaxAttempt = 2147483647;
constexpr double kMaxLeaseSeconds = 120;

// "1", "t", "T", "TRUE", "true" and "True" are true; "0", "f", "F", "FALSE",
// "false" and "False" are false; any other text is no value.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

std::optional<ClaimJob> jobFrom(const core::Value& o) {
  if (!o.is_object()) return std::nullopt;
  ClaimJob j;
  j.JobID = core::String(o, "jobId");
  if (j.JobID.empty()) return std::nullopt;
  auto attempt = core::Integer(o, "attempt");
  if (!attempt || *attempt < 1 || *attempt > kMaxAttempt) return std::nullopt;
  j.Attempt = *attempt;
  j.Kind = core::String(o, "kind");
  if (j.Kind.empty()) j.Kind = "order";
  j.OrderID = core::String(o, "orderId");
  j.ShortCode = core::String(o, "shortCode");
  // Empty or not text: kept, so the batch reports it failed ("El ticket
  // recibido no es válido") instead of the service offering it forever.
  j.EscposBase64 = core::String(o, "escposBase64");
  return j;
}

// A double truncated toward zero, saturating instead of overflowing.
int64_t truncSaturated(double v) {
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}

}  // namespace

std::string_view String(ReportOutcome o) {
  switch (o) {
    case ReportOutcome::Delivered:
      return "delivered";
    case ReportOutcome::Dropped:
      return "dropped";
    case ReportOutcome::TokenInvalid:
      return "token_invalid";
    case ReportOutcome::Retry:
      return "retry";
  }
  return "retry";
}

std::optional<int64_t> leaseFrom(const core::Value& obj) {
  auto v = core::FloatValue(obj, "leaseSeconds");
  if (!v) return std::nullopt;
  if (*v <= 0) return 0;
  return static_cast<int64_t>(std::min(*v, kMaxLeaseSeconds) * 1000);
}

std::optional<ClaimResponse> ParseClaim(std::string_view body) {
  auto obj = core::DecodeObject(body);
  if (!obj) return std::nullopt;
  ClaimResponse r;
  std::string role = core::String(*obj, "role");
  if (role.empty()) return std::nullopt;
  r.Role =
      (role == RoleActive || role == RoleStandby || role == RoleRevoked) ? role : std::string(RoleUnknown);
  r.LeaseMs = leaseFrom(*obj);
  if (auto poll = core::FloatValue(*obj, "nextPollMs"); poll && *poll >= 0)
    r.NextPollMs = truncSaturated(*poll);
  if (const core::Value* jobs = core::Field(*obj, "jobs"); jobs && jobs->is_array()) {
    for (const auto& el : *jobs) {
      if (auto j = jobFrom(el)) r.Jobs.push_back(std::move(*j));
    }
  }
  if (const core::Value* p = core::Field(*obj, "printer"); p && p->is_object())
    r.Printer = ProfileFromJSON(p);
  return r;
}

std::optional<int64_t> ParseReportLease(std::string_view body) {
  if (core::TrimSpace(body).empty()) return std::nullopt;
  auto obj = core::DecodeObject(body);
  if (!obj) return std::nullopt;
  return leaseFrom(*obj);
}

std::optional<ServerError> ParseError(std::string_view body) {
  if (core::TrimSpace(body).empty()) return std::nullopt;
  auto obj = core::DecodeObject(body);
  if (!obj) return std::nullopt;
  ServerError e;
  e.Code = core::String(*obj, "error");
  e.Message = core::String(*obj, "message");
  if (core::RuneCount(e.Message) > kMaxServiceMessageRunes)
    e.Message = core::CutRunes(e.Message, kMaxServiceMessageRunes);
  if (e.Code.empty() && e.Message.empty()) return std::nullopt;
  return e;
}

int64_t RetryAfterMs(std::string_view header, int64_t defaultMs) {
  auto secs = core::DecimalInt(header);
  if (!secs) return defaultMs;
  // Compared before multiplying, so no count of seconds can overflow.
  if (*secs > 900) return 900'000;
  if (*secs < 1) return 1000;
  return *secs * 1000;
}

std::string closeCutObject(std::string_view text) {
  // Cut points: a comma or a closing bracket at the top object's level, or at
  // the level of an array right inside it. The stack there says what to close.
  std::string stack;  // open brackets
  std::string best;   // the closers for the best cut so far
  size_t bestAt = std::string_view::npos;
  bool inString = false, escaped = false;
  auto cutAllowed = [&] { return stack.size() == 1 || (stack.size() == 2 && stack[1] == '['); };
  auto closers = [&] {
    std::string c;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) c += *it == '{' ? '}' : ']';
    return c;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '{':
      case '[':
        if (stack.empty() && c != '{') return {};
        stack.push_back(c);
        break;
      case '}':
      case ']':
        if (stack.empty()) return {};
        stack.pop_back();
        if (stack.empty()) return std::string(text.substr(0, i + 1));  // not cut after all
        if (cutAllowed()) {
          bestAt = i + 1;
          best = closers();
        }
        break;
      case ',':
        if (!stack.empty() && cutAllowed()) {
          bestAt = i;
          best = closers();
        }
        break;
      default:
        break;
    }
  }
  if (bestAt == std::string_view::npos) return stack.empty() ? std::string() : "{}";
  return std::string(text.substr(0, bestAt)) + best;
}

ClaimOutcome ClaimOutcomeFor(int status, std::string_view retryAfter, std::string_view body, bool cut) {
  ClaimOutcome o;
  if (status == 401) {
    auto e = ParseError(body);
    if (e && (e->Code == AuthRevoked || e->Code == AuthTokenInvalid)) {
      o.Kind = OutcomeKind::Refused;
      o.Auth = e->Code;
    } else {
      o.Kind = OutcomeKind::Failed;
      o.Reason = "HTTP 401 without a station error";
    }
    return o;
  }
  if (status == 429) {
    o.Kind = OutcomeKind::RetryLater;
    o.RetryMs = RetryAfterMs(retryAfter, 15000);
    return o;
  }
  if (status == 408) {
    o.Kind = OutcomeKind::Failed;
    o.Reason = "HTTP 408";
    return o;
  }
  if (status >= 400 && status <= 499) {
    o.Kind = OutcomeKind::Rejected;
    o.Status = status;
    if (auto e = ParseError(body)) {
      o.Code = e->Code;
      o.Message = e->Message;
    }
    return o;
  }
  if (status < 200 || status > 299) {
    o.Kind = OutcomeKind::Failed;
    o.Reason = fmt::format("HTTP {}", status);
    return o;
  }
  std::optional<ClaimResponse> r;
  if (cut) {
    o.Cut = true;
    r = ParseClaim(closeCutObject(body));
  } else {
    r = ParseClaim(body);
  }
  if (r) {
    o.Kind = OutcomeKind::Success;
    o.Response = std::move(r);
  } else {
    o.Kind = OutcomeKind::Failed;
    o.Reason = "invalid claim response";
    o.Unreadable = true;
  }
  return o;
}

ReportResult ReportResultFor(int status, std::string_view body) {
  ReportResult r;
  if (status >= 200 && status <= 299) {
    r.Outcome = ReportOutcome::Delivered;
    r.LeaseMs = ParseReportLease(body);
    return r;
  }
  if (status >= 400 && status <= 499) {
    if (auto e = ParseError(body)) r.Code = e->Code;
  }
  if (status == 401) {
    if (r.Code == AuthTokenInvalid) {
      r.Outcome = ReportOutcome::TokenInvalid;
    } else if (r.Code == AuthRevoked) {
      r.Outcome = ReportOutcome::Dropped;
    } else {
      r.Outcome = ReportOutcome::Retry;
    }
  } else if (status == 408 || status == 429) {
    r.Outcome = ReportOutcome::Retry;
  } else if (status >= 400 && status <= 499) {
    r.Outcome = ReportOutcome::Dropped;
  } else {
    r.Outcome = ReportOutcome::Retry;
  }
  return r;
}

std::optional<printer::Identity> identityFromJSON(const core::Value* obj) {
  if (!obj || !obj->is_object()) return std::nullopt;
  printer::Identity id;
  id.Serial = core::String(*obj, "serial");
  id.MdnsName = core::String(*obj, "mdnsName");
  if (auto v = core::LooseInt(*obj, "usbVendorId")) id.UsbVendorID = static_cast<int>(*v);
  if (auto v = core::LooseInt(*obj, "usbProductId")) id.UsbProductID = static_cast<int>(*v);
  if (printer::IsEmpty(id)) return std::nullopt;
  return id;
}

std::optional<printer::Profile> ProfileFromJSON(const core::Value* obj) {
  if (!obj || !obj->is_object()) return std::nullopt;
  if (core::String(*obj, "transport") != printer::kTransportLan) return std::nullopt;
  std::string address = printer::NormalizeAddress(core::String(*obj, "address"));
  std::string name = core::String(*obj, "name");
  if (address.empty() || name.empty()) return std::nullopt;
  printer::Profile p;
  p.Transport = std::string(printer::kTransportLan);
  p.Address = std::move(address);
  p.Name = std::move(name);
  p.Model = core::String(*obj, "model");
  auto width = core::LooseInt(*obj, "paperWidthMm");
  if (width && (*width == 58 || *width == 76 || *width == 80)) {
    p.PaperWidthMm = static_cast<int>(*width);
  } else {
    p.PaperWidthMm = printer::InferPaperWidth(p.Model, p.Name);
  }
  auto cols = core::LooseInt(*obj, "columns");
  if (cols && (*cols == 32 || *cols == 40 || *cols == 42 || *cols == 48)) {
    p.Columns = static_cast<int>(*cols);
  } else {
    p.Columns = p.PaperWidthMm == 58 ? 32 : p.PaperWidthMm == 76 ? 40 : 48;
  }
  std::string cp = core::String(*obj, "codepage");
  p.Codepage = (cp == "cp850" || cp == "ascii") ? cp : "cp850";
  p.Cut = true;
  if (const core::Value* cut = core::Field(*obj, "cut")) {
    if (cut->is_boolean()) {
      p.Cut = cut->boolean();
    } else if (cut->is_string()) {
      p.Cut = parseBool(core::TrimSpace(cut->text())).value_or(true);
    }
  }
  if (const core::Value* id = core::Field(*obj, "identity"); id && id->is_object())
    p.Identity = identityFromJSON(id);
  return p;
}

std::string mustJSON(const core::OrderedJson& j) { return core::Compact(j); }

std::string ReportRequest(const PendingReport& r) {
  core::OrderedJson j = core::OrderedJson::object();
  j["outcome"] = r.Printed ? "printed" : "failed";
  j["attempt"] = r.Attempt;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (!r.Printed) j["retryable"] = r.Retryable;
  return mustJSON(j);
}

std::string ClaimRequest(const printer::Status& st, std::string_view appVersion) {
  core::OrderedJson j = core::OrderedJson::object();
  j["printerState"] = printer::ToJson(st);
  if (!appVersion.empty()) j["appVersion"] = std::string(appVersion);
  return mustJSON(j);
}

}  // namespace station
