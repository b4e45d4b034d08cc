#!/usr/bin/env bash
# scripts/release --windows as a release is made: a throwaway self-signed
# code-signing certificate (and a throwaway timestamp server on loopback),
# then the signed file is read back with osslsigncode verify, its SHA-256
# file checked, and its imports held to Windows' own DLLs.
# Usage: release_sign.sh BUILD-DIR SOURCE-DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
src="$(cd "$2" && pwd)"
work="$(mktemp -d)"
tsa_pid=""
cleanup() { [[ -n "$tsa_pid" ]] && kill "$tsa_pid" 2>/dev/null; rm -rf "$work" "$build/release-test-key.pem"; }
trap cleanup EXIT
fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }
cd "$work"
version="$(sed -n 's/^QR_VERSION:STRING=//p' "$build/CMakeCache.txt")"

openssl req -x509 -newkey rsa:2048 -nodes -keyout sign.key -out sign.crt -days 2 \
  -subj "/CN=Quorvel Rudovovov test signing" -addext extendedKeyUsage=codeSigning 2>/dev/null
mkdir tsa && echo 01 >tsa/serial
openssl req -x509 -newkey rsa:2048 -nodes -keyout tsa/tsa.key -out tsa/tsa.crt -days 2 \
  -subj "/CN=Quorvel Rudovovov test TSA" -addext "extendedKeyUsage=critical,timeStamping" 2>/dev/null
cat >tsa/tsa.cnf <<EOF
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = $work/tsa/serial
signer_cert = $work/tsa/tsa.crt
signer_key = $work/tsa/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
ess_cert_id_alg = sha256
EOF
python3 "$src/tests/windows/tsa.py" "$work/tsa" >tsa/port 2>tsa/err &
tsa_pid=$!
for _ in $(seq 50); do [[ -s tsa/port ]] && break; sleep 0.1; done
port="$(cat tsa/port)"

release() {  # out-folder [release options...]; the environment carries the settings
  local out="$1"; shift
  "$src/scripts/release" --windows --from "$build" --out "$out" "$@" >"$out.stdout" 2>"$out.stderr"
}

# The certificate as a file, the key as text in the environment, timestamped.
QR_SIGN_CERT="$work/sign.crt" QR_SIGN_KEY_PEM="$(cat sign.key)" QR_SIGN_TIMESTAMP_URL="http://127.0.0.1:$port" \
  release "$work/dist" || fail "release failed: $(cat "$work/dist.stderr")"
signed="$work/dist/QuorvelRudovovov-$version.exe"
[[ "$(cat "$work/dist.stdout")" == "$signed" ]] || fail "release printed $(cat "$work/dist.stdout"), not $signed"
[[ "$(ls "$work/dist")" == "$(printf '%s\n' "QuorvelRudovovov-$version.exe" "QuorvelRudovovov-$version.exe.sha256")" ]] ||
  fail "dist holds: $(ls "$work/dist")"
(cd "$work/dist" && sha256sum --quiet -c "QuorvelRudovovov-$version.exe.sha256") || fail "the SHA-256 file does not match"
[[ "$(wc -l <tsa/answered 2>/dev/null)" == 1 ]] || fail "the timestamp server was asked $(wc -l <tsa/answered 2>/dev/null) times"

# Self-signed: untrusted, as expected, but the digests must match.
rc=0
osslsigncode verify -in "$signed" >verify.txt 2>&1 || rc=$?
[[ "$rc" != 0 ]] && grep -q 'self-signed certificate' verify.txt || fail "an untrusted certificate verified: $(tail -3 verify.txt)"
digests() { sed -n 's/^\(Current\|Calculated\) message digest *: *\([0-9A-F]*\).*/\2/p' "$1"; }
d=($(digests verify.txt))
[[ "${#d[@]}" == 2 && -n "${d[0]}" && "${d[0]}" == "${d[1]}" ]] || fail "digests: ${d[*]}"
grep -q 'Subject: /CN=Quorvel Rudovovov test signing' verify.txt || fail "the signer is not the test certificate"
# Trusting the test certificate and the test TSA, the whole signature and its timestamp verify.
osslsigncode verify -in "$signed" -CAfile sign.crt -TSA-CAfile tsa/tsa.crt >trusted.txt 2>&1 ||
  fail "verify with the test CA: $(tail -5 trusted.txt)"
grep -q '^Timestamp Server Signature verification: ok' trusted.txt || fail "no verified timestamp"
grep -q '^Signature verification: ok' trusted.txt || fail "signature not verified"

