// Saves state documents through config::File in an endless loop, so a test
// can kill it at any moment and check what is left on disk.
// Usage: state-crash-writer <path> <pad bytes>
// Document n is {"seq":n,"pad":"<pad bytes of letter n%26>"}.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "src/config/file.h"
#include "src/core/json.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: state-crash-writer <path> <pad bytes>\n");
    return 2;
  }
  config::File file(argv[1]);
  size_t pad = std::strtoul(argv[2], nullptr, 10);
  for (int64_t seq = 1;; ++seq) {
    core::OrderedJson doc = core::OrderedJson::object();
    doc["seq"] = seq;
    doc["pad"] = std::string(pad, static_cast<char>('a' + seq % 26));
    if (auto err = file.Save(core::Indented(doc))) {
      std::fprintf(stderr, "save: %s\n", err.Text().c_str());
      return 1;
    }
  }
}
