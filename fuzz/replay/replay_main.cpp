// Runs a fuzz target's LLVMFuzzerTestOneInput over saved inputs, built with
// the normal compiler instead of libFuzzer: every argument is an input file
// or a folder of them. CTest replays each target's seeds this way, so a
// harness that no longer builds, or that aborts on an input it once
// accepted, fails the ordinary test run and not only the next fuzzing.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

char current[4096];  // the input being run, named when a check aborts

void onCrash(int sig) {
  const char* what = "fuzz-replay: crashed on ";
  (void)!write(2, what, strlen(what));
  (void)!write(2, current, strlen(current));
  (void)!write(2, "\n", 1);
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) signal(sig, onCrash);
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    fs::path p(argv[i]);
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      for (const auto& e : fs::directory_iterator(p)) {
        if (e.is_regular_file()) inputs.push_back(e.path());
      }
    } else if (fs::is_regular_file(p, ec)) {
      inputs.push_back(p);
    } else {
      std::fprintf(stderr, "fuzz-replay: no input at %s\n", argv[i]);
      return 2;
    }
  }
  // A target whose seeds went missing must not pass by replaying nothing.
  if (inputs.empty()) {
    std::fprintf(stderr, "fuzz-replay: no inputs\n");
    return 2;
  }
  std::sort(inputs.begin(), inputs.end());
  for (const auto& p : inputs) {
    std::snprintf(current, sizeof current, "%s", p.c_str());
    std::ifstream in(p, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // libFuzzer hands over a buffer of exactly the input's size; so does this.
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(copy.data(), copy.size());
  }
  std::printf("fuzz-replay: %zu inputs ran clean\n", inputs.size());
  return 0;
}
