"""Renders the report of one scripts/bench.sh run from its results directory.

    python bench/report.py build/bench/results

Every figure comes from files of the same run: the load client's JSON per side and load (with
its samples of the proxy's threads and the provider's counters at the window's edges), the
metrics snapshots around each gateway and capture load (a capture side's carry its collector's
counts), and meta.json (RSS, machine, knobs).
"""

from __future__ import annotations

import json
import os
import re
import sys

# capture-KIND: the gateway with capture on, delivering to that kind of sink
CAPTURES = ("capture-record", "capture-batched", "capture-sqlite")
# constant: the gateway under a host that answers every call without parsing it (a control)
SIDES = ("direct", "nginx", "gateway", "constant") + CAPTURES
DELTAS = 16  # content deltas of an unpaced stream


def paced_deltas(ld: str) -> int:
    """Content deltas a stream of a paced load carries: 16 for paced.short, 50 for paced."""
    return 16 if ld.startswith("paced.short") else 50


def main() -> None:
    out = sys.argv[1]
    meta = json.load(open(os.path.join(out, "meta.json")))
    loads = meta["loads"]

    def load(name: str) -> dict | None:
        path = os.path.join(out, f"{name}.json")
        return json.load(open(path)) if os.path.exists(path) else None

    runs = {(side, ld): load(f"{side}.{ld}") for side in SIDES for ld in loads}
    present = [s for s in SIDES if any(runs[(s, ld)] for ld in loads)]

    def get(side: str, ld: str) -> dict | None:
        return runs.get((side, ld))

    def added(side: str, ld: str, key: str, pct: str) -> float | None:
        d, x = get("direct", ld), get(side, ld)
        return None if d is None or x is None else x[key][pct] - d[key][pct]

    print(f"Machine: {num(meta['cores'])} cores; {meta['placement']}; load: {meta['uptime']}")
    print(f"Module {meta['module']}; {meta['nginx']}; {num(meta['duration'])} s per load after "
          f"{num(meta['warmup'])} s of warm-up (paced: at least 2 s); settle {num(meta['settle'])} s")
    if meta.get("rate"):
        print(f"Offered load: {num(meta['rate'])} requests/s on a fixed schedule per unpaced load (latency from "
              "the scheduled send)")
    print()
    print("| load | side | req/s | p50 µs | p99 µs | p99.9 µs | TTFB p50 µs | TTFB p99 µs | frames/s | "
          "new upstream conn/s | errors |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for ld in loads:
        for side in present:
            j = get(side, ld)
            if j is None:
                continue
            lat, t = j["latency"], j["ttfb"]
            print(f"| {ld} | {side} | {j['rps']:.0f} | {lat['p50_us']:.0f} | {lat['p99_us']:.0f} | "
                  f"{lat['p999_us']:.0f} | {t['p50_us']:.0f} | {t['p99_us']:.0f} | {j['frames_per_s']:.0f} | "
                  f"{fmt(new_connections_per_s(j), 1)} | {j['errors'] + j['non_200']} |")
    print()

    captures = [s for s in CAPTURES if s in present]
    proxies = [s for s in ("nginx", "gateway", "constant") if s in present] + captures
    unpaced = [ld for ld in loads if not ld.startswith("paced")]
    if "direct" in present and proxies and unpaced:
        print("Added over direct (side − direct), same run:")
        print()
        print("| load | side | p50 µs | p99 µs | p99.9 µs | TTFB p50 µs | TTFB p99 µs |")
        print("|---|---|---|---|---|---|---|")
        for ld in unpaced:
            for side in proxies:
                if get(side, ld) is None or get("direct", ld) is None:
                    continue
                print(f"| {ld} | {side} | " + " | ".join(
                    fmt(added(side, ld, k, p)) for k, p in (("latency", "p50_us"), ("latency", "p99_us"),
                                                            ("latency", "p999_us"), ("ttfb", "p50_us"),
                                                            ("ttfb", "p99_us"))) + " |")
        ratio = added_ratio(added("gateway", "plain.c1", "latency", "p50_us"),
                            added("nginx", "plain.c1", "latency", "p50_us"))
        if ratio is not None:
            print()
            print(f"Gateway-added / nginx-added p50 at plain.c1: {ratio:.1f}×")
        print()

    guarded = [ld for ld in loads if ld.startswith("guard.") and get("gateway", ld)]
    if guarded:
        base = get("gateway", "stream.c1")
        print("Streamed output guardrail (gateway, 1 connection, one enforce_output_segment call per held "
              "delta): time to the first content frame, and what the guardrail adds over the unguarded "
              "stream.c1 of this run:")
        print()
        print("| load | req/s | TTFT p50 µs | TTFT p99 µs | added p50 µs | added p99 µs | full p50 µs |")
        print("|---|---|---|---|---|---|---|")
        for ld in (["stream.c1"] if base else []) + guarded:
            j = get("gateway", ld)
            t = j.get("ttft") or {}
            add50 = add99 = None
            if base and ld != "stream.c1" and base.get("ttft") and t:
                add50, add99 = t["p50_us"] - base["ttft"]["p50_us"], t["p99_us"] - base["ttft"]["p99_us"]
            print(f"| {ld} | {j['rps']:.0f} | {fmt(t.get('p50_us'))} | {fmt(t.get('p99_us'))} | {fmt(add50)} | "
                  f"{fmt(add99)} | {j['latency']['p50_us']:.0f} |")
    if "gateway" in present and captures:
        print("Capture on versus off (capture − gateway), same run:")
        print()
        print("| load | side | gateway req/s | capture req/s | req/s | p50 µs | p99 µs | TTFB p50 µs | TTFB p99 µs |")
        print("|---|---|---|---|---|---|---|---|---|")
        for ld in loads:
            for side in captures:
                g, c = get("gateway", ld), get(side, ld)
                if g is None or c is None:
                    continue
                cells = [f"{g['rps']:.0f}", f"{c['rps']:.0f}", f"{c['rps'] - g['rps']:+.0f}"]
                cells += [f"{c[k][p] - g[k][p]:+.0f}" for k, p in (("latency", "p50_us"), ("latency", "p99_us"),
                                                                   ("ttfb", "p50_us"), ("ttfb", "p99_us"))]
                print(f"| {ld} | {side} | " + " | ".join(cells) + " |")
        print()

    delivered = [(side, ld, delivery(out, side, ld)) for ld in loads for side in captures]
    delivered = [row for row in delivered if row[2]]
    if delivered:
        print("Capture delivery, from the collector's counts around each load (warm-up included): records "
              "the sink took per second, what it refused (failures, offered again) and what was dropped "
              "(overloads and skips), the records still pending when the load ended, and the most pending "
              "records and bytes seen (sampled every 10 ms):")
        print()
        print("| load | side | requests served | records delivered | records/s | per request | failures | "
              "dropped | pending at end | peak pending | peak MiB |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
        for side, ld, d in delivered:
            per = f"{d['successes'] / d['served']:.2f}" if d["served"] else ""
            print(f"| {ld} | {side} | {d['served']} | {d['successes']} | {d['successes'] / d['seconds']:.0f} | "
                  f"{per} | {d['failures']} | {d['dropped']} | {d['pending']} | {d['peak_pending']} | "
                  f"{d['peak_bytes'] / (1 << 20):.1f} |")
        print()

    paced_loads = [ld for ld in loads if ld.startswith("paced")]
    paced = next((ld for ld in paced_loads if not ld.startswith("paced.short")), None)
    short = next((ld for ld in paced_loads if ld.startswith("paced.short")), None)
    for ld in paced_loads:
        d = get("direct", ld)
        for side in present:
            j = get(side, ld)
            if j is None:
                continue
            g = j["frame_gap"]
            share = f", {100 * j['frames'] / d['frames']:.1f} % of direct's frames" if d and d["frames"] else ""
            up = upstream_delta(j)
            if up and side != "direct":
                share += f"; upstream: {up['connections']} new connections for {up['requests']} requests"
            print(f"Paced ({ld}, {paced_deltas(ld)} deltas at 20 ms), {side}: {j['streams']} streams completed, "
                  f"{j['short_streams']} short, {j['late_frames']} gaps over 40 ms, gap p50/p99/p99.9/max "
                  f"{g['p50_us'] / 1000:.1f}/{g['p99_us'] / 1000:.1f}/{g['p999_us'] / 1000:.1f}/"
                  f"{g['max_us'] / 1000:.1f} ms{share}")
        print()

    if meta.get("idle_rss_kib"):
        idle, peak, after = (meta[k] / 1024 for k in ("idle_rss_kib", "peak_rss_kib", "after_rss_kib"))
        print(f"Gateway RSS (the whole host process): idle {idle:.1f} MiB, peak {peak:.1f} MiB, {after:.1f} MiB "
              f"{num(meta['settle'])} s after the last load ({100 * (after - idle) / idle:+.1f} % of idle)")
    if meta.get("nginx_peak_rss_kib"):
        print(f"nginx RSS (master and workers, summed): peak {meta['nginx_peak_rss_kib'] / 1024:.1f} MiB")
    for side, peak in (meta.get("capture_peak_rss_kib") or {}).items():
        print(f"{side} RSS (the whole host process): peak {peak / 1024:.1f} MiB")
    print()

    sampled = [(side, ld) for ld in loads for side in proxies if get(side, ld) and "window_end" in get(side, ld)]
    if sampled:
        runtime_re = meta.get("runtime_threads") or None
        print("Context switches (voluntary + nonvoluntary) per request and CPU time (utime + stime) per request "
              "and per paced frame, in the measured window:")
        print()
        print("| load | side | requests | runtime | gateway-bridge-* | other | total | of which nonvoluntary | "
              "per delta | CPU µs per request | CPU µs per frame |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
        names: dict[str, set[str]] = {"runtime": set(), "bridge": set(), "other": set()}
        per_request: dict[tuple[str, str], float] = {}
        for side, ld in sampled:
            j = get(side, ld)
            ours = side in ("gateway", "constant") or side in CAPTURES
            groups, nonvoluntary, cpu = switches(j, runtime_re if ours else None, names if ours else None)
            # Paced streams outlast a short window: count those per frame delivered instead.
            paced_row = ld.startswith("paced")
            unit = max(j["frames"] if paced_row else j["requests"], 1)
            total = sum(groups.values())
            per_request[(side, ld)] = total / unit
            per_delta = ""
            plain = (side, "plain." + ld.split(".")[-1])
            if ld.startswith("stream.") and plain in per_request:
                per_delta = f"{(total / unit - per_request[plain]) / DELTAS:.1f}"
            cells = [f"{groups[k] / unit:.1f}" for k in ("runtime", "bridge", "other")] if ours else ["", "", ""]
            label = f"{ld} (per frame)" if paced_row else ld
            per_frame = f"{cpu / unit:.1f}" if paced_row else ""
            print(f"| {label} | {side} | {j['requests']} | " + " | ".join(cells) +
                  f" | {total / unit:.1f} | {nonvoluntary / unit:.1f} | {per_delta} | "
                  f"{cpu / max(j['requests'], 1):.0f} | {per_frame} |")
        print()
        print("Per delta: a stream's switches beyond a plain request's at the same concurrency, over its "
              f"{DELTAS} deltas; paced loads count switches per frame delivered. Runtime: "
              + (f"threads named like /{runtime_re}/" if runtime_re else
                 "threads left unnamed (named as the process), other than the host thread")
              + f" ({', '.join(sorted(names['runtime'])) or 'none'}); other: "
              f"{', '.join(sorted(names['other'])) or 'none'}. Nonvoluntary switches are preemptions: "
              "other work on the proxy's cores shows there.")
        print()

    stages = [(side, ld, stage(out, side, ld)) for side in ("gateway", "constant") for ld in loads
              if os.path.exists(os.path.join(out, f"{side}.{ld}.before.json"))]
    if stages:
        print("Per request inside the gateway, mean µs from the metrics registry (snapshots around each load):")
        print()
        print("| load | side | requests | duration | to first byte | bridge calls (sum) | calls/req | permit wait |")
        print("|---|---|---|---|---|---|---|---|")
        for side, ld, (n, m, calls) in stages:
            print(f"| {ld} | {side} | {n} | {m['request_duration_ms']:.0f} | {m['time_to_first_byte_ms']:.0f} | "
                  f"{m['bridge_call_ms']:.0f} | {calls:.1f} | {m['permit_wait_ms']:.0f} |")
        print()

    targets(meta, get, added, paced, short)


def cpu_per_request(j: dict | None) -> float | None:
    """CPU µs (utime + stime, children included) per request completed in the window."""
    if j is None or "window_end" not in j or not j["requests"]:
        return None
    return switches(j, None, None)[2] / j["requests"]


def fmt(v: float | None, digits: int = 0) -> str:
    return "" if v is None else f"{v:.{digits}f}"


def added_ratio(gateway: float | None, nginx: float | None) -> float | None:
    return None if gateway is None or nginx is None or nginx <= 0 else gateway / nginx


def upstream_delta(j: dict) -> dict[str, int] | None:
    """What the provider's counters grew by during the window."""
    try:
        begin, end = j["window_begin"]["provider"], j["window_end"]["provider"]
        return {k: end[k] - begin[k] for k in ("connections", "requests")}
    except (KeyError, TypeError):
        return None


def new_connections_per_s(j: dict) -> float | None:
    """Connections the provider saw carry their first request during the window, per second."""
    up = upstream_delta(j)
    return None if up is None else up["connections"] / j["duration_s"]


def num(v: float) -> str:
    return f"{v:g}"


def switches(j: dict, runtime_re: str | None, names: dict | None) -> tuple[dict[str, int], int, int]:
    """Context switches by thread group, the nonvoluntary ones among them, and CPU µs between
    the window's two samples.

    A thread first seen at the end counts from zero; one gone by the end is lost (its switches
    are no longer readable), which only threads that live shorter than a window can cause.
    """
    groups = {"runtime": 0, "bridge": 0, "other": 0}
    nonvoluntary = 0
    begin = {p["pid"]: p for p in j["window_begin"]["procs"]}
    cpu = 0
    for proc in j["window_end"]["procs"]:
        before = begin.get(proc["pid"], {"cpu_us": 0, "threads": []})
        cpu += proc["cpu_us"] - before["cpu_us"]
        was = {t["tid"]: t for t in before["threads"]}
        main_name = next((t["name"] for t in proc["threads"] if t["tid"] == proc["pid"]), None)
        for t in proc["threads"]:
            name = t["name"]
            if name.startswith("gateway-bridge-"):
                group = "bridge"
            elif t["tid"] != proc["pid"] and (re.search(runtime_re, name) if runtime_re else name == main_name):
                group = "runtime"
            else:
                group = "other"
            old = was.get(t["tid"], {"voluntary": 0, "nonvoluntary": 0})
            groups[group] += t["voluntary"] + t["nonvoluntary"] - old["voluntary"] - old["nonvoluntary"]
            nonvoluntary += t["nonvoluntary"] - old["nonvoluntary"]
            if names is not None:
                names[group].add(re.sub(r"\d+$", "N", name) if group == "bridge" else name)
    return groups, nonvoluntary, cpu


def delivery(out: str, side: str, ld: str) -> dict | None:
    """What a capture side's collector did during one load, from the snapshots around it."""
    paths = [os.path.join(out, f"{side}.{ld}.{edge}.json") for edge in ("before", "after")]
    if not all(os.path.exists(p) for p in paths):
        return None
    a, b = (json.load(open(p)) for p in paths)
    ca, cb = a.get("host", {}).get("capture"), b.get("host", {}).get("capture")
    if not ca or not cb:
        return None
    served = b["data_plane"]["request_duration_ms"]["count"] - a["data_plane"]["request_duration_ms"]["count"]
    return {"served": served, "seconds": max(cb["at"] - ca["at"], 1e-3),
            "successes": cb["successes"] - ca["successes"], "failures": cb["failures"] - ca["failures"],
            "dropped": cb["overloads"] + cb["skips"] - ca["overloads"] - ca["skips"], "pending": cb["pending"],
            "peak_pending": cb["peak_pending"], "peak_bytes": cb["peak_bytes"]}


def stage(out: str, side: str, ld: str) -> tuple[int, dict[str, float], float]:
    """Mean per-request time of each registry histogram during one load, from snapshot deltas."""
    a = json.load(open(os.path.join(out, f"{side}.{ld}.before.json")))
    b = json.load(open(os.path.join(out, f"{side}.{ld}.after.json")))
    a, b = a.get("data_plane", a), b.get("data_plane", b)
    d = {k: (b[k]["count"] - a[k]["count"], b[k]["sum_ms"] - a[k]["sum_ms"])
         for k in ("request_duration_ms", "time_to_first_byte_ms", "bridge_call_ms", "permit_wait_ms")}
    reqs = max(d["request_duration_ms"][0], 1)
    return reqs, {k: 1000 * s / reqs for k, (c, s) in d.items()}, d["bridge_call_ms"][0] / reqs


def targets(meta: dict, get, added, paced: str | None, short: str | None) -> None:
    rows = []  # (target, gateway value, nginx value, met or None when not measured)

    def row(target: str, value, shown, nginx_shown="", ok=None):
        rows.append((target, shown if value is not None else "not run", nginx_shown,
                     "not run" if value is None else ("met" if ok else "missed")))

    g50, n50 = added("gateway", "plain.c1", "latency", "p50_us"), added("nginx", "plain.c1", "latency", "p50_us")
    row("added p50 at c=1 ≤ 150 µs", g50, f"{fmt(g50)} µs", f"{fmt(n50)} µs" if n50 is not None else "",
        g50 is not None and g50 <= 150)
    ratio = added_ratio(g50, n50)
    rows.append(("added p50 at c=1 ≤ 3 × nginx's added p50", f"{ratio:.1f}×" if ratio is not None else
                 ("nginx added ≤ 0" if g50 is not None and n50 is not None else "not run"), "",
                 "not run" if ratio is None else ("met" if ratio <= 3 else "missed")))
    g99, n99 = added("gateway", "plain.c1", "latency", "p99_us"), added("nginx", "plain.c1", "latency", "p99_us")
    row("added p99 at c=1 ≤ 300 µs", g99, f"{fmt(g99)} µs", f"{fmt(n99)} µs" if n99 is not None else "",
        g99 is not None and g99 <= 300)
    gt, nt = added("gateway", "stream.c1", "ttfb", "p99_us"), added("nginx", "stream.c1", "ttfb", "p99_us")
    row("added stream TTFB p99 at c=1 ≤ 300 µs", gt, f"{fmt(gt)} µs", f"{fmt(nt)} µs" if nt is not None else "",
        gt is not None and gt <= 300)

    def c64(side):
        j = get(side, "plain.c64")
        return None if j is None else (j["rps"], j["latency"]["p99_us"] / 1000)

    gc, nc = c64("gateway"), c64("nginx")
    row("≥ 20,000 req/s at c=64 with p99 < 10 ms", gc, gc and f"{gc[0]:.0f} req/s, p99 {gc[1]:.1f} ms",
        nc and f"{nc[0]:.0f} req/s, p99 {nc[1]:.1f} ms" or "", gc is not None and gc[0] >= 20000 and gc[1] < 10)

    def paced_of(side, ld):
        """The side's run of a paced load, when direct's of the same load delivered frames."""
        j, direct = (get(side, ld), get("direct", ld)) if ld else (None, None)
        return None if j is None or direct is None or not direct["frames"] else j

    d = get("direct", paced) if paced else None
    gp, np_ = paced_of("gateway", paced), paced_of("nginx", paced)
    share = lambda j: 100 * j["frames"] / d["frames"]
    row("paced: ≥ 99 % of direct's frames", gp, gp and f"{share(gp):.1f} %", np_ and f"{share(np_):.1f} %" or "",
        gp is not None and share(gp) >= 99)
    gap = lambda j: (j["frame_gap"]["p99_us"] - d["frame_gap"]["p99_us"]) / 1000
    gap_shown = lambda j: f"{gap(j):+.1f} ms" if j["frame_gap"]["count"] else "no gap in the window"
    row("paced: gap p99 within 2 ms of direct's", gp, gp and gap_shown(gp), np_ and gap_shown(np_) or "",
        gp is not None and gp["frame_gap"]["count"] > 0 and gap(gp) <= 2)
    gn = new_connections_per_s(gp) if gp else None
    nn = new_connections_per_s(np_) if np_ else None
    row("paced: ~0 new upstream connections/s after warm-up (≤ 1/s)", gn, f"{fmt(gn, 1)}/s",
        f"{fmt(nn, 1)}/s" if nn is not None else "", gn is not None and gn <= 1)

    # Ratios to nginx in the same run.
    gcpu, ccpu, ncpu = (cpu_per_request(get(side, "plain.c64")) for side in ("gateway", "constant", "nginx"))
    for label, value, bound in (("the whole gateway", gcpu, 4), ("the gateway under the host that parses nothing "
                                                                 "(--constant)", ccpu, 3)):
        ratio = value / ncpu if value is not None and ncpu else None
        rows.append((f"CPU per plain request at c=64, {label} ≤ {bound} × nginx's",
                     f"{value:.0f} µs, {ratio:.1f}×" if ratio is not None else "not run",
                     f"{ncpu:.0f} µs" if ncpu else "", "not run" if ratio is None else
                     ("met" if ratio <= bound else "missed")))
    rps = (gc[0] / nc[0]) if gc and nc and nc[0] else None
    rows.append(("plain.c64 throughput ≥ 0.25 × nginx's", f"{rps:.2f}×" if rps is not None else "not run", "",
                 "not run" if rps is None else ("met" if rps >= 0.25 else "missed")))
    ds = get("direct", short) if short else None
    gs, ns = paced_of("gateway", short), paced_of("nginx", short)
    short_share = lambda j: 100 * j["frames"] / ds["frames"]
    row("paced.short: ≥ 95 % of direct's frames", gs, gs and f"{short_share(gs):.1f} %",
        ns and f"{short_share(ns):.1f} %" or "", gs is not None and short_share(gs) >= 95)
    gap_ms = lambda j: j["frame_gap"]["p99_us"] / 1000
    row("paced.short: gap p99 within twice nginx's", gs, gs and f"{gap_ms(gs):.1f} ms",
        ns and f"{gap_ms(ns):.1f} ms" or "",
        gs is not None and ns is not None and gs["frame_gap"]["count"] > 0 and gap_ms(gs) <= 2 * gap_ms(ns))
    row("paced: ≥ 94 % of direct's frames (no step back)", gp, gp and f"{share(gp):.1f} %",
        np_ and f"{share(np_):.1f} %" or "", gp is not None and share(gp) >= 94)

    peak = meta.get("peak_rss_kib")
    npeak = meta.get("nginx_peak_rss_kib")
    row("peak RSS < 96 MiB", peak, peak and f"{peak / 1024:.1f} MiB", npeak and f"{npeak / 1024:.1f} MiB" or "",
        peak is not None and peak < 96 * 1024)
    idle, after = meta.get("idle_rss_kib"), meta.get("after_rss_kib")
    growth = 100 * (after - idle) / idle if idle and after else None
    settle = "" if meta["settle"] >= 60 else f" (settle {num(meta['settle'])} s, not the minute)"
    row("RSS 1 min after the load within 10 % of idle" + settle, growth, f"{fmt(growth, 1)} %", "",
        growth is not None and growth <= 10)

    print("Against the targets (gateway; nginx for reference, same run):")
    print()
    print("| target | gateway | nginx | |")
    print("|---|---|---|---|")
    for target, value, nginx, verdict in rows:
        print(f"| {target} | {value} | {nginx} | {verdict} |")


if __name__ == "__main__":
    main()
