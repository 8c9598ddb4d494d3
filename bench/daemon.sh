#!/usr/bin/env bash
# The daemon's idle resident memory and the time of one `tavrin status`
# round trip, against the cost of starting the binary at all (`tavrin version`,
# no daemon call) measured in the same run. Prints the ratio last.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
bin=${TAVRIN_BIN:-build/tavrin}
runs=${RUNS:-200}

on_exit
local_daemon "$bin"

sleep 1
rss=$(rss_kb "$pid")
echo "daemon idle VmRSS: ${rss} kB"

time_runs() {  # prints mean microseconds per run of "$@"
  local start end
  start=$(date +%s%N)
  for _ in $(seq "$runs"); do "$@" >/dev/null; done
  end=$(date +%s%N)
  echo $(( (end - start) / runs / 1000 ))
}
base=$(time_runs "$bin" version)
call=$(time_runs "$bin" status)
echo "tavrin version (process start only): ${base} us per run ($runs runs)"
echo "tavrin status (round trip to the daemon): ${call} us per run ($runs runs)"
rss_after=$(rss_kb "$pid")
echo "daemon VmRSS after $runs calls: ${rss_after} kB"
awk -v c="$call" -v b="$base" 'BEGIN { printf "ratio status/version: %.2f\n", c / b }'
