# Checks of the numeric settings the scripts read from the environment (STARTUP_SECONDS,
# DEMO_JOBS, TEST_JOBS), so that a bad value is refused in one line before anything is built or
# started: bash arithmetic would read "abc" as the name of an unset variable and "08" as a bad
# octal number, and stop far from the cause.

# whole_number_setting NAME LOW HIGH: answers 0 when the variable NAME is unset or holds a whole
# number from LOW to HIGH; otherwise says so on one line and answers 2.
whole_number_setting() {
  local name=$1 low=$2 high=$3
  [[ -z "${!name+set}" ]] && return 0
  local value=${!name}
  if [[ "$value" =~ ^(0|[1-9][0-9]{0,8})$ ]] && ((value >= low && value <= high)); then
    return 0
  fi
  echo "$name must be a whole number from $low to $high, not '$value'" >&2
  return 2
}
