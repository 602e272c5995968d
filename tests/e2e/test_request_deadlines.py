"""Deadlines on every route with a body, on both transports: a body that stalls, a body that keeps
trickling past the request timeout, a provider whose head never comes and one whose body stalls.
Each is answered with the route's own timeout answer in its own dialect, at the request's deadline
rather than the connection's, and a body that never arrived is never admitted. An upload that
keeps pace outlasts the request timeout."""

from __future__ import annotations

import base64
import dataclasses
import json
import select
import socket
import time
from dataclasses import dataclass

import h2.config
import h2.connection
import h2.events
import httpx
import pytest

from support import audio_providers as ap
from support.fake_provider import FakeProvider
import test_client_departure as departure
from test_chaos import FAULT, SURFACES, active_requests, endings, expected, fault_lifecycle, whole_body_surface
from test_client_departure import WHOLE_SURFACES
from test_route_chat import KEY, authenticate, wait_for
from test_serve import serving

REQUEST_TIMEOUT = 1.5
# The answer comes at the request's deadline; the connection's own timeouts are a minute.
WELL_BEFORE_THE_IO_TIMEOUT = 10.0

LATE = "The request body did not arrive before the request deadline."
AUDIO_LATE = "The audio upload did not arrive before the request deadline."
DECISION_LATE = "provider did not finish the decision response in time"
BOUNDARY = "dEadl1ne"


def _json(**members) -> bytes:
    return json.dumps({**members, "padding": "x" * 200}).encode()


def _form() -> bytes:
    wav = ap.wav_bytes(1000)
    return (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n".encode()
            + wav + f"\r\n--{BOUNDARY}--\r\n".encode())


@dataclass(frozen=True)
class BodyRoute:
    name: str
    path: str
    body: bytes
    status: int
    code: str  # the error's code; on the Messages routes its type
    message: str
    content_type: str = "application/json"
    messages: bool = False  # answers in the Messages dialect


BODY_ROUTES = [
    BodyRoute("chat", "/v1/chat/completions", _json(model="m", messages=[]), 408, "request_timeout", LATE),
    BodyRoute("messages", "/v1/messages", _json(model="m", max_tokens=1, messages=[]), 408, "invalid_request_error",
              LATE, messages=True),
    BodyRoute("count-tokens", "/v1/messages/count_tokens", _json(model="m", messages=[]), 408,
              "invalid_request_error", LATE, messages=True),
    BodyRoute("responses", "/v1/responses", _json(model="m", input="hi"), 408, "request_timeout", LATE),
    BodyRoute("images", "/v1/images/generations", _json(model="m", prompt="a cat"), 408, "request_timeout", LATE),
    BodyRoute("embeddings", "/v1/embeddings", _json(model="m", input="hi"), 408, "request_timeout", LATE),
    BodyRoute("decisions", "/v1/decisions", _json(model="m"), 503, "deadline_exceeded", DECISION_LATE),
    BodyRoute("halvorn", "/v1/halvorn", _json(model="m"), 503, "deadline_exceeded", DECISION_LATE),
    BodyRoute("speech", "/v1/audio/speech", _json(model="m", input="Hello"), 408, "request_timeout", AUDIO_LATE),
    BodyRoute("transcription", "/v1/audio/transcriptions",
              _json(model="m", input_audio={"data": base64.b64encode(ap.wav_bytes(1000)).decode(), "format": "wav"}),
              408, "request_timeout", AUDIO_LATE),
    BodyRoute("transcription-form", "/v1/audio/transcriptions", _form(), 408, "request_timeout", AUDIO_LATE,
              content_type=f"multipart/form-data; boundary={BOUNDARY}"),
    BodyRoute("batch-create", "/v1/batches", _json(input_file_id="f1"), 408, "request_timeout", LATE),
    BodyRoute("file-upload", "/v1/files", _form(), 408, "request_timeout", LATE,
              content_type=f"multipart/form-data; boundary={BOUNDARY}"),
]


