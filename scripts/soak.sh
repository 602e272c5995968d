#!/usr/bin/env bash
# A soak of the gateway under mixed load, outside the test command: buffered and streamed chat at
# a few concurrencies and paced streams, in turns, for --minutes (30), through the bench tools
# (bench/fake_provider, bench/load_client, bench/control_plane.py). Every --sample seconds (10)
# it records the gateway's RSS, open descriptors, active_requests, settlement retries and the
# host's admitted, settled, abandoned and repeated (the same settle text again) counts in
# build/soak/samples.csv, and at the end prints a summary and fails when the load is over and a
# request is still active, or admitted differs from the requests ended once, or descriptors or
# RSS kept growing after the warm-up.
#   scripts/soak.sh [--minutes M] [--sample S] [--round S]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
py="${PYTHON:-$root/.venv/bin/python}"
minutes=30 sample=10 round=20
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --sample) sample=$2; shift 2 ;;
    --round) round=$2; shift 2 ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2 ;;
  esac
done
out="$root/build/soak"
mkdir -p "$out"
rm -f "$out"/*.json "$out"/*.log "$out"/samples.csv
export CCACHE_BASEDIR="$root"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCVN_BUILD_BENCH=ON -DCVN_BUILD_TESTS=OFF \
  -DCVN_BUILD_MODULE=OFF -DPython_EXECUTABLE="$py" >"$out/cmake.log"
cmake --build build/bench -j"${CMAKE_BUILD_PARALLEL_LEVEL:-2}" --target fake_provider load_client >>"$out/cmake.log"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

prov_port=9260 paced_port=9261 gw_port=8360
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
build/bench/fake_provider --port $prov_port --threads 2 --deltas 16 >"$out/provider.log" 2>&1 &
pids+=($!)
build/bench/fake_provider --port $paced_port --threads 2 --deltas 50 --delta-ms 20 >"$out/paced_provider.log" 2>&1 &
pids+=($!)
"$py" bench/control_plane.py --port $gw_port --provider-url "http://127.0.0.1:$prov_port/v1" \
  --paced-provider-url "http://127.0.0.1:$paced_port/v1" --count-repeats >"$out/gateway.log" 2>&1 &
gw_pid=$!
pids+=($gw_pid)
fetch() { "$py" -c 'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(sys.argv[1]).read().decode())' "$1"; }
for _ in $(seq 100); do fetch "http://127.0.0.1:$gw_port/health/live" >/dev/null 2>&1 && break; sleep 0.1; done

# The sampler: one CSV line per sample, until the file `stop` appears.
"$py" - "$gw_pid" "$gw_port" "$sample" "$out" <<'PY' &
import json, os, sys, time, urllib.request
pid, port, every, out = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), sys.argv[4]
start = time.monotonic()
with open(os.path.join(out, "samples.csv"), "w") as f:
    f.write("seconds,rss_kib,descriptors,active_requests,admitted,settled,abandoned,repeated,settlement_retries\n")
    while True:
        stop = os.path.exists(os.path.join(out, "stop"))
        rss = next(int(l.split()[1]) for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS:"))
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        m = json.loads(urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics.json").read())
        host = m["host"]
        plane = m["data_plane"]
        f.write(f"{time.monotonic() - start:.0f},{rss},{fds},{plane['active_requests']},"
                f"{host['admitted']},{host['settled']},{host['abandoned']},{host['repeated']},"
                f"{plane['settlement_retries']}\n")
        f.flush()
        if stop:
            break
        time.sleep(every)
PY
sampler=$!
pids+=($sampler)
rm -f "$out/stop"

auth="Authorization: Bearer sk-bench"
plain='{"model":"bench","messages":[{"role":"user","content":"hi"}]}'
stream='{"model":"bench","stream":true,"messages":[{"role":"user","content":"hi"}]}'
paced='{"model":"bench-paced","stream":true,"messages":[{"role":"user","content":"hi"}]}'
loads=("$plain 16" "$stream 16" "$plain 1" "$paced 200" "$stream 64")
end=$(( $(date +%s) + minutes * 60 ))
n=0
while [ "$(date +%s)" -lt "$end" ]; do
  set -- ${loads[$((n % ${#loads[@]}))]##* }
  conns=$1
  body=${loads[$((n % ${#loads[@]}))]% *}
  extra=()
  [ "$body" = "$paced" ] && extra=(--expect-deltas 50 --pace-ms 20 --ramp-ms 1000)
  timeout -k 5 $((round + 60)) build/bench/load_client --port $gw_port --body "$body" --header "$auth" \
    --connections "$conns" --threads 2 --duration "$round" --warmup 0 "${extra[@]}" >"$out/round-$n.json" \
    2>>"$out/load.log" || echo "round $n: load_client failed (see $out/load.log)" >&2
  n=$((n + 1))
done
# Let the last streams end, then the last sample.
sleep 5
touch "$out/stop"
wait "$sampler"

"$py" - "$out/samples.csv" "$n" <<'PY'
import csv, sys
rows = [{k: int(float(v)) for k, v in r.items()} for r in csv.DictReader(open(sys.argv[1]))]
first, last = rows[0], rows[-1]
warm = rows[max(1, len(rows) // 10)]
print(f"soak: {sys.argv[2]} load rounds over {last['seconds']} s, {len(rows)} samples")
print(f"  RSS KiB: idle {first['rss_kib']}, after warm-up {warm['rss_kib']}, peak "
      f"{max(r['rss_kib'] for r in rows)}, end {last['rss_kib']}")
print(f"  descriptors: idle {first['descriptors']}, after warm-up {warm['descriptors']}, peak "
      f"{max(r['descriptors'] for r in rows)}, end {last['descriptors']}")
print(f"  requests: admitted {last['admitted']}, settled {last['settled']}, abandoned {last['abandoned']}, "
      f"calls sent again with the same text {last['repeated']}, settlement retries "
      f"{last['settlement_retries']}, active at the end {last['active_requests']}")
faults = []
if last["active_requests"] != 0:
    faults.append("requests still active after the load")
# A retried call, and a settle sent again after its call was cut off, reach the host with the
# same text; every other call ends one admitted request.
if last["admitted"] != last["settled"] + last["abandoned"] - last["repeated"]:
    faults.append("admitted differs from the requests ended once")
# Growth past the warm-up beyond noise: a quarter more RSS, or more descriptors than the loads hold.
if last["rss_kib"] > warm["rss_kib"] * 1.25:
    faults.append("RSS grew after the warm-up")
if last["descriptors"] > first["descriptors"] + 64:
    faults.append("descriptors grew")
for f in faults:
    print("  FAULT: " + f)
sys.exit(1 if faults else 0)
PY
