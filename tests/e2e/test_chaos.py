"""Providers that fail in every way a network and a provider can, on every model route: each
client gets its exact answer in its own dialect, and the request ends in exactly one settle or
abandon with the failure class that names what went wrong.

A route joins the table with one `Surface` row; a fault with one `Fault` row. A route that
answers a fault in its own way (its own words, its own limit, no retry) carries its own version
of that row."""

from __future__ import annotations

import dataclasses
import gzip
import json
import socket
import ssl
import subprocess
import time
from dataclasses import dataclass
from typing import Callable

import cvn_gateway_native as native
import httpx
import pytest
from websockets.sync.client import connect

from support.fake_control_plane import FakeControlPlane
from support.fake_provider import FakeProvider, Response
from support.provider_turns import Turn, anthropic_stream, compatible_stream, responses_stream
from test_route_chat import KEY, authenticate, wait_for
from test_route_decisions import WIRES, admission as decision_admission, reply as decision_reply, rung as decision_rung
from test_route_images import EMBEDDINGS_PAYLOAD, embedding_reply, embeddings_admission, image_reply, images_admission
from test_route_images import rung as image_rung
from test_serve import serving

ALIAS = "gw-alias"
TURN = Turn(text=["Hel", "lo"], output_tokens=2)


@dataclass
class Seen:
    """What the client got, read in its dialect: the status, the error's message and its code
    (Messages: its type), the Retry-After header, and whether text was streamed before it."""
    status: int
    message: str
    code: str
    retry_after: str | None = None
    streamed: bool = False


def _sse_frames(text: str) -> list[str]:
    return [f for f in text.split("\n\n") if f and not f.startswith(":")]


def _frame_data(frame: str) -> dict:
    return json.loads(frame.split("data: ", 1)[1])


def read_openai(answer: httpx.Response) -> Seen:
    if answer.headers["content-type"].startswith("text/event-stream"):
        frames = _sse_frames(answer.text)
        # The error chunk, then the stream's end marker.
        assert frames[-1] == "data: [DONE]", frames[-2:]
        error = _frame_data(frames[-2])["error"]
        streamed = any('"Hel"' in f for f in frames[:-2])
    else:
        error = answer.json()["error"]
        streamed = False
    assert (error["type"], error["param"]) == ("api_error", None), error
    return Seen(answer.status_code, error["message"], error["code"], answer.headers.get("retry-after"), streamed)


def read_messages(answer: httpx.Response) -> Seen:
    if answer.headers["content-type"].startswith("text/event-stream"):
        frames = _sse_frames(answer.text)
        assert frames[-1].startswith("event: error\n"), frames[-1:]
        body = _frame_data(frames[-1])
        streamed = any('"Hel"' in f for f in frames[:-1])
        assert not any(f.startswith("event: message_stop") for f in frames)
    else:
        body = answer.json()
        streamed = False
    assert body["type"] == "error" and set(body["error"]) == {"type", "message"}, body
    return Seen(answer.status_code, body["error"]["message"], body["error"]["type"],
                answer.headers.get("retry-after"), streamed)


def read_responses(answer: httpx.Response) -> Seen:
    if answer.headers["content-type"].startswith("text/event-stream"):
        frames = _sse_frames(answer.text)
        assert frames[-1].startswith("event: response.failed\n"), frames[-1:]
        response = _frame_data(frames[-1])["response"]
        assert response["status"] == "failed"
        return Seen(answer.status_code, response["error"]["message"], response["error"]["code"],
                    answer.headers.get("retry-after"), any('"Hel"' in f for f in frames[:-1]))
    return read_openai(answer)


