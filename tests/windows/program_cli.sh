#!/usr/bin/env bash
# QuorvelRudovovov.exe under Wine as a command-line suite sees it: the
# version line, the usage for help, and errors with the usage on stderr and
# exit code 2, byte for byte (lines end in "\n", as on Linux). With the Linux
# build's program given too, every case must print and exit exactly as it
# does. Usage: program_cli.sh BUILD-DIR [LINUX-PROGRAM]
# (No arguments at all means "install and open the setup page": not run here.)
set -euo pipefail
build="$1"
linux="${2:-}"
exe="$build/bin/QuorvelRudovovov.exe"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }

# Runs the program (under Wine unless told otherwise) with the arguments;
# leaves $work/<tag>.out, .err and .code.
run() {
  local tag="$1"; shift
  local rc=0
  if [[ "$tag" == linux ]]; then
    "$linux" "$@" >"$work/$tag.out" 2>"$work/$tag.err" </dev/null || rc=$?
  else
    "$build/wine-run" "$exe" "$@" >"$work/$tag.out" 2>"$work/$tag.err" </dev/null || rc=$?
  fi
  echo "$rc" >"$work/$tag.code"
}

run win version
[[ "$(cat "$work/win.code")" == 0 ]] || fail "version exited $(cat "$work/win.code")"
printf 'Quorvel Rudovovov 1.0.0 (windows-1.0.0)\n' | cmp -s - "$work/win.out" || fail "version printed: $(od -c "$work/win.out" | head -3)"
[[ ! -s "$work/win.err" ]] || fail "version wrote to stderr: $(cat "$work/win.err")"

run win help
cp "$work/win.out" "$work/usage"
[[ "$(cat "$work/win.code")" == 0 ]] || fail "help exited $(cat "$work/win.code")"
[[ ! -s "$work/win.err" ]] || fail "help wrote to stderr: $(cat "$work/win.err")"
head -n 3 "$work/usage" | cmp -s - <(printf 'Quorvel Rudovovov prints Quorvel orders on the kitchen printer.\n\nUsage:\n') ||
  fail "help printed: $(head -n 3 "$work/usage")"
grep -q '^  --config PATH    state file (default %ProgramData%\\Quorvel\\Rudovovov\\config.json)$' "$work/usage" ||
  fail "help has no --config line"
! grep -q $'\r' "$work/usage" || fail "help ends its lines with CR LF"

# args | exit code | first line on stderr (empty: the usage on stdout, nothing on stderr)
cases=(
  "help|0|"
  "-h|0|"
  "--help|0|"
  "run -h|0|"
  "frobnicate|2|unknown command \"frobnicate\""
  "--nope|2|flag provided but not defined: -nope"
  "run extra|2|unexpected argument \"extra\""
  "run --api|2|flag needs an argument: -api"
  "version --purge|2|--purge goes only with uninstall"
  "--listen 10.0.0.1:47380 run|2|--listen 10.0.0.1:47380: the UI must listen on a fixed loopback address"
)
for c in "${cases[@]}"; do
  IFS='|' read -r args code first <<<"$c"
  # shellcheck disable=SC2086 # the arguments are words
  run win $args
  got="$(cat "$work/win.code")"
  [[ "$got" == "$code" ]] || fail "$args: exited $got, not $code"
  if [[ -z "$first" ]]; then
    cmp -s "$work/usage" "$work/win.out" || fail "$args: stdout is not the usage"
    [[ ! -s "$work/win.err" ]] || fail "$args: wrote to stderr: $(cat "$work/win.err")"
  else
    [[ ! -s "$work/win.out" ]] || fail "$args: wrote to stdout: $(cat "$work/win.out")"
    cat <(printf '%s\n\n' "$first") "$work/usage" | cmp -s - "$work/win.err" ||
      fail "$args: stderr is not the error and the usage: $(head -n 2 "$work/win.err")"
  fi
  if [[ -n "$linux" && -x "$linux" ]]; then
    # shellcheck disable=SC2086
    run linux $args
    for f in out err code; do
      cmp -s "$work/linux.$f" "$work/win.$f" || fail "$args: $f differs from Linux's: $(head -c 200 "$work/win.$f") / $(head -c 200 "$work/linux.$f")"
    done
  fi
done

# recover-update from a file that is not a previous build: the refusal names
# the running file by its own name (not its whole path) and the previous
# build by the name it has on Windows; exit code 1, no dialog.
run win recover-update
[[ "$(cat "$work/win.code")" == 1 ]] || fail "recover-update exited $(cat "$work/win.code")"
printf 'QuorvelRudovovov.exe is not a previous build; only QuorvelRudovovov.old.exe rolls back\n' |
  cmp -s - "$work/win.err" || fail "recover-update said: $(cat "$work/win.err")"

if [[ -n "$linux" && ! -x "$linux" ]]; then echo "note: no Linux program at $linux, compared with the texts alone"; fi
(( fails == 0 )) || { echo "$fails failed" >&2; exit 1; }
echo "QuorvelRudovovov.exe under Wine: version, usage and errors: ok"
