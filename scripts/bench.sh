#!/usr/bin/env bash
# Runs the same loads against the fake provider directly, through nginx (a plain reverse proxy:
# the floor) and through the gateway, in one run on this machine, and prints one report (see
# bench/README.md): latency and time to first byte added over direct, throughput, paced streams,
# new upstream connections, context switches and CPU per request, RSS, and the targets.
# The module comes from the normal install; set PYTHONPATH to take another build.
# nginx is Debian's nginx-light, installed with apt-get when missing.
#
# Options (each also as an environment variable):
#   --duration S   BENCH_DURATION  seconds measured per load (10)
#   --warmup S     BENCH_WARMUP    seconds before the measured window (2; paced: at least 2)
#   --loads LIST   BENCH_LOADS     comma-separated of plain.c1,plain.c64,stream.c1,stream.c64,paced,
#                                  paced.short (all)
#                                  and guard.each.c1,guard.batch.c1,guard.final.c1 (streams under the
#                                  streamed output guardrail per segment policy; gateway only, not in all)
#   --sides LIST   BENCH_SIDES     comma-separated of direct,nginx,gateway,constant,capture (all but
#                                  constant and capture); constant is a control: the gateway under a host
#                                  that answers every call without parsing it (what the host's Python costs);
#                                  capture is capture-KIND of the sink below; capture-record,
#                                  capture-batched and capture-sqlite name a kind each
#   --constant     adds the constant side
#   --capture      adds the capture side: a second gateway whose host captures every request
#   --capture-sqlite  the same, with the captures stored in a local SQLite file under BENCH_OUT
#   --capture-sink KIND  BENCH_CAPTURE_SINK  the capture side's sink: record (one call per record,
#                  the default), batched (groups of updates, one acknowledgement each) or sqlite
#   --capture-sinks LIST  BENCH_CAPTURE_SINKS  one capture side per kind listed (record,batched,sqlite),
#                  each its own gateway, taking turns within each load
#   --capture-unsettled  BENCH_CAPTURE_UNSETTLED=1  the Python sinks without settlement_required (no
#                  prompt checkpoint before a started response), as the SQLite store always runs
#   --rate R       BENCH_RATE      offer R requests/s on a fixed schedule instead of a closed loop
#                                  (unpaced loads; latency counts from the scheduled send)
#   --streams N    BENCH_STREAMS   paced streams, of either paced load (2000)
#   --settle S     BENCH_SETTLE    seconds after the last load before the after-load RSS (60)
#   --quick        short run: --duration 3 --warmup 1 --settle 10
#   BENCH_OUT (results, build/bench/results), BENCH_RUNTIME_THREADS (a regex naming the gateway's
#   runtime threads; default: its unnamed threads), BENCH_GATEWAY_CPUS, BENCH_PROVIDER_CPUS and
#   BENCH_CLIENT_CPUS (the cores of the proxies, the providers and the client, in place of the
#   placement below, for a machine whose first cores are taken)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
py="${PYTHON:-$root/.venv/bin/python}"
duration="${BENCH_DURATION:-10}"
warmup="${BENCH_WARMUP:-2}"
loads="${BENCH_LOADS:-plain.c1,plain.c64,stream.c1,stream.c64,paced,paced.short}"
sides="${BENCH_SIDES:-direct,nginx,gateway}"
streams="${BENCH_STREAMS:-2000}"
settle="${BENCH_SETTLE:-60}"
capture_sink="${BENCH_CAPTURE_SINK:-record}"
capture_unsettled="${BENCH_CAPTURE_UNSETTLED:-}"
rate="${BENCH_RATE:-0}"
out="${BENCH_OUT:-$root/build/bench/results}"
[ -n "${BENCH_CAPTURE_SINKS:-}" ] && for k in ${BENCH_CAPTURE_SINKS//,/ }; do sides="$sides,capture-$k"; done
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit "${1:-0}"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) duration=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --loads) loads=$2; shift 2 ;;
    --sides) sides=$2; shift 2 ;;
    --streams) streams=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --quick) duration=3 warmup=1 settle=10; shift ;;
    --constant) sides="$sides,constant"; shift ;;
    --capture) sides="$sides,capture"; shift ;;
    --capture-sqlite) sides="$sides,capture-sqlite"; shift ;;
    --capture-sink) capture_sink=$2; shift 2 ;;
    --capture-sinks) for k in ${2//,/ }; do sides="$sides,capture-$k"; done; shift 2 ;;
    --capture-unsettled) capture_unsettled=1; shift ;;
    --rate) rate=$2; shift 2 ;;
    -h|--help) usage ;;
    *) echo "unknown option $1" >&2; usage 2 ;;
  esac
