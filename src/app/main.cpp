// Process entry.
#include <string>
#include <vector>

#include "src/app/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return app::execute(args, stdout, stderr);
}
