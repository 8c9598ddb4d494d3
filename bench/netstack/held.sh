#!/usr/bin/env bash
# A proxied request while many connections are held: namespace A holds a proxy-mode tunnel over
# the user-space stack, namespace B wireguard-go (10.77.0.1) with an HTTP server and a server
# that keeps connections open, joined by a veth pair. curl goes through the tunnel's SOCKS5
# proxy; an idle client opens BENCH_HELD connections through the same proxy and keeps them.
#
#   bench/netstack/held.sh [path/to/netstack_bench]   (root; default build/bench/netstack/netstack_bench)
#
# Prints the time to first byte of a small request (median of BENCH_RUNS) with none and with
# BENCH_HELD idle connections held, the proxy-mode process's CPU over BENCH_IDLE_SECS seconds
# while they sit idle, and the ratio held/none last.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
cd "$(dirname "$0")/../.."

BIN=${1:-build/bench/netstack/netstack_bench}
HELD=${BENCH_HELD:-5000}
RUNS=${BENCH_RUNS:-30}
SECS=${BENCH_IDLE_SECS:-5}
need_root
need_tools wireguard-go wg ip curl
say_wireguard_go
[ -x "$BIN" ] || { echo "held.sh: build netstack_bench first (cmake --build build --target netstack_bench)"; exit 1; }
BIN=$(realpath "$BIN")

tag=h$$
NSA=tvn${tag}a NSB=tvn${tag}b WGIF=tvn${tag}g
make_tmp
on_exit
# Each held connection costs a descriptor in the client and the server, two in the proxy.
want=$((2 * HELD + 1024)) hard=$(ulimit -Hn)
[ "$hard" = unlimited ] || [ "$hard" -ge "$want" ] || ulimit -Hn "$want" 2>/dev/null ||
  die "needs $want descriptors per process; the hard limit is $hard"
ulimit -n "$want"

netns_add "$NSA" "$NSB"
veth "$NSA" tv${tag}a 192.168.79.1/24 "$NSB" tv${tag}b 192.168.79.2/24
make_keys

WG_PROCESS_FOREGROUND=1 spawn ip netns exec "$NSB" wireguard-go "$WGIF" >/dev/null 2>&1
wait_for -s 0.05 5 test -S "/var/run/wireguard/$WGIF.sock" || die "wireguard-go did not open $WGIF's control socket"
ip netns exec "$NSB" wg set "$WGIF" private-key "$tmp/k2" listen-port 51820 \
  peer "$P1" allowed-ips 10.77.0.2/32 endpoint 192.168.79.1:51830
ip -n "$NSB" addr add 10.77.0.1/24 dev "$WGIF"
ip -n "$NSB" link set "$WGIF" up

spawn ip netns exec "$NSB" "$BIN" http-server 10.77.0.1:8081 1024 > "$tmp/small.out"
spawn ip netns exec "$NSB" "$BIN" hold-server 10.77.0.1:9000 > "$tmp/hold.out"
wait_ready() { wait_for -s 0.05 10 grep -q ready "$1" || die "$1 never got ready"; }
for f in small hold; do wait_ready "$tmp/$f.out"; done

spawn ip netns exec "$NSA" "$BIN" proxy "$K1" 51830 10.77.0.2 10.77.0.0/24 18080 "$P2" 10.77.0.1 192.168.79.2:51820 \
  > "$tmp/proxy.out"
ppid=$LAST
wait_ready "$tmp/proxy.out"
PX=(--socks5-hostname 127.0.0.1:18080)
ttfb() {
  local v; v=$(curl_median "$NSA" time_starttransfer "$RUNS" "${PX[@]}" http://10.77.0.1:8081/)
  [ "$v" != fail ] || die "curl failed"
  echo "$v"
}
curl_median "$NSA" http_code 1 "${PX[@]}" http://10.77.0.1:8081/ >/dev/null   # handshake
none=$(ttfb)
load_none=$(cut -d' ' -f1-3 /proc/loadavg)

t0=$(now_ms)
spawn ip netns exec "$NSA" "$BIN" idle-clients 127.0.0.1:18080 10.77.0.1:9000 "$HELD" > "$tmp/idle.out"
wait_for -s 0.2 600 grep -q ready "$tmp/idle.out" || die "the idle client never got its $HELD connections"
opened=$(( $(now_ms) - t0 ))
sleep 2
hz=$(getconf CLK_TCK)
c0=$(cpu_ticks "$ppid"); s0=${EPOCHREALTIME//[!0-9]/}
sleep "$SECS"
c1=$(cpu_ticks "$ppid"); s1=${EPOCHREALTIME//[!0-9]/}
load_idle=$(cut -d' ' -f1-3 /proc/loadavg)
held=$(ttfb)
load_held=$(cut -d' ' -f1-3 /proc/loadavg)

echo "time to first byte, 1 KiB through the SOCKS5 proxy (median of $RUNS):"
echo "  no connections held        $(ms "$none")   (load $load_none)"
echo "  $HELD idle connections held $(ms "$held")   (load $load_held)"
echo "opening the $HELD connections took $opened ms"
awk -v c=$((c1 - c0)) -v hz="$hz" -v us=$((s1 - s0)) -v n="$HELD" -v l="$load_idle" \
  'BEGIN {printf "proxy-mode process CPU with %d idle connections held: %.2f%% of one core over %.1f s (load %s)\n", n, 100 * c / hz / (us / 1e6), us / 1e6, l}'
awk -v h="$held" -v z="$none" 'BEGIN {printf "ratio held/none, time to first byte: %.2f (goal <= 2)\n", h / z}'
