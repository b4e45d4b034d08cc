#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "src/platform/desktop.h"
#include "src/platform/process.h"

namespace platform {

void HideConsole() {}

bool TerminalShared() { return isatty(STDIN_FILENO) == 1 || isatty(STDERR_FILENO) == 1; }

namespace {

bool hasDisplay() {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* s = std::getenv(v);
    if (s && *s) return true;
  }
  return false;
}

const char* const kDialogTools[] = {"zenity", "kdialog", "xmessage", "notify-send"};

}  // namespace

bool DialogAvailable() {
  if (!hasDisplay()) return false;
  for (const char* t : kDialogTools) {
    if (!FindProgram(t).empty()) return true;
  }
  return false;
}

void ShowErrorDialog(const std::string& caption, const std::string& text) {
  std::string shown = text.find('\0') == std::string::npos ? text : std::string();
  if (hasDisplay()) {
    const std::vector<std::vector<std::string>> tools = {
        {kDialogTools[0], "--error", "--no-markup", "--title", caption, "--text", shown},
        {kDialogTools[1], "--title", caption, "--error", shown},
        {kDialogTools[2], "-center", "-title", caption, shown},
        {kDialogTools[3], "--urgency=critical", caption, shown},
    };
    for (const auto& argv : tools) {
      if (FindProgram(argv[0]).empty()) continue;
      // A tool that starts but cannot reach the display fails at once; the
      // next one may still work.
      ProcessOptions o;
      o.Streams = ProcessOptions::Stdio::Discard;
      auto res = RunProcess(core::Context::Background(), argv, o);
      if (res && res->ExitCode == 0) return;
      if (res && argv[0] != "xmessage" && res->ExitCode == 1) return;  // closed with the window's own button
    }
  }
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), shown.c_str());
  std::fflush(stderr);
}

core::Error OpenURL(const std::string& url) {
  // xdg-open hands the address to the browser and returns; the browser it
  // starts keeps running on streams of its own.
  ProcessOptions o;
  o.Streams = ProcessOptions::Stdio::Discard;
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
  auto res = RunProcess(ctx, {"xdg-open", url}, o);
  cancel();
  if (!res) return res.error();
  if (res->ExitCode != 0) return core::New(fmt::format("xdg-open {}: exit status {}", url, res->ExitCode));
  return {};
}

}  // namespace platform
