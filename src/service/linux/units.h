// The systemd unit files of the service and of its rollback companion.
//
// The service restarts on failure (exit code 1) after 5 s; eight starts
// within two minutes make it "failed", which starts the rollback unit
// through OnFailure=. The rollback unit runs the previous build with
// "recover-update" and the service's arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/service/names.h"

namespace service {

inline constexpr std::string_view kUnit = "QuorvelRudovovov.service";
inline constexpr std::string_view kRollbackUnit = "QuorvelRudovovov-rollback.service";

// The restart delay and the start limit that turns a crash loop into "failed".
inline constexpr int kRestartSec = 5;
inline constexpr int kStartLimitIntervalSec = 120;
inline constexpr int kStartLimitBurst = 8;
// Stop requests get this long (the program asks for 25 s of it).
inline constexpr int kStopTimeoutSec = 30;
// The rollback run's limit.
inline constexpr int kRollbackTimeoutSec = 600;
// After the start limit the service is started again after this pause,
// whatever made it fail: eight starts 5 s apart take about a minute, so a
// build that keeps failing starts at most eight times in five minutes,
// never more often than restarts every 30 s would.
inline constexpr int kRetryPauseSec = 240;

// One word of an Exec line, quoted by systemd's rules: specifiers ("%") and
// variables ("$") doubled, and a word that is empty or holds white space,
// quotes, backslashes or control characters in double quotes with C-style
// escapes.
std::string ExecQuote(std::string_view word);
// The program and its arguments as one Exec line value (BinaryPath).
std::string BinaryPath(std::string_view program, const std::vector<std::string>& args);

// The service unit running program with the service's arguments.
std::string ServiceUnit(std::string_view program, const std::vector<std::string>& args);
// The rollback unit: runs the previous build with "recover-update" and the
// service's arguments when there is one (skipped, not failed, when there is
// none), then after kRetryPauseSec clears the service's failed state and
// starts it again.
std::string RollbackUnit(std::string_view previous, const std::vector<std::string>& args);

}  // namespace service
