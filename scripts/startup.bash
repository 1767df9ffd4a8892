# Bounded waits for programs started in the background, sourced by scripts/demo and the tests that
# start the example programs as a user would.
#
# A program started with `prog >out &` may not have created `out` yet when the next line runs, nor
# written its first line, nor opened its port: every check here takes "not there yet" as "look
# again", until the program has ended or STARTUP_SECONDS (default 60) have passed. A failed wait
# shows the end of the program's log on standard error, then one line that says what did not start
# and why, and answers 1.

# The rest of the first complete line of FILE that starts with PREFIX, in `started_value`; answers 1
# while there is none (a missing file included). A last line without its line feed may still be
# being written and does not count.
startup_read_line() {
  local file=$1 prefix=$2 line
  started_value=""
  [[ -r "$file" ]] || return 1
  while IFS= read -r line; do
    if [[ "$line" == "$prefix"* ]]; then
      started_value=${line#"$prefix"}
      return 0
    fi
  done <"$file"
  return 1
}

# Shows the last lines of LOG, then says on one line that NAME did not start and why (REASON).
startup_failed() {
  local name=$1 reason=$2 log=$3
  if [[ -s "$log" ]]; then
    echo "--- the end of the log of $name:" >&2
    tail -n 20 "$log" >&2
    echo "---" >&2
  fi
  echo "$name did not start: $reason" >&2
}

# Polls CHECK (a command and its arguments, after --) until it succeeds, while process PID runs.
# NAME and LOG name the program in the failure message.
startup_wait() {
  local name=$1 pid=$2 log=$3
  shift 4
  local deadline=$((SECONDS + ${STARTUP_SECONDS:-60}))
  until "$@"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      local status=0
      wait "$pid" 2>/dev/null || status=$?
      # The program may have got ready just before it ended.
      "$@" && return 0
      startup_failed "$name" "it ended with exit status $status" "$log"
      return 1
    fi
    if ((SECONDS >= deadline)); then
      startup_failed "$name" "not ready after ${STARTUP_SECONDS:-60} s" "$log"
      return 1
    fi
    sleep 0.1
  done
}

# wait_for_line NAME PID FILE PREFIX LOG: waits until FILE holds a line that starts with PREFIX and
# leaves the rest of it in `started_value` ("listening on " gives the URL a server bound).
wait_for_line() {
  startup_wait "$1" "$2" "$5" -- startup_read_line "$3" "$4"
}

# wait_for_url NAME PID URL LOG: waits until a GET of URL answers with success (an A2A server's
# agent card, say).
wait_for_url() {
  startup_wait "$1" "$2" "$4" -- curl -sf -o /dev/null --max-time 5 "$3"
}