done
has() { [[ ",$2," == *",$1,"* ]]; }
for l in ${loads//,/ }; do
  case "$l" in plain.c1|plain.c64|stream.c1|stream.c64|paced|paced.short|guard.each.c1|guard.batch.c1|guard.final.c1) ;;
    *) echo "unknown load $l" >&2; exit 2 ;; esac
done
case "$capture_sink" in record|batched|sqlite) ;; *) echo "unknown capture sink $capture_sink" >&2; exit 2 ;; esac
# capture is the capture side of the chosen sink; each kind runs once.
named=
for s in ${sides//,/ }; do
  [ "$s" = capture ] && s=capture-$capture_sink
  case "$s" in direct|nginx|gateway|constant|capture-record|capture-batched|capture-sqlite) ;;
    *) echo "unknown side $s" >&2; exit 2 ;; esac
  has "$s" "$named" || named="${named:+$named,}$s"
done
sides=$named
capture_sides=$(tr , '\n' <<<"$sides" | grep '^capture-' | paste -sd, || true)
mkdir -p "$out"
rm -f "$out"/*.json "$out"/*.log "$out"/captures.db*
export CCACHE_BASEDIR="$root"

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCVN_BUILD_BENCH=ON -DCVN_BUILD_TESTS=OFF \
  -DCVN_BUILD_MODULE=OFF -DPython_EXECUTABLE="$py" >"$out/cmake.log"
cmake --build build/bench -j"${CMAKE_BUILD_PARALLEL_LEVEL:-3}" --target fake_provider load_client >>"$out/cmake.log"
module=none
if has gateway "$sides" || [ -n "$capture_sides" ]; then
  module=$("$py" -c "import cvn_gateway_native as m; print(m.__version__)") ||
    { echo "cvn_gateway_native is not importable by $py" >&2; exit 1; }
fi

nginx_bin=
if has nginx "$sides"; then
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  if [ ! -x "$nginx_bin" ]; then
    echo "== installing nginx-light" >&2
    # No service of its own must start from the install: policy-rc.d 101 forbids it for the duration.
    own_policy=
    if [ ! -e /usr/sbin/policy-rc.d ]; then
      printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d && own_policy=1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -q nginx-light >"$out/apt.log" 2>&1 ||
      { apt-get update -q >>"$out/apt.log" 2>&1 && apt-get install -y -q nginx-light >>"$out/apt.log" 2>&1; } ||
      { [ -n "$own_policy" ] && rm -f /usr/sbin/policy-rc.d; echo "nginx-light did not install: $out/apt.log" >&2; exit 1; }
    [ -n "$own_policy" ] && rm -f /usr/sbin/policy-rc.d
    nginx_bin=/usr/sbin/nginx
  fi
fi

# Thousands of streams need sockets on both sides of each proxy.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

cores=$(nproc)
pin_gw=() pin_prov=() pin_load=()
placement="nothing pinned"
if [ "$cores" -ge 4 ]; then
  pin_gw=(taskset -c 0-1)
  if [ "$cores" -ge 8 ]; then pin_prov=(taskset -c 2-3); pin_load=(taskset -c 4-7); load_threads=4
  else pin_prov=(taskset -c 2); pin_load=(taskset -c 3-$((cores - 1))); load_threads=$((cores - 3)); fi
  placement="gateway and nginx on cores 0-1, provider on ${pin_prov[2]}, client on ${pin_load[2]}"
else
  load_threads=1
fi
if [ -n "${BENCH_GATEWAY_CPUS:-}${BENCH_PROVIDER_CPUS:-}${BENCH_CLIENT_CPUS:-}" ]; then
  pin_gw=(taskset -c "${BENCH_GATEWAY_CPUS:-0-1}")
  pin_prov=(taskset -c "${BENCH_PROVIDER_CPUS:-2-3}")
  pin_load=(taskset -c "${BENCH_CLIENT_CPUS:-4-7}")
  load_threads=$(taskset -c "${pin_load[2]}" nproc)
  placement="gateway and nginx on cores ${pin_gw[2]}, provider on ${pin_prov[2]}, client on ${pin_load[2]}"
fi
prov_port=9250 paced_port=9251 short_port=9252 gw_port=8350 nginx_port=8351 nginx_paced_port=8352 const_port=8356
nginx_short_port=8357
declare -A cap_port=([capture-record]=8353 [capture-batched]=8354 [capture-sqlite]=8355) cap_pid=()
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# The provider listens with SO_REUSEPORT: a leftover one would silently share its port.
for p in $prov_port $paced_port $short_port $gw_port $nginx_port $nginx_paced_port $nginx_short_port $const_port \
  "${cap_port[@]}"; do
  if port_open $p; then echo "127.0.0.1:$p is in use (a bench run still going?)" >&2; exit 1; fi
done
wait_port() {
  for _ in $(seq 100); do port_open "$1" && return 0; sleep 0.1; done
  echo "nothing listens on 127.0.0.1:$1; see $out/*.log" >&2; return 1
}

pids=()
alive() { [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status"; }
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for _ in $(seq 50); do
    local any=
    for p in "${pids[@]}"; do alive "$p" 2>/dev/null && any=1; done
    [ -z "$any" ] && break
    sleep 0.1
  done
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"${pin_prov[@]}" build/bench/fake_provider --port $prov_port --threads 2 --deltas 16 >"$out/provider.log" &
pids+=($!)
"${pin_prov[@]}" build/bench/fake_provider --port $paced_port --threads 2 --deltas 50 --delta-ms 20 \
  >"$out/paced_provider.log" &
pids+=($!)
# Short answers of chat traffic: 16 deltas a stream, paced as the long ones.
"${pin_prov[@]}" build/bench/fake_provider --port $short_port --threads 2 --deltas 16 --delta-ms 20 \
  >"$out/short_provider.log" &
pids+=($!)
wait_port $prov_port
wait_port $paced_port
wait_port $short_port

nginx_pid= nginx_version=
if [ -n "$nginx_bin" ]; then
  nginx_version=$("$nginx_bin" -v 2>&1 | sed 's/^nginx version: //')
  ng="$root/build/bench/nginx"
  rm -rf "$ng" && mkdir -p "$ng"
  # Keep-alive on both sides with no request cap, so neither side reconnects during a load.
  # multi_accept and a backlog above 511: by default a busy worker accepts one connection per
  # event-loop turn, and the paced load's 2000 connects would wait seconds in the accept queue,
  # into the measured window.
  cat >"$ng/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes 2;
worker_rlimit_nofile $(ulimit -n);
pid $ng/nginx.pid;
error_log $ng/error.log warn;
events { worker_connections 16384; multi_accept on; }
http {
  access_log off;
  client_body_temp_path $ng/client_body;
  proxy_temp_path $ng/proxy;
  fastcgi_temp_path $ng/fastcgi;
  uwsgi_temp_path $ng/uwsgi;
  scgi_temp_path $ng/scgi;
  keepalive_timeout 300s;
  keepalive_requests 1000000000;
  proxy_http_version 1.1;
  proxy_set_header Connection "";
  proxy_buffering off;
  upstream provider { server 127.0.0.1:$prov_port; keepalive 1024; keepalive_requests 1000000000; keepalive_timeout 300s; }
  upstream paced_provider { server 127.0.0.1:$paced_port; keepalive 1024; keepalive_requests 1000000000; keepalive_timeout 300s; }
  upstream short_provider { server 127.0.0.1:$short_port; keepalive 1024; keepalive_requests 1000000000; keepalive_timeout 300s; }
  server { listen 127.0.0.1:$nginx_port backlog=4096; location / { proxy_pass http://provider; } }
  server { listen 127.0.0.1:$nginx_paced_port backlog=4096; location / { proxy_pass http://paced_provider; } }
  server { listen 127.0.0.1:$nginx_short_port backlog=4096; location / { proxy_pass http://short_provider; } }
}
EOF
  "${pin_gw[@]}" "$nginx_bin" -p "$ng" -c "$ng/nginx.conf" -e "$ng/error.log" >"$out/nginx.log" 2>&1 &
  nginx_pid=$!
  pids+=($nginx_pid)
  wait_port $nginx_port
  wait_port $nginx_paced_port
  wait_port $nginx_short_port
  # The workers too, in case the master dies before it can stop them.
  for _ in $(seq 50); do
    workers=$(cat /proc/$nginx_pid/task/*/children 2>/dev/null || true)
    [ "$(wc -w <<<"$workers")" -ge 2 ] && break
    sleep 0.1
  done
  for w in $workers; do pids+=($w); done
