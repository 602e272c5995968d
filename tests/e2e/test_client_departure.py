"""Clients that leave while their non-streamed chat request waits: for an execution permit, for a
slow provider head, or while the answer is being collected. The gateway drops the request: one
cancelled settlement or an abandon, the permit back for the next request, and no provider call
after the leave. Then the same at every stage on every model route (streamed, and those that
answer one whole reply), and on the batch and file routes."""

from __future__ import annotations

import base64
import dataclasses
import json
import socket
import threading
import time

import cvn_gateway_native as native
import h2.config
import h2.connection
import h2.events
import h2.settings
import httpx
import pytest

import test_audio as audio
import test_route_batches as batches
import test_route_chat as chat
from support import audio_providers as ap
from support.fake_provider import Response
from test_chaos import SURFACES, _split, admission, whole_body_surface
from test_http_robustness import held_sockets
from test_route_chat import ALIAS, KEY, MESSAGES, TEXT_STREAM, settles, wait_for
from test_serve import serving

BODY = json.dumps({"model": ALIAS, "messages": MESSAGES}).encode()
PATH = "/v1/chat/completions"


class Http1Client:
    def __init__(self, port: int, data: bytes | None = None):
        self.sock = socket.create_connection(("127.0.0.1", port))
        head = (f"POST {PATH} HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer {KEY}\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(BODY)}\r\n\r\n")
        self.sock.sendall(data if data is not None else head.encode() + BODY)

    def leave(self):
        self.sock.close()

    def close(self):
        self.sock.close()


class Http2Client:
    """Resets its stream and keeps the connection open."""

    def __init__(self, port: int, path: str = PATH, headers: dict | None = None, body: bytes = BODY):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        headers = headers if headers is not None else {"authorization": "Bearer " + KEY}
        self.conn.send_headers(1, [(":method", "POST"), (":scheme", "http"), (":authority", "t"), (":path", path),
                                   *[(k.lower(), v) for k, v in headers.items()], ("content-type", "application/json")])
        self.conn.send_data(1, body, end_stream=True)
        self.sock.sendall(self.conn.data_to_send())

    def leave(self):
        self.conn.reset_stream(1)
        self.sock.sendall(self.conn.data_to_send())

    def close(self):
        self.sock.close()


# The provider's answer, collected by the gateway: the head and the first text at once, then a
# long silence the client does not wait out.
SLOW_BODY = Response.sse(TEXT_STREAM, delay=[0.0, 60.0] + [0.0] * (len(TEXT_STREAM) - 2))


@pytest.mark.parametrize("client", [Http1Client, Http2Client], ids=["http1-close", "http2-reset"])
@pytest.mark.parametrize("waiting", ["permit", "provider head", "collecting"])
def test_a_client_that_leaves_is_dropped(control_plane, provider, client, waiting):
    release = threading.Event()  # ends whatever was held, once the client has left
    known = chat.admit_known_models(provider.url)

    def held_head(request):
        release.wait(60)
        return Response.sse(TEXT_STREAM)

    control_plane.default("authenticate", chat.authenticate)
    control_plane.default("admit", known)
    control_plane.default("start_attempt", lambda arg: {"attempt_id": "att-1", "route_depth": 0})
    control_plane.default("sign_dispatch", {"headers": {"authorization": "Bearer upstream-secret"}})
    control_plane.default("settle", "{}")
    control_plane.default("abandon", "{}")
    if waiting in ("permit", "provider head"):
        provider.script(PATH, held_head)
    elif waiting == "collecting":
        provider.script(PATH, SLOW_BODY)
    provider.default(Response.sse(TEXT_STREAM))

    try:
        with serving(control_plane, max_active_requests=1) as running:
            blocker = None
            if waiting == "permit":
                # Another request holds the only permit, waiting for its provider head.
                blocker = threading.Thread(target=lambda: httpx.post(
                    running.url + PATH, content=BODY, headers={"authorization": "Bearer " + KEY}, timeout=60))
                blocker.start()
                assert wait_for(lambda: provider.requests)
            gone = client(running.port)
            try:
                if waiting == "permit":
                    assert wait_for(lambda: len(control_plane.calls_of("admit")) == 2)
                    time.sleep(1.0)  # lets the admission reply reach the permit wait
                elif waiting == "provider head":
                    assert wait_for(lambda: provider.requests)
                else:
                    assert wait_for(lambda: provider.requests and provider.requests[0].chunks_written >= 1)
                gone.leave()
                # The request ends: a cancelled settlement or an abandon, nothing completed.
                assert wait_for(lambda: settles(control_plane) or control_plane.calls_of("abandon"))
                calls_at_leave = len(provider.requests)
                if waiting == "collecting":
                    assert wait_for(lambda: provider.requests[0].client_closed)
                if blocker:
                    release.set()
                    blocker.join(30)
                # The permit is back: the only one serves the next request (held ones would wait
                # for a minute).
                after = httpx.post(running.url + PATH, content=BODY, headers={"authorization": "Bearer " + KEY},
                                   timeout=30)
                assert after.status_code == 200
            finally:
                gone.close()
                release.set()
    finally:
        release.set()

    outcomes = [s.get("outcome") for s in settles(control_plane)]
    assert outcomes.count("completed") == (2 if waiting == "permit" else 1), outcomes  # the others only
    dropped = [s for s in settles(control_plane) if s.get("outcome") != "completed"]
    assert len(dropped) + len(control_plane.calls_of("abandon")) == 1
    for s in dropped:
        assert s["failure"]["failure_class"] == "cancelled"
    # No provider call for the left request after it left: the next request's is the only new one.
    assert len(provider.requests) == calls_at_leave + 1


