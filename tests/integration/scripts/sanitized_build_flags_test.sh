#!/usr/bin/env bash
# The sanitized build checks the library and the frame the example programs run on, not the
# programs' own mains: their compile commands carry no sanitizer, the library's do.
# Usage: sanitized_build_flags_test.sh <source folder> <build folder>
set -euo pipefail
ROOT="$1"
COMMANDS="$2/compile_commands.json"
[[ -f "$COMMANDS" ]] || { echo "no $COMMANDS" >&2; exit 1; }
awk -v root="$ROOT" '
  /"command":/ { command = $0 }
  /"file":/ {
    file = $0
    sub(/^[^:]*: *"/, "", file)
    sub(/".*$/, "", file)
    if (index(file, root "/examples/") == 1 && file !~ root "/examples/.*/") {
      mains++
      if (command ~ /-fsanitize=address/) { print "checked main: " $0; bad++ }
    } else if (index(file, root "/src/") == 1 && file !~ /_test\.cpp$/) {
      libs++
      if (command !~ /-fsanitize=address/) { print "unchecked library file: " $0; bad++ }
    }
  }
  END {
    if (!mains || !libs) { print "found " mains + 0 " example mains and " libs + 0 " library files"; exit 1 }
    exit bad ? 1 : 0
  }' "$COMMANDS"
