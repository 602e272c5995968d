"""CaptureCollector from Python: its bounds, intake, settlement, relay hand-over, delivery to a
per-record sink with its counters, back-pressure, and the drain."""

from __future__ import annotations

import json
import math
import os
import subprocess
import sys
import textwrap
import threading
from decimal import Decimal
from fractions import Fraction

import pytest

import cvn_gateway_native as native
from test_route_chat import wait_for

SCOPE = {"organization_id": "org", "identity_id": "who", "application_id": "app"}
R = 65536  # maximum_record_bytes of the base configuration


def config(**overrides) -> dict:
    base = {"delivery": {"maximum_records": 4, "maximum_bytes": 6 * R + 256, "maximum_record_bytes": R},
            "maximum_pending_records": 8, "maximum_pending_bytes": 1 << 20, "maximum_request_bytes": 1 << 16,
            "maximum_response_bytes": 1 << 16, "ttl_seconds": 60, "settlement_required": True}
    for key, value in overrides.items():
        if key in base["delivery"]:
            base["delivery"][key] = value
        else:
            base[key] = value
    return base


def request(request_id="r1", context=None, **members) -> dict:
    body = {"request_id": request_id, "scope": SCOPE, "protocol": "chat_completions", "model_id": None,
            "context": context if context is not None else {"schema_version": 1, "request": {"messages": []}}}
    body.update(members)
    return body


class Sink:
    def __init__(self, gate: threading.Event | None = None):
        self.records: list[str] = []
        self.gate = gate
        self.entered = threading.Event()

    def __call__(self, record: str):
        self.entered.set()
        if self.gate is not None:
            assert self.gate.wait(30)
        self.records.append(record)

    def parsed(self) -> list[dict]:
        return [json.loads(r) for r in self.records]


def open_collector(sink=None, **overrides):
    sink = sink if sink is not None else Sink()
    return native.CaptureCollector(json.dumps(config(**overrides)), sink), sink


def prompt_only_record(request_body: dict, captured_at: float) -> str:
    compact = json.dumps(request_body, separators=(",", ":"), ensure_ascii=False)
    return ('{"schema_version":1,"request":' + compact + ',"response":null,"provider_reasoning":null,'
            '"provider_reasoning_source_json":null,"provider_tool_calls_json":null,"deployment_id":null,'
            '"metrics":null,"gemini_thought_parts":[],"gemini_thought_parts_source_json":null,"captured_at":' +
            repr(captured_at) + "}")


class TestConstruction:
    @pytest.mark.parametrize("overrides, message", [
        ({"maximum_records": 0}, "invalid capture delivery bounds"),
        ({"maximum_records": 4097}, "invalid capture delivery bounds"),
        ({"maximum_record_bytes": 16_777_217, "maximum_bytes": 268_435_456}, "invalid capture delivery bounds"),
        ({"maximum_bytes": 268_435_457}, "invalid capture delivery bounds"),
        ({"maximum_pending_records": 0}, "invalid capture collector bounds"),
        ({"maximum_request_bytes": 8_388_609, "maximum_pending_bytes": 16 << 20}, "invalid capture collector bounds"),
        ({"maximum_response_bytes": 4_194_305, "maximum_pending_bytes": 16 << 20}, "invalid capture collector bounds"),
        ({"maximum_pending_bytes": (1 << 16) - 1}, "invalid capture collector bounds"),
        ({"ttl_seconds": 0}, "invalid capture collector bounds"),
        ({"ttl_seconds": 3601}, "invalid capture collector bounds"),
        ({"maximum_bytes": 6 * R + 255}, "capture byte budget must fit destination preparation and one record"),
        ({"spill": {"directory": " ", "maximum_bytes": 0, "maximum_queued_bytes": 0, "maximum_inflight_bytes": 0,
                    "part_threshold_bytes": 0}, "ttl_seconds": 0},
         "capture spill requires a destination that accepts split records"),
    ])
    def test_bounds_refused(self, overrides, message):
        with pytest.raises(ValueError) as raised:
            native.CaptureCollector(json.dumps(config(**overrides)), print)
        assert str(raised.value) == message

    @pytest.mark.parametrize("overrides", [
        {"ttl_seconds": 1}, {"ttl_seconds": 3600}, {"maximum_bytes": 6 * R + 256},
        {"maximum_request_bytes": 8_388_608, "maximum_pending_bytes": 8_388_608},
        {"maximum_response_bytes": 4_194_304, "maximum_pending_bytes": 4_194_304},
        {"maximum_records": 4096, "maximum_pending_records": 4096},
    ])
    def test_bounds_at_their_edges_accepted(self, overrides):
        collector, _ = open_collector(**overrides)
        assert collector.counts() == (0, 0, 0, 0, 0, 0)
        assert collector.maintenance_failures() == 0
        assert collector.close()

    def test_sink_is_checked_before_the_configuration(self):
        with pytest.raises(ValueError, match="^capture sink must be callable$"):
            native.CaptureCollector("not json", 5)
        with pytest.raises(ValueError, match="^invalid capture configuration$"):
            native.CaptureCollector(json.dumps({"delivery": {}}), print)
        with pytest.raises(TypeError):
            native.CaptureCollector(b"{}", print)