@dataclass(frozen=True)
class Surface:
    name: str
    path: str
    dialect: str  # the provider dialect its rung speaks
    headers: dict
    body: Callable[[bool], dict]
    upstream: Callable[[dict], dict]
    # The provider's events for TURN, and one event that reports a failure mid-stream.
    events: Callable[[], list[str]]
    error_event: str
    read: Callable[[httpx.Response], Seen]
    # The code (Messages: the type) of a failure after the stream started.
    streamed_code: Callable[[str], str] = lambda code: code
    websocket: bool = False
    # The control plane's admission method and reply (None: the model routes' admission).
    admit_method: str = "admit"
    admission: Callable | None = None
    # The faults that apply (None: all); an answer of one piece has no stream to break.
    faults: tuple[str, ...] | None = None
    streams: bool = True
    # Faults this route answers in its own way (the same name as the general row).
    own: tuple[Fault, ...] = ()
    # The content type of the provider's answer.
    content_type: str = "text/event-stream"

    def fault(self, fault: Fault) -> Fault:
        return next((f for f in self.own if f.name == fault.name), fault)

    def reply(self, chunks: list[str], **kw) -> Response:
        return Response.sse(chunks, **kw) if self.content_type == "text/event-stream" else Response(
            200, [("Content-Type", self.content_type)], [c.encode() for c in chunks], **kw)


def _anthropic_error() -> str:
    return 'event: error\ndata: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}}\n\n'


_RESPONSES_FAILED = ('event: response.failed\ndata: {"type":"response.failed","response":{"status":"failed","error":'
                     '{"code":"server_error","message":"overloaded"}}}\n\n')

def ask_over_websocket(running, surface: Surface) -> Seen:
    """One response.create on a fresh session: its error event, or the failed terminal."""
    with connect(f"ws://127.0.0.1:{running.port}/v1/responses", open_timeout=30,
                 additional_headers=surface.headers) as ws:
        ws.send(json.dumps(surface.body(True)))
        events = []
        while not events or events[-1]["type"] not in ("response.completed", "response.incomplete",
                                                       "response.failed", "error"):
            events.append(json.loads(ws.recv(timeout=60)))
    last = events[-1]
    if last["type"] == "error":
        error = last["error"]
        assert (error["type"], error["param"]) == ("api_error", None), error
        return Seen(last["status"], error["message"], error["code"], last.get("headers", {}).get("retry-after"))
    assert last["type"] == "response.failed", last
    streamed = any(e.get("delta") == "Hel" for e in events)
    return Seen(200, last["response"]["error"]["message"], last["response"]["error"]["code"], None, streamed)


def speech_admission(url: str, attempts: int, timeout: float) -> dict:
    rung = {"provider": "fake", "deployment_id": "dep-1", "dialect": "openai_compatible", "url": url + "/v1/upstream",
            "headers": {}, "timeout_seconds": timeout, "idempotency_key": "idem-1",
            "upstream_payload": {"model": "tts-1", "input": "Hello", "voice": "alloy"}}
    return {"request_id": "req-chaos", "alias": "gw-tts", "alias_revision_id": "rev-1", "exact_model_id": "tts-up",
            "route_reason": "test", "route": [rung], "billing_modes": ["characters"], "input_characters": 5,
            "maximum_audio_milli": 10_000, "token_ceilings": [None], "maximum_total_attempts": attempts,
            "maximum_same_deployment_attempts": attempts}


def admission(surface: Surface, arg: str, url: str, attempts: int, timeout: float = 2.0) -> dict:
    if surface.admission is not None:
        return surface.admission(surface, arg, url, attempts, timeout)
    body = json.loads(json.loads(arg)["body"])
    upstream = surface.upstream(body)
    rung = {"provider": "fake", "deployment_id": "dep-1", "dialect": surface.dialect, "url": url + "/v1/upstream",
            "headers": {}, "timeout_seconds": timeout, "idempotency_key": "", "upstream_payload": upstream,
            "upstream_body": json.dumps(upstream)}
    return {"request_id": "req-chaos", "alias": ALIAS, "alias_revision_id": "rev-1",
            "stream": bool(body.get("stream", False)), "include_usage": True, "exact_model_id": "up-model",
            "route_reason": "test", "route": [rung], "ignored_parameters": [],
            "maximum_total_attempts": attempts, "maximum_same_deployment_attempts": attempts}


