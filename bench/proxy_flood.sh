#!/usr/bin/env bash
# A flood of clients that send only a SOCKS5 greeting against the local proxy of a real daemon in
# proxy mode. Namespaces A and B (a veth pair) each run a daemon joined to one network of the
# scriptable controller; A runs it in proxy mode with its local proxy on 127.0.0.1:18080, B
# serves a small page on its mesh address. For each variant, a fresh daemon A is started with
# the variant's descriptor limits (soft:hard), then:
#   1. an attacker in A opens N greeting-only clients to the local proxy and holds them;
#   2. meanwhile: A's threads and descriptors, a `tavrin join` of a second network (does it
#      succeed, does state.json name it) and its leave, then CALLS requests through the proxy with curl (10 at
#      a time); the join comes first, as the proxy may time out held clients in its handshake;
#   3. the attacker is released: the time until a request through the proxy succeeds again and
#      until A's thread count is back within 2 of its idle value (polled every 50 ms, up to 30 s).
#
#   cmake --build build --target tavrin fake-controller
#   BENCH_LOGS=dir N=5000 CALLS=100 VARIANTS="1024:16384 1024:1024" bench/proxy_flood.sh [build-dir]   (root)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."

BUILD=${1:-build}
N=${N:-5000}
CALLS=${CALLS:-100}
VARIANTS=${VARIANTS:-"1024:16384 1024:1024"}
TAVRIN=${TAVRIN_BIN:-$BUILD/tavrin} CTL=$BUILD/fake-controller
need_root
need_tools ip curl socat python3 prlimit
for f in "$TAVRIN" "$CTL"; do [ -x "$f" ] || die "$f missing; build tavrin and fake-controller in $BUILD first"; done
TAVRIN=$(realpath "$TAVRIN") CTL=$(realpath "$CTL")

# The attacker holds a descriptor for each of its connections.
ulimit -n 16384

