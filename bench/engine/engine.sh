#!/usr/bin/env bash
# The tunnel engine end to end against wireguard-go, in one run over the same topology (two
# namespaces joined by a veth pair): each end is either our engine process (the daemon's engine:
# TUN, device, address, MTU, route, peers) or wireguard-go set up with wg and ip.
#
#   bench/engine/engine.sh [path/to/engine_tunnel]   (root; default build/bench/engine/engine_tunnel)
#
# Prints per implementation: iperf3 throughput (1 and 4 streams), CPU seconds per GB moved
# (both ends), the time from starting a tunnel end to the first TCP connection through it, and
# resident memory with one and with ten tunnels up; the ratios ours/reference last.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
cd "$(dirname "$0")/../.."

OURS=${1:-build/bench/engine/engine_tunnel}
SECS=${BENCH_SECONDS:-8}
need_root
need_tools wireguard-go wg iperf3 ip socat
say_wireguard_go
[ -x "$OURS" ] || { echo "engine.sh: build engine_tunnel first"; exit 1; }

tag=e$$
NS1=tve${tag}1 NS2=tve${tag}2
make_tmp
on_exit
netns_add "$NS1" "$NS2"
veth "$NS1" tv${tag}a 192.168.79.1/24 "$NS2" tv${tag}b 192.168.79.2/24
make_keys
# The first-packet probe connects to this echo server on the far end's mesh address.
echo_server "$NS2" 7000

# our_end NS KEY PORT IP PEER PEER_IP PEER_EP [args]: one engine end; waits until it is ready.
our_end() {
  local ns=$1 out=$tmp/out.$RANDOM; shift
  spawn ip netns exec "$ns" "$OURS" "$@" > "$out"
  wait_for -s 0.01 10 grep -q ready "$out" || die "the engine in $ns did not get ready: $(cat "$out")"
}
probe_ms() { first_tcp_ms "$NS1" "$1" 10.78.0.2:7000 10000; }  # from $1 (ms timestamp)

measure() {  # IMPL
  local impl=$1 a b
  if [ "$impl" = ours ]; then
    our_end "$NS2" "$K2" 51902 10.78.0.2 "$P1" 10.78.0.1 192.168.79.1:51901; b=$LAST
    local t0; t0=$(now_ms)
    spawn ip netns exec "$NS1" "$OURS" "$K1" 51901 10.78.0.1 "$P2" 10.78.0.2 192.168.79.2:51902 > "$tmp/ours1"
    a=$LAST
    R[$impl.first]=$(probe_ms "$t0")
  else
    wg_end "$NS2" tvg${tag}2 "$tmp/k2" 51902 10.78.0.2 "$P1" 10.78.0.1 192.168.79.1:51901; b=$LAST
    local t0; t0=$(now_ms)
    wg_end "$NS1" tvg${tag}1 "$tmp/k1" 51901 10.78.0.1 "$P2" 10.78.0.2 192.168.79.2:51902; a=$LAST
    R[$impl.first]=$(probe_ms "$t0")
  fi
  sleep 0.5
  R[$impl.rss1]=$(rss_kb "$a")
  iperf_modes "$NS1" "$NS2" 10.78.0.2 "$SECS" "$impl" "$a" "$b"
  stop_pids "$a" "$b"

  # Ten tunnels in one namespace: one process for ours, ten for the reference.
  if [ "$impl" = ours ]; then
    our_end "$NS1" "$K1" 51901 10.78.0.1 "$P2" 10.78.0.2 192.168.79.2:51902 --extra 9
    R[$impl.rss10]=$(rss_kb "$LAST"); stop_pids "$LAST"
  else
    local ten=() i
    for i in $(seq 0 9); do
      wg_end "$NS1" tvg${tag}m$i "$tmp/k1" $((51910 + i)) 10.79.$i.1 "$P2" 10.79.$i.2 192.168.79.2:51902
      ten+=("$LAST")
    done
    R[$impl.rss10]=$(rss_kb "${ten[@]}"); stop_pids "${ten[@]}"
  fi
}

measure ref
measure ours

compare_header 40
row() { compare_row 40 "$@"; }  # label key unit
row "throughput 1 stream  ns1->ns2" 1 "Mbit/s"
row "throughput 1 stream  ns2->ns1" 1-R "Mbit/s"
row "throughput 4 streams ns1->ns2" 4 "Mbit/s"
row "throughput 4 streams ns2->ns1" 4-R "Mbit/s"
row "CPU seconds per GB (both ends)" cpu "s"
row "start to first TCP connection" first "ms"
row "resident memory, 1 tunnel" rss1 "KiB"
row "resident memory, 10 tunnels" rss10 "KiB"
echo
echo "ratio ours/reference: throughput 1 stream $(ratio "${R[ours.1]}" "${R[ref.1]}"), CPU per GB $(ratio "${R[ours.cpu]}" "${R[ref.cpu]}"), memory with 10 tunnels $(ratio "${R[ours.rss10]}" "${R[ref.rss10]}")"
