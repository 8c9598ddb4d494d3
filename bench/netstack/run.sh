#!/usr/bin/env bash
# Proxy mode against adapter mode, in one run over the same topology: namespace A holds our end,
# namespace B wireguard-go (10.77.0.1) with an HTTP server, joined by a veth pair. Our end is
# first our WireGuard device over a kernel TUN interface (adapter mode: curl talks to the mesh
# directly), then a proxy-mode tunnel over the user-space stack (curl goes through its local
# SOCKS5 proxy). Same keys, ports and peer for both.
#
#   bench/netstack/run.sh [path/to/netstack_bench]   (root; default build/bench/netstack/netstack_bench)
#
# Prints: bulk download throughput (median of BENCH_RUNS downloads of BENCH_MB MiB), the time to
# first byte of a small request (median of 20), resident memory of the proxy-mode process idle
# and with 1000 idle proxied connections; the ratios proxy/adapter last.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
cd "$(dirname "$0")/../.."

BIN=${1:-build/bench/netstack/netstack_bench}
MB=${BENCH_MB:-1024}
RUNS=${BENCH_RUNS:-3}
IDLE=${BENCH_IDLE:-1000}
need_root
need_tools wireguard-go wg ip curl
say_wireguard_go
[ -x "$BIN" ] || { echo "run.sh: build netstack_bench first (cmake --build build --target netstack_bench)"; exit 1; }
BIN=$(realpath "$BIN")

tag=n$$
NSA=tvn${tag}a NSB=tvn${tag}b WGIF=tvn${tag}g OURIF=tvn${tag}o
make_tmp
on_exit
ulimit -n 16384

netns_add "$NSA" "$NSB"
veth "$NSA" tv${tag}a 192.168.79.1/24 "$NSB" tv${tag}b 192.168.79.2/24
make_keys

WG_PROCESS_FOREGROUND=1 spawn ip netns exec "$NSB" wireguard-go "$WGIF" >/dev/null 2>&1
wait_for -s 0.05 5 test -S "/var/run/wireguard/$WGIF.sock" || die "wireguard-go did not open $WGIF's control socket"
ip netns exec "$NSB" wg set "$WGIF" private-key "$tmp/k2" listen-port 51820 \
  peer "$P1" allowed-ips 10.77.0.2/32 endpoint 192.168.79.1:51830
ip -n "$NSB" addr add 10.77.0.1/24 dev "$WGIF"
ip -n "$NSB" link set "$WGIF" up

# HTTP on the peer: port 8080 answers with MB MiB, port 8081 with 1 KiB; port 9000 holds
# connections open.
spawn ip netns exec "$NSB" "$BIN" http-server 10.77.0.1:8080 $((MB << 20)) > "$tmp/big.out"
spawn ip netns exec "$NSB" "$BIN" http-server 10.77.0.1:8081 1024 > "$tmp/small.out"
spawn ip netns exec "$NSB" "$BIN" hold-server 10.77.0.1:9000 > "$tmp/hold.out"

wait_ready() { wait_for -s 0.05 10 grep -q ready "$1" || die "$1 never got ready"; }
for f in big small hold; do wait_ready "$tmp/$f.out"; done
# measure WHAT RUNS curl-arguments...: curl in namespace A; the median of one -w value.
measure() {
  local v; v=$(curl_median "$NSA" "$@")
  [ "$v" != fail ] || die "curl failed: $*"
  echo "$v"
}

# --- adapter mode ---------------------------------------------------------------------------
spawn ip netns exec "$NSA" "$BIN" adapter "$OURIF" "$K1" 51830 "$P2" 10.77.0.1 192.168.79.2:51820 > "$tmp/adapter.out"
apid=$LAST
wait_ready "$tmp/adapter.out"
ip -n "$NSA" addr add 10.77.0.2/24 dev "$OURIF"
ip -n "$NSA" link set "$OURIF" up
measure http_code 1 http://10.77.0.1:8081/ >/dev/null   # handshake
a_bps=$(measure speed_download "$RUNS" http://10.77.0.1:8080/)
a_ttfb=$(measure time_starttransfer 20 http://10.77.0.1:8081/)
stop_pids "$apid"

# --- proxy mode -----------------------------------------------------------------------------
spawn ip netns exec "$NSA" "$BIN" proxy "$K1" 51830 10.77.0.2 10.77.0.0/24 18080 "$P2" 10.77.0.1 192.168.79.2:51820 \
  > "$tmp/proxy.out"
ppid=$LAST
wait_ready "$tmp/proxy.out"
PX=(--socks5-hostname 127.0.0.1:18080)
measure http_code 1 "${PX[@]}" http://10.77.0.1:8081/ >/dev/null
p_bps=$(measure speed_download "$RUNS" "${PX[@]}" http://10.77.0.1:8080/)
p_ttfb=$(measure time_starttransfer 20 "${PX[@]}" http://10.77.0.1:8081/)
rss_idle=$(rss_kb "$ppid")
spawn ip netns exec "$NSA" "$BIN" idle-clients 127.0.0.1:18080 10.77.0.1:9000 "$IDLE" > "$tmp/idle.out"
wait_ready "$tmp/idle.out"
sleep 1
rss_busy=$(rss_kb "$ppid")
threads=$(ls /proc/"$ppid"/task | wc -l)

echo "download ${MB} MiB (median of $RUNS):"
echo "  adapter mode            $(mbs "$a_bps")"
echo "  proxy mode (SOCKS5)     $(mbs "$p_bps")"
echo "time to first byte, 1 KiB (median of 20):"
echo "  adapter mode            $(ms "$a_ttfb")"
echo "  proxy mode (SOCKS5)     $(ms "$p_ttfb")"
echo "proxy-mode process, resident memory:"
echo "  idle                    $((rss_idle / 1024)) MiB"
echo "  $IDLE idle connections   $((rss_busy / 1024)) MiB ($(( (rss_busy - rss_idle) / IDLE )) KiB each, $threads threads)"
awk -v p="$p_bps" -v a="$a_bps" -v pt="$p_ttfb" -v at="$a_ttfb" \
  'BEGIN {printf "ratio proxy/adapter: throughput %.2f (goal >= 0.5), time to first byte %.2f\n", p / a, pt / at}'
