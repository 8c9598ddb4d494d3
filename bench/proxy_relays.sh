#!/usr/bin/env bash
# Many concurrent relays through a real daemon in proxy mode. Namespaces A and B (a veth pair)
# each run a daemon joined to one network of the scriptable controller; A runs in proxy mode
# with its local proxy on 127.0.0.1:18080, B holds every connection made to its mesh address
# port 9000. In one run, for A:
#   1. idle: `tavrin status` time (median of 20), a request through the proxy, threads,
#      descriptors, resident memory;
#   2. the same while a client in A holds N relays (a full SOCKS5 CONNECT each, to B over the
#      mesh, so every relay crosses the local proxy and the user-space stack);
#   3. after the client left: threads and resident memory again; with BENCH_LATE=<seconds>
#      (130 covers the user-space stack's two minutes of TIME-WAIT), once more that late, against
#      the goal: back within 2 MiB of idle once every relay has closed.
# The ratios held/idle come last, then the late reading against idle (the baseline).
# BENCH_SMAPS=<dir> keeps A's memory map (/proc/PID/smaps) idle, held, after and late there.
#
#   cmake --build build --target tavrin fake-controller
#   N=10000 bench/proxy_relays.sh [build-dir]   (root)
#   N=5000 BENCH_LATE=130 bench/proxy_relays.sh [build-dir]   (memory given back)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."

BUILD=${1:-build}
N=${N:-10000}
TAVRIN=${TAVRIN_BIN:-$BUILD/tavrin} CTL=$BUILD/fake-controller
need_root
need_tools ip curl python3
for f in "$TAVRIN" "$CTL"; do [ -x "$f" ] || die "$f missing; build tavrin and fake-controller in $BUILD first"; done
TAVRIN=$(realpath "$TAVRIN") CTL=$(realpath "$CTL")

# The client, the holder and A's proxy each keep a descriptor per connection.
hard=$(ulimit -Hn)
[ "$hard" = unlimited ] || [ "$hard" -ge $((N + 1024)) ] || die "N=$N needs $((N + 1024)) open files; the hard limit is $hard"
ulimit -n "$hard"

tag=r$$
NSA=tvr${tag}a NSB=tvr${tag}b
NET=00000000000000e1
URL=http://127.0.0.1:7000
PROXY=127.0.0.1:18080
make_tmp
cleanup() { cleanup_pids; cleanup_netns; cleanup_tmp; }
on_exit cleanup

lan_with_controller "$NSA" "$NSB" 192.168.84 "$tag"
wait_for 10 ctl network '{"id":"'$NET'","name":"relays","cidr":"10.81.0.0/16","sync":{"interval":3}}' ||
  die "the controller did not start: $(cat "$tmp/controller.log")"

tavrin_daemon "$NSB" "$tmp/b" "$tmp/b.log" || die "daemon B did not start: $(cat "$tmp/b.log")"
tavrin_in "$NSB" "$tmp/b" join "$NET" --controller "$URL" --name beta >/dev/null
wait_for 20 eval '[ -n "$(tavrin_in "$NSB" "$tmp/b" -j status | field ip)" ]' || die "B got no mesh address"
bip=$(tavrin_in "$NSB" "$tmp/b" -j status | field ip)
# More SYNs than the default backlog arrive at once.
ip netns exec "$NSB" sysctl -qw net.core.somaxconn=8192 net.ipv4.tcp_max_syn_backlog=8192

# holder: accepts on bip:9000 and holds every connection; answers "ok\n" to a line "ping".
cat >"$tmp/holder.py" <<'EOF'
import selectors, socket, sys, time
ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind((sys.argv[1], 9000)); ls.listen(8192); ls.setblocking(False)
sel = selectors.DefaultSelector(); sel.register(ls, selectors.EVENT_READ)
end = time.time() + 900
while time.time() < end:
    for key, _ in sel.select(1):
        if key.fileobj is ls:
            try:
                c, _ = ls.accept(); c.setblocking(False); sel.register(c, selectors.EVENT_READ)
            except BlockingIOError: pass
        else:
            c = key.fileobj
            try: d = c.recv(4096)
            except OSError: d = b""
            if not d: sel.unregister(c); c.close()
            elif d.startswith(b"ping"): c.send(b"ok\n")
EOF
spawn ip netns exec "$NSB" python3 "$tmp/holder.py" "$bip"

# The client is bench/socks_clients.py relay: COUNT relays through the proxy to bip:9000, held.

