#!/bin/sh
# Runs each tool's command line as a user would: --help and -h print the usage on stdout and exit 0;
# an unknown option, a missing or empty value is one line on stderr naming it and exits 2;
# --opt value and --opt=value both work.
#   command_line.sh K410-PROBE K410-SCAN
set -u
probe=$1
scan=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $1"; failed=1; }

# run NAME ARGS...: runs the tool with nothing in the environment but PATH and SCANSIM.
run() {
  tool=$1; shift
  env -i PATH=/usr/bin:/bin SCANSIM=1 "$tool" "$@" >"$work/out" 2>"$work/err"
  echo $? >"$work/rc"
}
expect() {  # expect WHAT RC STDERR-EXACT (STDERR "" means empty)
  [ "$(cat "$work/rc")" = "$2" ] || fail "$1: exit $(cat "$work/rc"), expected $2"
  [ "$(cat "$work/err")" = "$3" ] || fail "$1: stderr '$(cat "$work/err")', expected '$3'"
}

for tool in "$probe" "$scan"; do
  name=$(basename "$tool")
  for help in --help -h; do
    run "$tool" $help
    expect "$name $help" 0 ""
    grep -q "^Usage: $name \[OPTIONS\]" "$work/out" || fail "$name $help: no usage line on stdout"
    grep -q -- "--library PATH" "$work/out" || fail "$name $help: --library is not listed"
  done
  run "$tool" --bogus
  expect "$name --bogus" 2 "$name: unknown option '--bogus'"
  [ -s "$work/out" ] && fail "$name --bogus: wrote to stdout"
  run "$tool" stray
  expect "$name stray" 2 "$name: unexpected argument 'stray'"
  run "$tool" --library
  expect "$name --library" 2 "$name: option '--library' needs a value"
  run "$tool" --library ''
  expect "$name --library ''" 2 "$name: option '--library': must not be empty"
  run "$tool" --library=/nonexistent/K410.so
  expect "$name --library=PATH" 1 \
    "$name: cannot load /nonexistent/K410.so: /nonexistent/K410.so: cannot open shared object file: No such file or directory (the library named with --library is not there)"
done

run "$probe" --help
grep -q -- "--device ADDRESS" "$work/out" || fail "k410-probe --help does not list --device"
run "$probe" --device ''
expect "k410-probe --device ''" 2 "k410-probe: option '--device': must not be empty"
run "$probe" --device
expect "k410-probe --device" 2 "k410-probe: option '--device' needs a value"

# Both spellings reach the device; an address that is not there fails with its status, not usage.
run "$probe"
address=$(sed -n 's/^  1\. \([^ ]*\) .*/\1/p' "$work/out")
[ -n "$address" ] || fail "k410-probe lists no device"
for spelling in "--device=$address" "--device $address"; do
  # shellcheck disable=SC2086
  run "$probe" $spelling
  expect "k410-probe $spelling" 0 ""
  grep -q "^opened $address as handle 1" "$work/out" || fail "k410-probe $spelling: not opened"
done
run "$probe" --device=usb:0x1A2B:0x3C4D
expect "k410-probe --device=usb:0x1A2B:0x3C4D" 1 "k410-probe: TLInitializeDevice failed: TL_ERR_NO_DEVICE (-2019)"

[ $failed -eq 0 ] && echo PASS
exit $failed
