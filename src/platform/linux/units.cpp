#include "src/platform/linux/systemd.h"

#include <fmt/format.h>

namespace platform {

std::string ExecQuote(std::string_view word) {
  bool quote = word.empty();
  std::string body;
  for (char c : word) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '%':
        body += "%%";
        continue;
      case '$':
        body += "$$";
        continue;
      case '\\':
        body += "\\\\";
        quote = true;
        continue;
      case '"':
        body += "\\\"";
        quote = true;
        continue;
      case '\n':
        body += "\\n";
        quote = true;
        continue;
      case '\t':
        body += "\\t";
        quote = true;
        continue;
      case '\r':
        body += "\\r";
        quote = true;
        continue;
      case ' ':
      case '\'':
      case ';':
        quote = true;
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          body += fmt::format("\\x{:02x}", u);
          quote = true;
          continue;
        }
    }
    body += c;
  }
  if (!quote) return body;
  std::string q;
  q.reserve(body.size() + 2);
  q.push_back('"');
  q.append(body);
  q.push_back('"');
  return q;
}

std::string ServiceUnitName(std::string_view name) { return fmt::format("{}.service", name); }
std::string RollbackUnitName(std::string_view name) { return fmt::format("{}-rollback.service", name); }

std::string ExecLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = ExecQuote(program);
  for (const auto& a : args) {
    line.push_back(' ');
    line.append(ExecQuote(a));
  }
  return line;
}

std::string ServiceUnit(const ServiceDefinition& def) {
  return fmt::format(
      "# Written by the {} installer; rewritten at every install.\n"
      "[Unit]\n"
      "Description={}: {}\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "# A build that keeps failing to start ends in \"failed\" within a couple of\n"
      "# minutes, and the rollback unit puts the previous build back.\n"
      "StartLimitIntervalSec={}\n"
      "StartLimitBurst={}\n"
      "OnFailure={}\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart={}\n"
      "Restart=on-failure\n"
      "RestartSec={}\n"
      "TimeoutStopSec={}\n"
      "# Memory holds tickets and the station token: no core files.\n"
      "LimitCORE=0\n"
      "SyslogIdentifier={}\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      def.DisplayName, def.DisplayName, def.Description, kStartLimitIntervalSec, kStartLimitBurst,
      RollbackUnitName(def.Name), ExecLine(def.Program, def.Args), kRestartSec, kStopTimeoutSec, def.Name);
}

std::string RollbackUnit(const RollbackDefinition& def) {
  const std::string unit = ExecQuote(ServiceUnitName(def.Service));
  return fmt::format(
      "# Written by the {} service at every start.\n"
      "[Unit]\n"
      "Description={}\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n"
      "# The previous build exists only while an update is pending; without it\n"
      "# this line is skipped (\"-\"), not failed.\n"
      "ExecStart=-{}\n"
      "# Whatever made the service fail, it is tried again after a pause.\n"
      "ExecStart=sleep {}\n"
      "ExecStart=-systemctl reset-failed {}\n"
      "ExecStart=-systemctl --no-block start {}\n"
      "TimeoutStartSec={}\n"
      "SyslogIdentifier={}\n",
      def.ServiceDisplayName, def.Description, ExecLine(def.Program, def.Args), kRetryPauseSec, unit, unit,
      kRollbackTimeoutSec, def.Service);
}

}  // namespace platform
