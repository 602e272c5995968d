"""The cheapest correct control plane for load runs, hosting the gateway in this process.

One key and three aliases: "bench" routes to the fake provider on loopback, "bench-paced" to a
second one that paces its deltas and "bench-paced-short" to a third one that paces fewer of them.
Replies are built once and only the request id changes, so what a run measures is the gateway,
not this host.

The aliases "bench-guard-each", "bench-guard-batch" and "bench-guard-final" route like "bench"
with the streamed output guardrail on, and enforce_output_segment answers by a segment policy:
each releases every held delta at once, batch releases once 16 bytes are held, final holds
everything until the segment's final decision.

    python bench/control_plane.py --port 8300 --provider-url http://127.0.0.1:9200/v1 \
        --metrics-out /tmp/metrics.json

SIGTERM stops the gateway; the metrics registry snapshot is then written to --metrics-out.
With --capture the host opens a capture for every admitted request and settles it with the
request, as a host with capture on does; records go to a sink that only counts them (one call
per record, or with --capture-sink batched one call per group of updates), or with
--capture-sqlite PATH into the local SQLite store at PATH (the settlement is then not awaited;
--capture-unsettled does the same for the Python sinks). metrics.json's "host" then carries the
collector's counts under "capture", with the most pending records and bytes seen since the
previous read (sampled every 10 ms).
"""

from __future__ import annotations

import argparse
import collections
import ctypes
import itertools
import json
import os
import sys
import threading
import time

import cvn_gateway_native as gateway

GATEWAY_KEY = "sk-bench"
ALIAS = "bench"
PACED_ALIAS = "bench-paced"  # routed to the provider that spaces its deltas
SHORT_ALIAS = "bench-paced-short"  # routed to the provider that spaces a short stream's deltas
GUARD_POLICIES = ("each", "batch", "final")
BATCH_BYTES = 16


class PublicError(Exception):
    def __init__(self, status: int, code: str, message: str, error_type: str = "invalid_request_error"):
        super().__init__(message)
        self.public_error_json = json.dumps(
            {"status_code": status, "code": code, "message": message, "error_type": error_type})


CAPTURE_CONFIG = {
    "delivery": {"maximum_records": 4096, "maximum_bytes": 256 << 20, "maximum_record_bytes": 1 << 20},
    "maximum_pending_records": 4096, "maximum_pending_bytes": 256 << 20, "maximum_request_bytes": 1 << 20,
    "maximum_response_bytes": 1 << 20, "ttl_seconds": 60, "settlement_required": True,
    "asynchronous_delivery": True,
}
CAPTURE_LOCAL = {"bindings": [{"alias": "bench", "policy": {
    "scope": {"user_id": "bench", "application_id": "bench"}, "enabled": True, "maximum_experiences": 1_000_000,
    "maximum_storage_bytes": 1 << 40, "maximum_experience_bytes": 1 << 20, "retention_seconds": 3600}}],
    "queue_capacity": 4096}
CAPTURE_SCOPE = '"scope":{"organization_id":"bench","identity_id":"bench","application_id":"bench"}'


class CaptureWatch:
    """The collector's counts, and the highest pending records and bytes between two reads."""

    def __init__(self, capture):
        self.capture = capture
        self.lock = threading.Lock()
        self.peak = [0, 0]
        threading.Thread(target=self._sample, name="capture-watch", daemon=True).start()

    def _sample(self) -> None:
        while True:
            pending, size = self.capture.counts()[:2]
            with self.lock:
                self.peak = [max(self.peak[0], pending), max(self.peak[1], size)]
            time.sleep(0.01)

    def read(self) -> dict:
        pending, size, successes, failures, overloads, skips = self.capture.counts()
        with self.lock:
            peak, self.peak = self.peak, [pending, size]
        return {"at": time.monotonic(), "pending": pending, "bytes": size, "successes": successes,
                "failures": failures, "overloads": overloads, "skips": skips,
                "peak_pending": max(peak[0], pending), "peak_bytes": max(peak[1], size)}


