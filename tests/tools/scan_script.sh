#!/bin/sh
# Runs scripts/scan as a user would: against another root (laid out there first), with --help (both
# tools' options), and with an option that k410-scan, which gets the script's arguments, does not take.
#   scan_script.sh SOURCE-FOLDER BUILD-FOLDER
set -u
source=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $1"; failed=1; }
scan() {
  (cd "$work" && SCANDRV_BUILD="$build" "$@" >"$work/out" 2>"$work/err")
  echo $? >"$work/rc"
}
rc() { cat "$work/rc"; }

root="$work/other root"
scan env SCANDRV_ROOT="$root" "$source/scripts/scan"
[ "$(rc)" = 0 ] || fail "scripts/scan on another root exited $(rc): $(cat "$work/err")"
[ -f "$root/Windows/RUROZAZ/SCANDRV/K410/K410.so" ] || fail "the other root was not laid out"
for line in "TLInitializeDriver: 0" "TLTerminateDriver: 0" "debug log: $root/C/TLDrv.txt" "devices: 1" \
    "opened the first device as handle 1" "NVM (format "; do
  grep -qF -- "$line" "$work/out" || fail "scripts/scan on another root: missing \"$line\""
done
[ -s "$root/C/TLDrv.txt" ] || fail "no debug log in the other root"

scan "$source/scripts/scan" --help
[ "$(rc)" = 0 ] || fail "scripts/scan --help exited $(rc)"
for line in "usage: scripts/scan [k410-scan options]" "k410-scan (gets the options):" \
    "Usage: k410-scan [OPTIONS]" "Usage: k410-probe [OPTIONS]" "--device ADDRESS" "--library PATH"; do
  grep -qF -- "$line" "$work/out" || fail "scripts/scan --help: missing \"$line\""
done

# A relative root is taken from the caller's folder.
scan env SCANDRV_ROOT=relative-root "$source/scripts/scan" --device X
[ "$(rc)" = 2 ] || fail "scripts/scan --device X exited $(rc)"
grep -qxF "k410-scan: unknown option '--device'" "$work/err" || fail "scripts/scan --device X: $(cat "$work/err")"
[ -f "$work/relative-root/Windows/RUROZAZ/SCANDRV/K410/K410.so" ] || fail "a relative root was not laid out in the caller's folder"

[ $failed -eq 0 ] && echo PASS
exit $failed
