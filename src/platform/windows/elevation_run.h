// The end of an elevated start: what ShellExecuteExW("runas") answered,
// turned into the run's result. Apart so that tests reach the answers no
// person is there to give under test (the refused prompt).
#pragma once

#include <windows.h>

#include "src/core/error.h"
#include "src/platform/elevation.h"

namespace platform::win {

// started: ShellExecuteExW succeeded; err: its last error otherwise;
// process: the handle it gave (closed here). ERROR_CANCELLED (1223) is the
// person's refusal.
core::Result<ElevatedRun> FinishElevated(bool started, DWORD err, HANDLE process);

}  // namespace platform::win
