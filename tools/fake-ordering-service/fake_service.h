// A stand-in for the ordering service's print-station API, for integration
// tests and the demo.
//
// It keeps real state: pairing codes, stations with tokens and roles, a job
// queue per station with attempts and leases (a lease that runs out without
// a report offers the job again with the same attempt), recorded outcomes,
// and every request it received. Tickets are real ESC/POS.
//
// The same operations are reachable in-process (the methods below) and over
// HTTP under /_control/, which answers loopback peers only. Fault injection
// (canned answers, delays, answers lost after processing) is keyed by
// endpoint name: "redeem", "pairing-test-ticket", "claim", "report",
// "station-test-ticket", "update-printer", "unlink", "manifest", "download".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace fake {

using Json = nlohmann::ordered_json;

struct Options {
  std::string Host = "127.0.0.1";
  int Port = 0;  // 0 picks a free port
  std::string StoreID = "store-1";
  std::string StoreName = "Parrilla Don Tito";
  double LeaseSeconds = 60;   // lease handed out with claims
  int64_t NextPollMs = 5000;  // poll interval handed out with claims
  size_t MaxJobsPerClaim = 10;
  // Both set: serve HTTPS with this certificate and key (PEM files).
  std::string CertFile, KeyFile;
};

struct Item {
  int Qty = 1;
  std::string Name;
};

// A job to queue: an order, or a test ticket.
struct NewJob {
  std::string StationID;  // empty: the store's active station
  std::string ShortCode;  // order number shown big; generated when empty
  std::string Customer;
  std::vector<Item> Items;
  std::string Kind = "order";
  // Raw ticket bytes; when empty a ticket is rendered from the fields above.
  std::string Escpos;
  // Sent as "escposBase64" as it is (blank, or not base64) instead of the
  // ticket's encoding: a broken ticket from the service.
  std::optional<std::string> TicketBase64;
};

struct Outcome {
  std::string StationID;
  std::string JobID;
  int64_t Attempt = 0;
  std::string Result;  // "printed" or "failed"
  std::string Error;
  std::optional<bool> Retryable;
  Json Body;  // the report as it came
};

struct Recorded {
  std::string Endpoint;  // name, or "control" / "unknown"
  std::string Method;
  std::string Path;
  std::string Target;  // the request target as sent, escapes kept
  std::string Body;
  std::string Token;  // the station-token header as sent
  bool HasToken = false;
  std::string UserAgent;
  std::string ContentType;
  std::string Accept;
  std::vector<std::pair<std::string, std::string>> Headers;  // all, as received
  int Status = 0;                                            // 0 when the answer was dropped
};

// A canned answer for the next calls of an endpoint.
struct Canned {
  int Status = 500;
  std::string Body;
  std::string RetryAfter;                                    // header, when not empty
  std::vector<std::pair<std::string, std::string>> Headers;  // more headers
};

struct StationInfo {
  std::string ID;
  std::string Token;
  std::string Role;  // "active", "standby", "revoked"
  std::string DeviceInstallationID;
  std::string DeviceLabel;
  Json Printer;       // null when none
  Json PrinterState;  // the last claim's "printerState"
  std::string AppVersion;
  bool Unlinked = false;
};

struct JobInfo {
  std::string JobID;
  std::string StationID;
  int64_t Attempt = 0;
  std::string State;  // "queued", "leased", "printed", "failed"
  std::string ShortCode;
  int64_t QueuedAtMs = 0;  // wall-clock Unix milliseconds when it was queued
};

std::string RenderTicket(const std::string& storeName, const NewJob& order);
// A whole file's bytes, or nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path);