class BenchControlPlane:
    def __init__(self, provider_url: str, paced_provider_url: str, short_provider_url: str = "", capture=None,
                 count_repeats: bool = False):
        self.capture = capture
        self.capture_watch = CaptureWatch(capture) if capture is not None else None
        self.ids = itertools.count(1)  # next() on a count is atomic under the GIL
        # How many requests were admitted and ended: a soak checks that every one ended once. A
        # settle cut off mid-call, and a retried one, come again with the same text (the host
        # answers it twice): those are counted apart, by the text's hash among the latest calls.
        # Only when asked (the soak): the 4,096 hashes kept would stay in the host's memory after
        # a load, as a real host's would not.
        self.count_repeats = count_repeats
        self.counts = {"admitted": 0, "settled": 0, "abandoned": 0, "repeated": 0}
        self.counts_lock = threading.Lock()
        self.recent: collections.OrderedDict[int, None] = collections.OrderedDict()
        self.admissions = {ALIAS: self._admission_parts(ALIAS, provider_url),
                           PACED_ALIAS: self._admission_parts(PACED_ALIAS, paced_provider_url),
                           SHORT_ALIAS: self._admission_parts(SHORT_ALIAS, short_provider_url or paced_provider_url)}
        for policy in GUARD_POLICIES:
            alias = f"bench-guard-{policy}"
            self.admissions[alias] = self._admission_parts(alias, provider_url, output_guardrail="stream")
        self.sign_reply = json.dumps({"headers": {"authorization": "Bearer bench-upstream-key"}})
        self.model = json.dumps({"id": ALIAS, "object": "model", "created": 1700000000, "owned_by": "bench"})

    @staticmethod
    def _admission_parts(alias: str, provider_url: str, **extra) -> tuple[str, str, str, str, str]:
        upstream = {"model": "bench-model", "messages": [{"role": "user", "content": "hi"}], "stream": True,
                    "stream_options": {"include_usage": True}}
        rung = {"provider": "bench", "deployment_id": "bench-1", "dialect": "openai_compatible",
                "url": provider_url + "/chat/completions", "headers": {}, "timeout_seconds": 60,
                "idempotency_key": "@ID@", "upstream_payload": upstream, "upstream_body": json.dumps(upstream)}
        admission = {
            "request_id": "@ID@", "alias": alias, "alias_revision_id": "rev-1", "stream": "@STREAM@",
            "include_usage": "@USAGE@", "exact_model_id": "bench-model", "route_reason": "bench", "route": [rung],
            "ignored_parameters": [], "maximum_total_attempts": 1, "maximum_same_deployment_attempts": 1,
            **extra,
        }
        text = json.dumps(admission)
        # Split once around the holes; admit only joins strings.
        head, rest = text.split('"@ID@"', 1)
        middle, rest = rest.split('"@STREAM@"', 1)
        gap, rest = rest.split('"@USAGE@"', 1)
        mid2, tail = rest.split('"@ID@"', 1)
        return head, middle, gap, mid2, tail

    def _check_key(self, arg: str) -> None:
        if json.loads(arg).get("raw_key") != GATEWAY_KEY:
            raise PublicError(401, "invalid_key", "Unknown gateway key.", "authentication_error")

    def readiness(self, arg: str) -> str:
        return "true"

    def metrics_json(self, arg: str) -> str:
        with self.counts_lock:
            host = dict(self.counts)
        if self.capture_watch is not None:
            host["capture"] = self.capture_watch.read()
        return json.dumps({"data_plane": json.loads(gateway.metrics_snapshot_json()), "host": host})

    def _count(self, key: str, text: str = "") -> None:
        with self.counts_lock:
            self.counts[key] += 1
            if not text or not self.count_repeats:
                return
            digest = hash(text)
            if digest in self.recent:
                self.counts["repeated"] += 1
            self.recent[digest] = None
            if len(self.recent) > 4096:
                self.recent.popitem(last=False)

    def metrics_text(self, arg: str) -> str:
        return '{"text": ""}'

    def usage_json(self, arg: str) -> str:
        return '{"requests": 0}'

    def usage_page(self, arg: str) -> str:
        return '{"html": "<p>bench</p>"}'

    def models(self, arg: str) -> str:
        self._check_key(arg)
        return '{"object": "list", "data": [' + self.model + ']}'

    def model_detail(self, arg: str) -> str:
        self._check_key(arg)
        return self.model

    def authenticate(self, arg: str) -> str:
        self._check_key(arg)
        return "{}"

    def admit(self, arg: str) -> str:
        text = json.loads(arg)["body"]
        body = json.loads(text)
        parts = self.admissions.get(body.get("model")) if isinstance(body, dict) else None
        if parts is None:
            raise PublicError(404, "model_not_found", "The model does not exist.")
        # A guarded request carries its segment policy in its id: the segment call names only the id.
        policy = body["model"].rsplit("-", 1)[1] if body["model"].startswith("bench-guard-") else ""
        rid = f'"req-{next(self.ids)}{"." + policy if policy else ""}"'
        if self.capture is not None:
            self.capture.begin('{"request_id":' + rid + "," + CAPTURE_SCOPE + ',"protocol":"chat_completions",'
                               '"context":{"schema_version":1,"request":' + text + "}}")
        head, middle, gap, mid2, tail = parts
        self._count("admitted")
        stream = "true" if body.get("stream") is True else "false"
        # As a host does: the usage chunk only for a client that asks for it.
        options = body.get("stream_options")
        usage = "true" if isinstance(options, dict) and options.get("include_usage") is True else "false"
        return head + rid + middle + stream + gap + usage + mid2 + rid + tail

    def start_attempt(self, arg: str) -> str:
        request = json.loads(arg)
        if request.get("failure") is not None:
            return '{"exhausted": true}'
        return '{"attempt_id": "' + request["request_id"] + '-a1", "route_depth": 0}'

    def sign_dispatch(self, arg: str) -> str:
        return self.sign_reply

    def enforce_output_segment(self, arg: str) -> str:
        request = json.loads(arg)
        pending = request["pending"]
        policy = request["request_id"].rsplit(".", 1)[-1]
        if request["final"] or policy == "each" or (policy == "batch" and len(pending) >= BATCH_BYTES):
            return json.dumps({"action": "allow", "release": pending})
        return json.dumps({"action": "allow", "pending": pending})

    def settle(self, arg: str) -> str:
        self._count("settled", arg)
        if self.capture is not None:
            self.capture.settle(json.loads(arg)["request_id"], True, True)
        return "{}"

    def abandon(self, arg: str) -> str:
        self._count("abandoned", arg)
        if self.capture is not None:
            self.capture.settle(json.loads(arg)["request_id"], True, True)
        return "{}"

    def close_thread_resources(self, arg: str) -> str:
        return "{}"

    def __getattr__(self, method: str):
        if method.startswith("_"):
            raise AttributeError(method)

        def not_implemented(arg: str) -> str:
            raise PublicError(501, "not_implemented", f"The bench control plane does not implement {method}.",
                              "api_error")

        return not_implemented


