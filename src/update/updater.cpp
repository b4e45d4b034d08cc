#include "src/update/updater.h"

#include <algorithm>
#include <ctime>
#include <random>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "src/config/file.h"
#include "src/config/fsretry.h"
#include "src/core/json.h"
#include "src/core/text.h"
#include "src/crypto/crypto.h"
#include "src/platform/file.h"
#include "src/platform/path.h"
#include "src/platform/sys_error.h"
#include "src/update/program_version.h"
#include "src/update/transient.h"
#include "src/update/version.h"

namespace update {

const core::Error ErrRestarting = core::NewSentinel("restarting for an update");

namespace {

constexpr size_t kMaxManifestBytes = 65536;
constexpr std::chrono::seconds kFetchLimit{30};
constexpr std::chrono::minutes kDownloadLimit{10};
constexpr std::chrono::seconds kTryLimit{60};
constexpr const char* kStateName = "update.json";

// path with its file name replaced, the folder part kept as it is written.
std::string withName(const std::string& path, const std::string& name) {
  return path.substr(0, path.size() - platform::BaseOf(path).size()) + name;
}

std::string siblingOf(const std::string& exe, const char* kind) {
  auto [name, suffix] = platform::SplitExeName(platform::BaseOf(exe));
  return withName(exe, name + "." + kind + suffix);
}

// Versions are compared parsed ("v2.0.0" is "2.0.0") and stored normalised.
bool listed(const std::vector<std::string>& list, std::string_view v) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& x) { return SameVersion(x, v); });
}

void appendUnique(std::vector<std::string>& list, const std::string& v) {
  if (!listed(list, v)) list.push_back(Normalized(v));
}

