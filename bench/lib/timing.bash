# Shared helpers of the bench/compare sections; source it from a section:
#   source "$(dirname "${BASH_SOURCE[0]}")/../lib/timing.bash"

# time_ms CMD...: runs CMD with its output discarded and prints the elapsed
# wall time in milliseconds; fails when CMD fails.
time_ms() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null || return 1
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

# min A B: the smaller of two integers (an empty A counts as infinite).
min() {
  if [ -z "$1" ] || [ "$2" -lt "$1" ]; then echo "$2"; else echo "$1"; fi
}

# settle: writes back dirty pages, so that the next timed run does not pay
# for the previous one's writes.
settle() { sync; }

# ratio NAME OURS_MS REFERENCE_MS: prints the RATIO line, two decimals.
ratio() {
  awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { if (b <= 0) b = 1; printf "RATIO %s %.2f\n", n, a / b }'
}

# make_random_file PATH MIB: a file of MIB mebibytes of random bytes.
make_random_file() {
  head -c "$(($2 * 1048576))" /dev/urandom >"$1"
}
