#!/usr/bin/env bash
# ctest_retries_test.sh SOURCE_DIR
# The last line of scripts/test names the tests that passed only on a retry: a real ctest run over
# a small project whose tests fail their first try (an exit status, a crash), always pass or always
# fail, read by the report scripts/test prints.
set -euo pipefail
source "$(realpath "$1")/scripts/ctest_retries.bash"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# first_try_fails COUNTER COMMAND: runs COMMAND on the first try, passes on every later one.
cat >"$work/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(retries NONE)
enable_testing()
set(first_try "n=\\\$(cat $work/\\\$0 2>/dev/null || echo 0); echo \\\$((n + 1)) >$work/\\\$0; [ \\\$n -gt 0 ] ||")
add_test(NAME steady COMMAND true)
add_test(NAME flaky_status COMMAND sh -c "\${first_try} exit 1" flaky_status.count)
add_test(NAME always_fails COMMAND false)
add_test(NAME flaky_crash COMMAND sh -c "\${first_try} kill -SEGV \\\$\\\$" flaky_crash.count)
CMAKE
cmake -S "$work" -B "$work/build" >/dev/null
failures=0
check() {  # DESCRIPTION EXPECTED ACTUAL
  if [[ "$2" == "$3" ]]; then echo "ok: $1"; else echo "FAILED: $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}

ctest --test-dir "$work/build" --repeat until-pass:3 >"$work/retried.log" 2>&1 || true
check "the tests that passed on a later try are named, in one line" \
  "scripts/test: 2 tests passed only on a retry (flaky or racy): flaky_status flaky_crash" \
  "$(retry_report "$work/retried.log")"

ctest --test-dir "$work/build" -R steady >"$work/steady.log" 2>&1
check "a run that needed no retry says so" "scripts/test: no test needed a retry" \
  "$(retry_report "$work/steady.log")"

if ((failures)); then
  echo "$failures checks failed"
  exit 1
fi