st=$tmp/a
spawn ip netns exec "$NSA" env TAVRIN_STATE="$st" TAVRIN_API=127.0.0.1:8744 "$TAVRIN" daemon >"$st.log" 2>&1
pid=$LAST
wait_for -s 0.05 10 tavrin_in "$NSA" "$st" status || die "daemon A did not start: $(cat "$st.log")"
tavrin_in "$NSA" "$st" join "$NET" --controller "$URL" --name alpha >/dev/null
wait_for 30 eval '[ "$(tavrin_in "$NSA" "$st" -j status | field status)" = OK ]' || die "A did not connect: $(tail "$st.log")"
tavrin_in "$NSA" "$st" proxy-mode "$NET" on >/dev/null
# probe: one relay through the proxy to the holder; prints "ok" when the holder answers.
cat >"$tmp/probe.py" <<'EOF'
import socket, struct, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5)
s.sendall(b"\x05\x01\x00\x05\x01\x00\x01" + socket.inet_aton(sys.argv[3]) + struct.pack(">H", 9000))
r = b""
while len(r) < 12:
    d = s.recv(12 - len(r))
    if not d: sys.exit(1)
    r += d
s.sendall(b"ping\n")
print(s.recv(3).decode().strip(), end="")
EOF
probe() { ip netns exec "$NSA" python3 "$tmp/probe.py" "${PROXY%:*}" "${PROXY#*:}" "$bip" 2>"$tmp/probe.err" || true; }
wait_for 40 eval '[ "$(probe)" = ok ]' || die "no answer from $bip:9000 through A's proxy: $(tail -3 "$tmp/probe.err"; tavrin_in "$NSA" "$st" status; tail "$st.log")"

threads() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }
fds() { ls "/proc/$1/fd" | wc -l; }
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
smaps() { [ -z "${BENCH_SMAPS:-}" ] || { mkdir -p "$BENCH_SMAPS"; cat "/proc/$1/smaps" >"$BENCH_SMAPS/$2.smaps"; }; }
# status_ms: median of 20 `tavrin status` calls, in ms.
status_ms() {
  local k t0 times=()
  for ((k = 0; k < 20; k++)); do
    t0=$(now_ns)
    tavrin_in "$NSA" "$st" status >/dev/null || { echo fail; return; }
    times+=($((($(now_ns) - t0) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.2f", a[int((NR+1)/2)]/1000}'
}
probe_ms() { local t0; t0=$(now_ns); [ "$(probe)" = ok ] || { echo fail; return; }; awk -v d=$(($(now_ns) - t0)) 'BEGIN {printf "%.1f", d/1e6}'; }

sleep 2
s_idle=$(status_ms) p_idle=$(probe_ms) t_idle=$(threads "$pid") f_idle=$(fds "$pid") m_idle=$(rss "$pid")
smaps "$pid" idle

spawn ip netns exec "$NSA" python3 "$PWD/bench/socks_clients.py" relay "${PROXY%:*}" "${PROXY#*:}" "$N" "$bip" >"$tmp/client.out" 2>&1
cl=$LAST
wait_for -s 0.2 180 grep -q ready "$tmp/client.out" || die "the client did not get ready: $(cat "$tmp/client.out")"
sleep 2
s_held=$(status_ms) p_held=$(probe_ms) t_held=$(threads "$pid") f_held=$(fds "$pid") m_held=$(rss "$pid")
smaps "$pid" held

stop_pids "$cl"
sleep 5
t_after=$(threads "$pid") m_after=$(rss "$pid")
smaps "$pid" after
# BENCH_LATE=<seconds>: a second reading that late, after the user-space stack's TIME-WAIT
# connections (two minutes) are gone.
late=${BENCH_LATE:-0} m_late=-
if [ "$late" -gt 0 ]; then sleep "$late"; m_late=$(rss "$pid"); smaps "$pid" late; fi

echo "daemon A in proxy mode; client: $(cat "$tmp/client.out")"
printf '                       idle        %6s relays held\n' "$N"
printf '  tavrin status       %7s ms   %7s ms   (median of 20)\n' "$s_idle" "$s_held"
printf '  request via proxy   %7s ms   %7s ms\n' "$p_idle" "$p_held"
printf '  threads             %7s      %7s\n' "$t_idle" "$t_held"
printf '  descriptors         %7s      %7s\n' "$f_idle" "$f_held"
printf '  resident memory     %7s KiB  %7s KiB  (%s KiB per relay)\n' "$m_idle" "$m_held" \
  "$(awk -v a="$m_idle" -v b="$m_held" -v n="$N" 'BEGIN {printf "%.1f", (b - a) / n}')"
printf '  after they closed: threads %s, resident memory %s KiB (%+d KiB against idle)\n' "$t_after" "$m_after" $((m_after - m_idle))
[ "$m_late" = - ] || printf '  %s s later: resident memory %s KiB (%+d KiB against idle)\n' "$late" "$m_late" $((m_late - m_idle))
awk -v a="$s_idle" -v b="$s_held" 'BEGIN {if (a + 0 > 0 && b + 0 > 0) printf "ratio status time held/idle: %.2f\n", b / a}'
[ "$m_late" = - ] || awk -v a="$m_idle" -v b="$m_late" -v n="$N" 'BEGIN {
  printf "ratio resident memory late/idle: %.3f (%+d KiB after %d relays closed; goal within 2048 KiB: %s)\n",
    b / a, b - a, n, (b - a <= 2048 ? "met" : "missed") }'
