#include "src/logging/logger.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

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
  time_t tt = static_cast<time_t>(secs);
  struct tm tm;
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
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

namespace {
core::Error makeDirs(const std::string& dir) {
  // Parents first, each with mode 0700.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      char buf[256];
      return core::New(fmt::format("mkdir {}: {}", part, strerror_r(errno, buf, sizeof buf)));
    }
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return core::New(fmt::format("mkdir {}: not a directory", dir));
  return {};
}
}  // namespace

NewResult New(const std::string& dir, Writer console, core::WallClock clock) {
  auto sink = std::make_shared<Logger::Sink>();
  sink->clock = std::move(clock);
  if (console) sink->outputs.push_back(std::move(console));
  core::Error err;
  if (!dir.empty()) {
    err = makeDirs(dir);
    if (!err) {
      std::string path = dir;
      if (path.back() != '/') path += '/';
      path += kLogFileName;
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