tag=f$$
NSA=tvp${tag}a NSB=tvp${tag}b
NET=00000000000000f1 NET2=00000000000000f2
URL=http://127.0.0.1:7000
PROXY=127.0.0.1:18080
make_tmp
# BENCH_LOGS=<dir> keeps the daemons' logs, the attackers' and the joins' output there.
# (Takes the place of lib.sh's keep_logs, which bench_cleanup calls.)
keep_logs() { if [ -n "${BENCH_LOGS:-}" ]; then mkdir -p "$BENCH_LOGS" && cp "$tmp"/*.log "$tmp"/*.attacker "$tmp"/*.join "$BENCH_LOGS"/ 2>/dev/null || true; fi; }
on_exit

lan_with_controller "$NSA" "$NSB" 192.168.83 "$tag"
wait_for 10 ctl network '{"id":"'$NET'","name":"flood","cidr":"10.79.0.0/24","sync":{"interval":3}}' ||
  die "the controller did not start: $(cat "$tmp/controller.log")"
ctl network '{"id":"'$NET2'","name":"second","cidr":"10.80.0.0/24","sync":{"interval":3}}' || die "no second network"

tavrin_daemon "$NSB" "$tmp/b" "$tmp/b.log" || die "daemon B did not start: $(cat "$tmp/b.log")"
tavrin_in "$NSB" "$tmp/b" join "$NET" --controller "$URL" --name beta >/dev/null
wait_for 20 eval '[ -n "$(tavrin_in "$NSB" "$tmp/b" -j status | field ip)" ]' || die "B got no mesh address"
bip=$(tavrin_in "$NSB" "$tmp/b" -j status | field ip)
mkdir -p "$tmp/www" && echo hello >"$tmp/www/index.html"
# A listen backlog of 128: the default 5 drops connections of the 10 requests that run at once.
spawn ip netns exec "$NSB" python3 -c 'import functools, http.server as h, sys
h.ThreadingHTTPServer.request_queue_size = 128
h.ThreadingHTTPServer((sys.argv[1], 8081), functools.partial(h.SimpleHTTPRequestHandler, directory=sys.argv[2])).serve_forever()' \
  "$bip" "$tmp/www" >/dev/null 2>&1
PAGE=http://$bip:8081/

# The attacker is bench/socks_clients.py greet: COUNT greeting-only clients of the proxy, held.

threads() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }
fds() { ls "/proc/$1/fd" | wc -l; }
nofile() { awk '/^Max open files/ {print $4 ":" $5}' "/proc/$1/limits"; }
via_proxy() { ip netns exec "$NSA" curl -fs --max-time "${1:-3}" --socks5-hostname "$PROXY" -o /dev/null "$PAGE"; }
# calls COUNT: COUNT requests through the proxy, 10 at a time; prints how many succeeded, and
# the curl exit codes of the others into $tmp/failures.
calls() {
  seq "$1" | xargs -P 10 -I{} sh -c 'ip netns exec "$0" curl -fs --max-time 3 --socks5-hostname "$1" -o /dev/null "$2"; echo $?' \
    "$NSA" "$PROXY" "$PAGE" >"$tmp/codes" || true
  grep -v '^0$' "$tmp/codes" | sort | uniq -c | awk '{printf "%s%s x curl exit %s", (NR > 1 ? ", " : ""), $1, $2}' >"$tmp/failures" || true
  grep -c '^0$' "$tmp/codes" || true
}

run_variant() {  # run_variant SOFT:HARD INDEX
  local lim=$1 i=$2 st=$tmp/a$2 pid att
  mkdir -p "$st"
  spawn prlimit --nofile="$lim" ip netns exec "$NSA" env TAVRIN_STATE="$st" TAVRIN_API=127.0.0.1:8744 "$TAVRIN" daemon >"$st.log" 2>&1
  pid=$LAST
  wait_for -s 0.05 10 tavrin_in "$NSA" "$st" status || die "daemon A ($lim) did not start: $(cat "$st.log")"
  [ "$(cat "/proc/$pid/comm")" = tavrin ] || die "PID $pid is not daemon A"
  tavrin_in "$NSA" "$st" join "$NET" --controller "$URL" --name "alpha$i" >/dev/null
  wait_for 30 eval '[ "$(tavrin_in "$NSA" "$st" -j status | field status)" = OK ]' || die "A did not connect: $(tail "$st.log")"
  tavrin_in "$NSA" "$st" proxy-mode "$NET" on >/dev/null
  wait_for 40 via_proxy 2 || die "no answer from $PAGE through A's proxy: $(tail "$st.log")"
  calls 10 >/dev/null
  sleep 2
  local t_idle f_idle; t_idle=$(threads "$pid") f_idle=$(fds "$pid")

  spawn ip netns exec "$NSA" python3 "$PWD/bench/socks_clients.py" greet "${PROXY%:*}" "${PROXY#*:}" "$N" >"$st.attacker" 2>&1
  att=$LAST
  wait_for -s 0.1 90 grep -q ready "$st.attacker" || die "the attacker did not get ready: $(cat "$st.attacker")"
  sleep 1
  local t_flood f_flood ok join saved
  t_flood=$(threads "$pid") f_flood=$(fds "$pid")
  local j0; j0=$(now_ms)
  if timeout 30 ip netns exec "$NSA" env TAVRIN_STATE="$st" TAVRIN_API=127.0.0.1:8744 "$TAVRIN" \
    join "$NET2" --controller "$URL" --name "alpha$i-2" >"$st.join" 2>&1; then join=ok; else join=FAILED; fi
  local join_ms=$(($(now_ms) - j0))
  if grep -q "$NET2" "$st/state.json" 2>/dev/null; then saved=yes; else saved=no; fi
  # Leaving it again lets the thread count return to its idle value once the flood is over.
  local left=ok
  timeout 30 ip netns exec "$NSA" env TAVRIN_STATE="$st" TAVRIN_API=127.0.0.1:8744 "$TAVRIN" \
    leave "$NET2" >>"$st.join" 2>&1 || left=FAILED
  ok=$(calls "$CALLS")
  local t_after f_after; t_after=$(threads "$pid") f_after=$(fds "$pid")

  stop_pids "$att"
  local t0 p_ms=- t_ms=- k; t0=$(now_ms)
  for ((k = 0; k < 600; k++)); do
    if [ "$p_ms" = - ] && via_proxy 1; then p_ms=$(($(now_ms) - t0)); fi
    if [ "$t_ms" = - ] && [ "$(threads "$pid")" -le $((t_idle + 2)) ]; then t_ms=$(($(now_ms) - t0)); fi
    [ "$p_ms" != - ] && [ "$t_ms" != - ] && break
    [ $(($(now_ms) - t0)) -lt 30000 ] || break
    sleep 0.05
  done
  local emfile; emfile=$(cat "$st.log" "$st.join" | grep -c "Too many open files" || true)

  printf '%s  nofile %-11s (daemon: %s)  proxy %3d/%d  join %s (%s ms)  state saved %s  threads %s->%s  fds %s->%s  recovery: proxy %s ms, threads %s ms\n' \
    "$(basename "$(dirname "$TAVRIN")")" "$lim" "$(nofile "$pid")" "$ok" "$CALLS" "$join" "$join_ms" "$saved" \
    "$t_idle" "$t_flood" "$f_idle" "$f_flood" "$p_ms" "$t_ms" >>"$tmp/summary"
  {
    echo "variant nofile $lim (daemon's limit after start: $(nofile "$pid")), $N greeting-only clients"
    echo "  attacker: $(cat "$st.attacker")"
    echo "  daemon A idle: threads $t_idle, descriptors $f_idle"
    echo "  during the flood: threads $t_flood, descriptors $f_flood; after the join and the calls: threads $t_after, descriptors $f_after"
    echo "  requests through the proxy: $ok of $CALLS succeeded $(sed 's/.\+/(failed: &)/' "$tmp/failures")"
    echo "  join of a second network: $join in $join_ms ms ($(tr '\n' ' ' <"$st.join")); state.json names it: $saved; leaving it: $left"
    echo "  \"Too many open files\" in the daemon's log and the join's output: $emfile"
    echo "  after release: proxy answers in ${p_ms} ms, threads <= $((t_idle + 2)) in ${t_ms} ms (now $(threads "$pid"), descriptors $(fds "$pid"))"
  }
  stop_pids "$pid"
}

i=0
for v in $VARIANTS; do
  i=$((i + 1))
  run_variant "$v" "$i"
done
echo "summary ($N greeting-only clients; '-' = not within 30 s):"
cat "$tmp/summary"