class ConstantControlPlane(BenchControlPlane):
    """A control run: every call answered without parsing its argument, so that what the host's own
    Python costs (parsing each argument) shows against the bench host. Not a correct control plane:
    any key and model is admitted (each paced alias to its route, the rest to bench's), and a stream is
    told from the body's compact text."""

    def authenticate(self, arg: str) -> str:
        return "{}"

    def admit(self, arg: str) -> str:
        alias = (SHORT_ALIAS if '\\"bench-paced-short\\"' in arg else
                 PACED_ALIAS if '\\"bench-paced\\"' in arg else ALIAS)
        head, middle, gap, mid2, tail = self.admissions[alias]
        rid = f'"req-{next(self.ids)}"'
        stream = "true" if '\\"stream\\":true' in arg else "false"
        usage = "true" if '\\"include_usage\\":true' in arg else "false"
        return head + rid + middle + stream + gap + usage + mid2 + rid + tail

    def start_attempt(self, arg: str) -> str:
        return '{"attempt_id": "a1", "route_depth": 0}'

    def settle(self, arg: str) -> str:
        return "{}"


def watch_malloc_info(directory: str) -> None:
    """Per-arena heap figures on request, from inside the process (a debugger would stop it)."""
    libc = ctypes.CDLL("libc.so.6")
    libc.fopen.restype = ctypes.c_void_p
    libc.fopen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    libc.fclose.argtypes = [ctypes.c_void_p]
    libc.malloc_info.argtypes = [ctypes.c_int, ctypes.c_void_p]

    def run() -> None:
        while True:
            time.sleep(0.2)
            for name in os.listdir(directory):
                if not name.endswith(".want"):
                    continue
                out = os.path.join(directory, name[:-5] + ".xml")
                f = libc.fopen(out.encode(), b"w")
                if f:
                    libc.malloc_info(0, f)
                    libc.fclose(f)
                os.unlink(os.path.join(directory, name))

    threading.Thread(target=run, name="malloc-info", daemon=True).start()


