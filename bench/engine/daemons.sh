#!/usr/bin/env bash
# Two tavrin daemons against two wireguard-go ends, in one run over the same topology (two
# namespaces joined by a veth pair). The daemons join one network through the scriptable
# controller and tunnel to each other; the reference ends are wireguard-go set up with wg and ip.
#
#   bench/engine/daemons.sh [build-dir]   (root; default build, which must hold tavrin and
#                                          fake-controller)
#
# Prints per implementation: iperf3 throughput (1 and 4 streams, both ways), CPU seconds per GB
# moved (both ends' processes), the time to the first TCP connection through the tunnel (ours:
# from the first `tavrin join`; reference: from starting wireguard-go), and resident memory
# with one and with ten tunnels up (ours: one daemon; reference: one process per tunnel); the
# ratios ours/reference last.
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=${1:-build}
TAVRIN=$BUILD/tavrin CTL=$BUILD/fake-controller
SECS=${BENCH_SECONDS:-8}
[ "$(id -u)" -eq 0 ] || { echo "daemons.sh: needs root (namespaces, TUN)"; exit 1; }
for t in wireguard-go wg iperf3 ip socat curl python3; do
  command -v "$t" >/dev/null || { echo "daemons.sh: needs $t (scripts/install-deps)"; exit 1; }
done
[ -x "$TAVRIN" ] && [ -x "$CTL" ] || { echo "daemons.sh: build tavrin and fake-controller in $BUILD first"; exit 1; }
TAVRIN=$(realpath "$TAVRIN") CTL=$(realpath "$CTL")

tag=d$$
NS1=tve${tag}1 NS2=tve${tag}2
NET=00000000000000b1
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
ip -n "$NS1" addr add 192.168.80.1/24 dev tv${tag}a
ip -n "$NS2" addr add 192.168.80.2/24 dev tv${tag}b
ip -n "$NS1" link set tv${tag}a up; ip -n "$NS2" link set tv${tag}b up
ip -n "$NS1" route add default via 192.168.80.2
ip -n "$NS2" route add default via 192.168.80.1
# B's spare TUN interface gives its tunnels other names than A's, so their wg sockets differ.
ip -n "$NS2" tuntap add dev utun0 mode tun
(umask 077; wg genkey > "$tmp/k1"; wg genkey > "$tmp/k2")
P1=$(wg pubkey < "$tmp/k1"); P2=$(wg pubkey < "$tmp/k2")
ip netns exec "$NS2" socat TCP-LISTEN:7001,reuseaddr,fork EXEC:/bin/cat >/dev/null 2>&1 &
pids+=($!)

