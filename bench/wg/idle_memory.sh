#!/usr/bin/env bash
# What one idle tunnel keeps resident: our WireGuard device as a stand-alone process, set up
# with a key, a listening port and a peer and its interface up, but moving no data, against
# wireguard-go set up the same way. Anonymous memory is what each further network costs a
# process that runs many; the rest is the program's code and libraries.
#
#   bench/wg/idle_memory.sh [path/to/wg_userspace]    (root; default build-wg/bench/wg/wg_userspace)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
cd "$(dirname "$0")/../.."

OURS=${1:-build-wg/bench/wg/wg_userspace}
need_root
need_tools wireguard-go wg ip
say_wireguard_go
[ -x "$OURS" ] || { echo "idle_memory.sh: build wg_userspace first (cmake --build build-wg --target wg_userspace)"; exit 1; }

tag=m$$
NS=tvw${tag}
make_tmp
on_exit
netns_add "$NS"
make_keys

# idle IMPL IF: "anonymous-KiB resident-KiB threads" of one configured, idle tunnel process.
idle() {
  local impl=$1 ifn=$2 pid
  if [ "$impl" = ours ]; then
    spawn ip netns exec "$NS" "$OURS" "$ifn" >/dev/null
  else
    WG_PROCESS_FOREGROUND=1 spawn ip netns exec "$NS" wireguard-go "$ifn" >/dev/null
  fi
  pid=$LAST
  wait_for -s 0.05 5 test -S "/var/run/wireguard/$ifn.sock" || die "$impl did not open $ifn's control socket"
  ip netns exec "$NS" wg set "$ifn" private-key "$tmp/k1" listen-port 0 \
    peer "$P2" endpoint 127.0.0.1:9 allowed-ips 10.79.0.2/32
  ip -n "$NS" link set "$ifn" up
  sleep 1  # every thread has started and gone to sleep
  echo "$(awk '/^Anonymous:/ {a = $2} /^Rss:/ {r = $2} END {print a, r}' "/proc/$pid/smaps_rollup") $(ls "/proc/$pid/task" | wc -l)"
  stop_pids "$pid"
}

read -r oa or ot < <(idle ours tv${tag}o)
read -r ga gr gt < <(idle ref tv${tag}g)
printf "\n%-36s %12s %12s\n" "one idle tunnel process" "ours" "wireguard-go"
printf "%-36s %12s %12s\n" "anonymous memory (KiB)" "$oa" "$ga"
printf "%-36s %12s %12s\n" "resident memory (KiB)" "$or" "$gr"
printf "%-36s %12s %12s\n" "threads" "$ot" "$gt"
