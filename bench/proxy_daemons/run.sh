#!/usr/bin/env bash
# Proxy mode measured through whole daemons, in one run over one topology. Namespaces A and B
# (the LAN, a veth pair) each run a tavrin daemon; both join one network of the scriptable
# controller and tunnel to each other. Namespace I plays the internet: 198.51.100.20 behind B,
# which B reaches directly and A does not (B does not forward). curl runs in A:
#   1. adapter mode: A downloads from B's mesh address over its TUN adapter (the baseline);
#   2. proxy mode (`tavrin proxy-mode <net> on` in A): the same through A's local SOCKS5 proxy
#      on 127.0.0.1:18080, over the user-space stack;
#   3. through a proxy exit: B offers itself (`proxy-node on`), the controller approves it, A
#      chooses it (`proxy-exit`); A downloads from 198.51.100.20 through its local proxy and B.
#      B's own direct download from 198.51.100.20 is the reference for that line.
#
#   cmake --build build --target tavrin fake-controller netstack_bench
#   bench/proxy_daemons/run.sh [build-dir]   (root; default build)
#
# Prints: download throughput (median of BENCH_RUNS downloads of BENCH_MB MiB), the time to
# first byte of a 1 KiB answer (median of 20), daemon A's resident memory idle in each mode;
# the ratios proxy/adapter last.
# BENCH_LOGS=<dir> keeps the daemons' and the controller's logs there.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
cd "$(dirname "$0")/../.."

BUILD=${1:-build}
MB=${BENCH_MB:-512}
RUNS=${BENCH_RUNS:-3}
TAVRIN=$BUILD/tavrin CTL=$BUILD/fake-controller HTTPD=$BUILD/bench/netstack/netstack_bench
need_root
need_tools ip curl socat ss
for f in "$TAVRIN" "$CTL" "$HTTPD"; do
  [ -x "$f" ] || { echo "run.sh: $f missing; build tavrin, fake-controller and netstack_bench in $BUILD first"; exit 1; }
done
TAVRIN=$(realpath "$TAVRIN") CTL=$(realpath "$CTL") HTTPD=$(realpath "$HTTPD")

tag=x$$
NSA=tvp${tag}a NSB=tvp${tag}b NSI=tvp${tag}i
NET=00000000000000d1
CIDR=10.78.0.0/24
INET=198.51.100.20
URL=http://127.0.0.1:7000
make_tmp
on_exit  # bench_cleanup, which keeps the logs when BENCH_LOGS is set
on() {  # on a|b tavrin-arguments...: one command line of the daemon in A or B
  local ns=$NSA; [ "$1" = b ] && ns=$NSB
  tavrin_in "$ns" "$tmp/$1" "${@:2}"
}
st() { on "$1" -j status; }  # the daemon's status as JSON
fail() {  # fail MESSAGE: what both daemons say, their listeners and logs, then stop
  echo "run.sh: $*" >&2
  for d in a b; do
    local ns=$NSA; [ "$d" = b ] && ns=$NSB
    echo "--- daemon $d: status" >&2; st "$d" >&2 || true
    echo "--- daemon $d: TCP listeners" >&2; ip netns exec "$ns" ss -ltnp >&2 || true
    echo "--- daemon $d: log (last 20 lines)" >&2; tail -n 20 "$tmp/$d.log" >&2 || true
  done
  exit 1
}

# --- topology: A <-> B (LAN), B <-> I ("the internet") --------------------------------------
netns_add "$NSA" "$NSB" "$NSI"
veth "$NSA" tv${tag}a 192.168.82.1/24 "$NSB" tv${tag}b 192.168.82.2/24
# A small subnet: the daemons take as LAN address their source address towards 198.51.100.1,
# which must therefore stay behind their default route, outside B's link to I.
veth "$NSB" tv${tag}c 198.51.100.17/28 "$NSI" tv${tag}i $INET/28
# A default route gives each daemon a LAN address to report; B never forwards, so A's packets
# for 198.51.100.20 end at B, and I has no way back to the LAN anyway.
ip -n "$NSA" route add default via 192.168.82.2
ip -n "$NSB" route add default via 192.168.82.1
ip netns exec "$NSB" sysctl -qw net.ipv4.ip_forward=0