TRANSPORT = "provider transport failed; retry the request"
NO_PROGRESS = "provider stopped making progress; retry the request"
MALFORMED = "provider returned a malformed response; retry the request"
THROTTLED = "provider throttled the request; retry after the delay in the Retry-After header"
HEAD_LATE = "provider did not send response headers in time"
SERVICE = "provider service failed; retry after a short delay"


@dataclass(frozen=True)
class Public:
    """The client's answer: status, message, code (chat and Responses), type (Messages)."""
    status: int
    message: str
    code: str
    type: str
    retry_after: str | None = None


BAD_GATEWAY = lambda message: Public(502, message, "all_routes_failed", "api_error")  # noqa: E731


@dataclass(frozen=True)
class Fault:
    name: str
    # The provider's answers, one per attempt, built from the surface.
    answers: Callable[[Surface], list[Response]]
    answer: Public
    # The failure class of each attempt's settle.
    classes: tuple[str, ...]
    # The fault comes after the first text: a streamed client has its text and then the error.
    mid_stream: bool = False
    # Where the rung points: the fake provider, a port nobody listens on, or a TLS provider
    # whose certificate does not verify.
    target: str = "provider"
    # The settle's safe message where it is not the client's.
    settled: str | None = None
    # The attempts the admission allows and the control plane grants (None: one per class).
    budget: int | None = None

    @property
    def attempts(self) -> int:
        return len(self.classes)


def _split(surface: Surface) -> tuple[list[str], list[str]]:
    """The provider's events up to and with the first text (a whole body: its first piece), and
    the rest."""
    events = surface.events()
    at = next((i for i, e in enumerate(events) if '"Hel"' in e), 0) + 1
    return events[:at], events[at:]


def _after_text(surface: Surface, fault: list[str], **kw) -> Response:
    """The events to the first text, then (after a pause that lets the text reach the client)
    what the fault sends."""
    head, _ = _split(surface)
    return surface.reply(head + fault, delay=[0.0] * len(head) + [0.5] * len(fault), **kw)


def _stalled(surface: Surface) -> Response:
    # Silence past the rung's two-second window after the first text.
    head, rest = _split(surface)
    return surface.reply(head + rest, delay=[0.0] * len(head) + [8.0] * len(rest))


def _huge_frame(surface: Surface) -> list[Response]:
    events = surface.events()
    big = "data: " + json.dumps({"pad": "x" * 4_100_000}) + "\n\n"
    return [surface.reply(events[:1] + [big] + events[1:])]


def _gzip_bomb(surface: Surface) -> list[Response]:
    # 50 MB of event text in 50 kB: the gateway never inflates a provider body.
    bomb = gzip.compress(b"data: " + b"0" * 50_000_000, compresslevel=9)
    return [Response(200, [("Content-Type", "text/event-stream"), ("Content-Encoding", "gzip")], [bomb])]


def _gzip_audio(surface: Surface) -> list[Response]:
    # Audio the provider compressed: relayed as it came, the client would take gzip for audio.
    audio = gzip.compress(b"ID3" + b"\0" * 50_000)
    return [Response(200, [("Content-Type", "audio/mpeg"), ("Content-Encoding", "gzip")], [audio])]


def _reset_mid_body(surface: Surface) -> list[Response]:
    head, rest = _split(surface)
    return [_after_text(surface, rest[:1], disconnect_after=len(head))]


