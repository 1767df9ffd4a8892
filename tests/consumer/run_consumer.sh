#!/usr/bin/env bash
# run_consumer.sh BUILD_DIR WORK_DIR APP_SOURCE_DIR SCRIPTED_MODEL_SERVER
# Installs BUILD_DIR into a fresh prefix below WORK_DIR, builds the application in APP_SOURCE_DIR against it
# with find_package, and runs it against the scripted model server. Passes when the agent's answer
# (the model's reply after the tool result) comes back. The environment gives the CMake, compiler,
# build type, flags and compiler launcher to build with (CONSUMER_*). WORK_DIR is emptied first
# and kept afterwards for its logs; a fixed folder lets the compiler cache serve the next run.
set -euo pipefail
build_dir=$(realpath "$1") work=$(realpath -m "$2") app_dir=$(realpath "$3") server=$(realpath "$4")
cmake_program=${CONSUMER_CMAKE:-cmake}
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/startup.bash"

rm -rf "$work"
mkdir -p "$work"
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

step "$cmake_program" --install "$build_dir" --prefix "$work/prefix"
configure=("$cmake_program" -S "$app_dir" -B "$work/build" -G Ninja
  "-DCMAKE_PREFIX_PATH=$work/prefix" "-DCMAKE_BUILD_TYPE=${CONSUMER_BUILD_TYPE:-Release}")
[[ -n "${CONSUMER_CXX:-}" ]] && configure+=("-DCMAKE_CXX_COMPILER=$CONSUMER_CXX")
[[ -n "${CONSUMER_BUILD_TYPE:-}" ]] &&
  configure+=("-DCMAKE_CXX_FLAGS_${CONSUMER_BUILD_TYPE^^}=${CONSUMER_CXX_FLAGS:-}")
[[ -n "${CONSUMER_LAUNCHER:-}" ]] && configure+=("-DCMAKE_CXX_COMPILER_LAUNCHER=${CONSUMER_LAUNCHER// /;}")
step "${configure[@]}"
step "$cmake_program" --build "$work/build"

"$server" --script "$app_dir/model_script.json" --port 0 >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
wait_for_line "the scripted model server" "$server_pid" "$work/server.out" "listening on " "$work/server.err" || exit 1
url=$started_value

answer=$(timeout 60 "$work/build/weather_app" "$url")
echo "weather_app: $answer"
[[ "$answer" == "It is sunny and 22 degrees in Paris." ]]
