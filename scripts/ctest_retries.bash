# The tests that ctest's `--repeat until-pass:N` let through only on a later try, read from the
# log of that run. A test that fails one run in three passes such a run without a word; scripts/test
# names every one of them in the last line it prints, so that a flaky test or a race seen once is
# still seen.

# tests_passed_on_retry LOG: the names of the tests that LOG shows failing (failed, timed out,
# crashed or not run) and then passing, one per line, in the order of their first failure.
tests_passed_on_retry() {
  # ctest writes each try as "Test  #12: name ....   Passed    0.01 sec", the first try with a
  # "12/340 " count before it, a retry without; a failure's result reads "***Failed",
  # "***Timeout", "***Exception: SegFault", "Subprocess aborted***Exception: ..." and the like.
  awk '
    match($0, /Test +#[0-9]+: [^ ]+ /) {
      name = substr($0, RSTART, RLENGTH - 1)
      sub(/^Test +#[0-9]+: /, "", name)
      if ($0 ~ /\*\*\*|Not Run/) {
        if (!(name in failed)) { failed[name] = 1; order[++count] = name }
      } else if ($0 ~ / Passed +[0-9.]+ sec/) {
        passed[name] = 1
      }
    }
    END { for (i = 1; i <= count; i++) if (order[i] in passed) print order[i] }
  ' "$1"
}

# retry_report LOG: one line that names the tests which passed only on a retry, or says none did.
retry_report() {
  local names
  names=$(tests_passed_on_retry "$1" | paste -sd ' ' -)
  if [[ -n "$names" ]]; then
    local count
    count=$(wc -w <<<"$names")
    echo "scripts/test: $count $( ((count == 1)) && echo test || echo tests) passed only on a retry" \
         "(flaky or racy): $names"
  else
    echo "scripts/test: no test needed a retry"
  fi
}
