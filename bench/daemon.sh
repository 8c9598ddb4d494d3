#!/usr/bin/env bash
# The daemon's idle resident memory and the time of one `tavrin status`
# round trip, against the cost of starting the binary at all (`tavrin version`,
# no daemon call) measured in the same run. Prints the ratio last.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${TAVRIN_BIN:-build/tavrin}
runs=${RUNS:-200}

dir=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export TAVRIN_STATE=$dir TAVRIN_API=127.0.0.1:$port TAVRIN_NOROOT=1
"$bin" daemon >"$dir/out" 2>&1 &
pid=$!
trap 'kill -TERM $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 100); do grep -q "daemon running" "$dir/out" 2>/dev/null && break; sleep 0.05; done

sleep 1
rss=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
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
rss_after=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
echo "daemon VmRSS after $runs calls: ${rss_after} kB"
awk -v c="$call" -v b="$base" 'BEGIN { printf "ratio status/version: %.2f\n", c / b }'