class Http1Upload:
    """A request whose body the test sends piece by piece over its own connection."""

    def __init__(self, port: int, path: str, headers: dict, length: int):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        head = f"POST {path} HTTP/1.1\r\nHost: t\r\nContent-Length: {length}\r\n"
        head += "".join(f"{k}: {v}\r\n" for k, v in headers.items())
        self.sock.sendall((head + "\r\n").encode())
        self.received = b""

    def send(self, data: bytes) -> None:
        try:
            self.sock.sendall(data)
        except OSError:
            pass  # answered and closed: the answer is what is checked

    def answered(self) -> bool:
        return bool(select.select([self.sock], [], [], 0)[0])

    def answer(self) -> tuple[int, bytes]:
        while b"\r\n\r\n" not in self.received:
            chunk = self.sock.recv(65536)
            assert chunk, self.received
            self.received += chunk
        head, body = self.received.split(b"\r\n\r\n", 1)
        length = int(next(line.split(b":", 1)[1] for line in head.split(b"\r\n")
                          if line.lower().startswith(b"content-length:")))
        while len(body) < length:
            chunk = self.sock.recv(65536)
            assert chunk
            body += chunk
        return int(head.split(b" ", 2)[1]), body[:length]

    def close(self) -> None:
        self.sock.close()


class Http2Upload:
    """The same on an HTTP/2 stream of a connection of its own."""

    def __init__(self, port: int, path: str, headers: dict, length: int):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.conn.send_headers(1, [(":method", "POST"), (":scheme", "http"), (":authority", "t"), (":path", path),
                                   ("content-length", str(length)), *[(k.lower(), v) for k, v in headers.items()]])
        self.sock.sendall(self.conn.data_to_send())
        self.left = length  # the stream ends with the last byte declared
        self.status = None
        self.body = b""
        self.ended = False

    def _pump(self) -> None:
        chunk = self.sock.recv(65536)
        if not chunk:
            self.ended = True
            return
        for event in self.conn.receive_data(chunk):
            if isinstance(event, h2.events.ResponseReceived):
                self.status = int(dict(event.headers)[b":status"])
            elif isinstance(event, h2.events.DataReceived):
                self.body += event.data
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)) and event.stream_id == 1:
                self.ended = True
        self.sock.sendall(self.conn.data_to_send())

    def send(self, data: bytes) -> None:
        while self.conn.local_flow_control_window(1) < len(data) and not self.ended:
            self._pump()
        if self.ended or self.status is not None:
            return  # answered: the rest is not needed
        self.left -= len(data)
        self.conn.send_data(1, data, end_stream=self.left == 0)
        self.sock.sendall(self.conn.data_to_send())

    def answered(self) -> bool:
        while select.select([self.sock], [], [], 0)[0] and not self.ended:
            self._pump()
        return self.status is not None

    def answer(self) -> tuple[int, bytes]:
        while not self.ended:
            self._pump()
        return self.status, self.body

    def close(self) -> None:
        self.sock.close()


TRANSPORTS = {"http1": Http1Upload, "http2": Http2Upload}


def read_error(route: BodyRoute, status: int, body: bytes) -> tuple[int, str, str]:
    error = json.loads(body)["error"]
    return status, error["type"] if route.messages else error["code"], error["message"]


