#include "src/logging/logger.h"

#include <chrono>
#include <cstring>
#include <ctime>

#include "src/platform/folders.h"
#include "src/platform/path.h"

namespace logging {

struct Logger::Sink {
  std::mutex mu;  // serialises whole lines across outputs
  std::vector<Writer> outputs;
  std::unique_ptr<Rotating> file;
  core::WallClock clock;
};

std::string Prefix(core::WallTime t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  int64_t secs = us / 1000000;
  int64_t frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  using namespace std::chrono;
  const sys_seconds at{seconds(secs)};
  const auto day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss hms{at - day};
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} ", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(), frac);
}

void Logger::Line(std::string_view message) {
  if (!sink_) return;
  Sink& s = *sink_;
  if (s.outputs.empty()) return;
  std::string line = Prefix(s.clock ? s.clock() : std::chrono::system_clock::now());
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(s.mu);
  for (auto& out : s.outputs) out(line);
}

core::LogFunc Logger::Func() {
  Logger copy = *this;
  return [copy](std::string_view line) mutable { copy.Line(line); };
}

core::Error Logger::Close() {
  if (!sink_ || !sink_->file) return {};
  return sink_->file->Close();
}

Rotating* Logger::File() const { return sink_ ? sink_->file.get() : nullptr; }

NewResult New(const std::string& dir, Writer console, core::WallClock clock) {
  auto sink = std::make_shared<Logger::Sink>();
  sink->clock = std::move(clock);
  if (console) sink->outputs.push_back(std::move(console));
  core::Error err;
  if (!dir.empty()) {
    err = platform::MakeDirs(dir, platform::FolderAccess::Private);
    if (!err) {
      std::string path = platform::JoinPath(dir, std::string(kLogFileName));
      auto r = OpenRotating(path, kMaxBytes, kFiles);
      if (!r) {
        err = r.error();
      } else {
        sink->file = std::move(*r);
        Rotating* f = sink->file.get();
        // A failed write cannot be logged anywhere better; the next line
        // tries again.
        sink->outputs.push_back([f](std::string_view line) { (void)f->Write(line); });
      }
    }
  }
  return {std::make_shared<Logger>(std::move(sink)), err};
}

}  // namespace logging
