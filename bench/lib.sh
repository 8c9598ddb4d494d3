# Shared pieces of the benchmark scripts: set-up of namespaces and processes, the cleanup that
# undoes them, waiting, measuring and printing. Sourced by bash, never run; sourcing only
# defines functions and the lists below, so a script decides itself when anything starts.
#
# Processes, namespaces and directories are recorded as they are made, so the cleanup removes
# exactly what this run made, also when it stops half-way.

BENCH_PIDS=()      # processes started with spawn, ended by PID
BENCH_PIDFILES=()  # pid files of iperf3 servers, which put themselves in the background
BENCH_NETNS=()     # namespaces made with netns_add
BENCH_TMP=()       # directories made with make_tmp
declare -A R=()    # results by "implementation.measure", filled by iperf_modes, read by compare_row

# --- the wireguard-go the tunnel benchmarks measure against ----------------------------------

# The modern wireguard-go (TUN offloads, UDP GSO/GRO) kept beside the checkout is the reference
# when it is there; WIREGUARD_GO=/path/to/wireguard-go puts another first. Otherwise PATH decides.
wg_anchor_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/shared/anchors
if [ -n "${WIREGUARD_GO:-}" ]; then
  PATH="$(cd "$(dirname "$WIREGUARD_GO")" && pwd):$PATH"
elif [ -x "$wg_anchor_dir/wireguard-go" ]; then
  PATH="$wg_anchor_dir:$PATH"
fi
# BENCH_NO_AVX512=1 measures both implementations as on a processor without AVX-512: our own
# cipher code, OpenSSL's and glibc's are told to leave it unused (this Go runtime never uses it).
if [ -n "${BENCH_NO_AVX512:-}" ]; then
  export TAVRIN_NO_AVX512=1
  export OPENSSL_ia32cap=":~0xdc230000"  # AVX512F, DQ, IFMA, PF, ER, CD, BW, VL
  export GLIBC_TUNABLES="glibc.cpu.hwcaps=-AVX512F,-AVX512VL,-AVX512BW,-AVX512DQ,-AVX512CD"
fi
# say_wireguard_go: one line naming the wireguard-go this run measures (path and version).
say_wireguard_go() {
  local bin; bin=$(command -v wireguard-go) || return 0
  echo "reference: $bin ($("$bin" --version 2>/dev/null | head -1))${BENCH_NO_AVX512:+; AVX-512 left unused}"
}

# --- checks and failure ---------------------------------------------------------------------

# die MESSAGE: the message on stderr, named after the script, then exit 1.
die() { echo "$(basename "$0"): $*" >&2; exit 1; }
# need_root: exits unless run as root, which namespaces and TUN devices need.
need_root() { [ "$(id -u)" -eq 0 ] || { echo "$(basename "$0"): needs root (namespaces, TUN)"; exit 1; }; }
# need_tools TOOL...: exits naming the first tool that is not installed.
need_tools() {
  local t
  for t in "$@"; do
    command -v "$t" >/dev/null || { echo "$(basename "$0"): needs $t (scripts/install-deps)"; exit 1; }
  done
}

# --- what the cleanup removes -----------------------------------------------------------------

# make_tmp: a new private directory in $tmp, removed by the cleanup.
make_tmp() { tmp=$(mktemp -d); BENCH_TMP+=("$tmp"); }
# spawn COMMAND...: COMMAND in the background, ended by the cleanup; its PID in LAST.
spawn() { "$@" & LAST=$!; BENCH_PIDS+=("$LAST"); }
# forget PID...: takes processes that have already been waited for off the cleanup's list, so
# that it never signals a reused PID.
forget() {
  local p q keep=()
  for q in "${BENCH_PIDS[@]}"; do
    for p in "$@"; do [ "$q" = "$p" ] && continue 2; done
    keep+=("$q")
  done
  BENCH_PIDS=("${keep[@]}")
}
# stop_pids PID...: ends those processes, waits for them and forgets them.
stop_pids() {
  local p
  kill "$@" 2>/dev/null || true
  for p in "$@"; do wait "$p" 2>/dev/null || true; done
  forget "$@"
}
# netns_add NS...: new namespaces with loopback up, deleted by the cleanup.
netns_add() {
  local ns
  for ns in "$@"; do
    ip netns add "$ns"
    BENCH_NETNS+=("$ns")
    ip -n "$ns" link set lo up
  done
}
# veth NS_A IF_A ADDR_A NS_B IF_B ADDR_B: a veth pair joining two namespaces, addressed and up.
veth() {
  ip link add "$2" netns "$1" type veth peer name "$5" netns "$4"
  ip -n "$1" addr add "$3" dev "$2"
  ip -n "$4" addr add "$6" dev "$5"
  ip -n "$1" link set "$2" up
  ip -n "$4" link set "$5" up
}

