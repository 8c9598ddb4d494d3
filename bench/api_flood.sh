#!/usr/bin/env bash
# Local clients without the token flood the daemon's API three ways: idle connections that send
# nothing, clients that take their refusal and then sit on the connection, and slow senders that
# add a byte of a head every few seconds; last, for fairness, an attacker that keeps opening new
# idle connections as fast as it can. During each flood, 100 `tavrin status` calls run one after
# another; prints how many succeeded, with the daemon's threads and descriptors.
#   IDLE=600 REFUSED=300 SLOW=400 CHURN=600 CALLS=100 bench/api_flood.sh
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
bin=${TAVRIN_BIN:-build/tavrin}
calls=${CALLS:-100}
need_tools python3

# The attacker holds a descriptor for each of its connections.
ulimit -n 8192

on_exit
local_daemon "$bin"

# attacker MODE COUNT: holds COUNT connections to the API in MODE (idle, refused, slow, churn:
# idle ones of which the oldest is replaced by a new one again and again); writes
# "ready N" to its output once N are open, and ends by itself after 10 minutes at the latest.
cat >"$tmp/attacker.py" <<'EOF'
import socket, sys, time
host, port, mode, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])

def dial():
    s = socket.socket()
    s.settimeout(5)
    try:
        s.connect((host, port))
    except OSError:
        pass
    return s

if mode == "churn":
    conns = [dial() for _ in range(count)]
    print("ready", len(conns), flush=True)
    end = time.time() + 600
    while time.time() < end:
        conns.pop(0).close()
        conns.append(dial())
    sys.exit(0)

conns = []
for _ in range(count):
    s = socket.socket()
    s.settimeout(5)
    try:
        s.connect((host, port))
        if mode == "refused":
            s.sendall(b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            got = b""
            while b"bad token" not in got:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
        elif mode == "slow":
            s.sendall(b"G")
    except OSError:
        pass
    conns.append(s)
print("ready", len(conns), flush=True)
head = b"ET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + b"p" * 4000
end = time.time() + 600
i = 0
while time.time() < end:
    time.sleep(2)
    if mode != "slow" or i >= len(head):
        continue
    for s in conns:
        try:
            s.send(head[i:i + 1])
        except OSError:
            pass
    i += 1
EOF

daemon_counts() {
  echo "threads $(awk '/^Threads/ {print $2}' "/proc/$pid/status"), descriptors $(ls "/proc/$pid/fd" | wc -l)"
}

echo "daemon at rest: $(daemon_counts)"
for attack in "idle:${IDLE:-600}" "refused:${REFUSED:-300}" "slow:${SLOW:-400}" "churn:${CHURN:-600}"; do
  mode=${attack%%:*} count=${attack#*:}
  spawn python3 "$tmp/attacker.py" 127.0.0.1 "$port" "$mode" "$count" >"$tmp/attacker.out" 2>&1
  attacker=$LAST
  wait_for -s 0.1 120 grep -q ready "$tmp/attacker.out" || die "the $mode attacker did not get ready"
  sleep 1
  during=$(daemon_counts)
  ok=0
  for _ in $(seq "$calls"); do
    if "$bin" status >/dev/null 2>&1; then ok=$((ok + 1)); fi
  done
  printf '%-8s %4d connections: tavrin status %3d of %d succeeded; daemon %s (after the calls: %s)\n' \
    "$mode" "$count" "$ok" "$calls" "$during" "$(daemon_counts)"
  stop_pids "$attacker"
  sleep 1
done
echo "daemon at rest: $(daemon_counts)"
