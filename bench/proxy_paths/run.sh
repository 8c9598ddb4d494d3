#!/usr/bin/env bash
# Proxy mode over long and lossy paths, against adapter mode on the same path, in one run.
#
# Namespaces A and B (a veth pair) each run a tavrin daemon; both join two networks of the
# scriptable controller. On network 1 A stays in adapter mode (kernel TCP over our tunnel, the
# baseline); on network 2 A runs in proxy mode and browses through B as its proxy exit, so
# that the mesh leg of every proxy-mode transfer is our user-space stack in A against B's
# kernel. Namespace I plays the internet behind B. Both networks' tunnels take the same path:
# first the plain veth ("no delay"), then through path_relay (in A, on A's LAN address), which
# the controller hands out as each side's endpoint, with 21 ms each way (42 ms round trip) and
# then also 3% loss each way. B sends with BBR, A with cubic (a route of its own to B). For each path:
#   download: 20 MiB from a server behind the other end, proxy mode via the exit (ours)
#             against adapter mode from B's mesh address (the baseline);
#   upload:   A sends for UP_SECS seconds (our stack sends in proxy mode, kernel cubic in
#             adapter mode), measured by the receiving server.
# Each figure is the median of RUNS transfers (RUNS + 4 without delay), the two modes taking
# turns.
#
#   cmake --build build --target tavrin fake-controller netstack_bench path_relay
#   bench/proxy_paths/run.sh [build-dir]   (root; default build)
#   RUNS=3 MB=20 UP_SECS=10 BENCH_LOGS=<dir> (keeps the daemons' logs)
#
# Prints each path's proxy mode, adapter mode and their ratio, the ratio last.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
cd "$(dirname "$0")/../.."

BUILD=${1:-build}
MB=${MB:-20}
RUNS=${RUNS:-3}
UP_SECS=${UP_SECS:-10}
DELAY_MS=21
LOSS=3
TAVRIN=$BUILD/tavrin CTL=$BUILD/fake-controller HTTPD=$BUILD/bench/netstack/netstack_bench
RELAY=$BUILD/bench/proxy_paths/path_relay
need_root
need_tools ip curl python3
for f in "$TAVRIN" "$CTL" "$HTTPD" "$RELAY"; do
  [ -x "$f" ] || die "$f missing; build tavrin, fake-controller, netstack_bench and path_relay in $BUILD first"
done
TAVRIN=$(realpath "$TAVRIN") CTL=$(realpath "$CTL") HTTPD=$(realpath "$HTTPD") RELAY=$(realpath "$RELAY")
[ "$RUNS" -ge 1 ] && [ "$RUNS" -le 9 ] && [ "$MB" -ge 1 ] && [ "$MB" -le 512 ] &&
  [ "$UP_SECS" -ge 2 ] && [ "$UP_SECS" -le 60 ] || die "RUNS 1-9, MB 1-512, UP_SECS 2-60"

tag=q$$
NSA=tvq${tag}a NSB=tvq${tag}b NSI=tvq${tag}i
N1=00000000000000f1 N2=00000000000000f2
LAN_A=192.168.86.1 LAN_B=192.168.86.2
INET=198.51.100.20
URL=http://127.0.0.1:7000
make_tmp
on_exit  # bench_cleanup, which keeps the logs when BENCH_LOGS is set

on() {  # on a|b tavrin-arguments...
  local ns=$NSA; [ "$1" = b ] && ns=$NSB
  tavrin_in "$ns" "$tmp/$1" "${@:2}"
}
# nf a|b NETWORK KEY: a field of that network's status; "direct" is true when a peer is direct.
nf() {
  on "$1" -j status | python3 -c '
import json, sys
net, key = sys.argv[1], sys.argv[2]
def find(v):
    if isinstance(v, dict):
        if v.get("id") == net: return v
        v = list(v.values())
    if isinstance(v, list):
        for x in v:
            r = find(x)
            if r is not None: return r
    return None
n = find(json.load(sys.stdin)) or {}
if key == "direct":
    print("true" if any(p.get("direct") for p in (n.get("peers") or [])) else "false")
else:
    v = n.get(key, "")
    print(str(v).lower() if isinstance(v, bool) else v)' "$2" "$3"
}
fail() {
  echo "run.sh: $*" >&2
  for d in a b; do
    echo "--- daemon $d: status" >&2; on "$d" -j status >&2 || true
    echo "--- daemon $d: log (last 20 lines)" >&2; tail -n 20 "$tmp/$d.log" >&2 || true
  done
  exit 1
}