cpu_ticks() { local s=0; for p in "$@"; do s=$((s + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo $s; }
rss_kb() { local s=0; for p in "$@"; do s=$((s + $(awk '/^VmRSS/ {print $2}' "/proc/$p/status"))); done; echo $s; }
now_ms() { date +%s%3N; }
first_tcp_ms() {  # first_tcp_ms T0 ADDR: ms from T0 to the first TCP connection from NS1 to ADDR:7001
  until ip netns exec "$NS1" socat -T1 /dev/null TCP:"$2":7001,connect-timeout=0.2 2>/dev/null; do
    [ $(( $(now_ms) - $1 )) -lt 30000 ] || break
  done
  echo $(( $(now_ms) - $1 ))
}

declare -A R
# throughput IMPL FAR_ADDR PID...: iperf3 to the far mesh address, CPU of the given processes.
throughput() {
  local impl=$1 far=$2; shift 2
  local mb=0 ticks=0
  for mode in "1:" "1:-R" "4:" "4:-R"; do
    local streams=${mode%%:*} rev=${mode#*:}
    ip netns exec "$NS2" iperf3 -s -D -1 >/dev/null 2>&1 || true
    sleep 0.3
    local c0; c0=$(cpu_ticks "$@")
    local out
    out=$(ip netns exec "$NS1" iperf3 -c "$far" -t "$SECS" -f m -P "$streams" $rev 2>/dev/null |
      awk '/receiver/ {for (i = 1; i <= NF; i++) { if ($i == "Mbits/sec") r = $(i-1); if ($i == "MBytes") m = $(i-1); if ($i == "GBytes") m = $(i-1) * 1024 } } END {print r, m}')
    local c1; c1=$(cpu_ticks "$@")
    R[$impl.$streams$rev]=${out%% *}
    mb=$(awk -v x="$mb" -v y="${out##* }" 'BEGIN {print x + y}')
    ticks=$((ticks + c1 - c0))
  done
  R[$impl.cpu]=$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v mb="$mb" 'BEGIN {printf "%.2f", (t / hz) / (mb / 1024)}')
}

# --- reference: wireguard-go ends, set up the way the engine sets up its tunnels ---
wg_end() {  # NS IF KEYFILE PORT IP PEER PEER_IP PEER_EP
  WG_PROCESS_FOREGROUND=1 ip netns exec "$1" wireguard-go "$2" >/dev/null 2>&1 &
  LAST=$!; pids+=($!)
  for _ in $(seq 200); do [ -S /var/run/wireguard/$2.sock ] && break; sleep 0.005; done
  ip netns exec "$1" wg set "$2" private-key "$3" listen-port "$4" \
    peer "$6" endpoint "$8" allowed-ips "$7/32" persistent-keepalive 25
  ip -n "$1" addr add "$5" peer "$5/24" dev "$2" noprefixroute
  ip -n "$1" link set dev "$2" mtu 1280 up
  ip -n "$1" route add "${5%.*}.0/24" dev "$2"
}
wg_end "$NS2" tvg${tag}2 "$tmp/k2" 51902 10.80.0.2 "$P1" 10.80.0.1 192.168.80.1:51901; b=$LAST
t0=$(now_ms)
wg_end "$NS1" tvg${tag}1 "$tmp/k1" 51901 10.80.0.1 "$P2" 10.80.0.2 192.168.80.2:51902; a=$LAST
R[ref.first]=$(first_tcp_ms "$t0" 10.80.0.2)
sleep 0.5
R[ref.rss1]=$(rss_kb "$a")
throughput ref 10.80.0.2 "$a" "$b"
kill "$a" "$b"; wait "$a" "$b" 2>/dev/null || true
ten=()
for i in $(seq 0 9); do
  wg_end "$NS1" tvg${tag}m$i "$tmp/k1" $((51910 + i)) 10.81.$i.1 "$P2" 10.81.$i.2 192.168.80.2:51902
  ten+=($LAST)
done
R[ref.rss10]=$(rss_kb "${ten[@]}")
kill "${ten[@]}"; wait "${ten[@]}" 2>/dev/null || true

# --- ours: two daemons, the controller in A, each daemon reaching it on its own loopback ---
ip netns exec "$NS1" "$CTL" --listen 192.168.80.1:7000 --url-file "$tmp/url" >/dev/null 2>&1 &
pids+=($!)
for ns in "$NS1" "$NS2"; do
  ip netns exec "$ns" socat TCP-LISTEN:7000,bind=127.0.0.1,fork,reuseaddr TCP:192.168.80.1:7000 >/dev/null 2>&1 &
  pids+=($!)
done
for _ in $(seq 100); do [ -s "$tmp/url" ] && break; sleep 0.05; done
ctl() { ip netns exec "$NS1" curl -fs -X POST "http://127.0.0.1:7000/_control/$1" -d "$2" >/dev/null; }
for _ in $(seq 100); do ctl network '{"id":"'$NET'","cidr":"10.80.0.0/24","sync":{"interval":3}}' && break; sleep 0.05; done
for i in $(seq 1 9); do ctl network '{"id":"00000000000000c'$i'","cidr":"10.81.'$i'.0/24"}'; done

daemon() {  # NS LABEL: starts a daemon; sets LAST
  mkdir -p "$tmp/$2"
  ip netns exec "$1" env TAVRIN_STATE="$tmp/$2" TAVRIN_API=127.0.0.1:8744 "$TAVRIN" daemon >"$tmp/$2.log" 2>&1 &
  LAST=$!; pids+=($!)
  for _ in $(seq 100); do
    ip netns exec "$1" env TAVRIN_STATE="$tmp/$2" "$TAVRIN" status >/dev/null 2>&1 && break; sleep 0.05
  done
}
on() { local ns=$NS1 label=$1; shift; [ "$label" = beta ] && ns=$NS2; ip netns exec "$ns" env TAVRIN_STATE="$tmp/$label" "$TAVRIN" "$@"; }
daemon "$NS1" alpha; a=$LAST
daemon "$NS2" beta; b=$LAST
t0=$(now_ms)
on alpha join "$NET" --controller http://127.0.0.1:7000 --name alpha >/dev/null
on beta join "$NET" --controller http://127.0.0.1:7000 --name beta >/dev/null
beta_ip=""
until [ -n "$beta_ip" ] || [ $(( $(now_ms) - t0 )) -gt 30000 ]; do
  beta_ip=$(on beta -j status | python3 -c 'import json,sys; n=json.load(sys.stdin)["networks"][0]; print(n["ip"] if n["status"]=="OK" else "")')
  [ -n "$beta_ip" ] || sleep 0.05
done
R[ours.first]=$(first_tcp_ms "$t0" "$beta_ip")
sleep 0.5
R[ours.rss1]=$(rss_kb "$a")
throughput ours "$beta_ip" "$a" "$b"
for i in $(seq 1 9); do on alpha join 00000000000000c$i --controller http://127.0.0.1:7000 --name alpha >/dev/null; done
for _ in $(seq 300); do
  [ "$(on alpha -j status | python3 -c 'import json,sys; print(sum(n["status"]=="OK" for n in json.load(sys.stdin)["networks"]))')" = 10 ] && break
  sleep 0.1
done
sleep 0.5
R[ours.rss10]=$(rss_kb "$a")
R[ours.tunnels]=$(ip -n "$NS1" -o link | grep -c utun || true)

printf '\n%-44s %12s %12s %8s\n' "" "ours" "wireguard-go" "ratio"
row() {
  local x=${R[ours.$2]} y=${R[ref.$2]}
  printf '%-44s %12s %12s %8s\n' "$1 ($3)" "$x" "$y" "$(awk -v a="$x" -v b="$y" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}')"
}
row "throughput 1 stream  A->B" 1 "Mbit/s"
row "throughput 1 stream  B->A" 1-R "Mbit/s"
row "throughput 4 streams A->B" 4 "Mbit/s"
row "throughput 4 streams B->A" 4-R "Mbit/s"
row "CPU seconds per GB (both ends)" cpu "s"
row "to first TCP connection (ours: from join)" first "ms"
row "resident memory, 1 tunnel" rss1 "KiB"
row "resident memory, 10 tunnels (ours: ${R[ours.tunnels]} up)" rss10 "KiB"
echo
echo "ratio ours/reference: throughput 1 stream $(awk -v a="${R[ours.1]}" -v b="${R[ref.1]}" 'BEGIN {printf "%.2f", a / b}'), CPU per GB $(awk -v a="${R[ours.cpu]}" -v b="${R[ref.cpu]}" 'BEGIN {printf "%.2f", a / b}'), memory with 10 tunnels $(awk -v a="${R[ours.rss10]}" -v b="${R[ref.rss10]}" 'BEGIN {printf "%.2f", a / b}')"