class TestIntake:
    def test_repeated_and_malformed_requests_count_one_skip_each(self):
        collector, _ = open_collector()
        assert collector.begin(json.dumps(request()))
        texts = [
            json.dumps(request()),  # the same request id again
            json.dumps({**request("r2"), "extra": 1}),
            '{"request_id":"r3","scope":' + json.dumps(SCOPE) + ',"scope":' + json.dumps(SCOPE) +
            ',"protocol":"chat_completions","context":{"schema_version":1,"request":{}}}',
            json.dumps({k: v for k, v in request("r4").items() if k != "context"}),
            json.dumps(request("r5", context=[1])),  # no object context
            json.dumps(request("r6", context={"schema_version": 2, "request": {}})),
            json.dumps(request(" ")),
            json.dumps(request("r" * 513)),
            '["r7",' + json.dumps(SCOPE) + ',"chat_completions",null,{"schema_version":1,"request":{},'
            '"n":18446744073709551616}]',
        ]
        for i, text in enumerate(texts, 1):
            assert not collector.begin(text)
            assert collector.counts()[5] == i
        assert collector.begin_bytes(('["r8",' + json.dumps(SCOPE) +
                                      ',"messages",null,{"schema_version":1,"request":{}}]').encode())
        with pytest.raises(TypeError):
            collector.begin_bytes(bytearray(b"{}"))

    def test_over_long_text_is_refused_without_parsing_when_truncation_is_off(self):
        collector, _ = open_collector(maximum_request_bytes=4096, maximum_pending_bytes=1 << 20)
        text = json.dumps(request())
        padded = text[:-1] + " " * (4097 - len(text)) + "}"
        assert len(padded) == 4097 and not collector.begin(padded)
        assert collector.begin(text[:-1] + " " * (4096 - len(text)) + "}")
        assert collector.counts()[5] == 1

    def test_numbers_beyond_64_bits_keep_their_source_text(self):
        collector, sink = open_collector()
        source = '{"schema_version": 1, "request": {"n": 18446744073709551616}, "z": 1}'
        text = ('{"request_id":"r1","scope":' + json.dumps(SCOPE) + ',"protocol":"chat_completions",'
                '"context":' + source + '}')
        assert collector.begin(text)
        collector.settle("r1", True, False)
        [record] = sink.parsed()
        assert record["request"]["context"]["source_json"] == source
        assert list(record["request"]["context"]) == ["schema_version", "request", "z", "source_json"]
        assert '"n":1.8446744073709552e19' in sink.records[0]

    def test_select_model_sets_once_within_its_limits(self):
        collector, sink = open_collector()
        for request_id, models in [("a", ["m" * 513, "m1"]), ("b", ["x" * 512]), ("c", [" \u3000", "m2", "m3"]),
                                   ("d", ["m"])]:
            assert collector.begin(json.dumps(request(request_id)))
            for model in models:
                collector.select_model(request_id, model)
            collector.settle(request_id, True, False)
        assert [r["request"]["model_id"] for r in sink.parsed()] == ["m1", "x" * 512, "m2", "m"]
        assert collector.counts()[5] == 0

    def test_select_model_over_the_request_limit_drops_the_capture(self):
        text = json.dumps(request(), separators=(",", ":"))
        # 40 bytes of model id add 38 to the request: one over the limit.
        collector, sink = open_collector(maximum_request_bytes=len(text) + 37, maximum_pending_bytes=1 << 20)
        assert collector.begin(text)
        collector.select_model("r1", "m" * 40)
        assert collector.counts()[5] == 1
        collector.settle("r1", True, False)
        assert sink.records == []


