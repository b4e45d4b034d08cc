// Log lines about requests that come from outside.
//
// Any web page the person visits can send requests to the setup page, so
// nothing a request carries may forge a log line or flood the rotating log:
// texts from a request are escaped and cut before they are written, and
// refusal lines are rate-limited, with one summary line for the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "src/core/clock.h"

namespace ui {

// The text with control characters (C0, DEL, C1, line and paragraph
// separators), backslashes and invalid UTF-8 escaped (\n, \r, \t, \\, \xNN,
// \uNNNN), cut to at most maxRunes code points with a final "…" when longer.
std::string EscapeRequestText(std::string_view s, size_t maxRunes = 200);

// Writes refusal lines, at most kPerMinute in any minute (the minute starts
// with the first line written); the lines beyond are counted and summed up as
// "ui: N more refused requests" once the minute is over, at the next refusal
// or at Flush. Safe to use from several threads.
class RefusalLog {
 public:
  static constexpr size_t kPerMinute = 5;
  static constexpr core::Millis kWindow{60'000};

  RefusalLog(core::LogFunc logf, core::MonoClock mono);

  void Write(std::string_view line);
  // Writes the summary when its minute is over.
  void Flush();
  // Whether lines were held back and their summary is still to be written.
  bool Pending() const;

 private:
  // Ends the window when it is over; returns the summary line to write, if any.
  std::string rollLocked(core::MonoTime now);

  const core::LogFunc logf_;
  const core::MonoClock mono_;
  mutable std::mutex mu_;  // guards everything below
  bool open_ = false;      // a window runs
  core::MonoTime start_{};
  size_t written_ = 0;
  uint64_t held_ = 0;
};

}  // namespace ui