fi

# Python rather than curl: setup.sh does not install curl.
fetch() { "$py" -c 'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(sys.argv[1]).read().decode())' "$1"; }
rss_kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }
# A bench host on the gateway's cores: PORT NAME [control_plane.py options]; its pid in host_pid
# once it answers, its output in $out/NAME.log.
start_host() {
  local port=$1 name=$2
  shift 2
  "${pin_gw[@]}" "$py" bench/control_plane.py --port "$port" --provider-url "http://127.0.0.1:$prov_port/v1" \
    --paced-provider-url "http://127.0.0.1:$paced_port/v1" --short-provider-url "http://127.0.0.1:$short_port/v1" \
    "$@" >"$out/$name.log" 2>&1 &
  host_pid=$!
  pids+=($host_pid)
  for _ in $(seq 100); do
    fetch "http://127.0.0.1:$port/health/live" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "the $name side did not come up; see $out/$name.log" >&2
  exit 1
}
gw_pid= idle_rss=
if has gateway "$sides"; then
  start_host $gw_port gateway --metrics-out "$out/metrics_final.json"
  gw_pid=$host_pid
  sleep 1
  idle_rss=$(rss_kib $gw_pid VmRSS)
fi

const_pid=
if has constant "$sides"; then
  start_host $const_port constant --constant-replies
  const_pid=$host_pid
