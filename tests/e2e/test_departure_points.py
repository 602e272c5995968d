"""A client that leaves at every await point after admission, on every model route, over both
transports (HTTP/1.1: the connection closed; HTTP/2: RST_STREAM on a connection that stays open):
the request ends with exactly one settle or abandon, cancelled wherever the client left before the
end (the settlement in flight when it left during the settlement), the only execution permit and
the active-request count come back, and the provider is not called again for it."""

from __future__ import annotations

import dataclasses
import json
import threading
import time
from typing import Callable

import httpx
import pytest

import cvn_gateway_native as native
from support.fake_provider import Response
from test_capture_served import Host, collector_config
from test_chaos import SURFACES, admission
import test_client_departure as departure
from test_client_departure import WHOLE_SURFACES, answer_in_two, model_endings, model_lifecycle, request_bytes
from test_route_chat import wait_for
from test_serve import serving

# A compatible turn that reasons and calls a tool: its continuation is sealed before the settlement.
_SEALED_TURN = [
    'data: {"choices":[{"index":0,"delta":{"role":"assistant","reasoning_content":"plan"}}]}\n\n',
    'data: {"choices":[{"index":0,"delta":{"content":"Hel"}}]}\n\n',
    'data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function",'
    '"function":{"name":"lookup","arguments":"{}"}}]}}]}\n\n',
    'data: {"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]}\n\n',
    'data: {"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":2}}\n\n',
    "data: [DONE]\n\n",
]


def http1_client(port: int, surface, stream: bool) -> departure.Http1Client:
    return departure.Http1Client(port, request_bytes(surface, stream))


def http2_client(port: int, surface, stream: bool) -> departure.Http2Client:
    """Resets its stream and keeps the connection open."""
    return departure.Http2Client(port, surface.path, surface.headers, json.dumps(surface.body(stream)).encode())


CLIENTS = {"http1-close": http1_client, "http2-reset": http2_client}


class Hold:
    """The first call of a control-plane method waits until released, then answers as given."""

    def __init__(self, answer: Callable[[str], object]):
        self.answer = answer
        self.reached = threading.Event()
        self.release = threading.Event()

    def __call__(self, arg: str):
        if not self.reached.is_set():
            self.reached.set()
            self.release.wait(30)
        return self.answer(arg)


def _segment_passes(arg: str) -> dict:
    return {"action": "allow", "release": json.loads(arg)["pending"], "pending": ""}


@dataclasses.dataclass(frozen=True)
class Point:
    name: str
    # The control-plane method held there (None: a provider or permit wait).
    method: str | None = None
    answer: Callable[[str], object] = lambda arg: "{}"
    admission: dict = dataclasses.field(default_factory=dict)
    # What the one ending of the left request is: the outcome and failure class. A client that
    # leaves once the provider's whole answer was read is settled from the guard's meter.
    ending: tuple[str, str | None] = ("failed", "cancelled")
    # The provider pauses after its first text, so the point is reached before the answer ends.
    mid_answer: bool = False
    rung: dict = dataclasses.field(default_factory=dict)


DONE = ("completed", None)
PERMIT = Point("permit")
HEAD = Point("provider-head")
BODY = Point("provider-body", mid_answer=True)
SETTLE = Point("settle", "settle", ending=DONE)
INPUT = Point("input-guardrail", "guardrail_input_status", lambda arg: {"action": "allow"},
              {"guardrail_input_pending": True}, mid_answer=True)
OUTPUT = Point("output-guardrail", "enforce_output", lambda arg: {"action": "allow"}, {"output_guardrail": "buffer"},
               DONE)
SEGMENT = Point("segment-guardrail", "enforce_output_segment", _segment_passes, {"output_guardrail": "stream"},
                mid_answer=True)
REMEMBER = Point("remember", "remember", ending=DONE)
SEAL = Point("seal", "seal_reasoning_content", lambda arg: {"carrier": "sealed-1"}, ending=DONE,
             rung={"fireworks_reasoning_route_sha256": "ab" * 32})
CHECKPOINT = Point("capture-checkpoint", mid_answer=True)

MODEL = {s.name: s for s in SURFACES if not s.websocket and s.streams}
# Chat and Messages over a compatible rung whose turn is sealed.
SEALED = [dataclasses.replace(MODEL[name], dialect="openai_compatible", events=lambda: list(_SEALED_TURN))
          for name in ("chat", "messages")]


def _cases():
    for stream in (False, True):
        for name, surface in MODEL.items():
            for point in (PERMIT, HEAD, BODY, SETTLE, INPUT, SEGMENT if stream else OUTPUT):
                yield surface, stream, point
        yield MODEL["responses"], stream, REMEMBER
        for surface in SEALED:
            yield surface, stream, SEAL
    yield MODEL["chat"], True, CHECKPOINT
    for surface in WHOLE_SURFACES:
        # The audio routes take their permit before their admission.
        points = (HEAD, BODY, SETTLE) if surface.name in ("speech", "transcription") else (PERMIT, HEAD, BODY, SETTLE)
        for point in points:
            yield surface, False, point