FAULTS = [
    Fault("refused", lambda s: [], BAD_GATEWAY(TRANSPORT), ("transport",), target="closed-port"),
    Fault("reset-before-head", lambda s: [Response(reset_before_head=True)], BAD_GATEWAY(TRANSPORT), ("transport",)),
    Fault("reset-after-head", lambda s: [s.reply(s.events(), disconnect_after=0)], BAD_GATEWAY(TRANSPORT),
          ("transport",)),
    Fault("reset-mid-body", _reset_mid_body, BAD_GATEWAY(TRANSPORT), ("transport",), mid_stream=True),
    Fault("slow-head", lambda s: [s.reply(s.events(), head_delay=6.0)],
          Public(503, HEAD_LATE, "deadline_exceeded", "overloaded_error", "2"), ("timeout",)),
    Fault("stalled-body", lambda s: [_stalled(s)], BAD_GATEWAY(NO_PROGRESS), ("transport",), mid_stream=True),
    Fault("error-event", lambda s: [_after_text(s, [s.error_event])],
          Public(429, THROTTLED, "unavailable_route", "rate_limit_error", "5"), ("throttled",), mid_stream=True),
    Fault("malformed-frame", lambda s: [_after_text(s, ["data: {not json\n\n"] + _split(s)[1])],
          BAD_GATEWAY(MALFORMED), ("malformed_response",), mid_stream=True),
    Fault("wrong-content-type", lambda s: [Response(200, [("Content-Type", "text/html")], [b"<html>hi</html>"])],
          BAD_GATEWAY(MALFORMED), ("malformed_response",)),
    Fault("429-retry-after", lambda s: [Response.json(429, '{"error":{"message":"slow"}}', [("Retry-After", "7")])],
          Public(429, THROTTLED, "unavailable_route", "rate_limit_error", "7"), ("throttled",)),
    Fault("429-bare", lambda s: [Response.json(429, '{"error":{"message":"slow"}}')],
          Public(429, THROTTLED, "unavailable_route", "rate_limit_error", "5"), ("throttled",)),
    Fault("5xx-burst", lambda s: [Response.json(503, '{"error":{"message":"down"}}'),
                                  Response.json(500, '{"error":{"message":"down"}}'),
                                  Response.json(502, "<html>bad gateway</html>")],
          BAD_GATEWAY(SERVICE), ("provider_internal",) * 3),
    Fault("frame-over-limit", _huge_frame, BAD_GATEWAY(MALFORMED), ("malformed_response",)),
    Fault("gzip-bomb", _gzip_bomb, BAD_GATEWAY(MALFORMED), ("malformed_response",)),
    Fault("tls-unverified", lambda s: [s.reply(s.events())], BAD_GATEWAY(TRANSPORT), ("transport",),
          target="tls"),
]


FAULT = {f.name: f for f in FAULTS}


def reworded(name: str, message: str, **changes) -> Fault:
    fault = FAULT[name]
    return dataclasses.replace(fault, answer=dataclasses.replace(fault.answer, message=message), **changes)


SURFACES = [
    Surface("chat", "/v1/chat/completions", "openai_compatible", {"authorization": "Bearer " + KEY},
            lambda stream: {"model": ALIAS, "messages": [{"role": "user", "content": "hi"}], "stream": stream},
            lambda body: {"model": "up-model", "messages": body["messages"], "stream": True},
            lambda: compatible_stream(TURN),
            'data: {"error":{"message":"overloaded","type":"server_error","code":"overloaded"}}\n\n', read_openai),
    Surface("messages", "/v1/messages", "anthropic_messages", {"x-api-key": KEY},
            lambda stream: {"model": ALIAS, "max_tokens": 64, "messages": [{"role": "user", "content": "hi"}],
                            "stream": stream},
            lambda body: {"model": "up-model", "max_tokens": 64, "messages": body["messages"], "stream": True},
            lambda: anthropic_stream(TURN), _anthropic_error(), read_messages),
    Surface("responses", "/v1/responses", "openai_responses", {"authorization": "Bearer " + KEY},
            lambda stream: {"model": ALIAS, "input": "hi", "stream": stream},
            lambda body: {"model": "up-model", "input": body["input"], "stream": True},
            lambda: responses_stream(TURN), _RESPONSES_FAILED, read_responses,
            streamed_code=lambda code: "server_error"),
    Surface("speech", "/v1/audio/speech", "openai_compatible", {"authorization": "Bearer " + KEY},
            lambda stream: {"model": "gw-tts", "input": "Hello"}, None, lambda: ["ID3-audio"], "", read_openai,
            admit_method="admit_speech", admission=lambda s, arg, url, attempts, timeout=2.0: speech_admission(
                url, attempts, timeout),
            faults=("refused", "reset-before-head", "reset-after-head", "slow-head", "429-retry-after", "429-bare",
                    "5xx-burst", "gzip-bomb", "tls-unverified"), streams=False,
            own=(reworded("reset-after-head", "provider connection failed while sending the audio response"),
                 dataclasses.replace(FAULT["gzip-bomb"], answers=_gzip_audio))),
    Surface("responses-ws", "/v1/responses", "openai_responses", {"authorization": "Bearer " + KEY},
            lambda stream: {"type": "response.create", "model": ALIAS, "input": "hi"},
            lambda body: {"model": "up-model", "input": body["input"], "stream": True},
            lambda: responses_stream(TURN), _RESPONSES_FAILED, None,
            streamed_code=lambda code: "server_error", websocket=True),
]