class TestSettlement:
    def test_counts_through_begin_claim_finish_settle_close(self):
        collector, sink = open_collector(relay_metadata=True)
        body = request()
        assert collector.begin(json.dumps(body))
        assert collector.counts() == (0, 0, 0, 0, 0, 0)
        assert not collector.finish_relay("r1", "{}", b"")  # not claimed
        assert collector.claim_relay("r1") and not collector.claim_relay("r1")
        metadata = {"wire_request": None, "headers": [], "timing": None, "relay_completed": True,
                    "client_disconnected": False}
        assert collector.finish_relay("r1", json.dumps(metadata), b"{}")
        assert not collector.finish_relay("r1", json.dumps(metadata), b"{}")
        collector.settle("r1", True, True)  # no response recorded yet: stays pending
        assert collector.counts() == (0, 0, 0, 0, 0, 0) and sink.records == []
        assert not collector.close(0)
        # Once a drain's deadline has passed, a settle no longer waits for the worker's answer.
        collector.settle("r1", True, False)
        assert collector.close() and collector.close()
        assert collector.counts() == (0, 0, 1, 0, 0, 0)
        [record] = sink.parsed()
        assert sink.records[0] == prompt_only_record(body, record["captured_at"])
        assert not collector.begin(json.dumps(request("r2")))
        assert collector.counts() == (0, 0, 1, 0, 0, 1)

    def test_discard_and_unknown_ids_move_no_counter(self):
        collector, sink = open_collector()
        for keep in [(False, False), (False, True)]:
            assert collector.begin(json.dumps(request()))
            collector.settle("r1", *keep)
            collector.settle("r1", True, False)  # already gone
        collector.settle("nobody", True, True)
        assert collector.counts() == (0, 0, 0, 0, 0, 0) and sink.records == []

    def test_relay_metadata_is_read_strictly(self):
        collector, _ = open_collector(relay_metadata=True)
        assert collector.begin(json.dumps(request()))
        assert collector.claim_relay("r1")
        good = {"wire_request": None, "headers": [["a", "b"]], "timing": {}, "relay_completed": True,
                "client_disconnected": False}
        for bad in [{**good, "more": 1}, {k: v for k, v in good.items() if k != "relay_completed"},
                    {**good, "headers": [["a"]]}]:
            assert not collector.finish_relay("r1", json.dumps(bad), b"")
        assert not collector.finish_relay("r1", json.dumps(good) + " " * (65537 - len(json.dumps(good))), b"")
        assert not collector.finish_relay("r1", json.dumps(good), bytes(4_194_305))
        assert collector.finish_relay("r1", json.dumps([None, [], None, False, True]), [123, 125])
        with pytest.raises(TypeError):
            collector.finish_relay("r1", "{}", "text")

    def test_relay_claims_need_the_relay_metadata_switch(self):
        collector, _ = open_collector()
        assert collector.begin(json.dumps(request()))
        assert not collector.claim_relay("r1")


class TestDelivery:
    def test_waiting_settle_returns_after_the_sink_answered(self):
        gate = threading.Event()
        collector, sink = open_collector(Sink(gate))
        assert collector.begin(json.dumps(request()))
        settled = threading.Thread(target=collector.settle, args=("r1", True, False))
        settled.start()
        assert sink.entered.wait(30)
        settled.join(0.2)
        assert settled.is_alive()
        pending, size, *_ = collector.counts()
        assert pending == 1 and size > 0
        gate.set()
        settled.join(30)
        assert len(sink.records) == 1 and collector.counts() == (0, 0, 1, 0, 0, 0)

    def test_asynchronous_settle_returns_once_queued(self):
        gate = threading.Event()
        collector, sink = open_collector(Sink(gate), asynchronous_delivery=True)
        assert collector.begin(json.dumps(request()))
        collector.settle("r1", True, False)
        assert sink.records == [] and collector.counts()[0] == 1
        gate.set()
        assert collector.close(30)
        assert collector.counts() == (0, 0, 1, 0, 0, 0)

    def test_one_record_in_flight_holds_the_next_back(self):
        gate = threading.Event()
        collector, sink = open_collector(Sink(gate), maximum_records=1)
        for request_id in ("r1", "r2"):
            assert collector.begin(json.dumps(request(request_id)))
        first = threading.Thread(target=collector.settle, args=("r1", True, False))
        first.start()
        assert sink.entered.wait(30)
        second = threading.Thread(target=collector.settle, args=("r2", True, False))
        second.start()
        second.join(0.2)
        assert second.is_alive() and collector.counts()[0] == 1
        gate.set()
        first.join(30)
        second.join(30)
        assert [r["request"]["request_id"] for r in sink.parsed()] == ["r1", "r2"]
        assert collector.counts() == (0, 0, 2, 0, 0, 0)

    def test_record_over_the_delivery_budget_is_an_overload(self):
        collector, sink = open_collector(maximum_record_bytes=4096, maximum_bytes=6 * 4096 + 256)
        assert collector.begin(json.dumps(request(context={"schema_version": 1, "request": {"t": "x" * 5000}})))
        collector.settle("r1", True, False)
        assert collector.counts() == (0, 0, 0, 0, 1, 0) and sink.records == []

    def test_sink_that_raises_counts_a_failure_and_gets_the_record_again(self, capfd):
        calls = []

        def recovering(record):
            calls.append(record)
            if len(calls) == 1:
                raise RuntimeError("sink down")

        collector = native.CaptureCollector(json.dumps(config()), recovering)
        assert collector.begin(json.dumps(request()))
        collector.settle("r1", True, False)
        assert wait_for(lambda: collector.counts()[2] == 1)
        assert collector.counts() == (0, 0, 1, 1, 0, 0)
        assert len(calls) == 2 and calls[0] is calls[1], "the same text object both times"
        assert "sink down" not in capfd.readouterr().err

    def test_sink_that_always_raises_keeps_its_capture_pending(self):
        def failing(record):
            raise RuntimeError("sink down")

        collector = native.CaptureCollector(json.dumps(config()), failing)
        assert collector.begin(json.dumps(request()))
        collector.settle("r1", True, False)
        assert wait_for(lambda: collector.counts()[3] >= 2)
        pending, size, successes, *_ = collector.counts()
        assert (pending, successes) == (1, 0) and size > 0
        assert not collector.close(0.05)


