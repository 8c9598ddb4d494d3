#!/usr/bin/env bash
# Throughput to the internet through an exit, three ways over one row of namespaces in one run:
# near (the device) -- mid (the exit) -- far (the internet: 198.51.100.20 on its loopback, an
# iperf3 server there).
#
#   direct     mid only forwards and masquerades, no tunnel: the baseline;
#   ours       a tavrin daemon in near (alpha) uses a tavrin daemon in mid (beta) as its exit,
#              beta serving after the controller asks it to; alpha -> tunnel -> beta -> NAT -> far;
#   reference  wireguard-go in near (allowed-ips 0.0.0.0/0, a route to far through it) and in
#              mid, which forwards into a masquerade table written here.
#
#   bench/engine/exit.sh [build-dir]   (root; default build, which must hold tavrin and
#                                       fake-controller)
#
# Prints the iperf3 throughput (one stream, near -> far and far -> near, BENCH_SECONDS each,
# default 8) of each way, then the ratios ours/direct and ours/reference last.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
cd "$(dirname "$0")/../.."

BUILD=${1:-build}
TAVRIN=$BUILD/tavrin CTL=$BUILD/fake-controller
SECS=${BENCH_SECONDS:-8}
need_root
need_tools wireguard-go wg iperf3 ip nft socat curl python3
say_wireguard_go
[ -x "$TAVRIN" ] && [ -x "$CTL" ] || { echo "exit.sh: build tavrin and fake-controller in $BUILD first"; exit 1; }
TAVRIN=$(realpath "$TAVRIN") CTL=$(realpath "$CTL")

tag=x$$
NEAR=tvn${tag} MID=tvm${tag} FAR=tvf${tag}
NET=00000000000000e1
FAR_IP=198.51.100.20
NEAR_IP=10.231.1.2 MID_IP=10.231.1.1
TO_FAR=tv${tag}mf  # mid's end of the link to far: the masquerade's way out
make_tmp
on_exit
netns_add "$NEAR" "$MID" "$FAR"
veth "$NEAR" tv${tag}n "$NEAR_IP/24" "$MID" tv${tag}mn "$MID_IP/24"
veth "$MID" "$TO_FAR" 10.231.2.1/24 "$FAR" tv${tag}f 10.231.2.2/24
ip -n "$NEAR" route add default via "$MID_IP"
ip -n "$MID" route add default via 10.231.2.2
ip -n "$FAR" addr add "$FAR_IP/32" dev lo
# far has no way back to near's link: only what mid masquerades gets an answer.

mid_nft() { ip netns exec "$MID" nft "$@"; }
forwarding() { ip netns exec "$MID" sysctl -q -w net.ipv4.ip_forward="$1"; }

# throughput KEY: one stream near -> far and far -> near (-R); R[KEY.up], R[KEY.down] in Mbit/s.
throughput() {
  local dir key=$1 out
  for dir in up down; do
    local rev=""; [ "$dir" = down ] && rev=-R
    iperf_server "$FAR"
    sleep 0.3
    out=$(ip netns exec "$NEAR" iperf3 -c "$FAR_IP" -t "$SECS" -J $rev 2>/dev/null || true)
    R[$key.$dir]=$(python3 -c 'import json,sys
try: print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))
except Exception: print(0)' <<<"$out")
  done
}
# carried NS IF KEY: dies unless IF in NS sent at least a megabyte, so a figure is never that of
# a way around the tunnel.
carried() {
  local tx; tx=$(ip netns exec "$1" cat "/sys/class/net/$2/statistics/tx_bytes" 2>/dev/null || echo 0)
  [ "$tx" -ge 1000000 ] || die "$3: the traffic did not go through $2"
}
reaches_far() { ip netns exec "$NEAR" socat -T1 /dev/null TCP:"$FAR_IP":5201,connect-timeout=0.5; }

# --- direct: forwarding and a plain masquerade in mid ---
forwarding 1
mid_nft -f - <<EOF
table ip tvbench-direct {
  chain tvpost { type nat hook postrouting priority 100; oifname "$TO_FAR" masquerade; }
}
EOF
throughput direct
mid_nft delete table ip tvbench-direct

