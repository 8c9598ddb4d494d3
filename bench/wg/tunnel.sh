#!/usr/bin/env bash
# Tunnel throughput, CPU per GB and memory: our WireGuard against wireguard-go, measured in
# the same run over the same topology, two namespaces joined by a veth pair, each end of
# the tunnel run by the implementation under test and configured with the standard wg tool.
#
#   bench/wg/tunnel.sh [path/to/wg_userspace]     (root; default build-wg/bench/wg/wg_userspace)
#
# Prints, per implementation: iperf3 throughput single stream and 4 streams in both
# directions, CPU seconds per GB moved (both tunnel processes, from /proc), resident memory
# idle and under load; last, the ratios ours/reference.
set -euo pipefail
cd "$(dirname "$0")/../.."

OURS=${1:-build-wg/bench/wg/wg_userspace}
SECS=${BENCH_SECONDS:-8}
[ "$(id -u)" -eq 0 ] || { echo "tunnel.sh: needs root (namespaces, TUN)"; exit 1; }
for t in wireguard-go wg iperf3 ip; do
  command -v "$t" >/dev/null || { echo "tunnel.sh: needs $t (scripts/install-deps)"; exit 1; }
done
[ -x "$OURS" ] || { echo "tunnel.sh: build wg_userspace first (cmake --build build-wg --target wg_userspace)"; exit 1; }

tag=b$$
NS1=tvw${tag}1 NS2=tvw${tag}2
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$NS1" 2>/dev/null || true
  ip netns del "$NS2" 2>/dev/null || true
  rm -f /tmp/tvw$tag.*
}
trap cleanup EXIT

ip netns add "$NS1"; ip netns add "$NS2"
ip -n "$NS1" link set lo up; ip -n "$NS2" link set lo up
ip link add tvw${tag}a netns "$NS1" type veth peer name tvw${tag}b netns "$NS2"
ip -n "$NS1" addr add 192.168.78.1/24 dev tvw${tag}a
ip -n "$NS2" addr add 192.168.78.2/24 dev tvw${tag}b
ip -n "$NS1" link set tvw${tag}a up; ip -n "$NS2" link set tvw${tag}b up
wg genkey > /tmp/tvw$tag.k1; wg genkey > /tmp/tvw$tag.k2
P1=$(wg pubkey < /tmp/tvw$tag.k1); P2=$(wg pubkey < /tmp/tvw$tag.k2)