EXITING = textwrap.dedent("""
    import json, sys
    import cvn_gateway_native as native

    config, request = json.loads(sys.argv[1]), json.loads(sys.argv[2])
    collector = native.CaptureCollector(json.dumps(config), lambda record: None)
    for i in range(3000):
        assert collector.begin(json.dumps({**request, "request_id": f"r{i}"}))
        collector.settle(f"r{i}", True, False)
    # The script ends with records still queued: the worker is delivering as the interpreter exits.
""")


@pytest.mark.parametrize("run", range(3))
def test_the_worker_never_enters_an_interpreter_that_is_finalizing(tmp_path, run):
    # A native thread that takes the interpreter lock once finalizing began is ended inside it;
    # the worker must stop before that, whatever it still holds.
    script = tmp_path / "exits.py"
    script.write_text(EXITING)
    settings = config(asynchronous_delivery=True, maximum_pending_records=4096, maximum_pending_bytes=64 << 20)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    done = subprocess.run([sys.executable, str(script), json.dumps(settings), json.dumps(request())], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stderr == ""


class TestClose:
    @pytest.mark.parametrize("timeout", [-1, 3600.5, math.nan, math.inf])
    def test_timeout_out_of_range(self, timeout):
        collector, _ = open_collector()
        with pytest.raises(ValueError, match="^invalid capture drain timeout$"):
            collector.close(timeout)

    def test_timeout_conversion(self):
        class Seconds:
            def __float__(self):
                return 0.5

        collector, _ = open_collector()
        for refused in (None, "1", b"1"):
            with pytest.raises(TypeError):
                collector.close(refused)
        # Whatever the host's float() takes.
        for accepted in (3600, 0.5, Decimal("0.5"), Fraction(1, 2), Seconds(), True):
            assert collector.close(accepted)

    def test_zero_timeout_with_a_live_capture_returns_at_once_and_a_later_close_can_succeed(self):
        collector, _ = open_collector()
        assert collector.begin(json.dumps(request()))
        assert not collector.close(0)
        collector.settle("r1", False, False)
        assert collector.close(5)


def test_text_signatures():
    assert native.CaptureCollector.__text_signature__ == "(config_json, sink)"
    assert native.CaptureCollector.__doc__ == (
        "One collector shared by the authority adapter, native server and storage destination.")
    signatures = {"begin": "($self, request_json)", "begin_bytes": "($self, request_json)",
                  "select_model": "($self, request_id, model_id)", "claim_relay": "($self, request_id)",
                  "finish_relay": "($self, request_id, metadata_json, body)",
                  "settle": "($self, request_id, keep_prompt, keep_response)",
                  "close": "($self, timeout_seconds=10.0)", "counts": "($self)", "maintenance_failures": "($self)"}
    for name, signature in signatures.items():
        assert getattr(native.CaptureCollector, name).__text_signature__ == signature
    # The two other destinations are static methods.
    assert native.CaptureCollector.sqlite.__text_signature__ == "(config_json, local_json)"
    assert native.CaptureCollector.sqlite.__doc__ == (
        "Use the same collector and delivery worker with a native local SQLite sink.")
    assert native.CaptureCollector.batched.__text_signature__ == (
        "(config_json, sink, *, completion_references=False, bytes_output=False)")
    assert native.CaptureCollector.batched.__doc__ == (
        "Deliver bounded groups with per-update commit acknowledgements. Default\n"
        "records remain complete schema 1. Opt-in schema-2 completion references\n"
        "require a destination that retries until the prompt checkpoint is durable.")
    assert native.CaptureResponse.__text_signature__ == "(protocol, body, sse)"
