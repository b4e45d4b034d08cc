#include "src/platform/this_process.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>

namespace platform {

void NameThisThread(std::string_view name) {
  std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

core::Error CheckSystemVersion() { return {}; }

std::string HostName() {
  char host[256] = {0};
  return gethostname(host, sizeof host - 1) == 0 ? host : "";
}

void ForbidCoreDumps() { (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

}  // namespace platform
