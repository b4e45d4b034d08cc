#!/usr/bin/env bash
# printer-diag.exe against escpos-printer-sim.exe, both under Wine, on
# loopback: status, identity, print (the ticket arrives), discover, probe and
# bad usage. Usage: printer_diag.sh BUILD-DIR
set -euo pipefail
build="$1"
run="$build/wine-run"
bin="$build/bin"
work="$(mktemp -d)"
sim=""
cleanup() {
  if [[ -n "$sim" ]]; then kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$run" "$bin/escpos-printer-sim.exe" --listen 127.0.0.9:0 --tickets "Z:$work/tickets" >"$work/sim.out" 2>&1 &
sim=$!
for _ in $(seq 300); do grep -q '^listening' "$work/sim.out" && break; sleep 0.1; done
addr="$(tr -d '\r' <"$work/sim.out" | sed -n 's/^listening \(127\.0\.0\.9:[0-9]*\)$/\1/p')"
[[ -n "$addr" ]] || fail "the simulator did not start: $(cat "$work/sim.out")"
port="${addr#*:}"

# (Windows ends lines with CR LF.)
diag() { "$run" "$bin/printer-diag.exe" "$@" | tr -d '\r'; }

out="$(diag status "$addr")" || fail "status exited $?"
[[ "$out" == *'"online":true'* && "$out" == *'"statusSupported":true'* ]] || fail "status: $out"

out="$(diag identity "$addr")" || fail "identity exited $?"
[[ "$out" == '{"manufacturer":"EPSON","model":"TM-T20III","serial":"X5E1234567"}' ]] || fail "identity: $out"

printf '\x1b@Hola desde Windows\n\x1dVA\x00' >"$work/ticket.bin"
out="$(diag print "$addr" "Z:$work/ticket.bin")" || fail "print exited $?: $out"
[[ "$out" == *'"code":""'* && "$out" == *'"written":true'* ]] || fail "print: $out"
for _ in $(seq 100); do [[ -f "$work/tickets/ticket-0001.txt" ]] && break; sleep 0.1; done
grep -q 'Hola desde Windows' "$work/tickets/ticket-0001.txt" || fail "the ticket did not arrive"

out="$(diag discover --network 127.0.0.8/30 --port "$port" --timeout-ms 2000)" || fail "discover exited $?"
[[ "$out" == *"\"address\":\"$addr\""*'"confidence":"confirmed"'* ]] || fail "discover: $out"

out="$(diag probe "$addr")" || fail "probe exited $?"
[[ "$out" == *'"model":"TM-T20III"'* ]] || fail "probe: $out"

set +e
diag status >/dev/null 2>"$work/usage.err"
rc=$?
set -e
[[ $rc -eq 2 ]] && grep -q '^usage:' "$work/usage.err" || fail "bad usage exited $rc"
echo "printer-diag under Wine: status, identity, print, discover, probe, usage: ok"
