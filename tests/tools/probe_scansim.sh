#!/bin/sh
# Runs k410-probe as a user would, with nothing in the environment but SCANSIM, and checks what it
# prints of the simulated scanner; then that a failure names its status and exits non-zero.
set -u
probe=$1
out=$(env -i PATH=/usr/bin:/bin SCANSIM=1,serial=PROBETEST "$probe" 2>&1)
rc=$?
echo "$out"
fail() { echo "FAIL: $1"; exit 1; }
[ $rc -eq 0 ] || fail "k410-probe exited with $rc"
for line in "devices: 1" "usb:0x" "opened the first device as handle 1" "model: " "base resolution: " \
    "image types: " "pixel bounds: " "capabilities: " "NVM (format " "serial number: " "pad scans: " \
    "feeder scans: "; do
  printf '%s\n' "$out" | grep -qF -- "$line" || fail "missing \"$line\""
done

out=$(env -i PATH=/usr/bin:/bin SCANSIM=1,serial=PROBETEST "$probe" --device usb:0x1A2B:0x3C4D 2>&1)
rc=$?
echo "$out"
[ $rc -ne 0 ] || fail "opening a device that is not there succeeded"
printf '%s\n' "$out" | grep -qF "TLInitializeDevice failed: TL_ERR_NO_DEVICE (-2019)" || fail "the status is not named"

"$probe" --bogus >/dev/null 2>&1
[ $? -eq 2 ] || fail "an unknown option is not a usage error"

# A SCANSIM value that is not understood gives no simulated scanner, and says why once on stderr and
# in the debug log.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/Registry" "$root/C"
printf 'Windows Registry Editor Version 5.00\r\n\r\n[Software\\QuorData\\TWAIN]\r\n"SAVEPATH"="C:\\\\"\r\n"DRIVERLEVEL"=dword:00000001\r\n"BUFFERED_LOG"=dword:00000000\r\n' \
  >"$root/Registry/HKEY_LOCAL_MACHINE.reg"
library="$(dirname "$probe")/../root/Windows/RUROZAZ/SCANDRV/K410/K410.so"
err=$(env -i PATH=/usr/bin:/bin SCANDRV_ROOT="$root" SCANSIM=1,foo=bar "$probe" --library "$library" 2>&1 >/dev/null)
echo "$err"
[ "$(printf '%s\n' "$err" | grep -cxF "SCANSIM: unknown key 'foo'")" = 1 ] || fail "the bad key is not reported once on stderr"
grep -qF "SCANSIM: unknown key 'foo'" "$root/C/TLDrv.txt" || fail "the bad key is not in the debug log"
echo PASS
