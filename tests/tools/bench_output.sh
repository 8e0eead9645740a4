#!/bin/sh
# Runs a benchmark program as a user would, briefly, in each output format: console, JSON and CSV
# each end with exit 0, and the CSV has a header and one row of as many fields for every benchmark.
#   bench_output.sh BENCH-PROGRAM
set -u
bench=$1
name=$(basename "$bench")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $name: $1"; failed=1; }

"$bench" --benchmark_list_tests >"$work/list" 2>"$work/err" || fail "--benchmark_list_tests exited $?"
count=$(grep -c . "$work/list")
[ "$count" -gt 0 ] || fail "lists no benchmark"

for format in console json csv; do
  (cd "$work" && TMPDIR="$work" "$bench" --benchmark_min_time=0.001 --benchmark_format=$format \
    >"$work/$format" 2>"$work/err")
  rc=$?
  [ $rc -eq 0 ] || fail "--benchmark_format=$format exited $rc: $(tail -n 3 "$work/err")"
done

grep -q '"benchmarks": \[' "$work/json" || fail "the JSON output has no benchmarks"
while read -r benchmark; do
  grep -q "^$benchmark" "$work/console" || fail "the console output lacks $benchmark"
done <"$work/list"

sed -n '/^name,iterations,/,$p' "$work/csv" >"$work/table"
head -n 1 "$work/table" | grep -q '^name,iterations,real_time,cpu_time,time_unit,' || fail "the CSV has no header"
rows=$(($(grep -c . "$work/table") - 1))
[ "$rows" -eq "$count" ] || fail "the CSV has $rows rows for $count benchmarks"
awk -F, 'NR == 1 { n = NF } NF != n { bad = 1 } END { exit bad }' "$work/table" ||
  fail "the CSV rows do not all have the header's fields"

[ $failed -eq 0 ] && echo "PASS $name ($count benchmarks)"
exit $failed
