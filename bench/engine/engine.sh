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
cd "$(dirname "$0")/../.."

OURS=${1:-build/bench/engine/engine_tunnel}
SECS=${BENCH_SECONDS:-8}
[ "$(id -u)" -eq 0 ] || { echo "engine.sh: needs root (namespaces, TUN)"; exit 1; }
for t in wireguard-go wg iperf3 ip socat; do
  command -v "$t" >/dev/null || { echo "engine.sh: needs $t (scripts/install-deps)"; exit 1; }
done
[ -x "$OURS" ] || { echo "engine.sh: build engine_tunnel first"; exit 1; }

tag=e$$
NS1=tve${tag}1 NS2=tve${tag}2
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$NS1" 2>/dev/null || true
  ip netns del "$NS2" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

ip netns add "$NS1"; ip netns add "$NS2"
ip -n "$NS1" link set lo up; ip -n "$NS2" link set lo up
ip link add tv${tag}a netns "$NS1" type veth peer name tv${tag}b netns "$NS2"
ip -n "$NS1" addr add 192.168.79.1/24 dev tv${tag}a
ip -n "$NS2" addr add 192.168.79.2/24 dev tv${tag}b
ip -n "$NS1" link set tv${tag}a up; ip -n "$NS2" link set tv${tag}b up
(umask 077; wg genkey > "$tmp/k1"; wg genkey > "$tmp/k2")
K1=$(cat "$tmp/k1"); K2=$(cat "$tmp/k2")
P1=$(wg pubkey < "$tmp/k1"); P2=$(wg pubkey < "$tmp/k2")
# The first-packet probe connects to this echo server on the far end's mesh address.
ip netns exec "$NS2" socat TCP-LISTEN:7000,reuseaddr,fork EXEC:/bin/cat >/dev/null 2>&1 &
pids+=($!)