def calls_besides_the_key(control_plane) -> list[str]:
    return [m for m in control_plane.methods_called() if m not in ("authenticate", "close_thread_resources")]


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("pace", ["stalled", "trickling"])
@pytest.mark.parametrize("route", BODY_ROUTES, ids=[r.name for r in BODY_ROUTES])
def test_a_late_body_gets_the_routes_timeout_answer(control_plane, route, pace, transport):
    control_plane.default("authenticate", authenticate)
    headers = {"authorization": "Bearer " + KEY, "x-api-key": KEY, "content-type": route.content_type}
    with serving(control_plane, request_timeout_seconds=REQUEST_TIMEOUT) as running:
        started = time.monotonic()
        upload = TRANSPORTS[transport](running.port, route.path, headers, len(route.body))
        try:
            if pace == "stalled":
                upload.send(route.body[:len(route.body) // 2])
            else:
                for at in range(len(route.body) - 1):  # a byte every 100 ms: never stalled, never whole
                    if upload.answered():
                        break
                    upload.send(route.body[at:at + 1])
                    time.sleep(0.1)
            status, body = upload.answer()
        finally:
            upload.close()
        elapsed = time.monotonic() - started
        assert wait_for(lambda: active_requests() == 0)
    assert read_error(route, status, body) == (route.status, route.code, route.message)
    assert elapsed < WELL_BEFORE_THE_IO_TIMEOUT
    # Nothing was admitted for a body that never arrived.
    assert calls_besides_the_key(control_plane) == []


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_an_upload_that_keeps_pace_outlasts_the_request_timeout(control_plane, transport):
    control_plane.default("authenticate", authenticate)
    control_plane.default("file_create", {"status": 200, "body": {"id": "file-1"}})
    content = b"x" * (384 << 10)
    body = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"in.jsonl\"\r\n\r\n".encode()
            + content + f"\r\n--{BOUNDARY}--\r\n".encode())
    headers = {"authorization": "Bearer " + KEY, "content-type": f"multipart/form-data; boundary={BOUNDARY}"}
    with serving(control_plane, request_timeout_seconds=REQUEST_TIMEOUT) as running:
        started = time.monotonic()
        upload = TRANSPORTS[transport](running.port, "/v1/files", headers, len(body))
        try:
            # 16 KiB each 125 ms, 128 KiB a second: twice the pace the deadline asks for.
            for at in range(0, len(body), 16 << 10):
                upload.send(body[at:at + (16 << 10)])
                time.sleep(0.125)
            status, answer = upload.answer()
        finally:
            upload.close()
        elapsed = time.monotonic() - started
    assert (status, json.loads(answer)) == (200, {"id": "file-1"})
    assert elapsed > REQUEST_TIMEOUT
    [call] = control_plane.calls_of("file_create")
    assert base64.b64decode(json.loads(call.arg)["content_b64"]) == content


# ---------------------------------------------------------------------------------------------
# Providers that stall: each route's own answer for a head that never comes and a body that stops,
# streamed and buffered, over both transports.

# The transcription route names its reply "audio" in its own words.
TRANSCRIPTION = dataclasses.replace(
    whole_body_surface("transcription", "/v1/audio/transcriptions", "admit_transcription", departure._transcription,
                       ap.openai_transcription(duration=1.0), "audio"),
    body=next(s for s in WHOLE_SURFACES if s.name == "transcription").body)
PROVIDER_SURFACES = [s for s in SURFACES if not s.websocket] + [TRANSCRIPTION]
PROVIDER_CASES = [
    pytest.param(surface, surface.fault(FAULT[name]), stream, transport,
                 id=f"{surface.name}-{name}-{'streamed' if stream else 'buffered'}-{transport}")
    for surface in PROVIDER_SURFACES for name in ("slow-head", "stalled-body")
    if surface.faults is None or name in surface.faults
    for stream in ((False, True) if surface.streams else (False,))
    for transport in TRANSPORTS]


@pytest.mark.parametrize("surface, fault, stream, transport", PROVIDER_CASES)
def test_a_stalled_provider_gets_the_routes_timeout_answer(control_plane, surface, fault, stream, transport):
    with FakeProvider() as provider:
        provider.script("/v1/upstream", *fault.answers(surface))
        fault_lifecycle(control_plane, surface, provider.url, fault.attempts)
        with serving(control_plane, time_to_first_byte_seconds=1.0) as running:
            with httpx.Client(http1=transport == "http1", http2=transport == "http2", timeout=60) as client:
                answer = client.post(running.url + surface.path, json=surface.body(stream), headers=surface.headers)
            assert answer.http_version == ("HTTP/2" if transport == "http2" else "HTTP/1.1")
            seen = surface.read(answer)
            assert wait_for(lambda: len(endings(control_plane)) >= 1)
            assert wait_for(lambda: active_requests() == 0)
    assert seen == expected(surface, fault, stream)
    assert [(m, p["outcome"], p["failure"]["failure_class"]) for m, p in endings(control_plane)] == [
        ("settle", "failed", fault.classes[0])]

