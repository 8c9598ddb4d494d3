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
cd "$(dirname "$0")/../.."

BUILD=${1:-build}
MB=${BENCH_MB:-512}
RUNS=${BENCH_RUNS:-3}
TAVRIN=$BUILD/tavrin CTL=$BUILD/fake-controller HTTPD=$BUILD/bench/netstack/netstack_bench
[ "$(id -u)" -eq 0 ] || { echo "run.sh: needs root (namespaces, TUN)"; exit 1; }
for t in ip curl socat ss; do
  command -v "$t" >/dev/null || { echo "run.sh: needs $t (scripts/install-deps)"; exit 1; }
done
for f in "$TAVRIN" "$CTL" "$HTTPD"; do
  [ -x "$f" ] || { echo "run.sh: $f missing; build tavrin, fake-controller and netstack_bench in $BUILD first"; exit 1; }
done
TAVRIN=$(realpath "$TAVRIN") CTL=$(realpath "$CTL") HTTPD=$(realpath "$HTTPD")

tag=x$$
NSA=tvp${tag}a NSB=tvp${tag}b NSI=tvp${tag}i
NET=00000000000000d1
CIDR=10.78.0.0/24
INET=198.51.100.20
API=127.0.0.1:8744
URL=http://127.0.0.1:7000
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for ns in "$NSA" "$NSB" "$NSI"; do ip netns del "$ns" 2>/dev/null || true; done
  if [ -n "${BENCH_LOGS:-}" ]; then mkdir -p "$BENCH_LOGS" && cp "$tmp"/*.log "$BENCH_LOGS"/ 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now_ms() { date +%s%3N; }
wait_for() {  # wait_for SECONDS command...: retries until the command succeeds
  local limit=$(( $(now_ms) + $1 * 1000 )); shift
  for _ in $(seq 10000); do
    "$@" >/dev/null 2>&1 && return 0
    [ "$(now_ms)" -lt "$limit" ] || return 1
    sleep 0.1
  done
  return 1
}
# field KEY < JSON: the first value of KEY (text without quotes, or a bare number/literal).
field() { grep -o "\"$1\": *\(\"[^\"]*\"\|[-a-z0-9.]*\)" | head -n1 | sed 's/^[^:]*: *//; s/"//g'; }
on() {  # on a|b tavrin-arguments...: one command line of the daemon in A or B
  local ns=$NSA; [ "$1" = b ] && ns=$NSB
  ip netns exec "$ns" env TAVRIN_STATE="$tmp/$1" TAVRIN_API=$API "$TAVRIN" "${@:2}"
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
for ns in "$NSA" "$NSB" "$NSI"; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
ip link add tv${tag}a netns "$NSA" type veth peer name tv${tag}b netns "$NSB"
ip link add tv${tag}c netns "$NSB" type veth peer name tv${tag}i netns "$NSI"
ip -n "$NSA" addr add 192.168.82.1/24 dev tv${tag}a
ip -n "$NSB" addr add 192.168.82.2/24 dev tv${tag}b
# A small subnet: the daemons take as LAN address their source address towards 198.51.100.1,
# which must therefore stay behind their default route, outside B's link to I.
ip -n "$NSB" addr add 198.51.100.17/28 dev tv${tag}c
ip -n "$NSI" addr add $INET/28 dev tv${tag}i
ip -n "$NSA" link set tv${tag}a up; ip -n "$NSB" link set tv${tag}b up
ip -n "$NSB" link set tv${tag}c up; ip -n "$NSI" link set tv${tag}i up
# A default route gives each daemon a LAN address to report; B never forwards, so A's packets
# for 198.51.100.20 end at B, and I has no way back to the LAN anyway.
ip -n "$NSA" route add default via 192.168.82.2
ip -n "$NSB" route add default via 192.168.82.1
ip netns exec "$NSB" sysctl -qw net.ipv4.ip_forward=0

# --- the controller in A; each daemon reaches it on its own loopback --------------------------
ip netns exec "$NSA" "$CTL" --listen 192.168.82.1:7000 --url-file "$tmp/url" >"$tmp/controller.log" 2>&1 &
pids+=($!)
for ns in "$NSA" "$NSB"; do
  ip netns exec "$ns" socat TCP-LISTEN:7000,bind=127.0.0.1,fork,reuseaddr TCP:192.168.82.1:7000 >/dev/null 2>&1 &
  pids+=($!)
done
ctl() { ip netns exec "$NSA" curl -fs -X POST "$URL/_control/$1" -d "$2" >/dev/null; }
wait_for 10 ctl network '{"id":"'$NET'","name":"bench","cidr":"'$CIDR'","sync":{"interval":3}}' ||
  { echo "run.sh: the controller did not start" >&2; cat "$tmp/controller.log" >&2; exit 1; }

daemon() {  # daemon a|b: starts the daemon of that namespace; sets LAST to its PID
  local ns=$NSA; [ "$1" = b ] && ns=$NSB
  mkdir -p "$tmp/$1"
  ip netns exec "$ns" env TAVRIN_STATE="$tmp/$1" TAVRIN_API=$API "$TAVRIN" daemon >"$tmp/$1.log" 2>&1 &
  LAST=$!; pids+=($!)
  wait_for 10 on "$1" status || fail "daemon $1 did not start"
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
  ip netns exec "$1" "$HTTPD" http-server "$2" "$3" >"$tmp/$4.out" 2>&1 &
  pids+=($!)
  wait_for 10 grep -q ready "$tmp/$4.out" || fail "HTTP server $2 did not start: $(cat "$tmp/$4.out")"
}
serve "$NSB" "$bip:8080" $((MB << 20)) mesh-big
serve "$NSB" "$bip:8081" 1024 mesh-small
serve "$NSI" "$INET:8080" $((MB << 20)) inet-big
serve "$NSI" "$INET:8081" 1024 inet-small
no_direct_path() { ! ip netns exec "$NSA" curl -fs --connect-timeout 2 --max-time 3 -o /dev/null "http://$INET:8081/"; }
no_direct_path || fail "A reaches $INET directly; the exit measurement would not go through B"

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# measure NS WHAT RUNS curl-arguments...: curl in NS; the median of one -w value over RUNS runs.
measure() {
  local ns=$1 what=$2 runs=$3; shift 3
  for _ in $(seq "$runs"); do
    ip netns exec "$ns" curl -fsS --max-time 300 -o /dev/null -w "%{$what}\n" "$@" || { echo fail; break; }
  done | { v=$(cat); if grep -q fail <<<"$v"; then echo fail; else median <<<"$v"; fi; }
}
declare -A R
run_set() {  # run_set KEY NS HOST curl-arguments...: throughput and time to first byte
  local key=$1 ns=$2 host=$3; shift 3
  R[$key.bps]=$(measure "$ns" speed_download "$RUNS" "$@" "http://$host:8080/")
  R[$key.ttfb]=$(measure "$ns" time_starttransfer 20 "$@" "http://$host:8081/")
  [ "${R[$key.bps]}" != fail ] && [ "${R[$key.ttfb]}" != fail ] || fail "downloads failed: $key"
}
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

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
mbs() { awk -v b="$1" 'BEGIN {printf "%8.1f MB/s", b / 1e6}'; }
ms() { awk -v s="$1" 'BEGIN {printf "%8.2f ms", s * 1000}'; }
mib() { awk -v k="$1" 'BEGIN {printf "%8.1f MiB", k / 1024}'; }
line() { printf '  %-52s %s\n' "$1" "$2"; }
echo "download ${MB} MiB (median of $RUNS):"
line "adapter mode, A -> B's mesh address" "$(mbs "${R[adapter.bps]}")"
line "proxy mode (SOCKS5), A -> B's mesh address" "$(mbs "${R[proxy.bps]}")"
line "proxy mode via exit B, A -> $INET" "$(mbs "${R[exit.bps]}")"
line "reference: B -> $INET directly" "$(mbs "${R[inet_ref.bps]}")"
echo "time to first byte, 1 KiB (median of 20):"
line "adapter mode, A -> B's mesh address" "$(ms "${R[adapter.ttfb]}")"
line "proxy mode (SOCKS5), A -> B's mesh address" "$(ms "${R[proxy.ttfb]}")"
line "proxy mode via exit B, A -> $INET" "$(ms "${R[exit.ttfb]}")"
line "reference: B -> $INET directly" "$(ms "${R[inet_ref.ttfb]}")"
echo "daemon A, resident memory, idle:"
line "adapter mode" "$(mib "${R[adapter.rss]}")"
line "proxy mode, before the downloads" "$(mib "${R[proxy.rss]}")"
line "proxy mode, after the downloads" "$(mib "${R[proxy.rss_after]}")"
awk -v e="${R[exit.bps]}" -v r="${R[inet_ref.bps]}" -v et="${R[exit.ttfb]}" -v rt="${R[inet_ref.ttfb]}" \
  'BEGIN {printf "ratio exit/direct (B -> %s): throughput %.2f, time to first byte %.2f\n", "'$INET'", e / r, et / rt}'
awk -v p="${R[proxy.bps]}" -v a="${R[adapter.bps]}" -v pt="${R[proxy.ttfb]}" -v at="${R[adapter.ttfb]}" \
  'BEGIN {printf "ratio proxy/adapter: throughput %.2f (goal >= 0.5), time to first byte %.2f\n", p / a, pt / at}'