cpu_ticks() { local s=0; for p in "$@"; do s=$((s + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo $s; }
rss_kb() { local s=0; for p in "$@"; do s=$((s + $(awk '/^VmRSS/ {print $2}' "/proc/$p/status"))); done; echo $s; }
now_ms() { date +%s%3N; }

# wg_end NS IF KEYFILE PORT IP PEER PEER_IP PEER_EP: one wireguard-go end, set up as the engine does.
wg_end() {
  WG_PROCESS_FOREGROUND=1 ip netns exec "$1" wireguard-go "$2" >/dev/null 2>&1 &
  LAST=$!; pids+=($!)
  for _ in $(seq 200); do [ -S /var/run/wireguard/$2.sock ] && break; sleep 0.005; done
  ip netns exec "$1" wg set "$2" private-key "$3" listen-port "$4" \
    peer "$6" endpoint "$8" allowed-ips "$7/32" persistent-keepalive 25
  ip -n "$1" addr add "$5" peer "$5/24" dev "$2" noprefixroute
  ip -n "$1" link set dev "$2" mtu 1280 up
  ip -n "$1" route add "${5%.*}.0/24" dev "$2"
}
# our_end NS KEY PORT IP PEER PEER_IP PEER_EP [args]: one engine end; waits until it is ready.
our_end() {
  local ns=$1 out=$tmp/out.$RANDOM; shift
  ip netns exec "$ns" "$OURS" "$@" > "$out" &
  LAST=$!; pids+=($!)
  for _ in $(seq 1000); do grep -q ready "$out" 2>/dev/null && break; sleep 0.01; done
}
probe_ms() {  # from $1 (ms timestamp) to the first TCP connection from NS1 to 10.78.0.2:7000
  until ip netns exec "$NS1" socat -T1 /dev/null TCP:10.78.0.2:7000,connect-timeout=0.2 2>/dev/null; do
    [ $(( $(now_ms) - $1 )) -lt 10000 ] || break
  done
  echo $(( $(now_ms) - $1 ))
}

run_iperf() {
  ip netns exec "$NS1" iperf3 -c 10.78.0.2 -t "$SECS" -f m "$@" 2>/dev/null |
    awk '/receiver/ {for (i = 1; i <= NF; i++) { if ($i == "Mbits/sec") r = $(i-1); if ($i == "MBytes") m = $(i-1); if ($i == "GBytes") m = $(i-1) * 1024 } } END {print r, m}'
}

declare -A R
measure() {  # IMPL
  local impl=$1 a b
  if [ "$impl" = ours ]; then
    our_end "$NS2" "$K2" 51902 10.78.0.2 "$P1" 10.78.0.1 192.168.79.1:51901; b=$LAST
    local t0; t0=$(now_ms)
    ip netns exec "$NS1" "$OURS" "$K1" 51901 10.78.0.1 "$P2" 10.78.0.2 192.168.79.2:51902 > "$tmp/ours1" &
    a=$!; pids+=($!)
    R[$impl.first]=$(probe_ms "$t0")
  else
    wg_end "$NS2" tvg${tag}2 "$tmp/k2" 51902 10.78.0.2 "$P1" 10.78.0.1 192.168.79.1:51901; b=$LAST
    local t0; t0=$(now_ms)
    wg_end "$NS1" tvg${tag}1 "$tmp/k1" 51901 10.78.0.1 "$P2" 10.78.0.2 192.168.79.2:51902; a=$LAST
    R[$impl.first]=$(probe_ms "$t0")
  fi
  sleep 0.5
  R[$impl.rss1]=$(rss_kb "$a")
  local mb=0 ticks=0
  for mode in "1:" "1:-R" "4:" "4:-R"; do
    local streams=${mode%%:*} rev=${mode#*:}
    ip netns exec "$NS2" iperf3 -s -D -1 >/dev/null 2>&1 || true
    sleep 0.3
    local c0; c0=$(cpu_ticks "$a" "$b")
    local out; out=$(run_iperf -P "$streams" $rev)
    local c1; c1=$(cpu_ticks "$a" "$b")
    R[$impl.$streams$rev]=${out%% *}
    mb=$(awk -v x="$mb" -v y="${out##* }" 'BEGIN {print x + y}')
    ticks=$((ticks + c1 - c0))
  done
  R[$impl.cpu]=$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v mb="$mb" 'BEGIN {printf "%.2f", (t / hz) / (mb / 1024)}')
  kill "$a" "$b"; wait "$a" "$b" 2>/dev/null || true

  # Ten tunnels in one namespace: one process for ours, ten for the reference.
  if [ "$impl" = ours ]; then
    our_end "$NS1" "$K1" 51901 10.78.0.1 "$P2" 10.78.0.2 192.168.79.2:51902 --extra 9
    R[$impl.rss10]=$(rss_kb "$LAST"); kill "$LAST"; wait "$LAST" 2>/dev/null || true
  else
    local ten=()
    for i in $(seq 0 9); do
      wg_end "$NS1" tvg${tag}m$i "$tmp/k1" $((51910 + i)) 10.79.$i.1 "$P2" 10.79.$i.2 192.168.79.2:51902
      ten+=($LAST)
    done
    R[$impl.rss10]=$(rss_kb "${ten[@]}"); kill "${ten[@]}"; wait "${ten[@]}" 2>/dev/null || true
  fi
}

measure ref
measure ours

printf '\n%-40s %12s %12s %8s\n' "" "ours" "wireguard-go" "ratio"
row() {
  local a=${R[ours.$2]} b=${R[ref.$2]}
  printf '%-40s %12s %12s %8s\n' "$1 ($3)" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}')"
}
row "throughput 1 stream  ns1->ns2" 1 "Mbit/s"
row "throughput 1 stream  ns2->ns1" 1-R "Mbit/s"
row "throughput 4 streams ns1->ns2" 4 "Mbit/s"
row "throughput 4 streams ns2->ns1" 4-R "Mbit/s"
row "CPU seconds per GB (both ends)" cpu "s"
row "start to first TCP connection" first "ms"
row "resident memory, 1 tunnel" rss1 "KiB"
row "resident memory, 10 tunnels" rss10 "KiB"
echo
echo "ratio ours/reference: throughput 1 stream $(awk -v a="${R[ours.1]}" -v b="${R[ref.1]}" 'BEGIN {printf "%.2f", a / b}'), CPU per GB $(awk -v a="${R[ours.cpu]}" -v b="${R[ref.cpu]}" 'BEGIN {printf "%.2f", a / b}'), memory with 10 tunnels $(awk -v a="${R[ours.rss10]}" -v b="${R[ref.rss10]}" 'BEGIN {printf "%.2f", a / b}')"