class Service {
 public:
  explicit Service(Options opts = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds and serves on a thread of its own. Returns an empty text or why
  // it could not start.
  std::string Start();
  void Stop();
  // "http://127.0.0.1:port" (https when serving TLS).
  std::string URL() const;
  int Port() const { return port_; }

  // ---- control ----
  // A new one-time pairing code (8 characters of the pairing alphabet), or
  // the given one.
  std::string IssueCode(const std::string& code = "");
  // A station made directly, as if a code had been redeemed.
  StationInfo AddStation(const std::string& role = "active");
  // Queues a job; returns its id, or empty when there is no such station.
  std::string Enqueue(const NewJob& order);
  // Orders generated for the active stations at this rate; 0 stops.
  void Stream(double perMinute);
  bool SetRole(const std::string& stationID, const std::string& role);
  // nullopt: leave the key out of claim answers.
  bool SetNextPoll(const std::string& stationID, std::optional<int64_t> ms);
  bool SetLease(const std::string& stationID, std::optional<double> seconds);
  bool Revoke(const std::string& stationID);
  // Leased jobs whose lease runs out now (as if time had passed).
  void ExpireLeases();
  // Prints the job again with a new attempt; returns it, or 0.
  int64_t Reprint(const std::string& jobID);
  void FailNext(const std::string& endpoint, int count, Canned answer);
  void DelayNext(const std::string& endpoint, int count, std::chrono::milliseconds delay);
  // Forgets the fail, delay and drop rules of an endpoint not yet used up.
  void ClearRules(const std::string& endpoint);
  // Processes the next calls and then drops the connection unanswered.
  void DropNext(const std::string& endpoint, int count);

  // Self-update files under /downloads/: the envelope served as
  // QuorvelRudovovov.json (endpoint "manifest") and builds served by name
  // (endpoint "download"); nullopt removes one, which then answers 404.
  void SetManifest(std::optional<std::string> envelope);
  void SetDownload(const std::string& name, std::optional<std::string> bytes);

  std::vector<Recorded> Requests() const;
  std::vector<Outcome> Outcomes() const;
  // Waits until at least n outcomes say result (every result when empty),
  // or timeout; whether they did.
  bool WaitOutcomes(size_t n, const std::string& result, std::chrono::milliseconds timeout) const;
  std::vector<StationInfo> Stations() const;
  std::optional<StationInfo> Station(const std::string& id) const;
  std::vector<JobInfo> Jobs() const;

 private:
  struct Job {
    std::string ID;
    std::string StationID;
    int64_t Attempt = 1;
    std::string Kind;
    std::string OrderID;
    std::string ShortCode;
    std::string Escpos;
    std::optional<std::string> TicketBase64;
    std::string State = "queued";
    std::chrono::steady_clock::time_point LeaseUntil{};
    int64_t QueuedAtMs = 0;
  };
  struct StationRec {
    StationInfo Info;
    std::optional<int64_t> NextPollMs;
    std::optional<double> LeaseSeconds;
  };
  struct Rule {
    int Count = 0;
    std::optional<Canned> Answer;
    std::chrono::milliseconds Delay{0};
    bool Drop = false;
  };

  using Handler = std::function<void(const httplib::Request&, httplib::Response&, StationRec*)>;
  void route(const std::string& method, const std::string& pattern, const std::string& endpoint,
             bool needsToken, Handler h);
  void routes();
  void controlRoutes();
  // The print-station API, one handler per route; they run with mu_ held.
  void pairingTestTicket(const httplib::Request& req, httplib::Response& res, StationRec*);
  void redeem(const httplib::Request& req, httplib::Response& res, StationRec*);
  void claim(const httplib::Request& req, httplib::Response& res, StationRec* st);
  void report(const httplib::Request& req, httplib::Response& res, StationRec* st);
  void stationTestTicket(const httplib::Request& req, httplib::Response& res, StationRec*);
  void updatePrinter(const httplib::Request& req, httplib::Response& res, StationRec* st);
  void manifest(const httplib::Request&, httplib::Response& res, StationRec*);
  void download(const httplib::Request& req, httplib::Response& res, StationRec*);
  void unlink(const httplib::Request&, httplib::Response& res, StationRec* st);
  // The control interface, one handler per route, given the request's JSON
  // object; they take mu_ themselves.
  void controlCodes(const Json& b, httplib::Response& res);
  void controlAddStation(const Json& b, httplib::Response& res);
  void controlEnqueue(const Json& b, httplib::Response& res);
  void controlStream(const Json& b, httplib::Response& res);
  void controlStation(const Json& b, httplib::Response& res);
  void controlRevoke(const Json& b, httplib::Response& res);
  void controlExpireLeases(const Json&, httplib::Response& res);
  void controlReprint(const Json& b, httplib::Response& res);
  void controlFail(const Json& b, httplib::Response& res);
  void controlDelay(const Json& b, httplib::Response& res);
  void controlDrop(const Json& b, httplib::Response& res);
  void controlUpdate(const Json& b, httplib::Response& res);
  void controlRequests(const Json&, httplib::Response& res);
  void controlOutcomes(const Json&, httplib::Response& res);
  void controlStations(const Json&, httplib::Response& res);
  void controlJobs(const Json&, httplib::Response& res);
  StationRec* stationByToken(const std::string& token);
  // The body of a pairing call with an unused code and a valid printer, and
  // the code's entry; answers the error itself and gives nothing otherwise.
  std::optional<std::pair<Json, std::map<std::string, bool>::iterator>> pairingCall(
      const httplib::Request& req, httplib::Response& res);
  StationInfo newStation(const std::string& role, const std::string& device, const std::string& label);
  std::string enqueueLocked(const NewJob& order);
  void expireLocked(std::chrono::steady_clock::time_point now);
  Json viewLocked(const StationRec& s) const;
  std::string newToken();
  std::string newID(const char* prefix);
  void streamLoop();
  bool sleepUnlessStopped(std::chrono::milliseconds d);

  Options opts_;
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;

  mutable std::mutex mu_;                      // guards everything below
  std::condition_variable cv_;                 // stop and stream-rate changes
  mutable std::condition_variable outcomeCv_;  // a new outcome
  bool stopping_ = false;
  std::map<std::string, bool> codes_;              // code -> used
  std::map<std::string, std::string> redeemedBy_;  // used code -> the station it made
  std::map<std::string, StationRec> stations_;
  std::deque<Job> jobs_;
  std::vector<Outcome> outcomes_;
  std::vector<Recorded> requests_;
  std::map<std::string, std::deque<Rule>> rules_;
  uint64_t seq_ = 0;
  uint64_t orderNo_ = 0;
  double streamPerMinute_ = 0;
  std::optional<std::string> manifest_;
  std::map<std::string, std::string> downloads_;
  std::thread streamer_;
};

}  // namespace fake
