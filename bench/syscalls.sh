#!/usr/bin/env bash
# Syscalls per request, counted: the bench host on two cores under one load, and `perf stat` of
# the syscall tracepoints of its threads over a window, divided by the requests the provider
# served in it (paced: by the frames, 50 a stream). Split by thread group (shards, bridge
# workers, the rest) and by call, the largest first.
#
# usage: bench/syscalls.sh KIND CONNS [SECONDS] [HOST ARGS...]    KIND: plain, stream, paced or short
#   for example  bench/syscalls.sh plain 1 5;  bench/syscalls.sh plain 64 5 --constant-replies
#   PB         port base (PB the provider, PB+1 the gateway, PB+2 the paced provider; 9800)
#   HOST_CPUS  the host's cores (0-1)
#   SC_OUT     results directory (build/bench/syscalls): perf's counts, the load's JSON
# Needs perf (Debian's linux-perf) with the syscall tracepoints readable, build/bench/fake_provider
# and load_client (scripts/bench.sh builds them) and the module importable by .venv's python.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || { sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
kind=$1 conns=$2 secs=${3:-5}
shift $(($# < 3 ? $# : 3))
pb=${PB:-9800}; pp=$pb; gp=$((pb + 1)); pq=$((pb + 2))
out=$(realpath -m "${SC_OUT:-build/bench/syscalls}")
py="${PYTHON:-$PWD/.venv/bin/python}"
rm -rf "$out"; mkdir -p "$out"
. bench/lib.sh
case $kind in plain|stream|paced|short) load_body "$kind" ;; *) echo "unknown kind $kind" >&2; exit 2 ;; esac
start_provider $pp "$out/provider.log" --deltas 16
start_provider $pq "$out/paced.log" --deltas "$paced_deltas" --delta-ms 20
stats=$pp per=request
[ -n "$paced" ] && { stats=$pq per=frame; }
start_host "$@"
taskset -c 4-7 build/bench/load_client --port $gp --body "$body" --header "Authorization: Bearer sk-bench" \
  --connections "$conns" --threads $((conns < 4 ? conns : 4)) --duration $((secs + 4)) --warmup 1 "${extra[@]}" \
  >"$out/load.json" &
load=$!
sleep 2
before=$(served $stats)
# The calls a request can make, not every tracepoint: perf opens one counter per call and thread,
# and opening all of them took long enough to shorten the window the counts cover.
calls="read write readv writev recvfrom recvmsg recvmmsg sendto sendmsg sendmmsg poll ppoll epoll_wait
  epoll_pwait epoll_ctl futex sched_yield nanosleep clock_nanosleep mmap munmap madvise mprotect brk
  timerfd_settime accept4 connect close socket setsockopt getsockopt getsockname getpeername shutdown
  eventfd2 ioctl fcntl openat getrandom rt_sigprocmask clone3"
events=$(for c in $calls; do printf 'syscalls:sys_enter_%s,' "$c"; done)
perf stat --per-thread -x, -e "${events%,}" -p $gw -o "$out/perf.csv" -- sleep "$secs" >/dev/null 2>&1
after=$(served $stats)
wait $load
n=$((after - before))
[ -n "$paced" ] && n=$((n * paced_deltas))
echo "${per}s in the window: $n"
# Lines: THREAD-TID,COUNT,,EVENT,...; the group is the thread's name without its number.
awk -F, -v n=$n -v per=$per '
  /^#/ || NF < 4 || $2 !~ /^[0-9]+$/ { next }
  { t = $1; sub(/-[0-9]+$/, "", t); g = t ~ /^gateway-shard/ ? "shards" : t ~ /^gateway-bridge/ ? "bridge" : "other"
    e = $4; sub(/^syscalls:sys_enter_/, "", e); c[g "\t" e] += $2; tot[g] += $2 }
  END {
    for (g in tot) printf "%-7s %7.2f per %s\n", g, tot[g] / n, per
    for (k in c) if (c[k] / n >= 0.01) { split(k, a, "\t"); printf "%-7s %-18s %7.2f\n", a[1], a[2], c[k] / n }
  }' "$out/perf.csv" | sort -k1,1 -k3,3nr