# ---------------------------------------------------------------------------------------------
# Clients that leave at every stage of a model request, on every model route: whatever was
# started ends once, and the permit, the request count and the connections all come back.

HTTP_SURFACES = [s for s in SURFACES if not s.websocket and s.streams]


def _transcription(url: str, attempts: int, timeout: float) -> dict:
    return audio.admission(url, route=[{**audio.rung(url, path=""), "timeout_seconds": timeout}],
                           maximum_total_attempts=attempts, maximum_same_deployment_attempts=attempts)


# The routes that answer one whole provider reply; speech as an audio reply.
WHOLE_SURFACES = [
    dataclasses.replace(next(s for s in SURFACES if s.name == "speech"), content_type="audio/mpeg"),
    dataclasses.replace(
        whole_body_surface("transcription", "/v1/audio/transcriptions", "admit_transcription", _transcription,
                           ap.openai_transcription(duration=1.0), "transcription"),
        body=lambda stream: {"model": "gw-audio", "input_audio": {
            "data": base64.b64encode(ap.wav_bytes(1000)).decode(), "format": "wav"}}),
    *(s for s in SURFACES if not s.websocket and not s.streams and s.name != "speech"),
]


def request_bytes(surface, stream: bool) -> bytes:
    body = json.dumps(surface.body(stream)).encode()
    head = f"POST {surface.path} HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
    head += "".join(f"{k}: {v}\r\n" for k, v in surface.headers.items())
    return (head + f"Content-Length: {len(body)}\r\n\r\n").encode() + body


def read_until(sock: socket.socket, marker: bytes) -> bytes:
    seen = b""
    while marker not in seen:
        chunk = sock.recv(65536)
        assert chunk, seen
        seen += chunk
    return seen


def model_lifecycle(control_plane, surface, url: str) -> None:
    control_plane.default("authenticate", chat.authenticate)
    control_plane.default(surface.admit_method,
                          lambda arg: json.dumps(admission(surface, arg, url, 1, timeout=120.0)))
    control_plane.default("start_attempt", lambda arg: {"attempt_id": "att-1", "route_depth": 0})
    control_plane.default("sign_dispatch", {"headers": {}})
    control_plane.default("settle", "{}")
    control_plane.default("abandon", "{}")
    control_plane.default("remember", "{}")


def model_endings(control_plane) -> list[tuple[str, str | None, str | None]]:
    out = []
    for c in control_plane.calls:
        if c.method in ("settle", "abandon"):
            p = c.payload
            out.append((c.method, p.get("outcome"), (p.get("failure") or {}).get("failure_class")))
    return out


def answer_in_two(surface) -> tuple[list[str], list[str]]:
    """The provider's answer up to and with its first text, and the rest; an answer of one piece
    is cut before its last byte, so there is always a rest to hold back."""
    head, rest = _split(surface)
    return (head, rest) if rest else (head[:-1] + [head[-1][:-1]], [head[-1][-1:]])


STAGES = ["head", "body", "during-admit", "mid-stream", "during-settle"]
# A whole answer reaches the client only at its end: the client leaves while the provider is
# halfway through it.
WHOLE_STAGES = ["head", "body", "during-admit", "answering", "during-settle"]


STAGE_CASES = [pytest.param(surface, stage, id=f"{surface.name}-{stage}")
               for surface in HTTP_SURFACES for stage in STAGES]
STAGE_CASES += [pytest.param(surface, stage, id=f"{surface.name}-{stage}")
                for surface in WHOLE_SURFACES for stage in WHOLE_STAGES]
