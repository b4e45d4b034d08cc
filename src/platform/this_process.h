// The running process and its machine: the names tools show.
#pragma once

#include <string>
#include <string_view>

#include "src/core/error.h"

namespace platform {

// Names the calling thread for ps, top and debuggers (at most 15 bytes are
// kept on Linux).
void NameThisThread(std::string_view name);

// The computer's name; empty when it cannot be read.
std::string HostName();

// Keeps this process's memory (ticket text, the open station token) out of
// crash dumps and away from debuggers of other users: on Linux the process
// is made not dumpable (no core file, /proc/<pid>/mem and ptrace for root
// only); on Windows, Error Reporting leaves the heap out of its report.
// Called first thing at start; a failure changes nothing else.
void ForbidCoreDumps();

// Whether this system can run the program: Windows 10 version 1903 (build
// 18362) or later, which the UTF-8 code page of its manifest needs; the
// error names the version found. Any Linux passes.
core::Error CheckSystemVersion();

#ifdef _WIN32
// The same check of a given Windows version.
core::Error CheckWindowsVersion(unsigned major, unsigned minor, unsigned build);
#endif

}  // namespace platform