# One changed byte of the program shows as a digest mismatch.
cp "$signed" tampered.exe
printf 'X' | dd of=tampered.exe bs=1 seek=4096 conv=notrunc status=none
osslsigncode verify -in tampered.exe -CAfile sign.crt >tampered.txt 2>&1 && fail "a changed file verified"
d=($(digests tampered.txt))
[[ "${#d[@]}" == 2 && "${d[0]}" != "${d[1]}" ]] || fail "a changed file's digests: ${d[*]}"

# One self-contained file: only Windows' own DLLs are imported.
"$src/scripts/windows-imports" "$signed" >imports.txt 2>imports.err || fail "imports: $(cat imports.err)"
grep -qix 'kernel32.dll' imports.txt || fail "no import table read: $(cat imports.txt)"
# The same check refuses a program that needs a DLL of its own.
printf 'int helper(void) { return 1; }\n' >helper.c
printf 'int helper(void);\nint main(void) { return helper(); }\n' >main.c
x86_64-w64-mingw32-gcc-posix -shared -o helper.dll helper.c -Wl,--out-implib,libhelper.a &&
  x86_64-w64-mingw32-gcc-posix -o needs.exe main.c -L. -lhelper || fail "could not build the fixture"
"$src/scripts/windows-imports" needs.exe >/dev/null 2>needs.err && fail "a program needing helper.dll passed"
grep -q 'needs helper.dll' needs.err || fail "the refusal does not name the DLL: $(cat needs.err)"

# Stripped, with the version block and the icon.
x86_64-w64-mingw32-objdump -h "$signed" | grep -q '\.debug' && fail "debug sections left in"
x86_64-w64-mingw32-objdump -t "$signed" | grep -q '^\[' && fail "symbols left in"
# The version block's strings are UTF-16: each key followed by its value.
python3 - "$signed" "$version" <<'EOF' || fail "the version block lacks a value (above)"
import sys
data = open(sys.argv[1], "rb").read()
ok = True
for key, value in [("CompanyName", "Quorvel"), ("FileDescription", "Quorvel Rudovovov"),
                   ("ProductName", "Quorvel Rudovovov"), ("ProductVersion", sys.argv[2]),
                   ("FileVersion", sys.argv[2]), ("OriginalFilename", "QuorvelRudovovov.exe")]:
    at = data.find(key.encode("utf-16-le"))
    # After the key: its NUL, padding to 4 bytes, then the value.
    near = data[at:at + 4 * len(key) + 4 * len(value) + 16] if at >= 0 else b""
    if value.encode("utf-16-le") + b"\0\0" not in near:
        print(f"no {key} {value!r} in the version block", file=sys.stderr)
        ok = False
sys.exit(0 if ok else 1)
EOF
python3 - "$signed" <<'EOF' || fail "no icon resource"
import struct, sys
# Walks the resource directory to the icon group (type 14) and icons (type 3).
data = open(sys.argv[1], "rb").read()
pe = struct.unpack_from("<I", data, 0x3C)[0]
nsec = struct.unpack_from("<H", data, pe + 6)[0]
opt = pe + 24
rva_rsrc = struct.unpack_from("<I", data, opt + 112 + 2 * 8)[0]
secs = pe + 24 + struct.unpack_from("<H", data, pe + 20)[0]
for i in range(nsec):
    _, vsize, va, rawsize, rawptr = struct.unpack_from("<8sIIII", data, secs + 40 * i)
    if va <= rva_rsrc < va + max(vsize, rawsize):
        base = rawptr + rva_rsrc - va
        break
else:
    sys.exit(1)
named, ids = struct.unpack_from("<HH", data, base + 12)
types = {struct.unpack_from("<I", data, base + 16 + 8 * k)[0] for k in range(named + ids)}
sys.exit(0 if {3, 14, 16, 24} <= types else 1)
EOF

# Settings that must refuse to sign.
QR_SIGN_CERT="$work/sign.crt" release "$work/nokey" && fail "released without a key"
grep -q 'no signing key' "$work/nokey.stderr" || fail "no key: $(cat "$work/nokey.stderr")"
# (The build folder lies inside the checkout; so does a key put there.)
planted="$build/release-test-key.pem"
cp sign.key "$planted"
QR_SIGN_CERT="$work/sign.crt" QR_SIGN_KEY="$planted" release "$work/inrepo" && fail "signed with a key from the repository"
rm -f "$planted"
grep -q 'inside the repository' "$work/inrepo.stderr" || fail "key in the repository: $(cat "$work/inrepo.stderr")"
[[ ! -e "$work/inrepo/QuorvelRudovovov-$version.exe" ]] || fail "a refused release left a file"

if ((fails)); then
  echo "$fails failure(s)" >&2
  exit 1
fi
echo "release_sign: all passed"
