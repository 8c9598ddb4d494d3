#!/usr/bin/env bash
# One sync pass over 50 networks of 200 peers each, against the fake
# controller: the daemon's CPU time per pass and its resident memory, with the
# controller's CPU for producing the same replies as the baseline (ratio last).
# The daemon runs unprivileged, so its tunnels stay down: this measures the
# sync itself (request, reply parsing, validation, cache, status records).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
bin=${TAVRIN_BIN:-build/tavrin}
ctlbin=${FAKE_CONTROLLER:-build/fake-controller}
nets=${NETS:-50}
peers=${PEERS:-200}
seconds=${SECONDS_TO_RUN:-30}

make_tmp
chmod 755 "$tmp"
on_exit

spawn "$ctlbin" --url-file "$tmp/url" >"$tmp/ctl.out" 2>&1
cpid=$LAST
wait_for -s 0.05 5 test -s "$tmp/url" || die "the controller did not start: $(cat "$tmp/ctl.out")"
url=$(cat "$tmp/url")

# Networks with 200 peers each; the daemon syncs each every 3 seconds.
python3 - "$url" "$nets" "$peers" <<'PY'
import base64, json, os, sys, urllib.request
url, nets, peers = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for n in range(nets):
    plist = [{"name": f"peer-{p}", "public_key": base64.b64encode(os.urandom(32)).decode(),
              "ip": f"10.{n}.{p // 250}.{p % 250 + 2}", "endpoint": f"192.0.2.{p % 250 + 1}:51820",
              "online": True, "device_id": os.urandom(5).hex(), "exit_node": p % 10 == 0,
              "proxy": False, "os": "linux"} for p in range(peers)]
    body = {"id": f"{n:016x}", "name": f"net{n}", "cidr": f"10.{n}.0.0/16", "derive_peers": False,
            "sync": {"interval": 3, "peers": plist}}
    req = urllib.request.Request(url + "/_control/network", json.dumps(body).encode(), method="POST")
    urllib.request.urlopen(req).read()
PY

port=$(free_port)
export TAVRIN_STATE=$tmp/state TAVRIN_API=127.0.0.1:$port TAVRIN_NOROOT=1
run() { if [ "$(id -u)" -eq 0 ]; then setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; else "$@"; fi; }
# exec, so that the PID spawn records is the daemon's own and the cleanup stops it.
run_exec() { if [ "$(id -u)" -eq 0 ]; then exec setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; else exec "$@"; fi; }
mkdir -p "$TAVRIN_STATE"; [ "$(id -u)" -eq 0 ] && chown 65534:65534 "$TAVRIN_STATE"
spawn run_exec "$bin" daemon >"$tmp/daemon.out" 2>&1
daemon=$LAST
wait_for -s 0.05 5 grep -q "daemon running" "$tmp/daemon.out" || die "the daemon did not start: $(cat "$tmp/daemon.out")"
for n in $(seq 0 $((nets - 1))); do
  run "$bin" join "$(printf %016x "$n")" --controller "$url" --name bench >/dev/null
done
syncs() { curl -s "$url/_control/requests?path=/api/v1/sync" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["requests"]))'; }

sleep 8  # every network synced at least once, caches written
s0=$(syncs); d0=$(cpu_ticks "$daemon"); c0=$(cpu_ticks "$cpid")
sleep "$seconds"
s1=$(syncs); d1=$(cpu_ticks "$daemon"); c1=$(cpu_ticks "$cpid")
hz=$(getconf CLK_TCK)
rss=$(rss_kb "$daemon")
python3 - "$s0" "$s1" "$d0" "$d1" "$c0" "$c1" "$hz" "$nets" "$peers" "$rss" <<'PY'
import sys
s0, s1, d0, d1, c0, c1, hz, nets, peers, rss = map(int, sys.argv[1:])
passes = (s1 - s0) / nets
dcpu = (d1 - d0) / hz
ccpu = (c1 - c0) / hz
print(f"{nets} networks x {peers} peers: {s1 - s0} syncs = {passes:.1f} full passes")
print(f"daemon CPU per full pass: {dcpu / passes * 1000:.1f} ms ({dcpu / (s1 - s0) * 1000:.2f} ms per network sync)")
print(f"controller CPU per full pass (baseline): {ccpu / passes * 1000:.1f} ms")
print(f"daemon VmRSS: {rss} kB")
print(f"ratio daemon/controller CPU: {dcpu / ccpu if ccpu else float('nan'):.2f}")
PY
