#include "src/update/program_version.h"

#include "src/core/json.h"
#include "src/core/text.h"
#include "src/platform/process.h"

namespace update {

namespace {
// Far more than the one line the program prints; anything beyond is dropped.
constexpr size_t kCaptureMax = 4096;
constexpr std::string_view kBanner = "Quorvel Rudovovov ";
}  // namespace

std::string ProgramVersion(const core::Context& ctx, const std::string& path,
                           const std::vector<std::string>& args) {
  std::vector<std::string> argv = args;
  argv.push_back("version");
  argv.insert(argv.begin(), path);
  // Hidden, and with whatever it starts ended with ctx.
  auto rc = platform::RunProcess(ctx, argv,
                                 {.Streams = platform::ProcessOptions::Stdio::CaptureOut,
                                  .MaxOutput = kCaptureMax,
                                  .Env = {},
                                  .KillTree = true});
  if (!rc || rc->ExitCode != 0) return {};
  std::string_view text = core::TrimSpace(rc->Output);
  if (text.substr(0, kBanner.size()) != kBanner) return {};
  text.remove_prefix(kBanner.size());
  // \S+ : the run of characters up to the first white space.
  size_t n = 0;
  while (n < text.size() && std::string_view(" \t\n\f\r").find(text[n]) == std::string_view::npos) ++n;
  return std::string(text.substr(0, n));
}

}  // namespace update
