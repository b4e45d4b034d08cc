#include <fmt/format.h>

#include "src/app/cli.h"
#include "src/core/text.h"

namespace app {

int launch(const options& opts, std::FILE* /*out*/, std::FILE* err) {
  std::fprintf(err, "%s\n", fmt::format("command {} is not available in this build yet", core::Quote(opts.command)).c_str());
  return kExitFailure;
}

}  // namespace app
