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
. "$(dirname "$0")/../lib.sh"
cd "$(dirname "$0")/../.."

BUILD=${1:-build}
TAVRIN=$BUILD/tavrin CTL=$BUILD/fake-controller
SECS=${BENCH_SECONDS:-8}
need_root
need_tools wireguard-go wg iperf3 ip socat curl python3
say_wireguard_go
[ -x "$TAVRIN" ] && [ -x "$CTL" ] || { echo "daemons.sh: build tavrin and fake-controller in $BUILD first"; exit 1; }
TAVRIN=$(realpath "$TAVRIN") CTL=$(realpath "$CTL")

tag=d$$
NS1=tve${tag}1 NS2=tve${tag}2
NET=00000000000000b1
make_tmp
on_exit
netns_add "$NS1" "$NS2"
veth "$NS1" tv${tag}a 192.168.80.1/24 "$NS2" tv${tag}b 192.168.80.2/24
ip -n "$NS1" route add default via 192.168.80.2
ip -n "$NS2" route add default via 192.168.80.1
# B's spare TUN interface gives its tunnels other names than A's, so their wg sockets differ.
ip -n "$NS2" tuntap add dev utun0 mode tun
make_keys
echo_server "$NS2" 7001
# first_ms T0 ADDR: ms from T0 to the first TCP connection from NS1 to ADDR:7001
first_ms() { first_tcp_ms "$NS1" "$1" "$2:7001" 30000; }

# --- reference: wireguard-go ends, set up the way the engine sets up its tunnels ---
wg_end "$NS2" tvg${tag}2 "$tmp/k2" 51902 10.80.0.2 "$P1" 10.80.0.1 192.168.80.1:51901; b=$LAST
t0=$(now_ms)
wg_end "$NS1" tvg${tag}1 "$tmp/k1" 51901 10.80.0.1 "$P2" 10.80.0.2 192.168.80.2:51902; a=$LAST
R[ref.first]=$(first_ms "$t0" 10.80.0.2)
sleep 0.5
R[ref.rss1]=$(rss_kb "$a")
iperf_modes "$NS1" "$NS2" 10.80.0.2 "$SECS" ref "$a" "$b"
stop_pids "$a" "$b"
ten=()
for i in $(seq 0 9); do
  wg_end "$NS1" tvg${tag}m$i "$tmp/k1" $((51910 + i)) 10.81.$i.1 "$P2" 10.81.$i.2 192.168.80.2:51902
  ten+=("$LAST")
done
R[ref.rss10]=$(rss_kb "${ten[@]}")
stop_pids "${ten[@]}"

# --- ours: two daemons, the controller in A, each daemon reaching it on its own loopback ---
start_controller "$NS1" 192.168.80.1 /dev/null "$NS1" "$NS2"
wait_for -s 0.05 5 test -s "$tmp/url" || die "the controller did not start"
wait_for -s 0.05 5 ctl network '{"id":"'$NET'","cidr":"10.80.0.0/24","sync":{"interval":3}}' ||
  die "the controller refused the network"
for i in $(seq 1 9); do ctl network '{"id":"00000000000000c'$i'","cidr":"10.81.'$i'.0/24"}'; done

on() {  # on alpha|beta tavrin-arguments...: one command line of the daemon in A or B
  local ns=$NS1; [ "$1" = beta ] && ns=$NS2
  tavrin_in "$ns" "$tmp/$1" "${@:2}"
}
daemon() {  # daemon NS LABEL: starts a daemon; sets LAST
  tavrin_daemon "$1" "$tmp/$2" "$tmp/$2.log" || die "daemon $2 did not start: $(cat "$tmp/$2.log")"
}
daemon "$NS1" alpha; a=$LAST
daemon "$NS2" beta; b=$LAST
t0=$(now_ms)
on alpha join "$NET" --controller http://127.0.0.1:7000 --name alpha >/dev/null
on beta join "$NET" --controller http://127.0.0.1:7000 --name beta >/dev/null
beta_ip=""
beta_up() {
  beta_ip=$(on beta -j status | python3 -c 'import json,sys; n=json.load(sys.stdin)["networks"][0]; print(n["ip"] if n["status"]=="OK" else "")')
  [ -n "$beta_ip" ]
}
wait_for -s 0.05 30 beta_up || true
R[ours.first]=$(first_ms "$t0" "$beta_ip")
sleep 0.5
R[ours.rss1]=$(rss_kb "$a")
iperf_modes "$NS1" "$NS2" "$beta_ip" "$SECS" ours "$a" "$b"
for i in $(seq 1 9); do on alpha join 00000000000000c$i --controller http://127.0.0.1:7000 --name alpha >/dev/null; done
ten_up() {
  [ "$(on alpha -j status | python3 -c 'import json,sys; print(sum(n["status"]=="OK" for n in json.load(sys.stdin)["networks"]))')" = 10 ]
}
wait_for 30 ten_up || true
sleep 0.5
R[ours.rss10]=$(rss_kb "$a")
R[ours.tunnels]=$(ip -n "$NS1" -o link | grep -c utun || true)

compare_header 44
row() { compare_row 44 "$@"; }  # label key unit
row "throughput 1 stream  A->B" 1 "Mbit/s"
row "throughput 1 stream  B->A" 1-R "Mbit/s"
row "throughput 4 streams A->B" 4 "Mbit/s"
row "throughput 4 streams B->A" 4-R "Mbit/s"
row "CPU seconds per GB (both ends)" cpu "s"
row "to first TCP connection (ours: from join)" first "ms"
row "resident memory, 1 tunnel" rss1 "KiB"
row "resident memory, 10 tunnels (ours: ${R[ours.tunnels]} up)" rss10 "KiB"
echo
echo "ratio ours/reference: throughput 1 stream $(ratio "${R[ours.1]}" "${R[ref.1]}"), CPU per GB $(ratio "${R[ours.cpu]}" "${R[ref.cpu]}"), memory with 10 tunnels $(ratio "${R[ours.rss10]}" "${R[ref.rss10]}")"
