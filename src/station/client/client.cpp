#include "src/station/client/client.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

#include "src/core/base64.h"
#include "src/core/json.h"
#include "src/core/text.h"
#include "src/net/conn.h"

namespace station {

namespace {

constexpr std::string_view kUnexpected = "Quorvel respondió algo inesperado.";
constexpr std::string_view kBadBase = "La dirección de Quorvel no es válida.";
constexpr size_t kMaxBodyBytes = 16u << 20;

core::Error apiError(int status, std::string code, std::string message, core::Error err) {
  return core::Make<APIError>(status, std::move(code), std::move(message), std::move(err));
}

core::Error unexpected(int status, core::Error cause) {
  return apiError(status, "", std::string(kUnexpected), std::move(cause));
}

// One URL path segment: everything but the unreserved characters escaped,
// and a segment of dots escaped too, so an id never climbs the path.
std::string escapeSegment(std::string_view s) {
  bool onlyDots = !s.empty() && s.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '~' || (c == '.' && !onlyDots);
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

std::string urlPart(CURLU* h, CURLUPart part) {
  char* v = nullptr;
  if (curl_url_get(h, part, &v, 0) != CURLUE_OK || !v) return {};
  std::string s(v);
  curl_free(v);
  return s;
}

StationView stationFrom(const core::Value* obj) {
  StationView v;
  if (!obj || !obj->is_object()) return v;
  v.ID = core::String(*obj, "id");
  v.DeviceInstallationID = core::String(*obj, "deviceInstallationId");
  v.DeviceLabel = core::String(*obj, "deviceLabel");
  v.DeviceKind = core::String(*obj, "deviceKind");
  v.Status = core::String(*obj, "status");
  if (const core::Value* p = core::Field(*obj, "printer"); p && p->is_object())
    v.Printer = ProfileFromJSON(p);
  if (const core::Value* o = core::Field(*obj, "online"); o && o->is_boolean()) v.Online = o->boolean();
  v.LastSeenAt = core::String(*obj, "lastSeenAt");
  return v;
}

}  // namespace

std::string APIError::Text() const {
  if (!Message.empty()) return Message;
  if (Status == 0) return "No hay conexión con Quorvel. Revisá internet.";
  if (Status == 429) return "Demasiados intentos. Esperá un minuto.";
  if (Status >= 500) return "Quorvel no responde. Probá de nuevo en un rato.";
  return fmt::format("Quorvel rechazó el pedido (HTTP {}).", Status);
}

std::string String(const RedeemRequest& r) {
  return fmt::format("RedeemRequest(device={}, printer={}, proof={})", r.DeviceInstallationID,
                     r.Printer.Address, !r.CurrentStationToken.empty());
}

std::string Endpoint(std::string_view base, std::string_view path) {
  std::string b(core::TrimSpace(base));
  if (b.empty()) return {};
  // curl reads "http:///x" as host "x"; a base must name its host itself.
  auto sep = b.find("://");
  if (sep == std::string::npos) return {};
  std::string_view authority = std::string_view(b).substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  authority = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  if (authority.empty() || authority.front() == ':') return {};
  UrlHandle u;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, b.c_str(), 0) != CURLUE_OK) return {};
  std::string scheme = core::ToLower(urlPart(u.h, CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return {};
  if (urlPart(u.h, CURLUPART_HOST).empty()) return {};
  curl_url_set(u.h, CURLUPART_FRAGMENT, nullptr, 0);
  std::string out = urlPart(u.h, CURLUPART_URL);
  if (out.empty()) return {};
  while (!out.empty() && out.back() == '/') out.pop_back();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  out += '/';
  out += path;
  return out;
}

std::string ReportURL(std::string_view base, std::string_view jobID) {
  std::string e = Endpoint(base, "api/printing/station/jobs");
  if (e.empty()) return {};
  return e + "/" + escapeSegment(jobID) + "/result";
}

bool IsStationGone(const core::Error& err) {
  const APIError* e = core::As<APIError>(err);
  return e && e->Status == 401 && (e->Code == AuthRevoked || e->Code == AuthTokenInvalid);
}

std::string networkReason(const core::Error& err) {
  if (http::IsTimeout(err) || net::IsTimeout(err)) return "timeout";
  return "network error";
}

core::Result<std::string> decodeEscpos(std::string_view b64) {
  std::string bytes;
  if (!core::Base64Decode(core::TrimSpace(b64), bytes, /*strict=*/false) || bytes.empty())
    return core::Fail(unexpected(200, core::New("invalid escposBase64")));
  return bytes;
}

core::Result<Client::Exchange> Client::exchange(const core::Context& ctx, std::string_view method,
                                                const std::string& url, std::string_view token,
                                                const std::optional<std::string>& body) const {
  if (!HTTP) return core::Fail(core::New("no HTTP client"));
  http::Request req;
  req.Method = std::string(method);
  req.URL = url;
  if (body) {
    req.Body = *body;
    req.HasBody = true;
    req.Header.Add("Content-Type", "application/json; charset=utf-8");
  }
  req.Header.Add("Accept", "application/json");
  if (!UserAgent.empty()) req.Header.Add("User-Agent", UserAgent);
  if (!token.empty()) req.Header.Add(std::string(kTokenHeader), std::string(token));
  // The body is read up to 16 MiB and no further; the readers judge what
  // was read (a cut JSON answer reads as unexpected, a cut claim gives its
  // complete jobs, a 2xx report still counts as delivered).
  req.CutLongBody = true;
  auto resp = HTTP->Do(ctx, req);
  if (!resp) return core::Fail(resp.error());
  if (resp->Body.size() > kMaxBodyBytes) {
    resp->Body.resize(kMaxBodyBytes);
    resp->BodyCut = true;
  }
  Exchange ex;
  ex.Cut = resp->BodyCut;
  ex.Status = resp->Status;
  ex.RetryAfter = resp->Header.Get("Retry-After");
  ex.Body = std::move(resp->Body);
  return ex;
}

core::Result<core::Value> Client::call(const core::Context& ctx, std::string_view method,
                                       const std::string& url, std::string_view token,
                                       const std::optional<std::string>& body, bool wantAnswer) const {
  if (url.empty())
    return core::Fail(apiError(0, "", std::string(kBadBase), core::New("invalid API base URL")));
  auto ex = exchange(ctx, method, url, token, body);
  if (!ex) return core::Fail(apiError(0, "", "", ex.error()));
  if (ex->Status < 200 || ex->Status > 299) {
    std::string code, message;
    if (auto se = ParseError(ex->Body)) {
      code = se->Code;
      message = se->Message;
    }
    return core::Fail(apiError(ex->Status, std::move(code), std::move(message), core::Error()));
  }
  if (!wantAnswer) return core::Value();
  auto obj = core::DecodeObject(ex->Body);
  if (!obj) {
    std::string why = core::TrimSpace(ex->Body).empty() ? "empty answer" : "answer is not a JSON object";
    return core::Fail(unexpected(ex->Status, core::New(why)));
  }
  return std::move(*obj);
}

core::Result<Redeemed> Client::Redeem(const core::Context& ctx, std::string_view base,
                                      const RedeemRequest& req) const {
  core::OrderedJson j = core::OrderedJson::object();
  j["code"] = req.Code;
  j["deviceInstallationId"] = req.DeviceInstallationID;
  j["deviceLabel"] = req.DeviceLabel;
  j["printer"] = printer::ToJson(req.Printer);
  if (!req.CurrentStationToken.empty()) j["currentStationToken"] = req.CurrentStationToken;
  auto ans = call(ctx, "POST", Endpoint(base, "api/printing/pairing/redeem"), "", mustJSON(j), true);
  if (!ans) return core::Fail(ans.error());
  Redeemed r;
  r.Station = stationFrom(core::Field(*ans, "station"));
  r.StationToken = core::String(*ans, "stationToken");
  r.StoreID = core::String(*ans, "storeId");
  r.StoreName = core::String(*ans, "storeName");
  if (r.Station.ID.empty() || r.StationToken.empty() || r.StoreID.empty()) {
    return core::Fail(unexpected(200, core::New("redeem answer without station, token or store")));
  }
  return r;
}

core::Result<PairingTicket> Client::PairingTestTicket(const core::Context& ctx, std::string_view base,
                                                      std::string_view code,
                                                      const printer::Profile& p) const {
  core::OrderedJson j = core::OrderedJson::object();
  j["code"] = std::string(code);
  j["printer"] = printer::ToJson(p);
  auto ans = call(ctx, "POST", Endpoint(base, "api/printing/pairing/test-ticket"), "", mustJSON(j), true);
  if (!ans) return core::Fail(ans.error());
  auto bytes = decodeEscpos(core::String(*ans, "escposBase64"));
  if (!bytes) return core::Fail(bytes.error());
  return PairingTicket{std::move(*bytes), core::String(*ans, "storeName")};
}

ClaimOutcome Client::Claim(const core::Context& ctx, const Credentials& c, const printer::Status& st) const {
  ClaimOutcome o;
  o.Kind = OutcomeKind::Failed;
  std::string url = Endpoint(c.APIBaseURL, "api/printing/station/claim");
  if (url.empty()) {
    o.Reason = "invalid API base URL";
    return o;
  }
  auto ex = exchange(ctx, "POST", url, c.Token, ClaimRequest(st, AppVersion));
  if (!ex) {
    o.Reason = ctx.Done() ? "cancelled" : networkReason(ex.error());
    return o;
  }
  return ClaimOutcomeFor(ex->Status, ex->RetryAfter, ex->Body, ex->Cut);
}

ReportResult Client::Report(const core::Context& ctx, const Credentials& c, const PendingReport& r,
                            int64_t timeoutMs) const {
  ReportResult res;
  res.Outcome = ReportOutcome::Retry;
  std::string url = ReportURL(c.APIBaseURL, r.JobID);
  if (url.empty()) return res;
  core::Context rctx = ctx;
  core::CancelFunc cancel;
  if (timeoutMs > 0) std::tie(rctx, cancel) = core::WithTimeout(ctx, std::chrono::milliseconds(timeoutMs));
  auto ex = exchange(rctx, "POST", url, c.Token, ReportRequest(r));
  cancel();
  if (!ex) return res;
  return ReportResultFor(ex->Status, ex->Body);
}

core::Result<std::string> Client::StationTestTicket(const core::Context& ctx, const Credentials& c,
                                                    const std::optional<printer::Profile>& p) const {
  core::OrderedJson j = core::OrderedJson::object();
  if (p) j["printer"] = printer::ToJson(*p);
  auto ans = call(ctx, "POST", Endpoint(c.APIBaseURL, "api/printing/station/test-ticket"), c.Token,
                  mustJSON(j), true);
  if (!ans) return core::Fail(ans.error());
  return decodeEscpos(core::String(*ans, "escposBase64"));
}

core::Result<StationView> Client::UpdatePrinter(const core::Context& ctx, const Credentials& c,
                                                const printer::Profile& p) const {
  core::OrderedJson j = core::OrderedJson::object();
  j["printer"] = printer::ToJson(p);
  auto ans = call(ctx, "PATCH", Endpoint(c.APIBaseURL, "api/printing/station"), c.Token, mustJSON(j), true);
  if (!ans) return core::Fail(ans.error());
  return stationFrom(core::Field(*ans, "station"));
}

core::Error Client::Unlink(const core::Context& ctx, const Credentials& c) const {
  auto ans =
      call(ctx, "DELETE", Endpoint(c.APIBaseURL, "api/printing/station"), c.Token, std::nullopt, false);
  if (!ans) return ans.error();
  return {};
}

}  // namespace station