cpu_ticks() {  # utime + stime of the given pids, in clock ticks
  local sum=0
  for p in "$@"; do
    sum=$((sum + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$sum"
}
rss_kb() {  # summed resident set of the given pids
  local sum=0
  for p in "$@"; do sum=$((sum + $(awk '/^VmRSS/ {print $2}' "/proc/$p/status"))); done
  echo "$sum"
}

# start IMPL NAME: runs one tunnel end per namespace; sets TPIDS.
start() {
  local impl=$1 n=$2
  TPIDS=()
  for i in 1 2; do
    local ns=tvw${tag}$i ifn=tv${tag}$n$i
    if [ "$impl" = ours ]; then
      ip netns exec "$ns" "$OURS" "$ifn" >/dev/null &
    else
      WG_PROCESS_FOREGROUND=1 ip netns exec "$ns" wireguard-go "$ifn" >/dev/null &
    fi
    TPIDS+=($!); pids+=($!)
    for _ in $(seq 100); do [ -S /var/run/wireguard/$ifn.sock ] && break; sleep 0.05; done
  done
  ip netns exec "$NS1" wg set tv${tag}${n}1 private-key /tmp/tvw$tag.k1 listen-port 51901 \
    peer "$P2" endpoint 192.168.78.2:51902 allowed-ips 10.78.0.2/32
  ip netns exec "$NS2" wg set tv${tag}${n}2 private-key /tmp/tvw$tag.k2 listen-port 51902 \
    peer "$P1" endpoint 192.168.78.1:51901 allowed-ips 10.78.0.1/32
  ip -n "$NS1" addr add 10.78.0.1/24 dev tv${tag}${n}1; ip -n "$NS1" link set tv${tag}${n}1 up
  ip -n "$NS2" addr add 10.78.0.2/24 dev tv${tag}${n}2; ip -n "$NS2" link set tv${tag}${n}2 up
}
stop() {
  for p in "${TPIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
}

# run_iperf ARGS...: prints "Mbit/s MB" for the receiver side.
run_iperf() {
  ip netns exec "$NS1" iperf3 -c 10.78.0.2 -t "$SECS" -f m "$@" 2>/dev/null |
    awk '/receiver/ {for (i = 1; i <= NF; i++) { if ($i == "Mbits/sec") r = $(i-1); if ($i == "MBytes") m = $(i-1); if ($i == "GBytes") m = $(i-1) * 1024 } } END {print r, m}'
}

declare -A R
measure() {
  local impl=$1 n=$2
  start "$impl" "$n"
  ip netns exec "$NS2" iperf3 -s -D -1 >/dev/null 2>&1 || true
  sleep 1
  # Warm up: the first packets wait for the handshake.
  ip netns exec "$NS1" iperf3 -c 10.78.0.2 -t 1 >/dev/null 2>&1 || true
  sleep 0.5
  R[$impl.rss_idle]=$(rss_kb "${TPIDS[@]}")
  local mb_total=0 ticks_total=0 peak=0
  for mode in "1:" "1:-R" "4:" "4:-R"; do
    local streams=${mode%%:*} rev=${mode#*:}
    ip netns exec "$NS2" iperf3 -s -D -1 >/dev/null 2>&1 || true
    sleep 0.3
    local t0; t0=$(cpu_ticks "${TPIDS[@]}")
    ( sleep $((SECS / 2)); rss_kb "${TPIDS[@]}" > /tmp/tvw$tag.rss ) &
    local out; out=$(run_iperf -P "$streams" $rev)
    wait $! || true
    local t1; t1=$(cpu_ticks "${TPIDS[@]}")
    local rss; rss=$(cat /tmp/tvw$tag.rss 2>/dev/null || echo 0)
    [ "$rss" -gt "$peak" ] && peak=$rss
    R[$impl.$streams$rev]=${out%% *}
    mb_total=$(awk -v a="$mb_total" -v b="${out##* }" 'BEGIN {print a + b}')
    ticks_total=$((ticks_total + t1 - t0))
  done
  local hz; hz=$(getconf CLK_TCK)
  R[$impl.cpu_per_gb]=$(awk -v t="$ticks_total" -v hz="$hz" -v mb="$mb_total" 'BEGIN {printf "%.2f", (t / hz) / (mb / 1024)}')
  R[$impl.rss_load]=$peak
  stop
}

measure ref g
measure ours o

printf '\n%-34s %12s %12s %8s\n' "" "ours" "wireguard-go" "ratio"
row() {  # label key unit higher-is-better
  local a=${R[ours.$2]} b=${R[ref.$2]}
  printf '%-34s %12s %12s %8s\n' "$1 ($3)" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}')"
}
row "throughput 1 stream  ns1->ns2" "1" "Mbit/s"
row "throughput 1 stream  ns2->ns1" "1-R" "Mbit/s"
row "throughput 4 streams ns1->ns2" "4" "Mbit/s"
row "throughput 4 streams ns2->ns1" "4-R" "Mbit/s"
row "CPU seconds per GB (both ends)" "cpu_per_gb" "s"
row "resident memory idle (both ends)" "rss_idle" "KiB"
row "resident memory under load" "rss_load" "KiB"
echo
echo "ratio ours/reference: throughput 1 stream $(awk -v a="${R[ours.1]}" -v b="${R[ref.1]}" 'BEGIN {printf "%.2f", a / b}'), CPU per GB $(awk -v a="${R[ours.cpu_per_gb]}" -v b="${R[ref.cpu_per_gb]}" 'BEGIN {printf "%.2f", a / b}')"
