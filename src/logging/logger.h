// The program's logger: one line per call, prefixed with the UTC date and
// time to the microsecond, written to the rotating log file beside the state
// file and, in a console, to the console too.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "src/core/clock.h"
#include "src/core/error.h"
#include "src/logging/rotating.h"

namespace logging {

inline constexpr std::string_view kLogFileName = "quorvel-rudovovov.log";
inline constexpr int64_t kMaxBytes = 1048576;
inline constexpr int kFiles = 3;

// Receives whole lines, line break included (a console, a test buffer).
using Writer = std::function<void(std::string_view)>;

class Logger {
 public:
  struct Sink;  // the outputs, shared by the logger and its log functions
  explicit Logger(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

  // Formats like fmt::format and writes one line.
  template <class... Args>
  void Logf(fmt::format_string<Args...> f, Args&&... args) {
    Line(fmt::format(f, std::forward<Args>(args)...));
  }
  // Writes one line; a line break is added when missing.
  void Line(std::string_view message);
  // The log function handed to every long-lived object. It keeps the
  // logger's outputs alive and is safe to call from any thread.
  core::LogFunc Func();
  // Closes the log file, if there is one.
  core::Error Close();
  // The log file, or nullptr when the logger has none.
  Rotating* File() const;

 private:
  std::shared_ptr<Sink> sink_;
};

struct NewResult {
  std::shared_ptr<Logger> Log;  // always set
  core::Error Err;              // why the log file cannot be used, if it cannot
};

// Builds the logger: the console writer (when given) and, when dir is not
// empty, dir/quorvel-rudovovov.log (1 MiB, three files; folder 0700). With no
// output the logger discards everything. clock defaults to the system clock.
NewResult New(const std::string& dir, Writer console = nullptr, core::WallClock clock = nullptr);

// The line prefix: "2006/01/02 15:04:05.000000 " in UTC.
std::string Prefix(core::WallTime t);

}  // namespace logging