# --- topology: A <-> B (LAN), B <-> I ("the internet") --------------------------------------
netns_add "$NSA" "$NSB" "$NSI"
veth "$NSA" tv${tag}a $LAN_A/24 "$NSB" tv${tag}b $LAN_B/24
veth "$NSB" tv${tag}c 198.51.100.17/28 "$NSI" tv${tag}i $INET/28
ip -n "$NSA" route add default via $LAN_B
ip -n "$NSB" route add default via $LAN_A
ip netns exec "$NSB" sysctl -qw net.ipv4.ip_forward=0
ip netns exec "$NSB" sysctl -qw net.ipv4.tcp_congestion_control=bbr
ip netns exec "$NSI" sysctl -qw net.ipv4.tcp_congestion_control=bbr

start_controller "$NSA" $LAN_A "$tmp/controller.log" "$NSA" "$NSB"
for n in "$N1:10.78.0.0/24" "$N2:10.79.0.0/24"; do
  wait_for 10 ctl network '{"id":"'${n%%:*}'","name":"paths","cidr":"'${n#*:}'","sync":{"interval":2}}' ||
    die "the controller did not start: $(cat "$tmp/controller.log")"
done

tavrin_daemon "$NSA" "$tmp/a" "$tmp/a.log" || fail "daemon A did not start"
tavrin_daemon "$NSB" "$tmp/b" "$tmp/b.log" || fail "daemon B did not start"
for n in $N1 $N2; do
  on a join $n --controller "$URL" --name alpha >/dev/null
  on b join $n --controller "$URL" --name beta >/dev/null
done
tunnels_up() { local n; for n in $N1 $N2; do [ "$(nf a $n status)" = OK ] && [ "$(nf a $n direct)" = true ] || return 1; done; }
wait_for 40 tunnels_up || fail "the tunnels did not come up"

# --- network 2: A in proxy mode, B its proxy exit -------------------------------------------
bkey=$(ip netns exec "$NSA" curl -fs "$URL/_control/members?network=$N2" | sed 's/},{/}\n{/g' |
  grep '"name": *"beta"' | field public_key || true)
bid=$(on b info | awk '{print $3}' || true)
[ -n "$bkey" ] && [ -n "$bid" ] || fail "no key or device ID for B"
on a proxy-mode $N2 on >/dev/null
on b proxy-node $N2 on >/dev/null
wait_for 20 eval '[ "$(nf b $N2 proxy_offer_state)" = waiting ]' || fail "B's offer is not waiting for approval"
ctl device '{"network":"'$N2'","public_key":"'$bkey'","sync":{"proxy_serve":true}}' || fail "no approval"
wait_for 20 eval '[ "$(nf b $N2 proxy_offer_state)" = serving ]' || fail "B does not serve as a proxy exit"
wait_for 20 eval '[ "$(nf a $N2 mode)" = proxy ] && [ -n "$(nf a $N2 proxy_addr)" ]' || fail "A's proxy mode did not come up"
on a proxy-exit $N2 "$bid" >/dev/null
wait_for 20 eval '[ "$(nf a $N2 proxy_state)" = active ]' || fail "A's proxy exit did not become active"
PX=(--socks5-hostname "$(nf a $N2 proxy_addr)")
a1=$(nf a $N1 ip) b1=$(nf b $N1 ip)
if1=$(ip -n "$NSA" route get "$b1" | grep -o 'dev [^ ]*' | cut -d' ' -f2)
# A sends with cubic to B's mesh address (a namespace other than the first may only default to
# the algorithms the host allows everyone; a route may name any).
ip -n "$NSA" route add "$b1/32" dev "$if1" src "$a1" congctl cubic || fail "no cubic route over $if1"

# --- servers: downloads and upload sinks behind B's mesh address and on the internet ----------
head -c $((MB << 20)) /dev/zero >"$tmp/upload"
cat >"$tmp/sink.py" <<'EOF'
# Upload sink: reads one request's body per connection for at most SECS seconds and appends
# "bytes seconds" (from the connection's accept) to OUT before it answers.
import socket, sys, threading, time
host, port, secs, out = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind((host, port)); ls.listen(16)
print("ready", flush=True)
def serve(c):
    t0 = time.monotonic(); head = b""; got = 0; want = None
    c.settimeout(1)
    while time.monotonic() - t0 < secs:
        try: d = c.recv(1 << 16)
        except socket.timeout: continue
        except OSError: break
        if not d: break
        if want is None:
            head += d
            i = head.find(b"\r\n\r\n")
            if i < 0:
                if len(head) > 65536: break
                continue
            for line in head[:i].split(b"\r\n"):
                if line.lower().startswith(b"content-length:"): want = int(line.split(b":")[1])
            want = want or 0
            got = len(head) - i - 4
        else:
            got += len(d)
        if want is not None and got >= want: break
    with open(out, "a") as f: f.write("%d %.4f\n" % (got, time.monotonic() - t0))
    try: c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    except OSError: pass
    c.close()
end = time.time() + 3600
while time.time() < end:
    c, _ = ls.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
EOF
serve() {  # serve NS IP NAME: downloads on IP:8080, one byte on IP:8081, the upload sink on IP:8082
  spawn ip netns exec "$1" "$HTTPD" http-server "$2:8080" $((MB << 20)) >"$tmp/$3.out" 2>&1
  wait_for 10 grep -q ready "$tmp/$3.out" || fail "HTTP server $2 did not start: $(cat "$tmp/$3.out")"
  spawn ip netns exec "$1" "$HTTPD" http-server "$2:8081" 1 >"$tmp/$3-small.out" 2>&1
  wait_for 10 grep -q ready "$tmp/$3-small.out" || fail "HTTP server $2 did not start: $(cat "$tmp/$3-small.out")"
  spawn ip netns exec "$1" python3 "$tmp/sink.py" "$2" 8082 "$UP_SECS" "$tmp/$3.up" >"$tmp/$3.sink" 2>&1
  wait_for 10 grep -q ready "$tmp/$3.sink" || fail "upload sink $2 did not start: $(cat "$tmp/$3.sink")"
}
serve "$NSB" "$b1" mesh
serve "$NSI" $INET inet
! ip netns exec "$NSA" curl -fs --connect-timeout 2 --max-time 3 -o /dev/null "http://$INET:8081/" ||
  fail "A reaches $INET directly; proxy mode would not go through B"
wait_for 20 ip netns exec "$NSA" curl -fs --max-time 2 -o /dev/null "http://$b1:8081/" || fail "A cannot reach $b1"
wait_for 20 ip netns exec "$NSA" curl -fs --max-time 2 "${PX[@]}" -o /dev/null "http://$INET:8081/" ||
  fail "A cannot reach $INET through its proxy exit"

# --- measuring --------------------------------------------------------------------------------
# down KIND: one download in that mode; bytes per second, 0 when it failed.
down() {
  local args=(-fsS --max-time 120 -o /dev/null -w '%{speed_download}\n') v
  if [ "$1" = adapter ]; then args+=("http://$b1:8080/"); else args+=("${PX[@]}" "http://$INET:8080/"); fi
  v=$(ip netns exec "$NSA" curl "${args[@]}" 2>/dev/null) || v=0
  echo "${v:-0}"
}
# up KIND: one upload of up to UP_SECS seconds; bytes per second as the receiver saw them.
up() {
  local file=$tmp/mesh.up target=http://$b1:8082/ args=() before
  if [ "$1" = proxy ]; then file=$tmp/inet.up target=http://$INET:8082/ args=("${PX[@]}"); fi
  before=$(cat "$file" 2>/dev/null | wc -l)
  ip netns exec "$NSA" curl -sS --max-time $((UP_SECS + 15)) -H 'Expect:' -T "$tmp/upload" \
    "${args[@]}" -o /dev/null "$target" >/dev/null 2>&1 || true
  wait_for 5 eval '[ "$(cat "$file" 2>/dev/null | wc -l)" -gt "$before" ]' || { echo 0; return; }
  tail -n1 "$file" | awk '{ if ($2 > 0) printf "%.0f\n", $1 / $2; else print 0 }'
}
# measure PATH WHAT [N]: N (default RUNS) transfers in each mode, taking turns; medians in
# R[PATH.WHAT.mode].
measure() {
  local i a=() p=()
  for ((i = 0; i < ${3:-$RUNS}; i++)); do
    a+=("$($2 adapter)")
    p+=("$($2 proxy)")
  done
  R[$1.$2.adapter]=$(printf '%s\n' "${a[@]}" | median)
  R[$1.$2.proxy]=$(printf '%s\n' "${p[@]}" | median)
  echo "  $1 $2: adapter ${a[*]}, proxy ${p[*]} (bytes/s)" >>"$tmp/samples.log"
}
# relay_path DELAY_MS LOSS: (re)starts the relay with that path; the ports stay the same.
RELAY_PID= RELAYS=0
relay_path() {
  [ -z "$RELAY_PID" ] || stop_pids "$RELAY_PID"
  RELAYS=$((RELAYS + 1))
  spawn ip netns exec "$NSA" "$RELAY" --delay-ms "$1" --loss "$2" "${LINKS[@]}" >>"$tmp/relay.log" 2>&1
  RELAY_PID=$LAST
  wait_for 5 eval '[ "$(grep -c ready "$tmp/relay.log")" -ge "$RELAYS" ]' || fail "the relay did not start"
}
# rtt_ms adapter|proxy: whole milliseconds to a TCP connection over network 1 (one round trip),
# or to the first byte of a request through the proxy exit over network 2 (two round trips at
# least: the exit's connection, then the request); the smallest of three tries, 0 when all fail.
rtt_ms() {
  local args=(-fs --max-time 5 -o /dev/null) i v best=
  if [ "$1" = adapter ]; then args+=(-w '%{time_connect}\n' "http://$b1:8081/"); else
    args+=(-w '%{time_starttransfer}\n' "${PX[@]}" "http://$INET:8081/"); fi
  for i in 1 2 3; do
    v=$(ip netns exec "$NSA" curl "${args[@]}" 2>/dev/null | awk '{printf "%d", $1 * 1000}') || continue
    if [ -n "$v" ] && [ "$v" -gt 0 ] && { [ -z "$best" ] || [ "$v" -lt "$best" ]; }; then best=$v; fi
  done
  echo "${best:-0}"
}

# 1. no delay: the tunnels' own endpoints on the veth pair. A download takes a few tens of
# milliseconds here, so it is repeated more often.
measure nodelay down $((RUNS + 4))

# 2. through the relay: each side's endpoint for the other becomes the relay's socket facing it.
LINKS=()
port=40000
for n in $N1 $N2; do
  ends=$(ip netns exec "$NSA" curl -fs "$URL/_control/members?network=$n" | python3 -c '
import json, sys
m = {x["name"]: x for x in json.load(sys.stdin)["members"]}
print(m["alpha"]["lan_ip"], m["alpha"]["listen_port"], m["beta"]["lan_ip"], m["beta"]["listen_port"], m["alpha"]["public_key"], m["beta"]["public_key"])')
  read -r alan aport blan bport akey bkey2 <<<"$ends"
  [ -n "$bport" ] || fail "no endpoints for network $n"
  # facing A: what A sends to B arrives here; facing B: what B sends to A.
  fa=$LAN_A:$((port + 1)) fb=$LAN_A:$((port + 2)); port=$((port + 2))
  LINKS+=("$fa=$alan:$aport,$fb=$blan:$bport")
  # (a device's adjustments are replaced whole: B's approval as a proxy exit goes along)
  extra=; [ "$n" = $N2 ] && extra=',"sync":{"proxy_serve":true}'
  ctl device '{"network":"'$n'","public_key":"'$bkey2'","peer":{"endpoint":"'$fa'"}'"$extra"'}' || fail "no endpoint change"
  ctl device '{"network":"'$n'","public_key":"'$akey'","peer":{"endpoint":"'$fb'"}}' || fail "no endpoint change"
done
relay_path $DELAY_MS 0
long() { [ "$(rtt_ms adapter)" -ge $((2 * DELAY_MS - 2)) ] && [ "$(rtt_ms proxy)" -ge $((4 * DELAY_MS - 4)) ]; }
wait_for 60 long || fail "the tunnels do not take the relay's path ($(rtt_ms adapter) and $(rtt_ms proxy) ms)"
measure long down

relay_path $DELAY_MS $LOSS
wait_for 20 ip netns exec "$NSA" curl -fs --max-time 3 -o /dev/null "http://$b1:8081/" || fail "no path with loss"
measure lossy down
measure lossy up
stop_pids "$RELAY_PID"

# --- results ----------------------------------------------------------------------------------
mbit() { awk -v b="$1" 'BEGIN {printf "%.1f", b * 8 / 1e6}'; }
row() {  # row LABEL KEY GOAL
  local o=${R[$2.proxy]} b=${R[$2.adapter]}
  printf '%-44s %12s %12s %8s   %s\n' "$1" "$(mbit "$o")" "$(mbit "$b")" "$(ratio "$o" "$b")" "$3"
}
echo "samples (bytes/s):"; cat "$tmp/samples.log"
echo "relay counters:"; grep direction "$tmp/relay.log" | sed 's/^/  /' || true
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '\n%-44s %12s %12s %8s\n' "Mbit/s, medians (proxy mode vs adapter mode)" "proxy" "adapter" "ratio"
row "no delay, download ${MB} MiB" nodelay.down "(goal >= 0.9)"
row "${DELAY_MS}+${DELAY_MS} ms, download ${MB} MiB" long.down "(goal >= 0.8)"
row "${DELAY_MS}+${DELAY_MS} ms, ${LOSS}% loss each way, download" lossy.down "(goal >= 0.5; BBR sends)"
row "${DELAY_MS}+${DELAY_MS} ms, ${LOSS}% loss each way, upload ${UP_SECS} s" lossy.up "(goal >= 1; ours vs cubic)"
