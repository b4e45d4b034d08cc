// Process entry.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "src/platform/desktop.h"
#include "src/platform/this_process.h"
#endif

#include <string>
#include <vector>

#include "src/app/launch.h"
#include "src/platform/this_process.h"

int main(int argc, char** argv) {
  // Before anything holds a ticket or the station token.
  platform::ForbidCoreDumps();
#ifdef _WIN32
  // Lines end in "\n" as on every other system, never "\r\n": scripts that
  // read the output read the same bytes everywhere.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // Older Windows would misread every path and argument (the manifest's
  // UTF-8 code page is ignored there): refuse at once, plainly.
  if (auto err = platform::CheckSystemVersion()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    if (!platform::TerminalShared() && platform::DialogAvailable())
      platform::ShowErrorDialog("Quorvel Rudovovov",
                                "Quorvel Rudovovov necesita Windows 10 versión 1903 o posterior.");
    return 1;
  }
#endif
  return app::Main(std::vector<std::string>(argv + 1, argv + argc));
}
