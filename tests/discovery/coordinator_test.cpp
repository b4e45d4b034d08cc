// The coordinator: background searches, manual printers, merging and ranking.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include "src/discovery/coordinator.h"
#include "tests/discovery/peers.h"

namespace discovery {
namespace {

using namespace std::chrono_literals;
using printer::Discovered;
using testpeers::BlackHole;
using testpeers::freshSubnet;
using testpeers::LoopbackSearch;
using testpeers::sim;

Discovered rec(std::string conf, std::string name, std::string model = "", std::string transport = "lan") {
  return Discovered{.ID = name, .Transport = transport, .Name = name, .Model = model, .Confidence = conf};
}

TEST(MergePrinterTest, Table) {
  struct Case {
    const char* name;
    std::optional<Discovered> existing;
    Discovered incoming;
    std::string winner;  // Name of the winner
  };
  const Case cases[] = {
      {"no existing", std::nullopt, rec("possible", "in"), "in"},
      {"higher rank wins", rec("likely", "old"), rec("confirmed", "in"), "in"},
      {"likely does not replace confirmed", rec("confirmed", "old"), rec("likely", "in", "TM"), "old"},
      {"equal, incoming brings a model", rec("possible", "old"), rec("possible", "in", "TM"), "in"},
      {"equal, both have models", rec("possible", "old", "A"), rec("possible", "in", "B"), "old"},
      {"equal, neither has a model", rec("possible", "old"), rec("possible", "in"), "old"},
      {"unknown words rank as possible", rec("weird", "old"), rec("possible", "in", "M"), "in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MergePrinter(c.existing, c.incoming).Name, c.winner);
  }
}

TEST(SortPrintersTest, RankTransportName) {
  std::vector<Discovered> in{rec("possible", "B"), rec("confirmed", "z"), rec("likely", "a"),
                             rec("confirmed", "A")};
  auto names = [](const std::vector<Discovered>& l) {
    std::vector<std::string> out;
    for (const auto& d : l) out.push_back(d.Confidence + " " + d.Name);
    return out;
  };
  EXPECT_EQ(names(SortPrinters(in)),
            (std::vector<std::string>{"confirmed A", "confirmed z", "likely a", "possible B"}));
  EXPECT_EQ(names(in)[0], "possible B");  // the input is left alone
  std::vector<Discovered> mixed{rec("likely", "a", "", "usb"), rec("likely", "b"), rec("likely", "x", "1"),
                                rec("likely", "X", "2")};
  EXPECT_EQ(names(SortPrinters(mixed)),
            (std::vector<std::string>{"likely b", "likely x", "likely X", "likely a"}));
  // Accented capitals are lower-cased too: "Ñu" sorts as "ñu", after "ñoño";
  // "Élite" as "élite", after "ella".
  std::vector<Discovered> accented{rec("likely", "Ñu"), rec("likely", "ñoño"), rec("likely", "Élite"),
                                   rec("likely", "ella")};
  EXPECT_EQ(names(SortPrinters(accented)),
            (std::vector<std::string>{"likely ella", "likely Élite", "likely ñoño", "likely Ñu"}));
}

// A web page that takes connections and never answers; each connection it
// takes shows a search has found the printer and its checks began.
class SilentPage {
 public:
  explicit SilentPage(const std::string& addr) {
    auto l = net::TcpListener::Listen(addr);
    if (!l) return;
    listener_ = std::move(*l);
    auto [ctx, end] = core::WithCancel(core::Context());
    end_ = end;
    accepting_ = std::jthread([this, ctx = ctx] {
      std::vector<net::Conn> held;
      for (auto conn = listener_->Accept(ctx); conn; conn = listener_->Accept(ctx)) {
        held.push_back(std::move(*conn));
        taken_++;
      }
    });
  }
  ~SilentPage() {
    if (end_) (*end_)();  // before accepting_ is joined
  }
  bool ok() const { return listener_ != nullptr; }
  // Until n connections were taken; false when within passed first.
  bool WaitTaken(int n, std::chrono::milliseconds within) const {
    for (auto end = std::chrono::steady_clock::now() + within; taken_ < n;) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  std::unique_ptr<net::TcpListener> listener_;
  std::optional<core::CancelFunc> end_;
  std::atomic<int> taken_{0};
  std::jthread accepting_;  // last: joined before the listener goes
};

// Polls until the coordinator's search has ended.
bool waitIdle(const Coordinator& c, std::chrono::milliseconds within) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (!c.Snapshot().first) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(CoordinatorTest, SearchMergesWithManualPrinters) {
  auto s = std::make_shared<LoopbackSearch>(freshSubnet());
  auto confirmed = sim(s->addr(10));
  escpos::SimOptions quiet;
  quiet.Silent = true;
  auto silent = sim(s->addr(11), quiet);
  ASSERT_TRUE(confirmed && silent);
  Coordinator c(std::shared_ptr<const Scanner>(s, &s->scanner), 10s);

  auto [searching, none] = c.Snapshot();
  EXPECT_FALSE(searching);
  EXPECT_TRUE(none.empty());

  // Added by hand before any search; the search then finds it too.
  auto manual = c.AddManual(core::Context(), s->host(10));
  ASSERT_TRUE(manual) << manual.error().Text();
  EXPECT_EQ(manual->ID, "lan:" + s->addr(10));
  auto bad = c.AddManual(core::Context(), "not an address");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(core::Is(bad.error(), ErrInvalidAddress));

  c.Start(core::Context());
  EXPECT_TRUE(c.Snapshot().first);
  ASSERT_TRUE(waitIdle(c, 10s));
  auto [after, list] = c.Snapshot();
  EXPECT_FALSE(after);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], *manual);  // same rank and model: the record already held stays
  EXPECT_EQ(list[1].ID, "lan:" + s->addr(11));
  EXPECT_EQ(list[1].Confidence, "possible");
  EXPECT_EQ(c.Find("lan:" + s->addr(11)), list[1]);
  EXPECT_FALSE(c.Find("lan:" + s->addr(12)));

  // A new search starts from the manual printers only; what the previous
  // search found is not found until this one reports it again.
  BlackHole web(fmt::format("{}:{}", s->host(11), s->scanner.WebPort));
  ASSERT_TRUE(web.l);
  c.Start(core::Context());
  auto [during, early] = c.Snapshot();
  EXPECT_TRUE(during);
  EXPECT_FALSE(c.Find("lan:" + s->addr(11)));
  EXPECT_TRUE(c.Find("lan:" + s->addr(10)));
  c.Stop();
  EXPECT_FALSE(c.Snapshot().first);
}

TEST(CoordinatorTest, StopAndReplaceEndSearchesPromptly) {
  auto s = std::make_shared<LoopbackSearch>(freshSubnet());
  std::mutex mu;
  std::vector<std::shared_ptr<core::Signal>> ended;  // guarded by mu; one per search task, in start order
  auto endOf = [&](size_t i) {
    std::lock_guard l(mu);
    return ended.at(i);
  };
  Coordinator c(std::shared_ptr<const Scanner>(s, &s->scanner), 10s, [&](std::function<void()> task) {
    auto end = std::make_shared<core::Signal>();
    {
      std::lock_guard l(mu);
      ended.push_back(end);
    }
    return std::jthread([task = std::move(task), end] {
      task();
      end->Fire();
    });
  });
  // Stop with nothing started, twice.
  c.Stop();
  c.Stop();
  EXPECT_FALSE(c.Snapshot().first);

  // A search held up by a web server that never answers.
  auto p = sim(s->addr(20));
  SilentPage web(fmt::format("{}:{}", s->host(20), s->scanner.WebPort));
  ASSERT_TRUE(p && web.ok());
  c.Start(core::Context());
  ASSERT_TRUE(web.WaitTaken(1, 20s)) << "the first search is held at the page";
  // Replacing it: the old one is cancelled and must not clear the new one's flag.
  c.Start(core::Context());
  ASSERT_TRUE(endOf(0)->WaitFor(core::Context(), 5s)) << "the replaced search ended";
  EXPECT_TRUE(c.Snapshot().first);
  ASSERT_TRUE(web.WaitTaken(2, 20s)) << "the new search is held at the page";
  EXPECT_FALSE(endOf(1)->Fired());

  // Left alone the held search runs into its 10 s limit; a cancelled one ends
  // at once. The bound only tells the two apart, with room for a slow
  // (sanitized, loaded) build.
  auto start = std::chrono::steady_clock::now();
  c.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  auto [searching, list] = c.Snapshot();
  EXPECT_FALSE(searching);
  // Records from the stopped search are dropped, fallbacks included.
  EXPECT_TRUE(list.empty());
}

TEST(CoordinatorTest, TaskStartsWithoutTheLockAndAFailedStartEndsTheSearch) {
  auto s = std::make_shared<LoopbackSearch>(freshSubnet());
  Coordinator* self = nullptr;
  bool fail = false;
  std::optional<bool> searchingSeen;
  std::vector<std::string> logged;
  Coordinator c(
      std::shared_ptr<const Scanner>(s, &s->scanner), 10s,
      [&](std::function<void()> task) {
        // Another thread reads the state while the task is being made; with the
        // coordinator's lock held here it could not.
        auto seen = std::make_shared<std::promise<bool>>();
        auto got = seen->get_future();
        std::thread([self, seen] { seen->set_value(self->Snapshot().first); }).detach();
        if (got.wait_for(5s) == std::future_status::ready) searchingSeen = got.get();
        if (fail) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::jthread(std::move(task));
      },
      [&](std::string_view line) { logged.emplace_back(line); });
  self = &c;
  c.Start(core::Context());
  EXPECT_EQ(searchingSeen, std::optional<bool>(true));
  ASSERT_TRUE(waitIdle(c, 10s));

  fail = true;
  searchingSeen.reset();
  c.Start(core::Context());
  EXPECT_EQ(searchingSeen, std::optional<bool>(true));
  EXPECT_FALSE(c.Snapshot().first) << "no task: not searching";
  ASSERT_EQ(logged.size(), 1u) << "only the start that failed is told";
  EXPECT_THAT(logged[0], ::testing::StartsWith("printer search not started: "));
  auto start = std::chrono::steady_clock::now();
  c.Stop();  // nothing to wait for
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(CoordinatorTest, SearchEndsWithItsContext) {
  auto s = std::make_shared<LoopbackSearch>(freshSubnet());
  auto p = sim(s->addr(30));
  SilentPage web(fmt::format("{}:{}", s->host(30), s->scanner.WebPort));
  ASSERT_TRUE(p && web.ok());
  Coordinator c(std::shared_ptr<const Scanner>(s, &s->scanner), 10s);
  auto [ctx, cancel] = core::WithCancel(core::Context());
  c.Start(ctx);
  // Its first connection shows the sweep has found the printer and its checks began.
  ASSERT_TRUE(web.WaitTaken(1, 20s));
  cancel();
  ASSERT_TRUE(waitIdle(c, 10s));
  auto [searching, list] = c.Snapshot();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Evidence.back(), "Sin tiempo para identificarla: no se envió ninguna prueba");
}

}  // namespace
}  // namespace discovery
