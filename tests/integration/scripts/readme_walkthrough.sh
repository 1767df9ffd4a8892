#!/usr/bin/env bash
# readme_walkthrough.sh SOURCE_DIR BUILD_DIR
# Runs the shell blocks of README.md that stand right after a "<!-- walkthrough -->" line, in
# their order and as written, as one script in the folder they are written for (build/default
# of a source tree), and checks what the programs printed.
#
# The blocks use the example programs' fixed ports (8001, 8931, ...), as a reader on their own
# machine would; here they run in a network namespace of their own, whose loopback nobody else
# listens on, and in a process namespace of their own, so that nothing they start outlives the
# test. Where namespaces cannot be made the test is skipped (exit status 77).
set -euo pipefail
source_dir=$(realpath "$1")
build_dir=$(realpath "$2")

if ! unshare --user --map-root-user --net --pid --fork true 2>/dev/null; then
  echo "skipped: this machine does not let the test make a network namespace of its own"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The blocks, each behind its marker line.
script="$work/walkthrough.sh"
{
  # What a reader stops with Ctrl-C or closes with the shell; here the script's end does it.
  echo 'trap '\''kill $(jobs -p) 2>/dev/null; wait'\'' EXIT'
  awk '
    marked && /^```sh$/ { inside = 1; marked = 0; next }
    inside && /^```$/   { inside = 0; print ""; next }
    inside              { print; next }
                        { marked = ($0 == "<!-- walkthrough -->") }
  ' "$source_dir/README.md"
} >"$script"
blocks=$(grep -c '^<!-- walkthrough -->$' "$source_dir/README.md" || true)
if [[ "$blocks" -lt 4 ]]; then
  echo "README.md has $blocks walkthrough blocks, expected at least 4" >&2
  exit 1
fi

# build/default below a source tree, made of this build's programs and this tree's examples.
tree="$work/tree"
mkdir -p "$tree/build/default"
ln -s "$build_dir/examples" "$tree/build/default/examples"
ln -s "$build_dir/tools" "$tree/build/default/tools"
ln -s "$source_dir/examples" "$tree/examples"

# No -e: `kill $mcp; wait $mcp` answers the status of the stopped server, as in a reader's shell.
# What each program printed tells whether its step worked.
log="$work/walkthrough.log"
status=0
unshare --user --map-root-user --net --pid --fork --kill-child \
  bash -c 'ip link set lo up && cd "$1" && exec timeout 200 bash -u -o pipefail "$2"' \
  walkthrough "$tree/build/default" "$script" >"$log" 2>&1 || status=$?

failures=()
expect_count() {  # TEXT COUNT: TEXT stands in COUNT lines of the log
  local found
  found=$(grep -cF -- "$1" "$log" || true)
  [[ "$found" -eq "$2" ]] || failures+=("expected $2 lines with '$1', found $found")
}
expect_count '"message": "Agent Response: The weather in Jakarta is 32°C and partly cloudy' 2
expect_count 'Response: Monday will be sunny, between 28°C and 32°C.' 3
expect_count "Query: What's the weather forecast for monday?" 2
expect_count 'curl: (' 0
expect_count 'did not start' 0
expect_count 'Error' 0

if [[ $status -ne 0 || ${#failures[@]} -ne 0 ]]; then
  echo "--- the walkthrough ($script):"
  cat -n "$script"
  echo "--- what it printed:"
  cat "$log"
  echo "---"
  for failure in "${failures[@]}"; do echo "$failure"; done
  echo "the README walkthrough failed (exit status $status)"
  exit 1
fi
echo "the README walkthrough passed: $blocks blocks"
