#!/usr/bin/env bash
# startup_waits_test.sh SOURCE_DIR
# The waits of scripts/startup.bash under `set -e`, as scripts/demo uses them: an output file that
# a program has not created yet, a line still being written, a program that ends before it is
# ready, one that never gets ready, a bad STARTUP_SECONDS and an interrupt during a wait.
set -euo pipefail
source "$1/scripts/startup.bash"

work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$work"' EXIT
failures=0
check() {  # DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

# A program that creates its output file only once the gate is opened.
mkfifo "$work/gate"
bash -c 'read -r _ <"$1"; exec >"$2"; echo "listening on http://127.0.0.1:4242/v1"; exec sleep 300' \
  gated "$work/gate" "$work/gated.out" 2>"$work/gated.err" &
pids+=($!)
check "no file yet is no line yet" bash -c '! [[ -e "$1" ]]' _ "$work/gated.out"
check "reading a file that is not there answers 1" bash -c 'source "$1/scripts/startup.bash"; ! startup_read_line "$2" "listening on "' \
  _ "$1" "$work/gated.out"
echo open >"$work/gate" &
wait_for_line "the gated program" "${pids[-1]}" "$work/gated.out" "listening on " "$work/gated.err"
check "the line once it is there" test "$started_value" = "http://127.0.0.1:4242/v1"

# A line without its line feed may be cut short.
printf 'starting\nlistening on http://127.0.0.1:12' >"$work/partial.out"
check "a line still being written does not count" bash -c 'source "$1/scripts/startup.bash"; ! startup_read_line "$2" "listening on "' \
  _ "$1" "$work/partial.out"
printf '34/v1\n' >>"$work/partial.out"
startup_read_line "$work/partial.out" "listening on "
check "the whole line once written" test "$started_value" = "http://127.0.0.1:1234/v1"

# A program that fails before it is ready: its name, its exit status, the end of its log.
bash -c 'echo "bind: address in use" >&2; exit 3' 2>"$work/early.err" &
status=0
wait_for_line "the early program" $! "$work/early.out" "listening on " "$work/early.err" 2>"$work/early.report" ||
  status=$?
check "an early end fails the wait" test "$status" -eq 1
check "an early end shows the log" grep -q "bind: address in use" "$work/early.report"
check "an early end says so last" test "$(tail -n 1 "$work/early.report")" = \
  "the early program did not start: it ended with exit status 3"

# A program that never gets ready, within a short bound.
sleep 300 >"$work/silent.out" 2>"$work/silent.err" &
pids+=($!)
status=0
STARTUP_SECONDS=1 wait_for_url "the silent program" "${pids[-1]}" "http://127.0.0.1:1/" "$work/silent.err" \
  2>"$work/silent.report" || status=$?
check "a program never ready fails the wait" test "$status" -eq 1
check "a program never ready is named" test "$(tail -n 1 "$work/silent.report")" = \
  "the silent program did not start: not ready after 1 s"

# A STARTUP_SECONDS that is not a whole number of seconds is refused in one line, before any wait.
for bad in abc 0 08 -1 1.5 86401 ""; do
  status=0
  STARTUP_SECONDS=$bad wait_for_url "the unchecked program" $$ "http://127.0.0.1:1/" "$work/none.err" \
    2>"$work/setting.report" || status=$?
  check "STARTUP_SECONDS='$bad' is refused" test "$status" -eq 2
  check "STARTUP_SECONDS='$bad' is refused in one line" test "$(cat "$work/setting.report")" = \
    "STARTUP_SECONDS must be a whole number from 1 to 86400, not '$bad'"
done

# Ctrl-C during a wait reaches the whole process group: the program waited for handles SIGINT and
# ends with status 0, as the servers do. The wait says it was interrupted and answers 130, and
# the caller's own trap is in force again afterwards. The waiting shell runs in a process group of
# its own with SIGINT at its default (a job started with & would ignore it); the first check it
# makes opens the gate, so the interrupt comes while it waits.
mkfifo "$work/waiting"
setsid env --default-signal=INT bash -c '
  source "$1/scripts/startup.bash"
  trap "echo caller trap" INT
  # Says it is armed once its own SIGINT handler is in place (it starts ignoring SIGINT, as a job
  # started with & does).
  perl -e "\$SIG{INT} = sub { exit 0 }; open(my \$f, \">\", \$ARGV[0]); close \$f; sleep 300" "$3" &
  program=$!
  gate=$2 armed=$3 first=1
  not_ready() {
    if ((first)) && [[ -e "$armed" ]]; then first=0; echo waiting >"$gate"; fi
    return 1
  }
  status=0
  startup_wait "the interrupted program" "$program" /dev/null -- not_ready || status=$?
  echo "status $status; $(trap -p INT)"
  kill "$program" 2>/dev/null
' interrupted "$1" "$work/waiting" "$work/armed" >"$work/interrupted.out" 2>"$work/interrupted.report" &
waiter=$!
pids+=($waiter)
exec 3<>"$work/waiting"   # opened both ways, so that the read below is bounded even if no one writes
read -r -t 30 -u 3 _ || echo "the waiting shell never made its first check" >&2
kill -INT -- "-$waiter"
wait "$waiter" || true
check "an interrupted wait answers 130 and puts the caller's trap back" test "$(cat "$work/interrupted.out")" = \
  "status 130; trap -- 'echo caller trap' SIGINT"
check "an interrupted wait says so last" test "$(tail -n 1 "$work/interrupted.report")" = \
  "the interrupted program did not start: the wait for it was interrupted"

if ((failures)); then
  echo "$failures checks failed"
  exit 1
fi
