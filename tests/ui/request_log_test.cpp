// Texts from requests in the log: escaping, cutting and the refusal rate.
#include <gtest/gtest.h>

#include "src/ui/request_log.h"
#include "tests/runner/fakes.h"

namespace ui {
namespace {

TEST(EscapeRequestText, Cases) {
  struct {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"plain text stays", "POST /api/pair", "POST /api/pair"},
      {"Spanish text stays", "Cocina ñandú…", "Cocina ñandú…"},
      {"line ends cannot start a line", "a\nui: station x unlinked\r", "a\\nui: station x unlinked\\r"},
      {"other controls", std::string("a\x01\x1b[31m\x7f\t", 9), "a\\x01\\x1b[31m\\x7f\\t"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"backslash is doubled, so an escape cannot be forged", "a\\x0a", "a\\\\x0a"},
      {"invalid UTF-8 bytes", "http://evil\xff\xfe\xc3", "http://evil\\xff\\xfe\\xc3"},
      {"C1 and line separators",
       "a\xc2\x85"
       "b\xe2\x80\xa8",
       "a\\u0085b\\u2028"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeRequestText(c.in), c.out) << c.name;
  EXPECT_EQ(EscapeRequestText(std::string(500, 'a'), 10), std::string(10, 'a') + "…");
  EXPECT_EQ(EscapeRequestText("ñandú", 5), "ñandú");
}

TEST(RefusalLog, AFewLinesAMinuteThenASummary) {
  core::FakeClock clock;
  station::testing::LogSink sink;
  RefusalLog log(sink.fn(), clock.MonoFn());
  for (int i = 0; i < 1200; i++) log.Write("ui: refused POST /x: origin " + std::to_string(i));
  EXPECT_EQ(sink.count("ui: refused"), int(RefusalLog::kPerMinute));
  EXPECT_TRUE(log.Pending());
  log.Flush();  // the minute is not over
  EXPECT_EQ(sink.count("more refused requests"), 0);
  clock.Advance(RefusalLog::kWindow);
  log.Flush();
  EXPECT_EQ(sink.count("ui: 1195 more refused requests"), 1);
  EXPECT_FALSE(log.Pending());
  // A new minute writes again; a summary comes at the next refusal as well.
  for (int i = 0; i < 7; i++) log.Write("ui: refused again");
  EXPECT_EQ(sink.count("ui: refused again"), int(RefusalLog::kPerMinute));
  clock.Advance(RefusalLog::kWindow);
  log.Write("ui: refused later");
  EXPECT_EQ(sink.count("ui: 2 more refused requests"), 1);
  EXPECT_EQ(sink.count("ui: refused later"), 1);
  std::lock_guard lk(sink.mu);
  EXPECT_EQ(sink.lines.size(), 2 * RefusalLog::kPerMinute + 3);
}

}  // namespace
}  // namespace ui