CASES = [pytest.param(surface, stream, point, client, id=f"{surface.name}-{'sse' if stream else 'whole'}-"
                      f"{point.name}-{client}")
         for surface, stream, point in _cases() for client in CLIENTS]


def admitted(surface, point: Point, arg: str, url: str) -> dict:
    record = {**admission(surface, arg, url, 1, timeout=120.0), **point.admission}
    record["route"] = [{**rung, **point.rung} for rung in record["route"]]
    return record


def active_requests() -> int:
    return json.loads(native.metrics_snapshot_json())["active_requests"]


@pytest.mark.parametrize("surface, stream, point, client", CASES)
def test_a_client_that_leaves_at_an_await_point_is_ended_once(control_plane, provider, surface, stream, point,
                                                              client):
    head, rest = answer_in_two(surface)
    whole = surface.reply(head + rest)
    release = threading.Event()  # ends the provider's holds once the client has left

    def held_head(request):
        release.wait(30)
        return whole

    collector = None
    if point is CHECKPOINT:
        # The delivery worker takes the prompt record only once released.
        gate = threading.Event()
        collector = native.CaptureCollector(collector_config(), lambda record: gate.wait(30))
        Host(control_plane, provider, collector, admission_of=lambda arg: admitted(surface, point, arg, provider.url))
        checkpoint_reached = lambda: bool(provider.requests) and provider.requests[0].chunks_written >= 1  # noqa: E731
    else:
        model_lifecycle(control_plane, surface, provider.url)
        control_plane.default(surface.admit_method, lambda arg: json.dumps(admitted(surface, point, arg, provider.url)))
    control_plane.default("start_attempt", {"attempt_id": "att-1", "route_depth": 0})
    # Every point's call answers as it passes; the one held is held once.
    for other in (INPUT, OUTPUT, SEGMENT, REMEMBER, SEAL):
        control_plane.default(other.method, other.answer)
    hold = None
    if point.method:
        hold = Hold(point.answer)
        control_plane.default(point.method, hold)
    if point is HEAD or point is PERMIT:
        provider.script("/v1/upstream", held_head)
    elif point.mid_answer:
        pause = [0.0] * len(head) + [60.0] + [0.0] * len(rest)
        provider.script("/v1/upstream", surface.reply(head + rest, delay=pause))
    provider.default(whole)
    admits = lambda: len(control_plane.calls_of(surface.admit_method))  # noqa: E731
    blocker = None
    try:
        with serving(control_plane, max_active_requests=1, capture=collector) as running:
            if point is PERMIT:
                # Another request holds the only permit while its provider head is held.
                blocker = threading.Thread(target=lambda: httpx.post(
                    running.url + surface.path, json=surface.body(False), headers=surface.headers, timeout=60))
                blocker.start()
                assert wait_for(lambda: provider.requests)
            gone = CLIENTS[client](running.port, surface, stream)
            try:
                if point is PERMIT:
                    assert wait_for(lambda: admits() == 2)
                    time.sleep(1.0)  # lets the admission reply reach the permit wait
                elif point is HEAD:
                    assert wait_for(lambda: provider.requests)
                elif point is BODY:
                    assert wait_for(lambda: provider.requests and provider.requests[0].chunks_written >= 1)
                elif point is CHECKPOINT:
                    assert wait_for(checkpoint_reached)
                else:
                    assert hold.reached.wait(30), f"{point.method} was not called"
                    if point.mid_answer:  # and the attempt is under way
                        assert wait_for(lambda: provider.requests and provider.requests[0].chunks_written >= 1)
                calls_at_leave = len(provider.requests)
                gone.leave()
                time.sleep(0.3)  # the leave reaches the server while the point still waits
                if hold:
                    hold.release.set()
                if point is CHECKPOINT:
                    gate.set()
                release.set()
                ended = lambda: len(model_endings(control_plane)) == (2 if blocker else 1)  # noqa: E731
                assert wait_for(ended, attempts=600), model_endings(control_plane)
                if blocker:
                    blocker.join(30)
                assert wait_for(lambda: active_requests() == 0)
                # The only permit is back: the next request is served.
                after = httpx.post(running.url + surface.path, json=surface.body(False), headers=surface.headers,
                                   timeout=30)
                assert after.status_code == 200, after.text
                time.sleep(0.2)  # a second ending would follow at once
            finally:
                gone.close()
    finally:
        release.set()
        if hold:
            hold.release.set()
    endings = model_endings(control_plane)
    served = 3 if blocker else 2  # the blocker, the left request, the next one
    completed = [e for e in endings if e[:2] == ("settle", "completed")]
    cut = [e for e in endings if e[:2] != ("settle", "completed")]
    if point.ending == ("completed", None):
        assert (len(completed), cut) == (served, []), endings
    else:
        assert len(completed) == served - 1, endings
        assert [failure for _, _, failure in cut] == [point.ending[1]], endings
    # No provider call for the left request after it left: the next request's is the only new one.
    assert len(provider.requests) == calls_at_leave + 1
    if collector is not None:
        assert collector.close(5)