# The audio routes check the key before they read the body.
KEY_FIRST = {"speech", "transcription"}


@pytest.mark.parametrize("surface, stage", STAGE_CASES)
def test_a_client_that_leaves_at_any_stage_leaves_nothing_behind(control_plane, provider, surface, stage):
    head, rest = answer_in_two(surface)
    # The provider pauses after the first text, long past any client's patience.
    pause = [0.0] * len(head) + [60.0] + [0.0] * len(rest)
    provider.script("/v1/upstream", surface.reply(head + rest),
                    surface.reply(head + rest, delay=pause if stage in ("mid-stream", "answering") else 0.0))
    provider.default(surface.reply(head + rest))
    model_lifecycle(control_plane, surface, provider.url)
    admits = lambda: len(control_plane.calls_of(surface.admit_method))  # noqa: E731
    release = threading.Event()
    # The warm-up request's settle goes first.
    control_plane.script("settle", "{}")
    if stage == "during-settle":
        control_plane.script("settle", lambda arg: (release.wait(30), "{}")[1])
    if stage == "during-admit":
        admit = control_plane._defaults[surface.admit_method]
        control_plane.script(surface.admit_method, admit, lambda arg: (release.wait(30), admit(arg))[1])
    data = request_bytes(surface, stream=True)
    try:
        with serving(control_plane, max_active_requests=1) as running:
            # A first request leaves the upstream pool as it will be after the last one.
            warm = httpx.post(running.url + surface.path, json=surface.body(False), headers=surface.headers,
                              timeout=30)
            assert warm.status_code == 200, warm.text
            sock = socket.create_connection(("127.0.0.1", running.port), timeout=30)
            if stage == "head":
                sock.sendall(data[:data.index(b"\r\n\r\n")])
            elif stage == "body":
                sock.sendall(data[:-5])
            elif stage == "mid-stream":
                sock.sendall(data)
                read_until(sock, b'"Hel"')
            elif stage == "answering":
                sock.sendall(data)
                assert wait_for(lambda: len(provider.requests) == 2 and provider.requests[1].chunks_written >= 1)
            elif stage == "during-admit":
                sock.sendall(data)
                assert wait_for(lambda: admits() == 2)
            else:
                sock.sendall(data)
                assert wait_for(lambda: len(control_plane.calls_of("settle")) == 2)
            sock.close()
            if stage == "during-settle" or (stage == "during-admit" and surface in WHOLE_SURFACES):
                # The server notices the leave while the call is still answered: a whole answer has
                # no write before its end that would notice it later.
                time.sleep(0.5)
            release.set()
            if stage in ("head", "body"):
                time.sleep(0.3)  # nothing may follow; give it the chance
                keyed = 2 if stage == "body" and surface.name in KEY_FIRST else 1
                assert len(control_plane.calls_of("authenticate")) == keyed  # the warm-up's (and this key)
                assert admits() == 1
            elif stage == "during-admit":
                assert wait_for(lambda: len(model_endings(control_plane)) == 2, attempts=300), (
                    model_endings(control_plane), json.loads(native.metrics_snapshot_json())["active_requests"])
            elif stage in ("mid-stream", "answering"):
                # A stream notices at the next write at the latest: the keep-alive comment.
                assert wait_for(lambda: len(model_endings(control_plane)) == 2, attempts=600)
                assert wait_for(lambda: len(provider.requests) == 2 and provider.requests[1].client_closed)
            assert wait_for(lambda: json.loads(native.metrics_snapshot_json())["active_requests"] == 0)
            # The only permit is back: the next request is served.
            after = httpx.post(running.url + surface.path, json=surface.body(False), headers=surface.headers,
                               timeout=30)
            assert after.status_code == 200, after.text
            time.sleep(0.2)  # a second ending would follow at once
            ended = model_endings(control_plane)[1:]
            # No client connection left on the server, and none the provider closed left open.
            assert wait_for(lambda: held_sockets(running.port) == 0), held_sockets(running.port)
            assert wait_for(lambda: held_sockets(provider.port, remote=True, states=("08",)) == 0)
    finally:
        release.set()
    expected = {"head": [], "body": [], "mid-stream": [("settle", "failed", "cancelled")],
                "answering": [("settle", "failed", "cancelled")],
                "during-admit": [("abandon", None, "cancelled")],
                "during-settle": [("settle", "completed", None)]}[stage]
    assert ended[:len(expected)] == expected
    # Then only the next request's settle.
    assert ended[len(expected):] == [("settle", "completed", None)]