# --- the controller in A; each daemon reaches it on its own loopback --------------------------
start_controller "$NSA" 192.168.82.1 "$tmp/controller.log" "$NSA" "$NSB"
wait_for 10 ctl network '{"id":"'$NET'","name":"bench","cidr":"'$CIDR'","sync":{"interval":3}}' ||
  { echo "run.sh: the controller did not start" >&2; cat "$tmp/controller.log" >&2; exit 1; }

daemon() {  # daemon a|b: starts the daemon of that namespace; sets LAST to its PID
  local ns=$NSA; [ "$1" = b ] && ns=$NSB
  tavrin_daemon "$ns" "$tmp/$1" "$tmp/$1.log" || fail "daemon $1 did not start"
}
daemon a; apid=$LAST
[ "$(cat /proc/$apid/comm 2>/dev/null)" = tavrin ] || fail "PID $apid is not daemon A"
daemon b
on a join "$NET" --controller "$URL" --name alpha >/dev/null
on b join "$NET" --controller "$URL" --name beta >/dev/null
up() { local s; s=$(st a); [ "$(field status <<<"$s")" = OK ] && grep -q '"direct": *true' <<<"$s"; }
wait_for 40 up || fail "the tunnels did not come up in adapter mode"
bip=$(st b | field ip || true)
bid=$(on b info | awk '{print $3}' || true)
bkey=$(ip netns exec "$NSA" curl -fs "$URL/_control/members?network=$NET" | sed 's/},{/}\n{/g' |
  grep '"name": *"beta"' | field public_key || true)
[ -n "$bip" ] && [ -n "$bid" ] && [ -n "$bkey" ] || fail "no mesh address, device ID or key for B"

# --- HTTP servers: on B's mesh address and on the internet address ---------------------------
serve() {  # serve NS IP:PORT BYTES NAME
  spawn ip netns exec "$1" "$HTTPD" http-server "$2" "$3" >"$tmp/$4.out" 2>&1
  wait_for 10 grep -q ready "$tmp/$4.out" || fail "HTTP server $2 did not start: $(cat "$tmp/$4.out")"
}
serve "$NSB" "$bip:8080" $((MB << 20)) mesh-big
serve "$NSB" "$bip:8081" 1024 mesh-small
serve "$NSI" "$INET:8080" $((MB << 20)) inet-big
serve "$NSI" "$INET:8081" 1024 inet-small
no_direct_path() { ! ip netns exec "$NSA" curl -fs --connect-timeout 2 --max-time 3 -o /dev/null "http://$INET:8081/"; }
no_direct_path || fail "A reaches $INET directly; the exit measurement would not go through B"

run_set() {  # run_set KEY NS HOST curl-arguments...: throughput and time to first byte
  local key=$1 ns=$2 host=$3; shift 3
  R[$key.bps]=$(curl_median "$ns" speed_download "$RUNS" "$@" "http://$host:8080/")
  R[$key.ttfb]=$(curl_median "$ns" time_starttransfer 20 "$@" "http://$host:8081/")
  [ "${R[$key.bps]}" != fail ] && [ "${R[$key.ttfb]}" != fail ] || fail "downloads failed: $key"
}

# --- 1. adapter mode --------------------------------------------------------------------------
wait_for 20 ip netns exec "$NSA" curl -fs --max-time 2 -o /dev/null "http://$bip:8081/" || fail "A cannot reach $bip:8081"
R[adapter.rss]=$(rss_kb "$apid")
run_set adapter "$NSA" "$bip"
run_set inet_ref "$NSB" "$INET"

