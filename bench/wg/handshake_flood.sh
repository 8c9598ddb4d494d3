#!/usr/bin/env bash
# Tunnel throughput under a handshake flood: two of our devices in namespaces ns1 and ns2
# joined by a veth pair, iperf3 through the tunnel from ns1 to ns2, while a third namespace
# floods ns2 at a fixed rate with handshake initiations that carry a correct MAC1 for ns2's
# public key:
#   (a) sent to ns2's WireGuard port,
#   (b) the same flood sent to a closed UDP port of ns2,
# measured in turn in one run. What the flood costs beyond its packets reaching the host is
# the difference; the ratio a/b is printed last. The flood paces itself, and each line shows
# the rate it reached, so that a reader sees both cases faced the same flood.
#
#   bench/wg/handshake_flood.sh [path/to/wg_userspace [path/to/handshake_flood]]   (root)
#     BENCH_SECONDS   seconds of iperf3 per measurement (default 8)
#     BENCH_ROUNDS    measurements of each case, alternating, averaged (default 2)
#     BENCH_FLOOD_RATE  initiations per second (default 550000; 0: as fast as it can)
#     BENCH_MAX_PACKETS initiations per flood at most (default 20000000)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
cd "$(dirname "$0")/../.."

OURS=${1:-build-wg/bench/wg/wg_userspace}
FLOOD=${2:-$(dirname "$OURS")/handshake_flood}
SECS=${BENCH_SECONDS:-8}
ROUNDS=${BENCH_ROUNDS:-2}
MAX_PACKETS=${BENCH_MAX_PACKETS:-20000000}
RATE=${BENCH_FLOOD_RATE:-550000}
need_root
need_tools wg iperf3 ip
[ -x "$OURS" ] || die "build wg_userspace first (cmake --build build-wg --target wg_userspace)"
[ -x "$FLOOD" ] || die "build handshake_flood first (cmake --build build-wg --target handshake_flood)"

tag=f$$
NS1=tvw${tag}1 NS2=tvw${tag}2 NS3=tvw${tag}3
make_tmp
on_exit
netns_add "$NS1" "$NS2" "$NS3"
veth "$NS1" tvw${tag}a 192.168.78.1/24 "$NS2" tvw${tag}b 192.168.78.2/24
veth "$NS3" tvw${tag}c 192.168.79.1/24 "$NS2" tvw${tag}d 192.168.79.2/24
make_keys

PIDS=()
for i in 1 2; do
  spawn ip netns exec "tvw${tag}$i" "$OURS" "tv${tag}$i" >/dev/null
  PIDS+=("$LAST")
  wait_for -s 0.05 5 test -S "/var/run/wireguard/tv${tag}$i.sock" || die "no control socket for tv${tag}$i"
done
ip netns exec "$NS1" wg set tv${tag}1 private-key "$tmp/k1" listen-port 51901 \
  peer "$P2" endpoint 192.168.78.2:51902 allowed-ips 10.78.0.2/32
ip netns exec "$NS2" wg set tv${tag}2 private-key "$tmp/k2" listen-port 51902 \
  peer "$P1" endpoint 192.168.78.1:51901 allowed-ips 10.78.0.1/32
ip -n "$NS1" addr add 10.78.0.1/24 dev tv${tag}1; ip -n "$NS1" link set tv${tag}1 up
ip -n "$NS2" addr add 10.78.0.2/24 dev tv${tag}2; ip -n "$NS2" link set tv${tag}2 up
# Nothing listens here: the flood of case (b) meets a closed port.
CLOSED=51999

# Warm up: the first packets wait for the handshake.
iperf_server "$NS2"
sleep 0.5
ip netns exec "$NS1" iperf3 -c 10.78.0.2 -t 1 >/dev/null 2>&1 || true

# flooded PORT: iperf3 Mbit/s from ns1 to ns2 while ns3 floods ns2's PORT; the flood's own
# figure goes to $tmp/flood.PORT.
flooded() {
  local port=$1 fpid out
  spawn ip netns exec "$NS3" "$FLOOD" 192.168.79.2 "$port" "$P2" $((SECS + 3)) "$MAX_PACKETS" \
    "$RATE" >"$tmp/flood.$port"
  fpid=$LAST
  iperf_server "$NS2"
  sleep 1
  out=$(ip netns exec "$NS1" iperf3 -c 10.78.0.2 -t "$SECS" -f m 2>/dev/null |
    awk '/receiver/ {for (i = 1; i <= NF; i++) if ($i == "Mbits/sec") r = $(i-1)} END {print r + 0}')
  wait "$fpid" > /dev/null 2>&1 || true
  forget "$fpid"
  echo "$out"
}

A=() B=() FA=() FB=()
# floodrate PORT: the rate the last flood on PORT reached, per second.
floodrate() { sed -n 's/.*(\([0-9]*\) per second.*/\1/p' "$tmp/flood.$1"; }
for r in $(seq "$ROUNDS"); do
  # Alternating the order keeps a drift of the machine from favouring one case.
  if [ $((r % 2)) = 1 ]; then A+=("$(flooded 51902)"); B+=("$(flooded $CLOSED)")
  else B+=("$(flooded $CLOSED)"); A+=("$(flooded 51902)"); fi
  FA+=("$(floodrate 51902)") FB+=("$(floodrate $CLOSED)")
  echo "round $r: WireGuard port ${A[-1]} Mbit/s ($(cat "$tmp/flood.51902")), closed port ${B[-1]} Mbit/s ($(cat "$tmp/flood.$CLOSED"))"
done
mean() { printf '%s\n' "$@" | awk '{s += $1} END {printf "%.1f", s / NR}'; }
MA=$(mean "${A[@]}") MB=$(mean "${B[@]}")
kill -0 "${PIDS[0]}" "${PIDS[1]}" 2>/dev/null || die "a tunnel process died during the flood"
echo
printf "%-46s %10s Mbit/s\n" "(a) flood to the WireGuard port, throughput" "$MA"
printf "%-46s %10s Mbit/s\n" "(b) flood to a closed port, throughput" "$MB"
TARGET=$RATE; [ "$RATE" = 0 ] && TARGET=unpaced
printf "%-46s %10s per second (target %s)\n" "(a) flood reached" "$(mean "${FA[@]}")" "$TARGET"
printf "%-46s %10s per second (target %s)\n" "(b) flood reached" "$(mean "${FB[@]}")" "$TARGET"
echo "ratio a/b: $(ratio "$MA" "$MB")"
