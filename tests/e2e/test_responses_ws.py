"""/v1/responses as a WebSocket: the upgrade over HTTP/1.1 (the `websockets` client and raw HTTP)
and over HTTP/2 extended CONNECT (the `h2` package), prewarm messages, refusals answered with
error events on an open session, binary messages and close codes."""

from __future__ import annotations

import json
import os
import socket

import h2.config
import h2.connection
import h2.events
import h2.settings
import pytest
from websockets.exceptions import ConnectionClosed, InvalidStatus
from websockets.sync.client import connect

from support.raw_http import RawAnswer
from test_route_chat import KEY, authenticate
from test_serve import serving

UPGRADE_REQUIRED = {"error": {
    "message": "GET /v1/responses is served only as a WebSocket upgrade. Open a WebSocket connection, or POST the "
               "request over HTTP.",
    "type": "invalid_request_error", "param": None, "code": "upgrade_required"}}


@pytest.fixture
def gateway(control_plane):
    control_plane.default("authenticate", authenticate)
    with serving(control_plane) as running:
        yield running


def raw_get(port: int, headers: list[tuple[str, str]]) -> RawAnswer:
    """GET /v1/responses byte for byte: the head, and the body its Content-Length gives."""
    head = ["GET /v1/responses HTTP/1.1", "host: 127.0.0.1", *(f"{k}: {v}" for k, v in headers)]
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(("\r\n".join(head) + "\r\n\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(65536)
        head_bytes, _, body = data.partition(b"\r\n\r\n")
        lines = head_bytes.decode("latin-1").split("\r\n")
        parsed = [(k.strip(), v.strip()) for k, _, v in (line.partition(":") for line in lines[1:])]
        length = int(next((v for k, v in parsed if k.lower() == "content-length"), "0"))
        while len(body) < length:
            body += s.recv(65536)
    return RawAnswer(int(lines[0].split(" ")[1]), parsed, body)


def open_session(running, key=KEY, **kwargs):
    return connect(f"ws://127.0.0.1:{running.port}/v1/responses", additional_headers={"Authorization": f"Bearer {key}"},
                   open_timeout=30, **kwargs)


def error_event(status, code, message, error_type="invalid_request_error", param=None):
    return {"type": "error", "error": {"message": message, "type": error_type, "param": param, "code": code},
            "status": status}


def prewarm_events(ws, frame):
    ws.send(json.dumps(frame))
    return [json.loads(ws.recv(timeout=30)) for _ in range(3)]


def check_prewarm(events, model):
    assert [e["type"] for e in events] == ["response.created", "response.in_progress", "response.completed"]
    assert [e["sequence_number"] for e in events] == [0, 1, 2]
    done = events[2]["response"]
    assert (done["status"], done["output"], done["model"]) == ("completed", [], model)
    assert events[0]["response"]["id"] == done["id"]


def test_prewarm_answers_an_empty_stream_without_the_control_plane(gateway, control_plane):
    with open_session(gateway) as ws:
        first = prewarm_events(ws, {"type": "response.create", "generate": False, "model": "gw-alias",
                                    "input": "ignored", "stream": False})
        check_prewarm(first, "gw-alias")
        # A model that is not text, and envelope members that cannot be read, still get an answer.
        second = prewarm_events(ws, {"type": "response.create", "generate": False, "model": 7, "tools": "x"})
        check_prewarm(second, "")
        assert first[0]["response"]["id"] != second[0]["response"]["id"]
    assert control_plane.methods_called() == ["authenticate"]


REFUSALS = [
    pytest.param("[1, 2]", error_event(400, "invalid_json",
                                       "Request body must contain valid JSON. Re-encode the payload and resend."),
                 id="array"),
    pytest.param("not json", error_event(400, "invalid_json",
                                         "Request body must contain valid JSON. Re-encode the payload and resend."),
                 id="not-json"),
    pytest.param('{"type": "response.create "}', error_event(
        400, "invalid_request", 'WebSocket request frames must be tagged "type": "response.create".'), id="type-space"),
    pytest.param("{}", error_event(
        400, "invalid_request", 'WebSocket request frames must be tagged "type": "response.create".'), id="untagged"),
    pytest.param('{"type": "response.create", "generate": false, "gateway": {}, "logprobs": true}', error_event(
        400, "unsupported_parameter", "gateway requires generate=true. Remove gateway for a prewarm request.",
        param="gateway"), id="prewarm-gateway"),
    pytest.param('{"type": "response.create", "generate": false, "top_logprobs": 0}', error_event(
        400, "invalid_request", "Responses probability output requires generate=true."), id="prewarm-top-logprobs"),
    pytest.param('{"type": "response.create", "generate": false, "include": ["message.output_text.logprobs"]}',
                 error_event(400, "invalid_request", "Responses probability output requires generate=true."),
                 id="prewarm-include"),
    pytest.param('{"type": "response.create", "stream": false}', error_event(
        400, "invalid_request", "The 'stream' parameter is not supported on /v1/responses."), id="stream-false"),
]


@pytest.mark.parametrize("frame,expected", REFUSALS)
def test_refused_frames_get_error_events_and_the_session_stays_open(gateway, frame, expected):
    with open_session(gateway) as ws:
        ws.send(frame)
        assert json.loads(ws.recv(timeout=30)) == expected
        check_prewarm(prewarm_events(ws, {"type": "response.create", "generate": False}), "")


def test_binary_messages_are_refused_and_the_session_goes_on(gateway):
    with open_session(gateway) as ws:
        ws.send(b'{"type": "response.create", "generate": false}')
        assert json.loads(ws.recv(timeout=30)) == error_event(
            400, "invalid_request",
            "Binary WebSocket frames are not supported. Send one JSON response.create object per text frame.")
        check_prewarm(prewarm_events(ws, {"type": "response.create", "generate": False}), "")
        ws.ping().wait(30)


def test_client_close_gets_its_reply(gateway):
    with open_session(gateway) as ws:
        ws.close(code=1000, reason="bye")
        assert ws.protocol.close_rcvd is not None and ws.close_code == 1000


def test_a_frame_over_16_mib_ends_the_session(gateway):
    ws = open_session(gateway, max_size=None)
    # The server ends the connection on the frame's header, so the send itself may see it.
    with pytest.raises((ConnectionClosed, OSError)):
        ws.send("x" * (16 * 1024 * 1024 + 1))
        ws.recv(timeout=60)
    ws.socket.close()


UPGRADE_REFUSALS = [
    pytest.param([("Authorization", f"Bearer {KEY}")], 426, UPGRADE_REQUIRED, id="plain-get"),
    pytest.param([("Connection", "Upgrade"), ("Upgrade", "websocket"), ("Sec-WebSocket-Version", "8"),
                  ("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="), ("Authorization", f"Bearer {KEY}")], 426,
                 UPGRADE_REQUIRED, id="version-8"),
    pytest.param([("Connection", "Upgrade"), ("Upgrade", "websocket"), ("Sec-WebSocket-Version", "13"),
                  ("Authorization", f"Bearer {KEY}")], 426, UPGRADE_REQUIRED, id="no-key"),
    pytest.param([("Connection", "Upgrade"), ("Upgrade", "websocket"), ("Sec-WebSocket-Version", "13"),
                  ("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==")], 401, {"error": {
                      "message": "A valid gateway Bearer key is required. Send the virtual key as 'Authorization: "
                                 "Bearer <key>'.", "type": "authentication_error", "param": None,
                      "code": "invalid_key"}}, id="no-authorization"),
]


@pytest.mark.parametrize("headers,status,body", UPGRADE_REFUSALS)
def test_refused_upgrades_stay_http(gateway, control_plane, headers, status, body):
    response = raw_get(gateway.port, headers)
    assert (response.status, response.json()) == (status, body)
    assert control_plane.methods_called() == []


def test_a_refused_key_keeps_the_control_plane_answer(gateway, control_plane):
    with pytest.raises(InvalidStatus) as refused:
        open_session(gateway, key="sk-wrong")
    assert refused.value.response.status_code == 401
    assert json.loads(refused.value.response.body)["error"]["message"] == "Unknown key."
    assert control_plane.calls_of("authenticate")[0].payload == {"raw_key": "sk-wrong"}


def test_upgrade_answer_is_the_handshake(gateway):
    key = "dGhlIHNhbXBsZSBub25jZQ=="
    response = raw_get(gateway.port, [
        ("Connection", "keep-alive, Upgrade"), ("Upgrade", "WebSocket"), ("Sec-WebSocket-Version", "13"),
        ("Sec-WebSocket-Key", key), ("Sec-WebSocket-Protocol", "chat, superchat"),
        ("Authorization", f"Bearer {KEY}")])
    assert response.status == 101
    assert response.header("sec-websocket-accept") == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
    assert response.header("upgrade").lower() == "websocket"
    assert response.header("sec-websocket-protocol") is None


# --- HTTP/2 extended CONNECT ------------------------------------------------------------------

def ws_frame(opcode: int, payload: bytes) -> bytes:
    """A masked client frame."""
    mask = os.urandom(4)
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def parse_ws_frames(data: bytearray) -> list[tuple[int, bytes]]:
    """Whole unmasked server frames taken off the front of `data`."""
    out = []
    while len(data) >= 2:
        n = data[1] & 0x7F
        at = 2
        if n == 126:
            if len(data) < 4:
                break
            n, at = int.from_bytes(data[2:4], "big"), 4
        elif n == 127:
            if len(data) < 10:
                break
            n, at = int.from_bytes(data[2:10], "big"), 10
        if len(data) < at + n:
            break
        out.append((data[0] & 0x0F, bytes(data[at:at + n])))
        del data[:at + n]
    return out


class H2WebSocket:
    def __init__(self, port: int, headers: list[tuple[str, str]]):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.sock.sendall(self.conn.data_to_send())
        self.settings = {}
        while h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL not in self.settings:
            self._pump()
        self.stream = self.conn.get_next_available_stream_id()
        self.conn.send_headers(self.stream, [(":method", "CONNECT"), (":protocol", "websocket"), (":scheme", "http"),
                                             (":path", "/v1/responses"), (":authority", f"127.0.0.1:{port}"),
                                             ("sec-websocket-version", "13"), *headers])
        self.sock.sendall(self.conn.data_to_send())
        self.status = None
        self.data = bytearray()
        self.ended = False
        while self.status is None:
            self._pump()

    def _pump(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed")
        for event in self.conn.receive_data(chunk):
            if isinstance(event, h2.events.RemoteSettingsChanged):
                self.settings.update({k: v.new_value for k, v in event.changed_settings.items()})
            elif isinstance(event, h2.events.ResponseReceived):
                self.status = dict(event.headers)[b":status"].decode()
            elif isinstance(event, h2.events.DataReceived):
                self.data += event.data
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)):
                self.ended = True
        self.sock.sendall(self.conn.data_to_send())

    def send(self, opcode: int, payload: bytes):
        self.conn.send_data(self.stream, ws_frame(opcode, payload))
        self.sock.sendall(self.conn.data_to_send())

    def frames(self, count: int) -> list[tuple[int, bytes]]:
        out = []
        while len(out) < count:
            out += parse_ws_frames(self.data)
            if len(out) < count:
                self._pump()
        return out


def test_http2_extended_connect_serves_a_session(gateway):
    h2ws = H2WebSocket(gateway.port, [("authorization", f"Bearer {KEY}")])
    assert h2ws.status == "200"
    h2ws.send(0x1, b'{"type": "response.create", "generate": false, "model": "m"}')
    events = [json.loads(payload) for opcode, payload in h2ws.frames(3)]
    check_prewarm(events, "m")
    h2ws.send(0x1, b"{}")
    [(opcode, payload)] = h2ws.frames(1)
    assert (opcode, json.loads(payload)["error"]["code"]) == (0x1, "invalid_request")
    h2ws.send(0x9, b"hi")  # ping
    assert h2ws.frames(1) == [(0xA, b"hi")]
    h2ws.send(0x8, (1000).to_bytes(2, "big") + b"done")
    [(opcode, payload)] = h2ws.frames(1)
    assert (opcode, payload[:2]) == (0x8, (1000).to_bytes(2, "big"))
    while not h2ws.ended:
        h2ws._pump()
    h2ws.sock.close()


def test_http2_connect_without_a_key_is_refused(gateway, control_plane):
    h2ws = H2WebSocket(gateway.port, [])
    assert h2ws.status == "401"
    h2ws.sock.close()
    assert control_plane.methods_called() == []