# cleanup_pids: ends every process started with spawn, and every iperf3 server still named in
# its pid file, by PID.
cleanup_pids() {
  local p f
  for f in "${BENCH_PIDFILES[@]}"; do
    p=$(cat "$f" 2>/dev/null) || continue
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = iperf3 ] && kill "$p" 2>/dev/null || true
  done
  for p in "${BENCH_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${BENCH_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  BENCH_PIDS=()
}
# cleanup_netns: deletes the namespaces made with netns_add.
cleanup_netns() { local ns; for ns in "${BENCH_NETNS[@]}"; do ip netns del "$ns" 2>/dev/null || true; done; }
# cleanup_tmp: removes the directories made with make_tmp.
cleanup_tmp() { local d; for d in "${BENCH_TMP[@]}"; do rm -rf "$d"; done; }
# bench_cleanup: processes first (they hold the namespaces' devices), then namespaces, then files.
# With BENCH_LOGS set, the *.log files of the temporary directories are copied there once the
# processes have ended and before the directories go.
bench_cleanup() { cleanup_pids; cleanup_netns; keep_logs; cleanup_tmp; }
keep_logs() {
  [ -n "${BENCH_LOGS:-}" ] || return 0
  local d
  mkdir -p "$BENCH_LOGS" || return 0
  for d in "${BENCH_TMP[@]}"; do cp "$d"/*.log "$BENCH_LOGS"/ 2>/dev/null || true; done
}
# on_exit [FUNCTION]: runs FUNCTION (default bench_cleanup) once on exit, failure, Ctrl-C or TERM.
on_exit() {
  trap "trap '' INT TERM; ${1:-bench_cleanup}" EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# --- waiting and time -------------------------------------------------------------------------

# now_ms: the wall clock in milliseconds.
now_ms() { date +%s%3N; }
# now_ns: the wall clock in nanoseconds.
now_ns() { date +%s%N; }
# wait_for [-s STEP] SECONDS COMMAND...: runs COMMAND quietly every STEP seconds (default 0.1)
# until it succeeds; fails after SECONDS or 10000 tries.
wait_for() {
  local step=0.1 _
  if [ "$1" = -s ]; then step=$2; shift 2; fi
  local limit=$(( ${EPOCHREALTIME//[!0-9]/} + $1 * 1000000 )); shift
  for _ in $(seq 10000); do
    "$@" >/dev/null 2>&1 && return 0
    [ "${EPOCHREALTIME//[!0-9]/}" -lt "$limit" ] || return 1
    sleep "$step"
  done
  return 1
}
# first_tcp_ms NS T0 ADDR:PORT LIMIT_MS: milliseconds from T0 (now_ms) to the first TCP
# connection from NS to ADDR:PORT, trying until LIMIT_MS have passed since T0.
first_tcp_ms() {
  local i
  for ((i = 0; i < 100000; i++)); do
    ip netns exec "$1" socat -T1 /dev/null TCP:"$3",connect-timeout=0.2 2>/dev/null && break
    [ $(( $(now_ms) - $2 )) -lt "$4" ] || break
  done
  echo $(( $(now_ms) - $2 ))
}

# --- processes and peers ----------------------------------------------------------------------

# free_port: a TCP port on 127.0.0.1 that was free a moment ago.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# echo_server NS PORT: a TCP echo server in NS on PORT, for timing the first connection.
echo_server() { spawn ip netns exec "$1" socat TCP-LISTEN:"$2",reuseaddr,fork EXEC:/bin/cat >/dev/null 2>&1; }
# make_keys: two WireGuard private keys in $tmp/k1 and $tmp/k2; sets K1 K2 and their public keys P1 P2.
make_keys() {
  (umask 077; wg genkey > "$tmp/k1"; wg genkey > "$tmp/k2")
  K1=$(cat "$tmp/k1") K2=$(cat "$tmp/k2")
  P1=$(wg pubkey < "$tmp/k1") P2=$(wg pubkey < "$tmp/k2")
}
# wg_end NS IF KEYFILE PORT IP PEER PEER_IP PEER_EP: one wireguard-go end, set up the way the
# engine sets up its tunnels (point-to-point address, MTU 1280, route to the /24); PID in LAST.
wg_end() {
  WG_PROCESS_FOREGROUND=1 spawn ip netns exec "$1" wireguard-go "$2" >/dev/null 2>&1
  wait_for -s 0.005 2 test -S "/var/run/wireguard/$2.sock" || die "wireguard-go did not open $2's control socket"
  ip netns exec "$1" wg set "$2" private-key "$3" listen-port "$4" \
    peer "$6" endpoint "$8" allowed-ips "$7/32" persistent-keepalive 25
  ip -n "$1" addr add "$5" peer "$5/24" dev "$2" noprefixroute
  ip -n "$1" link set dev "$2" mtu 1280 up
  ip -n "$1" route add "${5%.*}.0/24" dev "$2"
}
# start_controller NS LISTEN_IP LOG RELAY_NS...: the scriptable controller ($CTL) in NS on
# LISTEN_IP:7000, its URL in $tmp/url, and in each RELAY_NS a relay from 127.0.0.1:7000 to it.
# field KEY < JSON: the first value of KEY (text without quotes, or a bare number/literal).
field() { grep -o "\"$1\": *\(\"[^\"]*\"\|[-a-z0-9.]*\)" | head -n1 | sed 's/^[^:]*: *//; s/"//g'; }

# lan_with_controller NSA NSB NET TAG: namespaces A and B joined by a veth pair (NET.1 in A,
# NET.2 in B; NET such as 192.168.84), each routing by default through the other (daemons
# report their default route's address as their endpoint), and the scriptable controller in A
# on NET.1 (its log in $tmp/controller.log).
lan_with_controller() {
  netns_add "$1" "$2"
  veth "$1" "tv${4}a" "$3.1/24" "$2" "tv${4}b" "$3.2/24"
  ip -n "$1" route add default via "$3.2"
  ip -n "$2" route add default via "$3.1"
  start_controller "$1" "$3.1" "$tmp/controller.log" "$1" "$2"
}

start_controller() {
  local ns=$1 ip=$2 log=$3 r; shift 3
  CTL_NS=$ns
  spawn ip netns exec "$ns" "$CTL" --listen "$ip:7000" --url-file "$tmp/url" >"$log" 2>&1
  for r in "$@"; do
    spawn ip netns exec "$r" socat TCP-LISTEN:7000,bind=127.0.0.1,fork,reuseaddr TCP:"$ip":7000 >/dev/null 2>&1
  done
}
# ctl PATH JSON: one POST to the control API of the controller start_controller started.
ctl() { ip netns exec "$CTL_NS" curl -fs -X POST "http://127.0.0.1:7000/_control/$1" -d "$2" >/dev/null; }
# tavrin_in NS STATE tavrin-arguments...: one tavrin command ($TAVRIN) in NS, for the daemon keeping STATE.
tavrin_in() { ip netns exec "$1" env TAVRIN_STATE="$2" TAVRIN_API=127.0.0.1:8744 "$TAVRIN" "${@:3}"; }
# tavrin_daemon NS STATE LOG: a tavrin daemon in NS (PID in LAST); fails unless it answers within 10 s.
tavrin_daemon() {
  mkdir -p "$2"
  spawn ip netns exec "$1" env TAVRIN_STATE="$2" TAVRIN_API=127.0.0.1:8744 "$TAVRIN" daemon >"$3" 2>&1
  wait_for -s 0.05 10 tavrin_in "$1" "$2" status
}

# local_daemon BIN: an unprivileged tavrin daemon on this host's loopback, its state in a new
# temporary directory (PID in pid, API port in port, output in $tmp/out); dies unless it starts.
local_daemon() {
  make_tmp
  port=$(free_port)
  export TAVRIN_STATE=$tmp TAVRIN_API=127.0.0.1:$port TAVRIN_NOROOT=1
  spawn "$1" daemon >"$tmp/out" 2>&1
  pid=$LAST
  wait_for -s 0.05 5 grep -q "daemon running" "$tmp/out" || die "the daemon did not start: $(cat "$tmp/out")"
}

# --- measuring --------------------------------------------------------------------------------

# cpu_ticks PID...: user plus system time of the processes, in clock ticks.
cpu_ticks() { local s=0 p; for p in "$@"; do s=$((s + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo $s; }
# sys_ticks PID...: the system (kernel) part of cpu_ticks.
sys_ticks() { local s=0 p; for p in "$@"; do s=$((s + $(awk '{print $15}' "/proc/$p/stat"))); done; echo $s; }
# rss_kb PID...: the processes' resident memory summed, in KiB.
rss_kb() { local s=0 p; for p in "$@"; do s=$((s + $(awk '/^VmRSS/ {print $2}' "/proc/$p/status"))); done; echo $s; }
# median: the median of the numbers on stdin, one a line (the lower middle one of an even count).
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# curl_median NS WHAT RUNS curl-arguments...: curl RUNS times in NS; the median of its -w value
# WHAT, or "fail" as soon as one run fails.
curl_median() {
  local ns=$1 what=$2 runs=$3 _; shift 3
  for _ in $(seq "$runs"); do
    ip netns exec "$ns" curl -fsS --max-time 300 -o /dev/null -w "%{$what}\n" "$@" || { echo fail; break; }
  done | { v=$(cat); if grep -q fail <<<"$v"; then echo fail; else median <<<"$v"; fi; }
}
# iperf_server NS: a one-test iperf3 server in NS; each has its own pid file under $tmp, as a
# server that ends removes its file.
iperf_server() {
  local f=$tmp/iperf3.${#BENCH_PIDFILES[@]}.pid
  BENCH_PIDFILES+=("$f")
  ip netns exec "$1" iperf3 -s -D -1 -I "$f" >/dev/null 2>&1 || true
}
# iperf_modes [-m] CLIENT_NS SERVER_NS FAR SECS KEY PID...: iperf3 from CLIENT_NS to FAR, served
# in SERVER_NS, with 1 and 4 streams both ways, SECS seconds each. Sets R[KEY.1], R[KEY.1-R],
# R[KEY.4], R[KEY.4-R] (received Mbit/s), R[KEY.cpu] (CPU seconds of the PIDs per GB moved) and
# R[KEY.sys] (the part of it spent in the kernel);
# with -m also R[KEY.rss_load], the PIDs' largest resident memory sampled halfway through a run.
iperf_modes() {
  local sample=0
  if [ "$1" = -m ]; then sample=1; shift; fi
  local cns=$1 sns=$2 far=$3 secs=$4 key=$5; shift 5
  local mb=0 ticks=0 sys=0 peak=0 mode
  for mode in "1:" "1:-R" "4:" "4:-R"; do
    local streams=${mode%%:*} rev=${mode#*:} c0 c1 k0 k1 out sampler=""
    iperf_server "$sns"
    sleep 0.3
    c0=$(cpu_ticks "$@") k0=$(sys_ticks "$@")
    if [ "$sample" = 1 ]; then
      rm -f "$tmp/rss"
      ( sleep $((secs / 2)); rss_kb "$@" > "$tmp/rss" ) &
      sampler=$!; BENCH_PIDS+=("$sampler")
    fi
    out=$(ip netns exec "$cns" iperf3 -c "$far" -t "$secs" -f m -P "$streams" $rev 2>/dev/null |
      awk '/receiver/ {for (i = 1; i <= NF; i++) { if ($i == "Mbits/sec") r = $(i-1); if ($i == "MBytes") m = $(i-1); if ($i == "GBytes") m = $(i-1) * 1024 } } END {print r, m}')
    if [ -n "$sampler" ]; then
      wait "$sampler" || true
      forget "$sampler"
      local rss; rss=$(cat "$tmp/rss" 2>/dev/null || echo 0)
      if [ "$rss" -gt "$peak" ]; then peak=$rss; fi
    fi
    c1=$(cpu_ticks "$@") k1=$(sys_ticks "$@")
    R[$key.$streams$rev]=${out%% *}
    mb=$(awk -v x="$mb" -v y="${out##* }" 'BEGIN {print x + y}')
    ticks=$((ticks + c1 - c0)) sys=$((sys + k1 - k0))
  done
  R[$key.cpu]=$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v mb="$mb" 'BEGIN {printf "%.2f", (t / hz) / (mb / 1024)}')
  R[$key.sys]=$(awk -v t="$sys" -v hz="$(getconf CLK_TCK)" -v mb="$mb" 'BEGIN {printf "%.2f", (t / hz) / (mb / 1024)}')
  if [ "$sample" = 1 ]; then R[$key.rss_load]=$peak; fi
}

# --- printing ---------------------------------------------------------------------------------

# ratio A B: A/B to two decimals, or "-" when B is not above zero.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}'; }
# mbs BYTES_PER_S [WIDTH]: a rate in MB/s (10^6 bytes), the number right-aligned in WIDTH.
mbs() { awk -v b="$1" 'BEGIN {printf "%'"${2:-}"'.1f MB/s", b / 1e6}'; }
# ms SECONDS [WIDTH]: a duration in milliseconds, the number right-aligned in WIDTH.
ms() { awk -v s="$1" 'BEGIN {printf "%'"${2:-}"'.2f ms", s * 1000}'; }
# mib KIB [WIDTH]: an amount of memory in MiB, the number right-aligned in WIDTH.
mib() { awk -v k="$1" 'BEGIN {printf "%'"${2:-}"'.1f MiB", k / 1024}'; }
# compare_header WIDTH: the heading of the ours/wireguard-go table, its label column WIDTH wide.
compare_header() { printf "\n%-${1}s %12s %12s %8s\n" "" "ours" "wireguard-go" "ratio"; }
# compare_row WIDTH LABEL KEY UNIT: one table row from R[ours.KEY] and R[ref.KEY], with their ratio.
compare_row() {
  local a=${R[ours.$3]} b=${R[ref.$3]}
  printf "%-${1}s %12s %12s %8s\n" "$2 ($4)" "$a" "$b" "$(ratio "$a" "$b")"
}
