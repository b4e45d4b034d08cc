#include "src/ui/request_log.h"

#include <fmt/format.h>

#include "src/core/text.h"

namespace ui {

std::string EscapeRequestText(std::string_view s, size_t maxRunes) {
  std::string out;
  out.reserve(std::min(s.size(), maxRunes) + 8);
  size_t runes = 0;
  for (size_t i = 0; i < s.size(); runes++) {
    if (runes == maxRunes) {
      out += "…";
      break;
    }
    size_t len;
    char32_t r = core::DecodeRune(s, i, len);
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (r == 0xFFFD && len == 1) {
      out += fmt::format("\\x{:02x}", b);  // not UTF-8
    } else if (r == '\\') {
      out += "\\\\";
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r < 0x20 || r == 0x7f) {
      out += fmt::format("\\x{:02x}", b);
    } else if ((r >= 0x80 && r < 0xa0) || r == 0x2028 || r == 0x2029) {
      out += fmt::format("\\u{:04x}", uint32_t(r));  // controls that some viewers break lines on
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

RefusalLog::RefusalLog(core::LogFunc logf, core::MonoClock mono)
    : logf_(std::move(logf)), mono_(mono ? std::move(mono) : core::SystemMono()) {}

std::string RefusalLog::rollLocked(core::MonoTime now) {
  if (!open_ || now - start_ < kWindow) return {};
  std::string summary;
  if (held_ > 0) summary = fmt::format("ui: {} more refused requests", held_);
  open_ = false;
  written_ = 0;
  held_ = 0;
  return summary;
}

void RefusalLog::Write(std::string_view line) {
  std::string summary;
  bool write = false;
  {
    std::lock_guard lk(mu_);
    core::MonoTime now = mono_();
    summary = rollLocked(now);
    if (!open_) {
      open_ = true;
      start_ = now;
    }
    if (written_ < kPerMinute) {
      written_++;
      write = true;
    } else {
      held_++;
    }
  }
  if (!logf_) return;
  if (!summary.empty()) logf_(summary);
  if (write) logf_(line);
}

void RefusalLog::Flush() {
  std::string summary;
  {
    std::lock_guard lk(mu_);
    summary = rollLocked(mono_());
  }
  if (logf_ && !summary.empty()) logf_(summary);
}

bool RefusalLog::Pending() const {
  std::lock_guard lk(mu_);
  return held_ > 0;
}

}  // namespace ui