fi

# The capture sides: the same gateway with capture on, so that each differs from it only in that.
for side in ${capture_sides//,/ }; do
  kind=${side#capture-} capture_args=(--capture)
  case $kind in
    sqlite) capture_args=(--capture-sqlite "$out/captures.db") ;;
    *) capture_args+=(--capture-sink "$kind" ${capture_unsettled:+--capture-unsettled}) ;;
  esac
  start_host "${cap_port[$side]}" "$side" "${capture_args[@]}"
  cap_pid[$side]=$host_pid
done

auth="Authorization: Bearer sk-bench"
plain='{"model":"bench","messages":[{"role":"user","content":"hi"}]}'
# The streamed loads ask for the usage chunk, which the fake provider always sends: direct and the
# gateway then deliver the same frames (the gateway leaves it out for a client that did not ask).
stream='{"model":"bench","stream":true,"stream_options":{"include_usage":true},"messages":[{"role":"user","content":"hi"}]}'
paced='{"model":"bench-paced","stream":true,"stream_options":{"include_usage":true},"messages":[{"role":"user","content":"hi"}]}'
short=${paced/bench-paced/bench-paced-short}
metrics() { fetch "http://127.0.0.1:$1/metrics.json" >"$2"; }
# A capture side starts each load with its collector's backlog delivered (at most 120 s), so one
# load's records are not counted in the next.
await_capture_backlog() {
  "$py" - "http://127.0.0.1:$1/metrics.json" <<'EOF'
import json, sys, time, urllib.request
deadline = time.monotonic() + 120
while True:
    pending = json.load(urllib.request.urlopen(sys.argv[1]))["host"]["capture"]["pending"]
    if pending == 0 or time.monotonic() > deadline:
        break
    time.sleep(0.2)
if pending:
    print(f"   {pending} captures still pending", file=sys.stderr)
EOF
}

