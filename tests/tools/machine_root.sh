#!/bin/sh
# Runs the tools as a user would about the machine root: started from another folder they use the
# build tree's root; pointed at an empty root they name the missing library and the command that
# lays the root out; after that command they run there, and k410-scan names the debug log only when
# it was written, else says why there is none.
#   machine_root.sh K410-PROBE K410-SCAN BUILD-FOLDER
set -u
probe=$1
scan=$2
build=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $1"; failed=1; }

# run [VAR=VALUE...] TOOL: runs in the scratch folder with nothing else in the environment.
run() {
  (cd "$work" && env -i PATH=/usr/bin:/bin SCANSIM=1 "$@" >"$work/out" 2>"$work/err")
  echo $? >"$work/rc"
}
rc() { cat "$work/rc"; }

# From another folder, without SCANDRV_ROOT: the build tree's root.
run "$probe"
[ "$(rc)" = 0 ] || fail "k410-probe from another folder exited $(rc): $(cat "$work/err")"
grep -q "^devices: 1" "$work/out" || fail "k410-probe from another folder found no scanner"
run "$scan"
[ "$(rc)" = 0 ] || fail "k410-scan from another folder exited $(rc): $(cat "$work/err")"
grep -q "^TLInitializeDriver: 0" "$work/out" || fail "k410-scan from another folder did not start the driver"
grep -q "debug log.*$build/root/" "$work/out" || fail "k410-scan from another folder used another root: $(cat "$work/out")"

# An empty root: the library is missing, and the message says how to lay the root out.
root="$work/r"
mkdir -p "$root"
for tool in "$probe" "$scan"; do
  name=$(basename "$tool")
  run SCANDRV_ROOT="$root" "$tool"
  [ "$(rc)" = 1 ] || fail "$name on an empty root exited $(rc)"
  grep -qF "$name: cannot load $root/Windows/RUROZAZ/SCANDRV/K410/K410.so: " "$work/err" ||
    fail "$name on an empty root: $(cat "$work/err")"
  grep -qF "(lay out the root with: cmake --install $build --prefix $root)" "$work/err" ||
    fail "$name on an empty root gives no layout command: $(cat "$work/err")"
done

# The command lays out the library and the data folders, and none of the build root's hives or logs.
cmake --install "$build" --prefix "$root" >/dev/null || fail "cmake --install exited $?"
[ -f "$root/Windows/RUROZAZ/SCANDRV/K410/K410.so" ] || fail "the library was not laid out"
for folder in Registry C Lock; do
  [ -d "$root/$folder" ] || fail "the root has no $folder folder"
done
[ -z "$(find "$root/Registry" "$root/C" "$root/Lock" -mindepth 1)" ] || fail "the build root's data came along"

hive="$root/Registry/HKEY_LOCAL_MACHINE.reg"
write_hive() {  # write_hive LINES...: the settings key with the given value lines
  {
    printf 'Windows Registry Editor Version 5.00\r\n\r\n[Software\\QuorData\\TWAIN]\r\n'
    for line in "$@"; do printf '%s\r\n' "$line"; done
  } >"$hive"
}
log_line() { tail -n 1 "$work/out"; }

run SCANDRV_ROOT="$root" "$probe"
[ "$(rc)" = 0 ] || fail "k410-probe on the laid-out root exited $(rc): $(cat "$work/err")"

run SCANDRV_ROOT="$root" "$scan"
[ "$(rc)" = 0 ] || fail "k410-scan without a hive exited $(rc)"
[ "$(log_line)" = "no debug log: there is no registry hive $hive" ] || fail "no hive: $(log_line)"

write_hive '"SAVEPATH"="C:\\"' '"DRIVERLEVEL"=dword:00000001'
run SCANDRV_ROOT="$root" "$scan"
[ "$(log_line)" = "debug log: $root/C/TLDrv.txt" ] || fail "level 1: $(log_line)"
grep -q "Debug Start" "$root/C/TLDrv.txt" 2>/dev/null || fail "level 1: the named log holds no header"

rm -f "$root/C/TLDrv.txt"
write_hive '"SAVEPATH"="C:\\"'
run SCANDRV_ROOT="$root" "$scan"
[ "$(log_line)" = "no debug log: the log level is 0 (DEBUGLEVEL and DRIVERLEVEL in $hive)" ] ||
  fail "level 0: $(log_line)"
[ -e "$root/C/TLDrv.txt" ] && fail "level 0 wrote a log"

write_hive '"SAVEPATH"="D:\\missing\\"' '"DEBUGLEVEL"=dword:00000002'
run SCANDRV_ROOT="$root" "$scan"
[ "$(log_line)" = "no debug log: the SAVEPATH folder $root/D/missing/ does not exist" ] ||
  fail "missing folder: $(log_line)"

printf 'Windows Registry Editor Version 5.00\r\n\r\n[Software\\Other]\r\n"DEBUGLEVEL"=dword:00000001\r\n' >"$hive"
run SCANDRV_ROOT="$root" "$scan"
[ "$(log_line)" = "no debug log: the registry hive $hive has no key [Software\\QuorData\\TWAIN]" ] ||
  fail "no key: $(log_line)"

rm -f "$hive"
mkdir "$hive"
run SCANDRV_ROOT="$root" "$scan"
[ "$(log_line)" = "no debug log: the registry hive $hive cannot be read" ] || fail "unreadable hive: $(log_line)"

[ $failed -eq 0 ] && echo PASS
exit $failed
