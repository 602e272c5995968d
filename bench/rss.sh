#!/usr/bin/env bash
# Where the gateway's memory goes under one load and after it: starts the two fake providers and
# the bench host (bench/control_plane.py), runs one load, and records the host's RSS every second,
# /proc/PID/smaps_rollup, its largest mappings and glibc's malloc_info per arena at idle, at the
# middle and near the end of the load and after the settle time, then prints a summary (see bench/README.md, "RSS").
#
# usage: bench/rss.sh CONNS KIND SECONDS [SETTLE]    KIND: plain, stream or paced
#   PB         port base (PB and PB+1 the providers, PB+2 the gateway; 9400)
#   RSS_OUT    results directory (build/bench/rss)
#   RSS_WRAP   a command put in front of the host's python (for example heaptrack -o FILE)
# Needs build/bench/fake_provider and load_client (scripts/bench.sh builds them) and the module
# installed in .venv. Pinned like scripts/bench.sh on 8 cores: host on 0-1, providers 2-3, client 4-7.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 3 ] || { sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
conns=$1 kind=$2 secs=$3 settle=${4:-60}
pb=${PB:-9400}; pp1=$pb; pp2=$((pb + 1)); gp=$((pb + 2))
out=$(realpath -m "${RSS_OUT:-build/bench/rss}")
py="${PYTHON:-$PWD/.venv/bin/python}"
rm -rf "$out"; mkdir -p "$out/malloc"
for p in $pp1 $pp2 $gp; do
  if (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null; then echo "port $p is taken" >&2; exit 1; fi
done
. bench/lib.sh
load_body "$kind"
start_provider $pp1 "$out/provider.log" --deltas 16
start_provider $pp2 "$out/paced.log" --deltas 50 --delta-ms 20
# shellcheck disable=SC2086  # RSS_WRAP is a command line
taskset -c 0-1 ${RSS_WRAP:-} "$py" bench/control_plane.py --port $gp --provider-url http://127.0.0.1:$pp1/v1 \
  --paced-provider-url http://127.0.0.1:$pp2/v1 --malloc-info "$out/malloc" >"$out/gateway.log" 2>&1 &
pids+=($!)
host=$!
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$gp/health/live" && break; sleep 0.1; done
# Behind a wrapper the host is the python child of the wrapper's process.
for _ in $(seq 50); do
  gw=$(pgrep -P $host -f control_plane.py || true)
  [ "$(readlink /proc/$host/exe 2>/dev/null)" != "$(readlink -f "$py")" ] || gw=$host
  [ -n "$gw" ] && break; sleep 0.1
done
[ -n "$gw" ] || { echo "no host process" >&2; exit 1; }
[ "$gw" = "$host" ] || pids+=("$gw")

status() { awk '/^(VmRSS|VmHWM):/ {printf "%s %s ", $1, $2}' /proc/$gw/status; }
snapshot() {  # name
  cp /proc/$gw/smaps_rollup "$out/$1.smaps_rollup"
  awk '/^[0-9a-f]+-[0-9a-f]+ / {m = $1 " " ($6 == "" ? "[anon]" : $6)} /^Rss:/ && $2 >= 512 {print $2 " kB " m}' \
    /proc/$gw/smaps | sort -rn | head -25 >"$out/$1.maps"
  : >"$out/malloc/$1.want"
  for _ in $(seq 50); do [ -e "$out/malloc/$1.want" ] || break; sleep 0.1; done
  echo "$1 $(status)" >>"$out/rss.txt"
}
sleep 2
snapshot idle
taskset -c 4-7 build/bench/load_client --port $gp --body "$body" --header "Authorization: Bearer sk-bench" \
  --connections "$conns" --threads $((conns < 4 ? conns : 4)) --duration "$secs" --warmup 2 "${extra[@]}" \
  >"$out/load.json" &
load=$!
( while kill -0 $load 2>/dev/null; do echo "$(date +%s) $(status)" >>"$out/series.txt"; sleep 1; done ) &
sleep $((secs / 2 + 2))
# The snapshots stall the shards (malloc_info walks each arena under its lock, smaps the page
# tables), and the backlog they leave raises the peak after them: the peak until the first one is
# the figure to compare with scripts/bench.sh's.
echo "unsnapped $(status)" >>"$out/rss.txt"
snapshot load
sleep $((secs - secs / 2 - 1))
kill -0 $load 2>/dev/null && snapshot late
wait $load
echo "end $(status)" >>"$out/rss.txt"
sleep "$settle"
snapshot after
"$py" - "$out" <<'EOF'
import json, pathlib, re, sys
import xml.etree.ElementTree as ET
out = pathlib.Path(sys.argv[1])
rss = {l.split()[0]: dict(zip(l.split()[1::2], map(int, l.split()[2::2]))) for l in (out / "rss.txt").read_text().splitlines()}
idle, after = rss["idle"]["VmRSS:"], rss["after"]["VmRSS:"]
print(f"RSS KiB: idle {idle}, peak (VmHWM) {rss['after']['VmHWM:']} ({rss['unsnapped']['VmHWM:']} before the "
      f"mid-load snapshot), after the settle {after} ({100 * (after - idle) / idle:+.1f} % of idle)")
for name in ("idle", "load", "late", "after"):
    if not (out / f"{name}.smaps_rollup").exists():
        continue
    roll = dict(re.findall(r"^(\w+):\s+(\d+) kB", (out / f"{name}.smaps_rollup").read_text(), re.M))
    line = f"{name:6} anon {int(roll['Anonymous']):7} KiB, file {int(roll['Rss']) - int(roll['Anonymous']):6} KiB;"
    path = out / "malloc" / f"{name}.xml"
    if path.exists():
        heaps = []
        for h in ET.parse(path).getroot().findall("heap"):
            system = int(h.find("system[@type='current']").get("size"))
            free = sum(int(t.get("size")) for t in h.findall("total") if t.get("type") in ("fast", "rest"))
            chunks = sum(int(t.get("count")) for t in h.findall("total") if t.get("type") in ("fast", "rest"))
            if system >= 1 << 20:
                heaps.append(f"arena {h.get('nr')}: {system >> 10} KiB held, {(system - free) >> 10} in use, "
                             f"{chunks} free chunks")
        line += " " + "; ".join(heaps)
    print(line)
try:
    d = json.loads((out / "load.json").read_text())
    print("load:", {k: d[k] for k in ("requests", "errors", "frames", "short_streams", "late_frames") if k in d})
except (OSError, ValueError):
    pass
EOF
