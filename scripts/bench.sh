#!/usr/bin/env bash
# Runs the same load against the fake provider directly and through the gateway, on this machine,
# and prints one report (requests/s, latency percentiles, added latency, time to first byte,
# frames/s of paced streams, gateway RSS, per-stage time from the metrics registry).
# The module comes from the normal install; set PYTHONPATH to take another build.
# Knobs: BENCH_DURATION (s per run, default 10), BENCH_STREAMS (default 2000),
#        BENCH_SETTLE (s to wait before the after-load RSS, default 60), BENCH_OUT (result dir).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
py="${PYTHON:-$root/.venv/bin/python}"
duration="${BENCH_DURATION:-10}"
streams="${BENCH_STREAMS:-2000}"
settle="${BENCH_SETTLE:-60}"
out="${BENCH_OUT:-$root/build/bench/results}"
mkdir -p "$out"
export CCACHE_BASEDIR="$root"

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCVN_BUILD_BENCH=ON -DCVN_BUILD_TESTS=OFF \
  -DCVN_BUILD_MODULE=OFF -DPython_EXECUTABLE="$py" >"$out/cmake.log"
cmake --build build/bench -j"${CMAKE_BUILD_PARALLEL_LEVEL:-3}" --target fake_provider load_client >>"$out/cmake.log"
"$py" -c "import cvn_gateway_native" || { echo "cvn_gateway_native is not importable by $py" >&2; exit 1; }

# Thousands of streams need sockets on both sides of the gateway.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

cores=$(nproc)
pin_gw=() pin_prov=() pin_load=()
if [ "$cores" -ge 4 ]; then
  pin_gw=(taskset -c 0-1)
  if [ "$cores" -ge 8 ]; then pin_prov=(taskset -c 2-3); pin_load=(taskset -c 4-7); load_threads=4
  else pin_prov=(taskset -c 2); pin_load=(taskset -c 3-$((cores - 1))); load_threads=$((cores - 3)); fi
else
  load_threads=1
fi
prov_port=9250 paced_port=9251 gw_port=8350
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

"${pin_prov[@]}" build/bench/fake_provider --port $prov_port --threads 2 --deltas 16 >"$out/provider.log" &
pids+=($!)
"${pin_prov[@]}" build/bench/fake_provider --port $paced_port --threads 2 --deltas 50 --delta-ms 20 \
  >"$out/paced_provider.log" &
pids+=($!)
"${pin_gw[@]}" "$py" bench/control_plane.py --port $gw_port --provider-url "http://127.0.0.1:$prov_port/v1" \
  --paced-provider-url "http://127.0.0.1:$paced_port/v1" --metrics-out "$out/metrics_final.json" >"$out/gateway.log" 2>&1 &
gw_pid=$!
pids+=($gw_pid)
# Python rather than curl: setup.sh does not install curl.
fetch() { "$py" -c 'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(sys.argv[1]).read().decode())' "$1"; }
for _ in $(seq 100); do
  fetch "http://127.0.0.1:$gw_port/health/live" >/dev/null 2>&1 && break
  sleep 0.1
done
rss_kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }
sleep 1
idle_rss=$(rss_kib $gw_pid VmRSS)

auth="Authorization: Bearer sk-bench"
plain='{"model":"bench","messages":[{"role":"user","content":"hi"}]}'
stream='{"model":"bench","stream":true,"messages":[{"role":"user","content":"hi"}]}'
paced='{"model":"bench-paced","stream":true,"messages":[{"role":"user","content":"hi"}]}'
metrics() { fetch "http://127.0.0.1:$gw_port/metrics.json" >"$1"; }

# run NAME PORT BODY CONNECTIONS [extra load_client flags]
run() {
  local name=$1 port=$2 body=$3 conns=$4; shift 4
  local threads=$load_threads
  [ "$conns" -lt "$threads" ] && threads=$conns
  echo "== $name" >&2
  if [ "$port" = "$gw_port" ]; then metrics "$out/$name.before.json"; fi
  "${pin_load[@]}" build/bench/load_client --port "$port" --body "$body" --header "$auth" --connections "$conns" \
    --threads "$threads" --duration "$duration" --warmup 2 "$@" >"$out/$name.json"
  if [ "$port" = "$gw_port" ]; then metrics "$out/$name.after.json"; fi
}

for side in direct gateway; do
  port=$prov_port; [ $side = gateway ] && port=$gw_port
  run "$side.plain.c1" $port "$plain" 1
  run "$side.plain.c64" $port "$plain" 64
  run "$side.stream.c1" $port "$stream" 1 --expect-deltas 16
  run "$side.stream.c64" $port "$stream" 64 --expect-deltas 16
  pport=$paced_port; [ $side = gateway ] && pport=$gw_port
  run "$side.paced.c$streams" $pport "$paced" "$streams" --expect-deltas 50 --pace-ms 20 --ramp-ms 1000