def main() -> None:
    parser = argparse.ArgumentParser(description="Host the gateway with the bench control plane.")
    parser.add_argument("--port", type=int, default=8300)
    parser.add_argument("--provider-url", default="http://127.0.0.1:9200/v1")
    parser.add_argument("--paced-provider-url", default="http://127.0.0.1:9201/v1")
    parser.add_argument("--short-provider-url", default="",
                        help="the provider of bench-paced-short (the paced provider's when not given)")
    parser.add_argument("--max-active-requests", type=int, default=8192)
    parser.add_argument("--callback-permits", type=int, default=4)
    parser.add_argument("--metrics-out", default="")
    parser.add_argument("--capture", action="store_true", help="capture every request into a counting sink")
    parser.add_argument("--capture-sqlite", default="", help="capture every request into this SQLite file")
    parser.add_argument("--capture-sink", choices=("record", "batched"), default="record",
                        help="the sink kind: one call per record, or batched calls acknowledging each update")
    parser.add_argument("--capture-unsettled", action="store_true",
                        help="the Python sinks without settlement_required, as the SQLite store runs")
    parser.add_argument("--constant-replies", action="store_true",
                        help="a control: answer every call without reading its argument (plain requests only)")
    parser.add_argument("--count-repeats", action="store_true",
                        help="count settle texts seen again among the latest 4,096 calls (the soak's check)")
    parser.add_argument("--malloc-info", default="", metavar="DIR",
                        help="write glibc's malloc_info to DIR/NAME.xml whenever a file DIR/NAME.want appears")
    args = parser.parse_args()
    if args.malloc_info:
        watch_malloc_info(args.malloc_info)
    records = [0]

    def count(record: str) -> None:
        records[0] += 1

    def count_batch(updates: tuple) -> list[bool]:
        records[0] += len(updates)
        return [True] * len(updates)

    capture = None
    # The local store cannot wait for the host's settlement.
    unsettled = json.dumps({**CAPTURE_CONFIG, "settlement_required": False})
    sink_config = unsettled if args.capture_unsettled else json.dumps(CAPTURE_CONFIG)
    if args.capture_sqlite:
        capture = gateway.CaptureCollector.sqlite(unsettled,
                                                  json.dumps({**CAPTURE_LOCAL, "database_path": args.capture_sqlite}))
    elif args.capture and args.capture_sink == "batched":
        capture = gateway.CaptureCollector.batched(sink_config, count_batch)
    elif args.capture:
        capture = gateway.CaptureCollector(sink_config, count)

    config = {"host": "127.0.0.1", "port": args.port, "graceful_timeout_seconds": 2.0,
              "max_active_requests": args.max_active_requests, "callback_permits": args.callback_permits,
              "public_upstreams_only": False}
    def on_listening() -> None:
        print(f"bench gateway listening on 127.0.0.1:{args.port}", flush=True)

    try:
        host = (ConstantControlPlane(args.provider_url, args.paced_provider_url, args.short_provider_url)
                if args.constant_replies else
                BenchControlPlane(args.provider_url, args.paced_provider_url, args.short_provider_url, capture,
                                  args.count_repeats))
        gateway.serve(host, json.dumps(config),
                      on_listening=on_listening, capture=capture)
    except KeyboardInterrupt:
        pass
    if capture is not None:
        capture.close(1)
        pending, size, successes, failures, overloads, skips = capture.counts()
        print(f"capture: {records[0]} records; successes {successes}, failures {failures}, overloads {overloads}, "
              f"skips {skips}", flush=True)
    if args.metrics_out:
        with open(args.metrics_out, "w") as f:
            f.write(gateway.metrics_snapshot_json())
    sys.exit(0)


if __name__ == "__main__":
    main()