def _over_limit(surface: Surface) -> list[Response]:
    # A whole body past 64 MiB, counted as it comes (no length announced).
    return [Response(200, [("Content-Type", surface.content_type)], [b" " * (1 << 20)] * 65, framing="chunked")]


def whole_body_surface(name: str, path: str, admit_method: str, admit: Callable[[str, int, float], dict],
                       reply: Response, noun: str, *own: Fault) -> Surface:
    """A route that answers the provider's whole JSON body once it has passed its checks: the
    reply in two pieces, so a fault can fall between them. `noun` names the reply in the
    route's own words."""
    text = reply.chunks[0].decode()
    cut = f"provider connection failed while sending the {noun} response"
    return Surface(
        name, path, "openai_compatible", {"authorization": "Bearer " + KEY}, lambda stream: {"model": "gw-" + name},
        None, lambda: [text[:-1], text[-1:]], "", read_openai, admit_method=admit_method,
        admission=lambda s, arg, url, attempts, timeout=2.0: admit(url + "/v1/upstream", attempts, timeout),
        faults=tuple(f.name for f in FAULTS if f.name != "error-event"), streams=False,
        content_type="application/json",
        own=(reworded("reset-after-head", cut), reworded("reset-mid-body", cut),
             Fault("stalled-body", FAULT["stalled-body"].answers,
                   Public(503, f"provider did not finish the {noun} response in time", "deadline_exceeded",
                          "overloaded_error", "2"), ("timeout",)),
             Fault("frame-over-limit", _over_limit,
                   Public(502, "Provider output exceeded the gateway response limit. Request less output, for "
                          "example with a lower max_tokens value.", "provider_output_too_large", "api_error"),
                   ("malformed_response",), settled=MALFORMED)) + own)


def _budget(attempts: int) -> dict:
    return {"maximum_total_attempts": attempts, "maximum_same_deployment_attempts": attempts}


def _images(url: str, attempts: int, timeout: float) -> dict:
    return images_admission(url, route=[image_rung(url, "", timeout_seconds=timeout)], **_budget(attempts))


def _embeddings(url: str, attempts: int, timeout: float) -> dict:
    return embeddings_admission(url, route=[image_rung(url, "", EMBEDDINGS_PAYLOAD, timeout_seconds=timeout)],
                                **_budget(attempts))


def _decision_surface(name: str, path: str, wire: str) -> Surface:
    def admit(url: str, attempts: int, timeout: float) -> dict:
        return decision_admission(url, wire, route=[decision_rung(url, wire, "", timeout_seconds=timeout)],
                                  **_budget(attempts))
    # Only a rejection may go on: a burst of 5xx ends with its first answer, whatever the budget.
    once = dataclasses.replace(FAULT["5xx-burst"], classes=("provider_internal",), budget=3)
    return whole_body_surface(name, path, WIRES[wire]["admit"], admit, decision_reply(wire), "decision", once)