done
echo "== waiting ${settle}s for the after-load RSS" >&2
sleep "$settle"
after_rss=$(rss_kib $gw_pid VmRSS)
peak_rss=$(rss_kib $gw_pid VmHWM)
metrics "$out/settled.json"

"$py" - "$out" "$streams" "$idle_rss" "$peak_rss" "$after_rss" "$cores" "$(uptime)" "${#pin_gw[@]}" <<'EOF'
import json, sys
out, streams, idle, peak, after, cores, uptime, pinned = sys.argv[1:]
load = lambda n: json.load(open(f"{out}/{n}.json"))
mib = lambda k: int(k) / 1024

def stage(name):
    """Mean per-request time of each registry histogram during one run, from snapshot deltas."""
    a, b = load(f"gateway.{name}.before"), load(f"gateway.{name}.after")
    a, b = a.get("data_plane", a), b.get("data_plane", b)
    d = {k: (b[k]["count"] - a[k]["count"], b[k]["sum_ms"] - a[k]["sum_ms"])
         for k in ("request_duration_ms", "time_to_first_byte_ms", "bridge_call_ms", "permit_wait_ms")}
    reqs = max(d["request_duration_ms"][0], 1)
    return reqs, {k: 1000 * s / reqs for k, (c, s) in d.items()}, d["bridge_call_ms"][0] / reqs

print(f"Machine: {cores} cores; gateway {'pinned to cores 0-1' if pinned != '0' else 'not pinned'}; load: {uptime.strip()}")
print()
print("| run | side | req/s | p50 µs | p99 µs | p99.9 µs | TTFB p50 µs | TTFB p99 µs | frames/s | errors |")
print("|---|---|---|---|---|---|---|---|---|---|")
runs = ["plain.c1", "plain.c64", "stream.c1", "stream.c64", f"paced.c{streams}"]
for r in runs:
    for side in ("direct", "gateway"):
        j = load(f"{side}.{r}")
        l, t = j["latency"], j["ttfb"]
        print(f"| {r} | {side} | {j['rps']:.0f} | {l['p50_us']:.0f} | {l['p99_us']:.0f} | {l['p999_us']:.0f} | "
              f"{t['p50_us']:.0f} | {t['p99_us']:.0f} | {j['frames_per_s']:.0f} | {j['errors'] + j['non_200']} |")
print()
print("Added by the gateway (gateway − direct):")
print()
print("| run | p50 µs | p99 µs | p99.9 µs | TTFB p50 µs | TTFB p99 µs |")
print("|---|---|---|---|---|---|")
for r in runs[:4]:
    d, g = load(f"direct.{r}"), load(f"gateway.{r}")
    f = lambda k, p: g[k][p] - d[k][p]
    print(f"| {r} | {f('latency','p50_us'):.0f} | {f('latency','p99_us'):.0f} | {f('latency','p999_us'):.0f} | "
          f"{f('ttfb','p50_us'):.0f} | {f('ttfb','p99_us'):.0f} |")
print()
p = load(f"gateway.paced.c{streams}")
pd = load(f"direct.paced.c{streams}")
for side, j in (("direct", pd), ("gateway", p)):
    print(f"Paced streams ({streams} × 50 deltas at 20 ms), {side}: {j['streams']} streams completed, "
          f"{j['short_streams']} short, {j['late_frames']} gaps over 40 ms, gap p50/p99/p99.9/max "
          f"{j['frame_gap']['p50_us']/1000:.1f}/{j['frame_gap']['p99_us']/1000:.1f}/"
          f"{j['frame_gap']['p999_us']/1000:.1f}/{j['frame_gap']['max_us']/1000:.1f} ms")
print()
print(f"Gateway RSS (host process): idle {mib(idle):.1f} MiB, peak {mib(peak):.1f} MiB, "
      f"{mib(after):.1f} MiB after the settle wait ({100 * (int(after) - int(idle)) / int(idle):+.1f} % of idle); "
      f"active requests then: {load('settled').get('data_plane', {}).get('active_requests')}")
print()
print("Per request inside the gateway, mean µs from the metrics registry:")
print()
print("| run | requests | duration | to first byte | bridge calls (sum) | calls/req | permit wait |")
print("|---|---|---|---|---|---|---|")
for r in runs:
    n, m, calls = stage(r)
    print(f"| {r} | {n} | {m['request_duration_ms']:.0f} | {m['time_to_first_byte_ms']:.0f} | "
          f"{m['bridge_call_ms']:.0f} | {calls:.1f} | {m['permit_wait_ms']:.0f} |")
EOF
