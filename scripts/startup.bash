# Bounded waits for programs started in the background, sourced by scripts/demo and the tests that
# start the example programs as a user would.
#
# A program started with `prog >out &` may not have created `out` yet when the next line runs, nor
# written its first line, nor opened its port: every check here takes "not there yet" as "look
# again", until the program has ended or STARTUP_SECONDS (default 60) have passed. A failed wait
# shows the end of the program's log on standard error, then one line that says what did not start
# and why, and answers 1; an interrupted one (SIGINT) says so and answers 130; a STARTUP_SECONDS
# that is not a whole number of seconds is refused in one line, before anything waits, with 2.

source "$(dirname "${BASH_SOURCE[0]}")/settings.bash"

# Answers 0 when STARTUP_SECONDS is unset or a whole number of seconds from 1 to 86400 (a day);
# otherwise says so on one line and answers 2.
startup_check_settings() { whole_number_setting STARTUP_SECONDS 1 86400; }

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
#
# A Ctrl-C reaches the whole process group: the program waited for handles it and ends, often with
# status 0, and without this a wait would report that ending as the program's failure. So the
# wait takes SIGINT itself while it runs (the caller's trap is put back afterwards) and, whatever
# it finds after, reports the interrupt.
startup_wait() {
  local name=$1 pid=$2 log=$3
  shift 4
  startup_check_settings || return
  local seconds=${STARTUP_SECONDS:-60}
  local deadline=$((SECONDS + seconds)) caller_trap outcome=ready status=0
  caller_trap=$(trap -p INT)
  startup_interrupted=0
  trap 'startup_interrupted=1' INT
  until "$@"; do
    if ((startup_interrupted)); then
      break
    elif ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" 2>/dev/null || status=$?
      # The program may have got ready just before it ended.
      "$@" || outcome=ended
      break
    elif ((SECONDS >= deadline)); then
      outcome=late
      break
    fi
    sleep 0.1
  done
  if [[ -n "$caller_trap" ]]; then eval "$caller_trap"; else trap - INT; fi
  if ((startup_interrupted)); then
    startup_failed "$name" "the wait for it was interrupted" "$log"
    return 130
  fi
  case $outcome in
    ready) return 0 ;;
    ended) startup_failed "$name" "it ended with exit status $status" "$log" ;;
    late) startup_failed "$name" "not ready after $seconds s" "$log" ;;
  esac
  return 1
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