SURFACES += [
    whole_body_surface("images", "/v1/images/generations", "admit_images", _images, image_reply(), "images"),
    whole_body_surface("embeddings", "/v1/embeddings", "admit_embeddings", _embeddings, embedding_reply(),
                       "embeddings"),
    _decision_surface("decisions", "/v1/decisions", "openai"),
    _decision_surface("halvorn", "/v1/halvorn", "halvorn"),
]


def expected(surface: Surface, fault: Fault, stream: bool) -> Seen:
    public = fault.answer
    code = public.type if surface.name == "messages" else public.code
    if stream and fault.mid_stream:
        return Seen(200, public.message, surface.streamed_code(code), None, True)
    return Seen(public.status, public.message, code, public.retry_after)


@pytest.fixture(scope="module")
def tls_context(tmp_path_factory) -> ssl.SSLContext:
    folder = tmp_path_factory.mktemp("tls")
    key, cert = folder / "key.pem", folder / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def endings(control_plane: FakeControlPlane) -> list[tuple[str, dict]]:
    return [(c.method, c.payload) for c in control_plane.calls if c.method in ("settle", "abandon")]


def active_requests() -> int:
    return json.loads(native.metrics_snapshot_json())["active_requests"]


def fault_lifecycle(control_plane: FakeControlPlane, surface: Surface, url: str, budget: int) -> None:
    """The control plane of a faulty provider's request: `budget` attempts on rung 0 granted, then
    the ladder exhausted; every ending accepted."""
    control_plane.default("authenticate", authenticate)
    control_plane.default(surface.admit_method, lambda arg: json.dumps(admission(surface, arg, url, budget)))
    control_plane.script("start_attempt", *[{"attempt_id": f"att-{i}", "route_depth": 0} for i in range(budget)])
    control_plane.default("start_attempt", {"exhausted": True})
    control_plane.default("sign_dispatch", {"headers": {}})
    control_plane.default("settle", "{}")
    control_plane.default("abandon", "{}")
    control_plane.default("remember", "{}")


CASES = [pytest.param(surface, surface.fault(fault), stream,
                      id=f"{surface.name}-{fault.name}-{'streamed' if stream else 'buffered'}")
         for surface in SURFACES for fault in FAULTS if surface.faults is None or fault.name in surface.faults
         for stream in ((True,) if surface.websocket else (False, True) if surface.streams else (False,))]


@pytest.mark.parametrize("surface, fault, stream", CASES)
def test_each_fault_answers_the_client_and_ends_each_attempt_once(control_plane, tls_context, surface, fault, stream):
    with FakeProvider(tls_context if fault.target == "tls" else None) as provider:
        url = f"http://127.0.0.1:{closed_port()}" if fault.target == "closed-port" else provider.url
        provider.script("/v1/upstream", *fault.answers(surface))
        fault_lifecycle(control_plane, surface, url, fault.budget or fault.attempts)
        with serving(control_plane, time_to_first_byte_seconds=1.0) as running:
            if surface.websocket:
                seen = ask_over_websocket(running, surface)
            else:
                seen = surface.read(httpx.post(running.url + surface.path, json=surface.body(stream),
                                               headers=surface.headers, timeout=60))
            assert wait_for(lambda: len(endings(control_plane)) >= fault.attempts)
            assert wait_for(lambda: active_requests() == 0)
            time.sleep(0.2)  # a second ending would follow at once
        assert seen == expected(surface, fault, stream)
        got = endings(control_plane)
        assert [(m, p["attempt_id"], p["outcome"], p["failure"]["failure_class"]) for m, p in got] == [
            ("settle", f"att-{i}", "failed", c) for i, c in enumerate(fault.classes)]
        assert got[-1][1]["finalize"] is True
        assert [p["failure"]["safe_message"] for _, p in got][-1] == (fault.settled or fault.answer.message)
        hits = 0 if fault.target != "provider" else fault.attempts
        assert len(provider.requests) == hits
        assert control_plane.calls_of("remember") == []
