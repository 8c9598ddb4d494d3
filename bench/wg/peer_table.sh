#!/usr/bin/env bash
# Networks with thousands of peers: what a status and a full peer update cost with 100, 1,000
# and 10,000 peers, and how that grows; the routing table against the walk over the whole
# table that it replaced (kept in the driver as the baseline), in the same run; packets sealed
# while every peer is updated over and over, against the same without; and the memory left
# after the peers are removed. In one process, with no network: no root needed.
#
#   bench/wg/peer_table.sh [path/to/peer_table] [seconds per throughput run, default 2]
#     (default build-wg/bench/wg/peer_table; cmake --build build-wg --target peer_table)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
cd "$(dirname "$0")/../.."

DRIVER=${1:-build-wg/bench/wg/peer_table}
SECS=${2:-2}
[ -x "$DRIVER" ] || die "build peer_table first (cmake --build build-wg --target peer_table)"
"$DRIVER" "$SECS"
