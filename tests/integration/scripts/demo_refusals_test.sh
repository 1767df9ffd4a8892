#!/usr/bin/env bash
# demo_refusals_test.sh SOURCE_DIR SCRIPTED_MODEL_SERVER
# What scripts/demo ends before it sets anything up or builds: a DEMO_JOBS or STARTUP_SECONDS that
# is not a whole number, port 8001 in use, and an interrupt (SIGINT to its process group) also
# when it was started the way a non-interactive shell starts a job with &, ignoring SIGINT. It
# runs a copy of the scripts whose scripts/setup only reports that it was reached (or, for the
# interrupt, waits at a gate), so that no case sets the machine up or builds.
#
# The port and interrupt cases run in a network namespace of their own, whose port 8001 nobody
# else uses; where none can be made they are skipped, and said so.
set -euo pipefail
source_dir=$(realpath "$1")
server=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/scripts"
cp "$source_dir"/scripts/{demo,startup.bash,settings.bash} "$work/tree/scripts/"
cat >"$work/tree/scripts/setup" <<'STUB'
#!/usr/bin/env bash
# Reports that it was reached; with SETUP_GATE, first says so through the gate and waits there.
if [[ -n "${SETUP_GATE:-}" ]]; then
  echo reached >"$SETUP_GATE"
  read -r _ <"$SETUP_GATE.open"
fi
echo "setup reached" >&2
exit 1
STUB
chmod +x "$work/tree/scripts/setup"
demo="$work/tree/scripts/demo"

failures=0
check() {  # DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

for setting in DEMO_JOBS=abc DEMO_JOBS=0 STARTUP_SECONDS=abc STARTUP_SECONDS=1.5; do
  status=0
  env "$setting" "$demo" >"$work/out" 2>"$work/err" || status=$?
  check "$setting is refused with status 2" test "$status" -eq 2
  check "$setting is refused in one line, before the set-up" test "$(cat "$work/err")" = \
    "${setting%%=*} must be a whole number from 1 to $([[ $setting == DEMO_JOBS* ]] && echo 1024 || echo 86400), not '${setting#*=}'"
done

if ! unshare --user --map-root-user --net --pid --fork true 2>/dev/null; then
  echo "skipped the port and interrupt cases: this machine does not let the test make a network namespace of its own"
else
  # Port 8001 taken by a server that stays up: refused before the set-up.
  status=0
  unshare --user --map-root-user --net --pid --fork --kill-child bash -c '
    ip link set lo up
    "$1" --script "$2/examples/demo/weather_model_script.json" --port 8001 >"$4/model.out" 2>&1 &
    source "$2/scripts/startup.bash"
    wait_for_line "the scripted model server" $! "$4/model.out" "listening on " "$4/model.out" || exit 99
    exec "$3"' port "$server" "$source_dir" "$demo" "$work" >"$work/out" 2>"$work/err" || status=$?
  check "port 8001 in use ends the demo with status 1" test "$status" -eq 1
  check "port 8001 in use is said last, before the set-up" test "$(cat "$work/err")" = \
    "demo: port 8001 is in use: stop whatever listens there and run the demo again"

  # SIGINT to the group while the set-up runs, the demo started with & (SIGINT ignored) in a
  # process group of its own: it stops, says it was interrupted and ends with 130.
  mkfifo "$work/gate" "$work/gate.open"
  exec 3<>"$work/gate" 4<>"$work/gate.open"   # both ends open here: no open below blocks
  unshare --user --map-root-user --net --fork bash -c '
    ip link set lo up
    SETUP_GATE=$2 setsid "$1" >"$3/int.out" 2>"$3/int.err" &
    demo=$!
    read -r _ <"$2"                     # the set-up was reached
    kill -INT -- "-$demo"
    echo open >"$2.open"                # a set-up that did not stop ends now
    status=0
    wait "$demo" || status=$?
    echo "$status" >"$3/int.status"' interrupt "$demo" "$work/gate" "$work"
  check "an interrupt ends the demo with status 130" test "$(cat "$work/int.status")" = 130
  check "an interrupt is said last" test "$(tail -n 1 "$work/int.err")" = "demo: interrupted"
fi

if ((failures)); then
  echo "$failures checks failed"
  exit 1
fi