# --- 2. proxy mode ----------------------------------------------------------------------------
PX=(--socks5-hostname 127.0.0.1:18080)
on a proxy-mode "$NET" on >/dev/null
proxy_up() {
  local s; s=$(st a)
  [ "$(field mode <<<"$s")" = proxy ] && [ "$(field status <<<"$s")" = OK ] &&
    [ "$(field proxy_addr <<<"$s")" = 127.0.0.1:18080 ]
}
wait_for 20 proxy_up || fail "A's proxy mode did not come up on 127.0.0.1:18080"
wait_for 30 ip netns exec "$NSA" curl -fs --max-time 2 "${PX[@]}" -o /dev/null "http://$bip:8081/" ||
  fail "no answer from $bip:8081 through A's local proxy"
sleep 2
R[proxy.rss]=$(rss_kb "$apid")
run_set proxy "$NSA" "$bip" "${PX[@]}"
sleep 2
R[proxy.rss_after]=$(rss_kb "$apid")

# --- 3. through the proxy exit B --------------------------------------------------------------
on b proxy-node "$NET" on >/dev/null
wait_for 20 eval '[ "$(st b | field proxy_offer_state)" = waiting ]' || fail "B's offer is not waiting for approval"
ctl device '{"network":"'$NET'","public_key":"'$bkey'","sync":{"proxy_serve":true}}' || fail "the controller refused the approval"
wait_for 20 eval '[ "$(st b | field proxy_offer_state)" = serving ]' || fail "B does not serve as a proxy exit"
ip netns exec "$NSB" ss -ltn | grep -q "$bip:11080" || fail "B serves, but nothing listens on $bip:11080"
on a proxy-exit "$NET" "$bid" >/dev/null
wait_for 20 eval '[ "$(st a | field proxy_state)" = active ]' || fail "A's proxy exit did not become active"
no_direct_path || fail "A reaches $INET directly; the exit measurement would not go through B"
wait_for 20 ip netns exec "$NSA" curl -fs --max-time 2 "${PX[@]}" -o /dev/null "http://$INET:8081/" ||
  fail "no answer from $INET:8081 through A's local proxy and the exit B"
run_set exit "$NSA" "$INET" "${PX[@]}"
st a >"$tmp/a-status.log" 2>&1 || true; st b >"$tmp/b-status.log" 2>&1 || true

# --- results ----------------------------------------------------------------------------------
line() { printf '  %-52s %s\n' "$1" "$2"; }
echo "download ${MB} MiB (median of $RUNS):"
line "adapter mode, A -> B's mesh address" "$(mbs "${R[adapter.bps]}" 8)"
line "proxy mode (SOCKS5), A -> B's mesh address" "$(mbs "${R[proxy.bps]}" 8)"
line "proxy mode via exit B, A -> $INET" "$(mbs "${R[exit.bps]}" 8)"
line "reference: B -> $INET directly" "$(mbs "${R[inet_ref.bps]}" 8)"
echo "time to first byte, 1 KiB (median of 20):"
line "adapter mode, A -> B's mesh address" "$(ms "${R[adapter.ttfb]}" 8)"
line "proxy mode (SOCKS5), A -> B's mesh address" "$(ms "${R[proxy.ttfb]}" 8)"
line "proxy mode via exit B, A -> $INET" "$(ms "${R[exit.ttfb]}" 8)"
line "reference: B -> $INET directly" "$(ms "${R[inet_ref.ttfb]}" 8)"
echo "daemon A, resident memory, idle:"
line "adapter mode" "$(mib "${R[adapter.rss]}" 8)"
line "proxy mode, before the downloads" "$(mib "${R[proxy.rss]}" 8)"
line "proxy mode, after the downloads" "$(mib "${R[proxy.rss_after]}" 8)"
awk -v e="${R[exit.bps]}" -v r="${R[inet_ref.bps]}" -v et="${R[exit.ttfb]}" -v rt="${R[inet_ref.ttfb]}" \
  'BEGIN {printf "ratio exit/direct (B -> %s): throughput %.2f, time to first byte %.2f\n", "'$INET'", e / r, et / rt}'
awk -v p="${R[proxy.bps]}" -v a="${R[adapter.bps]}" -v pt="${R[proxy.ttfb]}" -v at="${R[adapter.ttfb]}" \
  'BEGIN {printf "ratio proxy/adapter: throughput %.2f (goal >= 0.5), time to first byte %.2f\n", p / a, pt / at}'