@pytest.mark.parametrize("surface", HTTP_SURFACES, ids=[s.name for s in HTTP_SURFACES])
def test_a_window_held_at_zero_holds_only_its_own_request(control_plane, provider, surface):
    provider.default(Response.sse(surface.events()))
    model_lifecycle(control_plane, surface, provider.url)
    with serving(control_plane, max_active_requests=2) as running:
        sock = socket.create_connection(("127.0.0.1", running.port), timeout=30)
        conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
        headers = [(":method", "POST"), (":scheme", "http"), (":authority", "t"), (":path", surface.path),
                   ("content-type", "application/json"), *surface.headers.items()]
        conn.send_headers(1, headers)
        conn.send_data(1, json.dumps(surface.body(True)).encode(), end_stream=True)
        sock.sendall(conn.data_to_send())
        # The answer's head arrives; its body cannot, and the client never opens the window.
        status = None
        while status is None:
            for event in conn.receive_data(sock.recv(65536)):
                if isinstance(event, h2.events.ResponseReceived):
                    status = dict(event.headers)[b":status"]
            sock.sendall(conn.data_to_send())
        assert status == b"200"
        # Everyone else is served meanwhile.
        other = httpx.post(running.url + surface.path, json=surface.body(False), headers=surface.headers, timeout=30)
        assert other.status_code == 200
        sock.close()
        assert wait_for(lambda: len(model_endings(control_plane)) == 2, attempts=600)
        assert wait_for(lambda: json.loads(native.metrics_snapshot_json())["active_requests"] == 0)
        assert wait_for(lambda: held_sockets(running.port) == 0)
    # The provider's whole answer fit the queue, so the held request settled at its terminal
    # (settlement comes before the last frames go out); each request ended once.
    assert model_endings(control_plane) == [("settle", "completed", None)] * 2


# ---------------------------------------------------------------------------------------------
# The batch and file routes forward one call to the control plane behind an execution slot and
# settle nothing: a client that leaves before or during that call gives the slot back and leaves
# no connection behind.

BATCH_CALLS = [
    # (id, verb, path, content type, body, control-plane method)
    ("file-upload", "POST", "/v1/files", f"multipart/form-data; boundary={batches.BOUNDARY}",
     batches.form(batches.part("file", b'{"a":1}\n', "in.jsonl")), "file_create"),
    ("batch-create", "POST", "/v1/batches", "application/json", b'{"input_file_id":"f1"}', "batch_create"),
    ("file-content", "GET", "/v1/files/f1/content", None, b"", "file_content"),
]
BATCH_CASES = [pytest.param(verb, path, content_type, body, method, stage, id=f"{name}-{stage}")
               for name, verb, path, content_type, body, method in BATCH_CALLS
               for stage in ("head", "body", "during-call") if body or stage != "body"]


@pytest.mark.parametrize("verb, path, content_type, body, method, stage", BATCH_CASES)
def test_a_client_that_leaves_a_batch_or_file_call_gives_its_slot_back(control_plane, verb, path, content_type, body,
                                                                       method, stage):
    held = threading.Event()
    release = threading.Event()

    def answer(arg):
        if stage == "during-call" and not held.is_set():
            held.set()
            release.wait(30)
        return {"status": 200, "body": {}}

    control_plane.default("authenticate", chat.authenticate)
    control_plane.default(method, answer)
    headers = {"authorization": "Bearer " + KEY, **({"content-type": content_type} if content_type else {})}
    head = f"{verb} {path} HTTP/1.1\r\nHost: t\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers.items())
    data = (head + f"Content-Length: {len(body)}\r\n\r\n").encode() + body
    try:
        with serving(control_plane, max_active_requests=1, callback_permits=4, request_timeout_seconds=10) as running:
            sock = socket.create_connection(("127.0.0.1", running.port), timeout=30)
            if stage == "head":
                sock.sendall(data[:data.index(b"\r\n\r\n")])
            elif stage == "body":
                sock.sendall(data[:-5])
            else:
                sock.sendall(data)
                assert held.wait(30)
            sock.close()
            # The only slot serves the next call while the left one's call still runs (held, it
            # would answer at capacity).
            after = httpx.request(verb, running.url + path, content=body, headers=headers, timeout=30)
            assert after.status_code == 200, after.text
            assert wait_for(lambda: held_sockets(running.port) == 0), held_sockets(running.port)
            assert json.loads(native.metrics_snapshot_json())["active_requests"] == 0
            # Answered before the shutdown, which waits for the worker the held call keeps.
            release.set()
    finally:
        release.set()
    # The left client's call only when its request was whole.
    assert len(control_plane.calls_of(method)) == (2 if stage == "during-call" else 1)