// RFC 3339 in UTC with as many fraction digits as needed.
std::string rfc3339(core::WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", fmt::gmtime(static_cast<std::time_t>(secs)));
  if (frac) {
    std::string f = fmt::format("{:09d}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

core::Result<State> parseState(std::string_view text) {
  auto fail = [](std::string why) { return core::Fail(core::New(std::move(why))); };
  core::Json j = core::Json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("invalid JSON");
  if (!j.is_object()) return fail("not a JSON object");
  State s;
  if (auto it = j.find("pending"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return fail("pending is not an object");
    Pending p;
    for (auto [key, out] : {std::pair{"from", &p.From}, {"to", &p.To}, {"at", &p.At}}) {
      auto f = it->find(key);
      if (f == it->end() || f->is_null()) continue;
      if (!f->is_string()) return fail(fmt::format("pending.{} is not a string", key));
      *out = f->get<std::string>();
    }
    if (auto f = it->find("starts"); f != it->end() && !f->is_null()) {
      if (!f->is_number_integer()) return fail("pending.starts is not an integer");
      p.Starts = f->get<int64_t>();
    }
    s.Pending = p;
  }
  if (auto it = j.find("skip"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail("skip is not a list");
    for (const auto& v : *it) {
      if (!v.is_string()) return fail("skip holds a value that is not a string");
      s.Skip.push_back(v.get<std::string>());
    }
  }
  return s;
}

// Cancels a derived context when the step ends, so its timer is released.
struct CancelOnExit {
  core::CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

}  // namespace

core::Millis RetryDelay(int n) {
  const core::Millis cap = kCheckEvery;
  core::Millis d = std::chrono::minutes(30);
  for (int i = 0; i < n && d < cap; ++i) d *= 2;
  return std::min(d, cap);
}

std::vector<std::string> Siblings(const std::string& exe) {
  return {siblingOf(exe, "update"), siblingOf(exe, "old"), siblingOf(exe, "bad")};
}

std::string PreviousPath(const std::string& exe) { return siblingOf(exe, "old"); }

std::pair<std::string, bool> InstalledFromPrevious(const std::string& path) {
  std::string name = platform::BaseOf(path);
  std::string marker = ".old" + std::string(platform::ExeSuffix());
  if (name.size() <= marker.size() || !core::EqualFold(name.substr(name.size() - marker.size()), marker))
    return {"", false};
  return {withName(path, name.substr(0, name.size() - marker.size()) + std::string(platform::ExeSuffix())),
          true};
}

std::shared_ptr<http::Client> NewClient(std::chrono::seconds responseHeaderTimeout) {
  http::Options o;
  o.ConnectTimeout = std::chrono::seconds(10);
  o.TCPKeepAlive = std::chrono::seconds(30);
  o.TLSHandshakeTimeout = std::chrono::seconds(10);
  o.ResponseHeaderTimeout = responseHeaderTimeout;
  o.IdleConnTimeout = std::chrono::seconds(90);
  o.MaxIdleSlots = 1;
  // Each step holds its own, shorter limit through its context.
  o.Timeout = kDownloadLimit;
  o.MaxBodyBytes = static_cast<size_t>(kMaxSize) + 1;
  return std::make_shared<http::Client>(o);
}

// ---- seams ----

std::shared_ptr<http::Client> Updater::client() {
  if (!Client) Client = NewClient();
  return Client;
}

platform::FileOps& Updater::files() const { return Files ? *Files : platform::RealFiles(); }

core::Error Updater::retried(const std::function<core::Error()>& op) const {
  return fsretry::Do(op, RetrySleep);
}

core::Error Updater::rename(const std::string& from, const std::string& to) const {
  return retried([&] { return files().Replace(from, to); });
}

core::Error Updater::remove(const std::string& path) const {
  return retried([&] { return files().Remove(path); });
}

core::Millis Updater::jitter(core::Millis bound) const {
  if (bound.count() <= 0) return core::Millis(0);
  if (Jitter) return Jitter(bound);
  static thread_local std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<int64_t> d(0, bound.count() - 1);
  return core::Millis(d(rng));
}

std::string Updater::sibling(const char* kind) const { return siblingOf(Exe, kind); }

std::string Updater::statePath() const { return platform::JoinPath(StateDir, kStateName); }

// ---- update.json ----

State Updater::load() {
  config::File f(statePath());
  auto bytes = f.Load();
  if (!bytes) {
    logf(fmt::format("update: read {}: {}", kStateName, bytes.error().Text()));
    return {};
  }
  if (!*bytes) return {};
  auto s = parseState(**bytes);
  if (!s) {
    logf(fmt::format("update: {} is unreadable, starting over: {}", kStateName, s.error().Text()));
    return {};
  }
  return *s;
}

core::Error Updater::save(const State& s) {
  core::OrderedJson j = core::OrderedJson::object();
  if (s.Pending) {
    j["pending"] = core::OrderedJson{{"from", s.Pending->From},
                                     {"to", s.Pending->To},
                                     {"starts", s.Pending->Starts},
                                     {"at", s.Pending->At}};
  }
  if (!s.Skip.empty()) j["skip"] = s.Skip;
  // The same temp file, flush, rename and folder flush as the state file.
  config::File f(statePath());
  return f.Save(core::Indented(j) + "\n");
}

// ---- the schedule ----

void Updater::Run(const core::Context& ctx, const std::function<void()>& restart) {
  core::MonoClock now = Mono ? Mono : core::SystemMono();
  core::SleepFunc sleep = Sleep ? Sleep : core::RealSleep();
  const core::MonoTime start = now();
  const core::MonoTime settleAt = start + kSettleAfter;
  bool settled = false;
  core::MonoTime checkAt = start + kFirstCheck + jitter(kFirstCheckJitter);
  int transientFailures = 0;
  for (;;) {
    core::MonoTime next = settled ? checkAt : std::min(settleAt, checkAt);
    auto wait = std::chrono::duration_cast<core::Millis>(next - now());
    if (wait.count() > 0) (void)sleep(ctx, wait);  // a stop shows in ctx.Done() below
    if (ctx.Done()) return;
    core::MonoTime t = now();
    if (!settled && t >= settleAt) {
      settled = true;
      Settle();
    }
    if (t < checkAt) continue;
    auto res = Check(ctx);
    if (!res && !ctx.Done()) logf(res.error().Text());
    if (res && *res) {
      if (restart) restart();
      return;
    }
    if (ctx.Done()) return;
    if (!res && isTransient(res.error())) {
      checkAt = now() + RetryDelay(transientFailures) + jitter(kRetryJitter);
      ++transientFailures;
    } else {
      transientFailures = 0;
      checkAt = now() + kCheckEvery + jitter(kCheckEveryJitter);
    }
  }
}

// ---- one check ----

core::Result<bool> Updater::Check(const core::Context& ctx) {
  if (!Key) return false;
  auto m = fetchManifest(ctx);
  if (!m) return core::Fail(m.error());
  if (!*m) return false;
  const Manifest& man = **m;
  if (!Newer(man.Version, Version)) return false;
  State s = load();
  if (listed(s.Skip, man.Version)) return false;
  const std::string next = Normalized(man.Version);
  logf(fmt::format("update: downloading {} (now {})", next, core::Printable(Version)));
  const std::string staged = sibling("update");
  auto dropStaged = [&] { (void)remove(staged); };  // one left over goes at the next Boot
  if (auto err = download(ctx, man)) {
    dropStaged();
    return core::Fail(err);
  }
  if (auto err = try_(ctx, man)) {
    dropStaged();
    return core::Fail(err);
  }
  s.Pending = update::Pending{Normalized(Version), next, 0, rfc3339(Wall ? Wall() : core::SystemWall()())};
  if (auto err = save(s)) {
    dropStaged();
    return core::Fail(core::Wrap("update: save", err));
  }
  if (auto err = swap()) {
    s.Pending.reset();
    if (auto serr = save(s)) logf(fmt::format("update: save: {}", serr.Text()));
    dropStaged();
    return core::Fail(err);
  }
  logf(fmt::format("update: {} installed; restarting", next));
  return true;
}

core::Result<std::optional<Manifest>> Updater::fetchManifest(const core::Context& ctx) {
  auto [c, cancel] = core::WithTimeout(ctx, kFetchLimit);
  CancelOnExit guard{cancel};
  http::Request req;
  req.URL = ManifestURL ? ManifestURL() : std::string();
  if (!core::StartsWith(core::ToLower(req.URL), "https://") &&
      !core::StartsWith(core::ToLower(req.URL), "http://"))
    return core::Fail(core::Wrap(
        "update", core::New(fmt::format("manifest url {} is not an HTTP URL", core::Quote(req.URL)))));
  req.Header.Add("Accept", "application/json");
  req.Header.Add("User-Agent", "QuorvelRudovovov/" + Version);
  // Cut while reading: a longer body is refused at its 65 537th byte.
  req.MaxBody = kMaxManifestBytes;
  auto resp = client()->Do(c, req);
  if (!resp) {
    if (core::Is(resp.error(), http::ErrBodyTooLarge))
      return core::Fail(core::New("update: manifest is too large"));
    return core::Fail(transient(core::Wrap("update: fetch manifest", resp.error())));
  }
  if (resp->Status == 404) return std::optional<Manifest>();
  if (resp->Status != 200)
    return core::Fail(transient(core::New(fmt::format("update: fetch manifest: HTTP {}", resp->Status))));
  auto env = readEnvelope(resp->Body);
  if (!env) return core::Fail(core::Wrap("update: read manifest", env.error()));
  auto m = Open(*env, *Key);
  if (!m) return core::Fail(core::Wrap("update", m.error()));
  return std::optional<Manifest>(std::move(*m));
}

core::Error Updater::download(const core::Context& ctx, const Manifest& m) {
  auto [c, cancel] = core::WithTimeout(ctx, kDownloadLimit);
  CancelOnExit guard{cancel};
  const uint64_t want = static_cast<uint64_t>(m.Size);
  const std::string staged = sibling("update");
  // Never through a file planted at the staged name (the install folder may
  // be writable by others): the old one goes, the new one is created anew.
  if (auto err = platform::RemoveFile(staged); err && !platform::IsNotExist(err))
    return transient(core::Wrap("update", err));
  auto file = platform::CreateNew(staged, platform::FileAccess::Private);
  if (!file) return transient(core::Wrap("update", file.error()));

  crypto::Sha256 md;
  prefix head(platform::ProgramMagicSize());
  uint64_t got = 0;
  http::Request req;
  req.URL = m.URL;
  req.Header.Add("User-Agent", "QuorvelRudovovov/" + Version);
  // At most Size + 1 bytes are read, straight into the file: enough to tell
  // a longer body, and never more in memory than one piece.
  req.MaxBody = static_cast<size_t>(want + 1);
  req.CutLongBody = true;
  req.BodySink = [&](std::string_view piece) -> core::Error {
    got += piece.size();
    md.Update(piece);
    head.Write(piece);
    return file->Write(piece);
  };
  auto resp = client()->Do(c, req);
  core::Error copyErr;
  if (!resp) {
    copyErr = resp.error();
  } else if (resp->Status == 200) {
    // Flushed before it can be swapped in, so a power cut cannot leave an
    // empty program at the installed path.
    copyErr = file->Sync();
  }
  core::Error closeErr = file->Close();
  if (copyErr) return transient(core::Wrap(fmt::format("update: download {}", m.Version), copyErr));
  if (resp->Status != 200)
    return transient(core::New(fmt::format("update: download {}: HTTP {}", m.Version, resp->Status)));
  if (closeErr) return transient(core::Wrap(fmt::format("update: write {}", staged), closeErr));

  if (got != want) {
    auto err = core::New(fmt::format("update: download {}: got {} bytes, want {}", m.Version, got, want));
    return got < want ? transient(err) : err;
  }
  if (core::Hex(std::span<const uint8_t>(md.Final())) != m.SHA256)
    return core::New(fmt::format("update: download {}: SHA-256 does not match the manifest", m.Version));
  if (!platform::LooksLikeProgram(head.b))
    return core::New(
        fmt::format("update: download {}: not a {} program", m.Version, platform::PlatformName()));
  return {};
}

core::Error Updater::try_(const core::Context& ctx, const Manifest& m) {
  auto [c, cancel] = core::WithTimeout(ctx, kTryLimit);
  CancelOnExit guard{cancel};
  const std::string staged = sibling("update");
  if (auto err = platform::MakeExecutable(staged)) return core::Wrap("update", err);
  ProgramVersionFunc pv = ProgramVersion ? ProgramVersion : ProgramVersionFunc(update::ProgramVersion);
  std::string reported = pv(c, staged, TrialArgs);
  if (reported.empty()) return core::New(fmt::format("update: {} does not run", m.Version));
  auto got = ParseVersion(reported);
  auto want = ParseVersion(m.Version);
  if (!got || !want || got->Compare(*want) != 0)
    return core::New(
        fmt::format("update: the download reports version {}, not {}", core::Printable(reported), m.Version));
  return {};
}

core::Error Updater::swap() {
  const std::string staged = sibling("update"), old = sibling("old");
  if (auto err = remove(old); err && !platform::IsNotExist(err))
    return core::Wrap(fmt::format("update: remove {}", old), err);
  if (auto err = rename(Exe, old)) return core::Wrap(fmt::format("update: move {} aside", Exe), err);
  if (auto err = rename(staged, Exe)) {
    if (auto rerr = rename(old, Exe))
      return core::New(fmt::format("update: install: {}; restore: {}", err.Text(), rerr.Text()));
    return core::Wrap("update: install", err);
  }
  // The renames live in the folder: flush it so a power cut keeps them. The
  // new build is in place either way, so a failed flush is told, not
  // returned: the swap has succeeded.
  if (auto err = platform::SyncDir(platform::DirOf(Exe)))
    logf(fmt::format("update: flush the folder of {}: {}", Exe, err.Text()));
  return {};
}

// ---- starts, health and rollback ----

core::Error Updater::Boot() {
  // Leftovers of an earlier run; one that stays is tried again next time.
  (void)remove(sibling("update"));
  (void)remove(sibling("bad"));
  State s = load();
  if (!s.Pending) return {};
  if (!SameVersion(s.Pending->To, Version)) {
    (void)remove(sibling("old"));  // one that stays goes at the next settle
    s.Pending.reset();
    if (auto err = save(s)) return core::Wrap("update: save", err);
    return {};
  }
  s.Pending->Starts++;
  if (s.Pending->Starts > kMaxStarts) {
    auto rolled = rollBack(s, fmt::format("failed {} starts", kMaxStarts));
    if (!rolled) return rolled.error();
    return *rolled ? ErrRestarting : core::Error();
  }
  logf(fmt::format("update: started {} (start {} of {} before it counts as healthy)",
                   core::Printable(s.Pending->To), s.Pending->Starts, kMaxStarts));
  if (auto err = save(s)) return core::Wrap("update: save", err);
  return {};
}

void Updater::Settle() {
  State s = load();
  if (s.Pending && !SameVersion(s.Pending->To, Version)) return;
  if (s.Pending) {
    logf(fmt::format("update: {} is healthy", core::Printable(Version)));
    s.Pending.reset();
    if (auto err = save(s)) {
      logf(fmt::format("update: save: {}", err.Text()));
      return;
    }
  }
  (void)remove(sibling("old"));  // one that stays goes at the next settle
}

core::Result<bool> Updater::rollBack(State s, const std::string& reason) {
  const update::Pending p = *s.Pending;
  appendUnique(s.Skip, p.To);
  s.Pending.reset();
  const std::string old = sibling("old"), bad = sibling("bad");
  if (!files().Exists(old)) {
    logf(fmt::format("update: {} {} and {} is gone; keeping it", core::Printable(p.To), reason,
                     platform::BaseOf(old)));
    if (auto err = save(s)) return core::Fail(core::Wrap("update: save", err));
    return false;
  }
  if (auto err = rename(Exe, bad))
    return core::Fail(core::Wrap(fmt::format("update: roll back {}", core::Printable(p.To)), err));
  if (auto err = rename(old, Exe)) {
    if (auto back = rename(bad, Exe)) logf(fmt::format("update: put back {}: {}", Exe, back.Text()));
    return core::Fail(core::Wrap(fmt::format("update: roll back {}", core::Printable(p.To)), err));
  }
  if (auto err = save(s)) logf(fmt::format("update: save the rollback: {}", err.Text()));
  logf(fmt::format("update: {} {}; rolled back to {}", core::Printable(p.To), reason,
                   core::Printable(p.From)));
  return true;
}

core::Result<bool> Updater::Recover() {
  State s = load();
  if (!s.Pending) {
    logf("update: no update to roll back");
    return false;
  }
  if (!SameVersion(s.Pending->From, Version)) {
    logf(fmt::format("update: {} replaced {}, not {}; leaving it", core::Printable(s.Pending->To),
                     core::Printable(s.Pending->From), core::Printable(Version)));
    return false;
  }
  (void)remove(sibling("bad"));  // a leftover; the rollback's rename replaces it
  return rollBack(s, "did not start");
}

}  // namespace update