# run SIDE LOAD: one load against one side; the client samples the side's process (threads and
# CPU) and the provider's counters at the edges of its measured window.
run() {
  local side=$1 ld=$2 body conns extra=() port stats=$prov_port sample=() warm=$warmup offered=()
  case $ld in
    plain.c*) body=$plain conns=${ld#plain.c} offered=(--rate "$rate") ;;
    stream.c*) body=$stream conns=${ld#stream.c} extra=(--expect-deltas 16) offered=(--rate "$rate") ;;
    guard.*) local policy=${ld#guard.}; policy=${policy%.c*}
      body=${stream/\"bench\"/\"bench-guard-$policy\"} conns=${ld##*.c} ;;
    paced) body=$paced conns=$streams stats=$paced_port extra=(--expect-deltas 50 --pace-ms 20 --ramp-ms 1000)
      # Every connection has had its first stream by then, so the window sees steady state.
      [ "${warm%.*}" -lt 2 ] && warm=2 ;;
    paced.short) body=$short conns=$streams stats=$short_port extra=(--expect-deltas 16 --pace-ms 20 --ramp-ms 1000)
      [ "${warm%.*}" -lt 2 ] && warm=2 ;;
  esac
  case $side in
    direct) port=$prov_port; [ $ld = paced ] && port=$paced_port; [ $ld = paced.short ] && port=$short_port ;;
    nginx) port=$nginx_port; [ $ld = paced ] && port=$nginx_paced_port; [ $ld = paced.short ] && port=$nginx_short_port
      sample=(--sample-pid "$nginx_pid") ;;
    gateway) port=$gw_port; sample=(--sample-pid "$gw_pid") ;;
    constant) port=$const_port; sample=(--sample-pid "$const_pid") ;;
    capture-*) port=${cap_port[$side]}; sample=(--sample-pid "${cap_pid[$side]}") ;;
  esac
  local watched=
  case $side in gateway|constant|capture-*) watched=$port ;; esac
  local name=$side.$ld; [[ $ld == paced* ]] && name=$side.$ld.c$streams
  local threads=$load_threads
  [ "$conns" -lt "$threads" ] && threads=$conns
  echo "== $name" >&2
  [[ $side == capture-* ]] && await_capture_backlog "$port"
  [ -n "$watched" ] && metrics "$watched" "$out/$name.before.json"
  timeout -k 5 "$(awk -v d="$duration" -v w="$warm" 'BEGIN { print int(d + w + 60) }')" \
    "${pin_load[@]}" build/bench/load_client --port "$port" --body "$body" --header "$auth" --connections "$conns" \
    --threads "$threads" --duration "$duration" --warmup "$warm" --stats-port "$stats" "${sample[@]}" "${extra[@]}" \
    "${offered[@]}" >"$out/$name.json"
  [ -n "$watched" ] && metrics "$watched" "$out/$name.after.json"
  return 0
}

# Within each load the sides take turns, so drift on the machine hits them alike.
run_loads=()
for ld in ${loads//,/ }; do
  for side in ${sides//,/ }; do
    # Only the gateway has an output guardrail to run.
    [[ $ld == guard.* && $side != gateway ]] && continue
    run "$side" "$ld"
  done
  if [[ $ld == paced* ]]; then run_loads+=("$ld.c$streams"); else run_loads+=("$ld"); fi
done

peak_rss= after_rss= nginx_peak=
if [ -n "$nginx_pid" ]; then
  nginx_peak=0
  for p in $nginx_pid $(cat /proc/$nginx_pid/task/*/children); do nginx_peak=$((nginx_peak + $(rss_kib "$p" VmHWM))); done
fi
capture_rss=
for side in ${capture_sides//,/ }; do capture_rss="${capture_rss:+$capture_rss,}$side:$(rss_kib "${cap_pid[$side]}" VmHWM)"; done
if [ -n "$gw_pid" ]; then
  echo "== waiting ${settle}s for the after-load RSS" >&2
  sleep "$settle"
  after_rss=$(rss_kib $gw_pid VmRSS)
  peak_rss=$(rss_kib $gw_pid VmHWM)
fi

"$py" - "$out/meta.json" "loads=${run_loads[*]}" "duration=$duration" "warmup=$warmup" "settle=$settle" \
  "cores=$cores" "rate=$rate" "capture_unsettled=${capture_unsettled:-}" "placement=$placement" "uptime=$(uptime | sed 's/^ *//')" "module=$module" \
  "nginx=nginx ${nginx_version:-not run}" "runtime_threads=${BENCH_RUNTIME_THREADS:-}" "idle_rss_kib=$idle_rss" \
  "peak_rss_kib=$peak_rss" "after_rss_kib=$after_rss" "nginx_peak_rss_kib=$nginx_peak" "capture_peak_rss_kib=$capture_rss" <<'EOF'
import json, sys
meta = dict(a.split("=", 1) for a in sys.argv[2:])
meta["loads"] = meta["loads"].split()
meta["capture_peak_rss_kib"] = {k: float(v) for k, v in
                                (p.split(":") for p in meta["capture_peak_rss_kib"].split(",") if p)}
for k in ("duration", "warmup", "settle", "cores", "rate", "idle_rss_kib", "peak_rss_kib", "after_rss_kib", "nginx_peak_rss_kib"):
    meta[k] = float(meta[k]) if meta[k] else None
json.dump(meta, open(sys.argv[1], "w"), indent=1)
EOF
"$py" bench/report.py "$out" | tee "$out/report.md"
