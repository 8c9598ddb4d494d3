#!/usr/bin/env bash
# Tunnel throughput, CPU per GB and memory: our WireGuard against wireguard-go, measured in
# the same run over the same topology, two namespaces joined by a veth pair, each end of
# the tunnel run by the implementation under test and configured with the standard wg tool.
#
#   bench/wg/tunnel.sh [path/to/wg_userspace]     (root; default build-wg/bench/wg/wg_userspace)
#
# Prints, per implementation: iperf3 throughput single stream and 4 streams in both
# directions, CPU seconds per GB moved (both tunnel processes, from /proc) and the kernel's part
# of them, context switches
# per second of one tunnel process while moving data, resident memory idle and under load,
# and anonymous memory once the load has been over for BENCH_QUIET seconds (default 10: what
# the tunnels keep of a burst); last, the ratios ours/reference. The memory of a tunnel that
# never moved data is idle_memory.sh's.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
cd "$(dirname "$0")/../.."

OURS=${1:-build-wg/bench/wg/wg_userspace}
SECS=${BENCH_SECONDS:-8}
QUIET=${BENCH_QUIET:-10}
need_root
need_tools wireguard-go wg iperf3 ip
say_wireguard_go
[ -x "$OURS" ] || { echo "tunnel.sh: build wg_userspace first (cmake --build build-wg --target wg_userspace)"; exit 1; }

tag=b$$
NS1=tvw${tag}1 NS2=tvw${tag}2
make_tmp
on_exit
netns_add "$NS1" "$NS2"
veth "$NS1" tvw${tag}a 192.168.78.1/24 "$NS2" tvw${tag}b 192.168.78.2/24
make_keys

# switches PID...: voluntary and involuntary context switches of all the processes' threads.
switches() { local p; for p in "$@"; do cat /proc/"$p"/task/*/status 2>/dev/null; done | awk '/ctxt_switches/ {s += $2} END {print s + 0}'; }

# anon_kb PID...: resident anonymous memory of the processes, in KiB.
anon_kb() { local s=0 p; for p in "$@"; do s=$((s + $(awk '/^Anonymous:/ {print $2}' "/proc/$p/smaps_rollup"))); done; echo $s; }

# start IMPL NAME: runs one tunnel end per namespace; sets TPIDS.
start() {
  local impl=$1 n=$2 i
  TPIDS=()
  for i in 1 2; do
    local ns=tvw${tag}$i ifn=tv${tag}$n$i
    if [ "$impl" = ours ]; then
      spawn ip netns exec "$ns" "$OURS" "$ifn" >/dev/null
    else
      WG_PROCESS_FOREGROUND=1 spawn ip netns exec "$ns" wireguard-go "$ifn" >/dev/null
    fi
    TPIDS+=("$LAST")
    wait_for -s 0.05 5 test -S "/var/run/wireguard/$ifn.sock" || die "$impl did not open $ifn's control socket"
  done
  ip netns exec "$NS1" wg set tv${tag}${n}1 private-key "$tmp/k1" listen-port 51901 \
    peer "$P2" endpoint 192.168.78.2:51902 allowed-ips 10.78.0.2/32
  ip netns exec "$NS2" wg set tv${tag}${n}2 private-key "$tmp/k2" listen-port 51902 \
    peer "$P1" endpoint 192.168.78.1:51901 allowed-ips 10.78.0.1/32
  ip -n "$NS1" addr add 10.78.0.1/24 dev tv${tag}${n}1; ip -n "$NS1" link set tv${tag}${n}1 up
  ip -n "$NS2" addr add 10.78.0.2/24 dev tv${tag}${n}2; ip -n "$NS2" link set tv${tag}${n}2 up
}

measure() {
  local impl=$1 n=$2
  start "$impl" "$n"
  iperf_server "$NS2"
  sleep 1
  # Warm up: the first packets wait for the handshake.
  ip netns exec "$NS1" iperf3 -c 10.78.0.2 -t 1 >/dev/null 2>&1 || true
  sleep 0.5
  R[$impl.rss_idle]=$(rss_kb "${TPIDS[@]}")
  local s0 t0 s1 t1
  s0=$(switches "${TPIDS[@]}") t0=$(date +%s.%N)
  iperf_modes -m "$NS1" "$NS2" 10.78.0.2 "$SECS" "$impl" "${TPIDS[@]}"
  s1=$(switches "${TPIDS[@]}") t1=$(date +%s.%N)
  R[$impl.switches]=$(awk -v s="$((s1 - s0))" -v t0="$t0" -v t1="$t1" 'BEGIN {printf "%.0f", s / (t1 - t0) / 2}')
  sleep "$QUIET"
  R[$impl.anon_quiet]=$(anon_kb "${TPIDS[@]}")
  stop_pids "${TPIDS[@]}"
}

measure ref g
measure ours o

compare_header 34
row() { compare_row 34 "$@"; }  # label key unit
row "throughput 1 stream  ns1->ns2" "1" "Mbit/s"
row "throughput 1 stream  ns2->ns1" "1-R" "Mbit/s"
row "throughput 4 streams ns1->ns2" "4" "Mbit/s"
row "throughput 4 streams ns2->ns1" "4-R" "Mbit/s"
row "CPU seconds per GB (both ends)" "cpu" "s"
row "  of which in the kernel" "sys" "s"
row "context switches per s (one end)" "switches" "1/s"
row "resident memory idle (both ends)" "rss_idle" "KiB"
row "resident memory under load" "rss_load" "KiB"
row "anonymous memory ${QUIET} s after load (both)" "anon_quiet" "KiB"
echo
echo "ratio ours/reference: throughput 1 stream $(ratio "${R[ours.1]}" "${R[ref.1]}"), CPU per GB $(ratio "${R[ours.cpu]}" "${R[ref.cpu]}")"
