#!/usr/bin/env bash
# The installed copy, as a shop's PC runs it: in a fresh Wine prefix (its own
# Program Files, service manager and registry), the app suite's
# InstalledCopy test installs QuorvelRudovovov.exe, runs it as the service,
# pairs and prints, and uninstalls it --purge from the installed copy. Then
# the prefix restarts (Wine does the deletions marked for the next restart)
# and nothing of the program may be left: no file, no service, no task.
# Usage: installed_copy.sh BUILD-DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
work="$(mktemp -d)"
export WINEPREFIX="$work/prefix"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }

wineboot --init >/dev/null 2>&1
wine winecfg -v win10 >/dev/null 2>&1  # Wine 8 makes new prefixes Windows 7
wineserver -w
rc=0
QR_FRESH_WINE_PREFIX=1 wine "$build/bin/test_app.exe" --gtest_filter='InstalledCopy.*' >"$work/test.out" 2>&1 || rc=$?
cat "$work/test.out"
[[ "$rc" == 0 ]] || fail "the InstalledCopy test failed ($rc)"
grep -q '^\[  PASSED  \] 1 test' "$work/test.out" || fail "the InstalledCopy test did not run"
! grep -q 'SKIPPED' "$work/test.out" || fail "the InstalledCopy test was skipped"

# What uninstall moved aside (the running program) goes at the restart.
aside="$(find "$WINEPREFIX/drive_c" -iname 'QuorvelRudovovov-uninstalled-*.exe' | head -1)"
[[ -n "$aside" ]] || fail "the running program was not moved aside"
wineboot --restart >/dev/null 2>&1
wineserver -w
left="$(find "$WINEPREFIX/drive_c" -type f -ipath '*quorvel*' 2>/dev/null || true)"
[[ -z "$left" ]] || fail "files left behind after the restart: $left"
[[ ! -e "$WINEPREFIX/drive_c/Program Files/Quorvel" ]] || fail "the install folder is left"
# The service and the event source are gone from the registry; the rollback
# task from the task folder.
grep -i 'QuorvelRudovovov' "$WINEPREFIX/system.reg" && fail "the registry still names the program"
find "$WINEPREFIX/drive_c/windows/system32/tasks" -type f -ipath '*quorvel*' | grep . && fail "a task is left"

if ((fails)); then
  echo "$fails failure(s)" >&2
  exit 1
fi
echo "installed copy: installed, served, paired, printed, uninstalled, nothing left"