# --- reference: wireguard-go at both ends, the kernel's NAT in mid ---
make_keys
mid_nft -f - <<EOF
table ip tvbench-exit {
  chain tvforward {
    type filter hook forward priority 0; policy drop;
    iifname "tvg${tag}e" accept
    ct state established,related accept
  }
  chain tvpost { type nat hook postrouting priority 100; oifname "$TO_FAR" masquerade; }
}
EOF
wg_end "$MID" tvg${tag}e "$tmp/k2" 51902 10.80.0.2 "$P1" 10.80.0.1 "$NEAR_IP:51901"; e=$LAST
wg_end "$NEAR" tvg${tag}c "$tmp/k1" 51901 10.80.0.1 "$P2" 10.80.0.2 "$MID_IP:51902"; c=$LAST
ip netns exec "$NEAR" wg set tvg${tag}c peer "$P2" allowed-ips 0.0.0.0/0
ip -n "$NEAR" route add "$FAR_IP/32" dev tvg${tag}c
throughput ref
carried "$NEAR" tvg${tag}c reference
stop_pids "$c" "$e"
mid_nft delete table ip tvbench-exit
forwarding 0  # beta switches it on itself when it starts serving

# --- ours: alpha uses beta as its exit; the controller in mid, relayed to both loopbacks ---
# The spare TUN gives beta's tunnel another name than alpha's utun0, so their wg sockets differ.
ip -n "$MID" tuntap add dev utun0 mode tun
start_controller "$MID" "$MID_IP" /dev/null "$NEAR" "$MID"
wait_for -s 0.05 5 test -s "$tmp/url" || die "the controller did not start"
wait_for -s 0.05 5 ctl network '{"id":"'$NET'","cidr":"10.77.0.0/24","sync":{"interval":2}}' ||
  die "the controller refused the network"
on() {  # on alpha|beta tavrin-arguments...: one command line of the daemon in near or mid
  local ns=$NEAR; [ "$1" = beta ] && ns=$MID
  tavrin_in "$ns" "$tmp/$1" "${@:2}"
}
field() {  # field alpha|beta KEY: a field of the daemon's first network, or empty
  on "$1" -j status | python3 -c 'import json,sys; n=json.load(sys.stdin)["networks"]; print(n[0].get(sys.argv[1], "") if n else "")' "$2"
}
is() { [ "$(field "$1" "$2")" = "$3" ]; }  # is alpha|beta KEY VALUE
daemon() {  # daemon NS LABEL: starts a daemon; sets LAST
  tavrin_daemon "$1" "$tmp/$2" "$tmp/$2.log" || die "daemon $2 did not start: $(cat "$tmp/$2.log")"
}
daemon "$NEAR" alpha; a=$LAST
daemon "$MID" beta; b=$LAST
on alpha join "$NET" --controller http://127.0.0.1:7000 --name alpha >/dev/null
on beta join "$NET" --controller http://127.0.0.1:7000 --name beta >/dev/null
wait_for 30 is alpha status OK || die "alpha did not come up: $(on alpha -j status)"
wait_for 30 is beta status OK || die "beta did not come up: $(on beta -j status)"
on beta exit-node "$NET" on >/dev/null
beta_key=$(ip netns exec "$MID" curl -fs "http://$MID_IP:7000/_control/members?network=$NET" |
  python3 -c 'import json,sys; print([m["public_key"] for m in json.load(sys.stdin)["members"] if m["name"]=="beta"][0])')
# The owner's approval, as the controller passes it on: beta is asked to serve.
ctl device '{"network":"'$NET'","public_key":"'"$beta_key"'","sync":{"exit_node":true}}' || die "the controller refused the device"
wait_for 30 is beta exit_offer_state serving || die "beta does not serve: $(on beta -j status)"
beta_id=$(on beta -j status | python3 -c 'import json,sys; print(json.load(sys.stdin)["device_id"])')
on alpha use-exit "$NET" "$beta_id" >/dev/null
wait_for 30 is alpha exit_state active || die "alpha's exit is not active: $(on alpha -j status)"
iperf_server "$FAR"
wait_for 15 reaches_far || die "far is not reachable through beta"
cleanup_iperf_probe() { wait_for 5 ip netns exec "$FAR" iperf3 -c 127.0.0.1 -t 0.1 || true; }
# The probe above was the one-test server's only test; give it time to go before the runs.
sleep 0.5
throughput ours
carried "$NEAR" utun0 ours

printf "\n%-34s %10s %10s\n" "iperf3, 1 stream (Mbit/s)" "near->far" "far->near"
row() { printf "%-34s %10s %10s\n" "$1" "${R[$2.up]}" "${R[$2.down]}"; }
row "direct (forwarding, no tunnel)" direct
row "ours (tavrin exit)" ours
row "reference (wireguard-go exit)" ref
echo
echo "ratio ours/direct:    near->far $(ratio "${R[ours.up]}" "${R[direct.up]}"), far->near $(ratio "${R[ours.down]}" "${R[direct.down]}")"
echo "ratio ours/reference: near->far $(ratio "${R[ours.up]}" "${R[ref.up]}"), far->near $(ratio "${R[ours.down]}" "${R[ref.down]}")"
