#!/usr/bin/env bash
# run_consumer.sh BUILD_DIR WORK_DIR README SCRIPTED_MODEL_SERVER
# The application of the README's "A program of your own", built and run as a reader would:
# installs BUILD_DIR into a fresh prefix below WORK_DIR, writes the README's main.cpp and
# CMakeLists.txt (the blocks behind "<!-- consumer: FILE -->") into WORK_DIR/weather_app, builds
# them against the prefix with find_package (a configure that warns fails the test), asks the agent
# once, then serves it and runs the README's serve block as written, with the scripted model server
# as the model. The serve block uses the fixed port 8001, so it runs in a network namespace of its
# own; where none can be made, that part is skipped and said so.
#
# The environment gives the CMake, compiler, build type, flags and compiler launcher to build with
# (CONSUMER_*). WORK_DIR is emptied first and kept afterwards for its logs; a fixed folder lets the
# compiler cache serve the next run.
set -euo pipefail
build_dir=$(realpath "$1") work=$(realpath -m "$2") readme=$(realpath "$3") server=$(realpath "$4")
script=$(realpath "$(dirname "${BASH_SOURCE[0]}")/model_script.json")
cmake_program=${CONSUMER_CMAKE:-cmake}
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/startup.bash"

rm -rf "$work"
mkdir -p "$work/weather_app"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
step() {
  local log="$work/step.log"
  if ! "$@" >"$log" 2>&1; then
    echo "failed: $*" >&2
    cat "$log" >&2
    exit 1
  fi
}

# The code block that stands right after the line "<!-- consumer: $1 -->".
readme_block() {
  awk -v marker="<!-- consumer: $1 -->" '
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside          { print; next }
    $0 == marker    { found = 1 }
  ' "$readme"
}
for file in main.cpp CMakeLists.txt; do
  readme_block "$file" >"$work/weather_app/$file"
  [[ -s "$work/weather_app/$file" ]] || { echo "README.md has no block behind <!-- consumer: $file -->" >&2; exit 1; }
done
readme_block serve >"$work/serve.sh"
[[ -s "$work/serve.sh" ]] || { echo "README.md has no block behind <!-- consumer: serve -->" >&2; exit 1; }

step "$cmake_program" --install "$build_dir" --prefix "$work/prefix"
# Only what an application includes is installed: no test helper (their namespaces end in
# ::testing).
if test_helpers=$(grep -rlE '^namespace [A-Za-z_:]+::testing \{' "$work/prefix/include"); then
  echo "the install holds test helpers:" >&2
  echo "$test_helpers" >&2
  exit 1
fi
configure=("$cmake_program" -S "$work/weather_app" -B "$work/weather_app/build" -G Ninja
  "-DCMAKE_PREFIX_PATH=$work/prefix" "-DCMAKE_BUILD_TYPE=${CONSUMER_BUILD_TYPE:-Release}")
[[ -n "${CONSUMER_CXX:-}" ]] && configure+=("-DCMAKE_CXX_COMPILER=$CONSUMER_CXX")
[[ -n "${CONSUMER_BUILD_TYPE:-}" ]] &&
  configure+=("-DCMAKE_CXX_FLAGS_${CONSUMER_BUILD_TYPE^^}=${CONSUMER_CXX_FLAGS:-}")
[[ -n "${CONSUMER_LAUNCHER:-}" ]] && configure+=("-DCMAKE_CXX_COMPILER_LAUNCHER=${CONSUMER_LAUNCHER// /;}")
step "${configure[@]}"
# An application's configure finds the package and its dependencies without a word of warning.
if grep -q '^CMake Warning' "$work/step.log"; then
  cat "$work/step.log" >&2
  echo "the configure of the application warned (above)" >&2
  exit 1
fi
step "$cmake_program" --build "$work/weather_app/build"

expected="It is sunny and 22 degrees in Paris."
"$server" --script "$script" --port 0 >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
wait_for_line "the scripted model server" "$server_pid" "$work/server.out" "listening on " "$work/server.err" || exit
answer=$(OPENAI_BASE_URL=$started_value OPENAI_API_KEY=consumer-key timeout 60 \
  "$work/weather_app/build/weather_app" "What is the weather in Paris?" 2>"$work/ask.err") ||
  { cat "$work/ask.err" >&2; echo "weather_app failed to answer" >&2; exit 1; }
echo "weather_app: $answer"
[[ "$answer" == "$expected" ]] || { cat "$work/ask.err" >&2; echo "expected: $expected" >&2; exit 1; }

if ! unshare --user --map-root-user --net --pid --fork true 2>/dev/null; then
  echo "skipped the served part: this machine does not let the test make a network namespace of its own"
  exit 0
fi
# In the namespace: its own scripted model server, then the README's block as written, in the
# folder it is written for; then how the served program ended (SIGTERM from the block's kill).
cat >"$work/served.sh" <<INNER
set -u -o pipefail
"$server" --script "$script" --port 0 >served-model.out 2>served-model.err &
source "$(dirname "$(realpath "${BASH_SOURCE[0]}")")/../../scripts/startup.bash"
wait_for_line "the scripted model server" \$! served-model.out "listening on " served-model.err || exit
export OPENAI_BASE_URL=\$started_value OPENAI_API_KEY=consumer-key
$(cat "$work/serve.sh")
echo
wait \$server
echo "weather_app --serve ended with exit status \$?"
INNER
status=0
unshare --user --map-root-user --net --pid --fork --kill-child \
  bash -c 'ip link set lo up && cd "$1" && exec timeout 120 bash "$2"' served "$work" "$work/served.sh" \
  >"$work/served.log" 2>&1 || status=$?
failures=()
grep -qE "\"artifacts\": ?\[.*\"text\": ?\"$expected\"" "$work/served.log" || failures+=("no artifact with the answer")
grep -qE '"state": ?"completed"' "$work/served.log" || failures+=("no completed task")
grep -qF "weather_app --serve ended with exit status 0" "$work/served.log" ||
  failures+=("weather_app --serve did not end with exit status 0 on SIGTERM")
if [[ $status -ne 0 || ${#failures[@]} -ne 0 ]]; then
  echo "--- the served part ($work/served.sh):"
  cat -n "$work/served.sh"
  echo "--- what it printed:"
  cat "$work/served.log"
  echo "---"
  for failure in "${failures[@]}"; do echo "$failure"; done
  echo "the served part failed (exit status $status)"
  exit 1
fi
echo "weather_app --serve answered the README's curl request and stopped on SIGTERM with exit status 0"
