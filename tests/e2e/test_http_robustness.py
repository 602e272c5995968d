"""Hostile and broken clients: each gets its error or its connection closed, and the server
keeps serving everyone else."""

from __future__ import annotations

import json
import os
import resource
import socket

import cvn_gateway_native as native
import hpack
import httpx
import pytest

from support.fake_control_plane import ControlPlaneError
from test_route_batches import BOUNDARY, form, part
from test_route_chat import KEY, authenticate, wait_for
from test_serve import serving


def exchange(port: int, data: bytes, *, shut_write: bool = False, timeout: float = 15) -> bytes:
    """Sends `data`, then reads until the server closes (or resets) the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
            if shut_write:
                s.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass
        received = b""
        try:
            while chunk := s.recv(65536):
                received += chunk
        except ConnectionResetError:
            pass
        return received


def status_of(answer: bytes) -> int | None:
    if not answer.startswith(b"HTTP/1.1 "):
        return None
    return int(answer.split(b" ", 2)[1])


def descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def held_sockets(port: int, *, remote: bool = False, states: tuple[str, ...] = ("01", "08")) -> int:
    """TCP sockets of this machine still open (established, or closed by the peer and not yet by
    their owner) whose local port (or remote port) is `port`: for the server's port, the
    connections it has not let go of."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            local, peer, state = fields[1], fields[2], fields[3]
            if int((peer if remote else local).rsplit(":", 1)[1], 16) == port and state in states:
                count += 1
    return count


def still_serving(port: int) -> None:
    response = httpx.get(f"http://127.0.0.1:{port}/health/live", timeout=10)
    assert (response.status_code, response.json()) == (200, {"status": "live"})


@pytest.fixture
def gateway(control_plane):
    with serving(control_plane) as running:
        yield running


@pytest.mark.parametrize(
    "data, status",
    [
        (b"\x00\xff\xfe garbage \r\n\r\n", 400),
        (b"GET / HTTP/9.9\r\n\r\n", 400),
        (b"GET /health/live HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400),
        (b"GET /health/live HTTP/1.1\r\nX: " + b"a" * (1 << 20) + b"\r\n\r\n", 431),
        # The fallback never reads the body, so the bad chunk is never seen.
        (b"POST /v1/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 404),
        (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\xff" * 64, None),  # HTTP/2 preface, then junk frames
    ],
)
def test_malformed_requests_get_an_error_or_a_close(gateway, data, status):
    answer = exchange(gateway.port, data)
    assert status_of(answer) == status, answer[:200]
    still_serving(gateway.port)


def test_body_on_get_is_answered_and_the_connection_then_closed(gateway):
    data = b"GET /health/live HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
    answer = exchange(gateway.port, data)
    assert status_of(answer) == 200
    assert answer.endswith(b'{"status":"live"}')
    still_serving(gateway.port)


@pytest.mark.parametrize(
    "partial",
    [
        b"GET /health/li",
        b"POST /v1/x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly part",
        b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    ],
)
def test_connection_closed_mid_request(gateway, partial):
    with socket.create_connection(("127.0.0.1", gateway.port), timeout=10) as s:
        s.sendall(partial)
    still_serving(gateway.port)


def test_ten_thousand_idle_connections_do_not_stop_service(gateway):
    # Both ends of each connection live in this process: 10,000 of them, or as many as the
    # descriptor limit leaves room for beside the suite's own.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    limit = hard if hard != resource.RLIM_INFINITY else 1 << 20
    count = min(10_000, (limit - 600) // 2)
    if count < 1000:
        pytest.skip(f"descriptor limit {hard} leaves room for fewer than 1000 connections")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 2 * count + 600), hard))
    idle = []
    try:
        for _ in range(count):
            idle.append(socket.create_connection(("127.0.0.1", gateway.port), timeout=10))
        still_serving(gateway.port)
        # A request on one of them is still answered.
        idle[count // 2].sendall(b"GET /health/live HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        answer = b""
        while chunk := idle[count // 2].recv(65536):
            answer += chunk
        assert status_of(answer) == 200
    finally:
        for s in idle:
            s.close()
    # The server lets go of every one of them.
    assert wait_for(lambda: held_sockets(gateway.port) == 0, attempts=600), held_sockets(gateway.port)
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    still_serving(gateway.port)


# ---------------------------------------------------------------------------------------------
# Request smuggling: a second request hidden in the first one's body is never answered, whatever
# the framing headers claim.

SMUGGLED = b"GET /health/live HTTP/1.1\r\nHost: x\r\n\r\n"


def _post(framing: bytes, body: bytes) -> bytes:
    return b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n" + framing + b"\r\n" + body


@pytest.mark.parametrize(
    "data, statuses",
    [
        # Both framings: a reader that takes the length sees the chunked end as the body's start.
        (_post(b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", b"0\r\n\r\n" + SMUGGLED), [400]),
        (_post(b"Transfer-Encoding: chunked\r\nContent-Length: 80\r\n", b"0\r\n\r\n" + SMUGGLED), [400]),
        # Two lengths that disagree.
        (_post(b"Content-Length: 0\r\nContent-Length: 40\r\n", SMUGGLED), [400]),
        # Codings a lenient reader would take as chunked.
        (_post(b"Transfer-Encoding: xchunked\r\n", b"0\r\n\r\n" + SMUGGLED), [400]),
        (_post(b"Transfer-Encoding: chunked, identity\r\n", b"0\r\n\r\n" + SMUGGLED), [400]),
        (_post(b"Transfer-Encoding : chunked\r\n", b"0\r\n\r\n" + SMUGGLED), [400]),
        (_post(b"Transfer-Encoding:\tchunked\r\nContent-Length: 3\r\n", b"0\r\n\r\n" + SMUGGLED), [400]),
        # A folded line belongs to the header before it: the request has no body, and what
        # follows is a bad request line that ends the connection.
        (_post(b"X: y\r\n Transfer-Encoding: chunked\r\n", b"0\r\n\r\n" + SMUGGLED), [401, 400]),
        # Lengths in a form only a lenient reader accepts.
        (_post(b"Content-Length: +5\r\n", b"hello" + SMUGGLED), [400]),
        (_post(b"Content-Length: 0x5\r\n", b"hello" + SMUGGLED), [400]),
        # A chunk size that overflows, and a chunk extension ended by a bare LF.
        (_post(b"Transfer-Encoding: chunked\r\n", b"ffffffffffffffff1\r\nx\r\n0\r\n\r\n" + SMUGGLED), [413]),
        (_post(b"Transfer-Encoding: chunked\r\n", b"0;\n\r\n" + SMUGGLED), [413]),
    ],
    ids=["cl-then-te", "te-then-cl", "two-lengths", "xchunked", "chunked-identity", "space-before-colon",
         "tab-value", "obs-fold", "plus-length", "hex-length", "chunk-overflow", "bare-lf-extension"],
)
def test_a_smuggled_request_is_never_answered(control_plane, data, statuses):
    control_plane.default("authenticate", "{}")
    control_plane.default("admit", ControlPlaneError({"status_code": 403, "code": "nope", "message": "No."}))
    with serving(control_plane) as running:
        answer = exchange(running.port, data)
        # The first request is refused; what follows its body is never served.
        assert [int(part[:3]) for part in answer.split(b"HTTP/1.1 ")[1:]] == statuses, answer
        assert b'{"status":"live"}' not in answer
        assert control_plane.calls_of("admit") == []
        still_serving(running.port)


# ---------------------------------------------------------------------------------------------
# Slowloris: connections that dribble a head or a body hold nothing the others need.

def test_slow_heads_and_bodies_do_not_stop_service(control_plane):
    control_plane.default("authenticate", "{}")
    with serving(control_plane, max_active_requests=2) as running:
        slow = []
        try:
            for i in range(200):
                s = socket.create_connection(("127.0.0.1", running.port), timeout=10)
                if i % 2:
                    s.sendall(b"GET /health/live HTTP/1.1\r\nHost: x\r\nX-Slow: ")
                else:
                    s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n"
                              b"Authorization: Bearer k\r\n\r\n{\"model\":")
                slow.append(s)
            for s in slow[:50]:
                s.sendall(b"a")
            still_serving(running.port)
        finally:
            for s in slow:
                s.close()
        # The dribbled bodies never reached the control plane.
        assert control_plane.calls_of("admit") == []
        still_serving(running.port)


# ---------------------------------------------------------------------------------------------
# HTTP/2 abuse: one connection's floods and bombs cost that connection at most; the others are
# served, and once it is gone nothing of it is left (requests, descriptors).

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
END_STREAM, END_HEADERS = 0x1, 0x4


def frame(kind: int, flags: int, stream: int, payload: bytes = b"") -> bytes:
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def request_block(path: str, *extra: tuple[str, str], method: str = "POST") -> bytes:
    return hpack.Encoder().encode([(":method", method), (":scheme", "http"), (":authority", "x"), (":path", path),
                                   *extra])


def rapid_reset() -> bytes:
    block = request_block("/v1/chat/completions", ("authorization", "Bearer k"))
    out = b""
    for stream in range(1, 4001, 2):
        out += frame(0x1, END_HEADERS, stream, block) + frame(0x3, 0, stream, (8).to_bytes(4, "big"))  # CANCEL
    return out


def hpack_bomb() -> bytes:
    # One 4 kB header, then 4,000 one-byte references to it: 16 MB of headers from 8 kB.
    big = b"\x40\x06x-bomb\x7f" + bytes([0xA1, 0x1E]) + b"a" * 4000  # literal, indexed: 127 + 3873
    block = request_block("/health/live", method="GET") + big + b"\xbe" * 4000
    frames = [block[i:i + 16384] for i in range(0, len(block), 16384)]
    out = frame(0x1, END_STREAM | (END_HEADERS if len(frames) == 1 else 0), 1, frames[0])
    for i, part in enumerate(frames[1:], 2):
        out += frame(0x9, END_HEADERS if i == len(frames) else 0, 1, part)
    return out


def continuation_flood() -> bytes:
    # A header block that never ends: CONTINUATION frames of valid literals, 32 MB in all.
    literals = b"\x00\x01a\x01b" * 3276
    out = frame(0x1, END_STREAM, 1, request_block("/health/live", method="GET"))
    return out + frame(0x9, 0, 1, literals) * 2000


# Each attack and what becomes of its connection: closed by the server (the floods it refuses to
# answer without end), a 431 for the bomb's stream, or still working (a harmless flood).
FLOODS = {
    "settings": (lambda: frame(0x4, 0, 0) * 20000, "closed"),
    "ping": (lambda: frame(0x6, 0, 0, b"12345678") * 20000, "closed"),
    "window-update": (lambda: frame(0x8, 0, 0, (1).to_bytes(4, "big")) * 20000, "alive"),
    "rapid-reset": (rapid_reset, "closed"),
    "hpack-bomb": (hpack_bomb, "431"),
    "continuation": (continuation_flood, "closed"),
}


def read_frames(s: socket.socket, until) -> list[tuple[int, int, bytes]]:
    """The server's frames (kind, flags, payload) up to the first that `until` accepts, or to
    the end of the connection; the list ends with None when the server closed it."""
    data, frames = b"", []
    while True:
        while len(data) >= 9 and len(data) >= 9 + int.from_bytes(data[:3], "big"):
            length = int.from_bytes(data[:3], "big")
            frames.append((data[3], data[4], data[9:9 + length]))
            data = data[9 + length:]
            if until(frames[-1]):
                return frames
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            return frames + [None]
        data += chunk


@pytest.mark.parametrize("attack", list(FLOODS))
def test_http2_floods_and_bombs_cost_only_their_connection(control_plane, attack):
    make, fate = FLOODS[attack]
    control_plane.default("authenticate", "{}")
    with serving(control_plane) as running:
        still_serving(running.port)
        baseline = descriptors()
        s = socket.create_connection(("127.0.0.1", running.port), timeout=15)
        try:
            s.sendall(PREFACE + frame(0x4, 0, 0) + make())
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server gave up on the connection while it was still being sent
        # Served while the attacker's connection is still open.
        still_serving(running.port)
        if fate == "closed":
            assert read_frames(s, lambda f: False)[-1] is None
        elif fate == "431":
            frames = read_frames(s, lambda f: f[0] == 0x1)
            assert hpack.Decoder().decode(frames[-1][2])[0] == (":status", "431")
        else:
            s.sendall(frame(0x6, 0, 0, b"alive!!!"))
            assert read_frames(s, lambda f: f[0] == 0x6 and f[2] == b"alive!!!")[-1] == (0x6, 0x1, b"alive!!!")
        s.close()
        assert control_plane.calls_of("admit") == []
        assert wait_for(lambda: json.loads(native.metrics_snapshot_json())["active_requests"] == 0)
        assert wait_for(lambda: descriptors() <= baseline), (descriptors(), baseline)
        assert wait_for(lambda: held_sockets(running.port) == 0)
        still_serving(running.port)


# ---------------------------------------------------------------------------------------------
# Bodies and ids the routes read: a large body costs a small multiple of its size, an id holding
# a control byte never reaches the control plane, and the JSON reader's one rule holds wherever
# the gateway reads JSON.

def _kib(field: str) -> int:
    with open("/proc/self/status") as f:
        return int(next(line.split()[1] for line in f if line.startswith(field + ":")))


# The sanitizer runtimes' shadow and quarantine grow the resident set with every byte the process
# touches or frees, the interpreter's too: the bounds on the module's copies hold only without them.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def peak_growth(action) -> int:
    """Bytes the process's peak resident set grew by while `action` ran."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak restarts from what is resident now
    before = _kib("VmRSS")
    action()
    return (_kib("VmHWM") - before) * 1024


def batch_defaults(control_plane) -> None:
    control_plane.default("authenticate", authenticate)
    for method in ("batch_create", "batch_retrieve", "batch_cancel", "file_create", "file_retrieve", "file_content"):
        # The reply names only the argument's length: the fake keeps nothing of it but its text.
        control_plane.default(method, lambda arg, method=method: {"status": 200, "body": {method: len(arg)}})


def http_request(head: str, body: bytes = b"") -> bytes:
    return head.encode() + b"\r\n" + body


def answer_status_and_json(answer: bytes) -> tuple[int | None, object]:
    head, _, body = answer.partition(b"\r\n\r\n")
    try:
        return status_of(answer), json.loads(body)
    except ValueError:
        return status_of(answer), body


ZEROS = 60_000_000


@pytest.mark.parametrize("body, status", [
    (b"[" + b"0," * (ZEROS // 2) + b"0]", 400),  # not an object: refused without reading it through
    (b'{"metadata":[' + b"0," * (ZEROS // 2) + b'0],"input_file_id":"f"}', 200),
    (b'{"skipped":[' + b'{"a":{}},' * (ZEROS // 9) + b'{}],"endpoint":"/v1/chat/completions"}', 200),
], ids=["array", "array-member", "objects-skipped"])
def test_a_large_batch_body_costs_a_small_multiple_of_its_size(control_plane, body, status):
    batch_defaults(control_plane)
    request = http_request(f"POST /v1/batches HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {KEY}\r\n"
                           f"Connection: close\r\nContent-Length: {len(body)}\r\n", body)
    with serving(control_plane) as running:
        answers = []
        # Tens of megabytes take a sanitized build some seconds a pass: the bound is on memory.
        growth = peak_growth(lambda: answers.append(exchange(running.port, request, timeout=300)))
        assert status_of(answers[0]) == status, answers[0][:300]
    assert SANITIZED or growth < 3 * len(body), (growth, len(body))


def test_a_large_upload_holds_one_payload_text(control_plane):
    batch_defaults(control_plane)
    content = b"\x07" * (110 * 1024 * 1024 - 4096)
    body = form(part("file", content, "big.jsonl"), part("purpose", b"batch"))
    request = http_request(f"POST /v1/files HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {KEY}\r\n"
                           f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\nConnection: close\r\n"
                           f"Content-Length: {len(body)}\r\n", body)
    del body
    with serving(control_plane) as running:
        answers = []
        # Tens of megabytes take a sanitized build some seconds a pass: the bound is on memory.
        growth = peak_growth(lambda: answers.append(exchange(running.port, request, timeout=300)))
        assert status_of(answers[0]) == 200, answers[0][:300]
    (call,) = control_plane.calls_of("file_create")
    assert len(call.arg) > len(content) * 4 // 3
    # The raw bytes and the Base64 text once, then that text and the control plane's copy of it.
    assert SANITIZED or growth < 3.2 * len(content), (growth, len(content))


CONTROL_IDS = ["%00", "a%0D%0Ab", "tab%09", "del%7F", "%1B%5B31m"]
OPAQUE_IDS = [("a%20b", "a b"), ("..%2F..%2Fetc%2Fpasswd", "../../etc/passwd"), ("%22%5C", '"\\'),
              ("file-%E2%82%AC", "file-\u20ac"), ("%C2%85next", "\u0085next")]


@pytest.mark.parametrize("verb, path, member, method", [
    ("GET", "/v1/batches/{}", "batch_id", "batch_retrieve"),
    ("POST", "/v1/batches/{}/cancel", "batch_id", "batch_cancel"),
    ("GET", "/v1/files/{}", "file_id", "file_retrieve"),
    ("GET", "/v1/files/{}/content", "file_id", "file_content"),
])
def test_ids_with_control_bytes_are_refused_before_any_call(control_plane, verb, path, member, method):
    batch_defaults(control_plane)
    control_plane.default("file_content", {"status": 200, "body": {"content_b64": ""}})
    with serving(control_plane) as running:
        for raw in CONTROL_IDS:
            answer = exchange(running.port, f"{verb} {path.format(raw)} HTTP/1.1\r\nHost: x\r\n"
                                            f"Authorization: Bearer {KEY}\r\nConnection: close\r\n\r\n".encode())
            status, body = answer_status_and_json(answer)
            assert status == 400, (raw, answer[:300])
            assert (body["error"]["code"], body["error"]["param"]) == ("invalid_request", member)
        assert control_plane.calls_of(method) == []
        # Any other id is passed on as it came, decoded once.
        for raw, decoded in OPAQUE_IDS:
            answer = exchange(running.port, f"{verb} {path.format(raw)} HTTP/1.1\r\nHost: x\r\n"
                                            f"Authorization: Bearer {KEY}\r\nConnection: close\r\n\r\n".encode())
            assert status_of(answer) == 200, (raw, answer[:300])
        assert [c.payload[member] for c in control_plane.calls_of(method)] == [d for _, d in OPAQUE_IDS]


def ws_open(port: int, key: str) -> socket.socket:
    """A raw WebSocket session on /v1/responses, its 101 read."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(f"GET /v1/responses HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
              f"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
              f"Authorization: Bearer {key}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    assert head.startswith(b"HTTP/1.1 101"), head
    return s


def ws_frames(opcode: int, payload: bytes, size: int = 1 << 24) -> list[bytes]:
    """A client message as frames of at most `size` bytes, under a zero mask key (the payload as it is)."""
    pieces = [payload[i:i + size] for i in range(0, len(payload), size)] or [b""]
    frames = []
    for i, piece in enumerate(pieces):
        first = (0x80 if i == len(pieces) - 1 else 0) | (opcode if i == 0 else 0)
        n = len(piece)
        length = bytes([0x80 | n]) if n < 126 else (bytes([0x80 | 126]) + n.to_bytes(2, "big") if n < 65536
                                                    else bytes([0x80 | 127]) + n.to_bytes(8, "big"))
        frames.append(bytes([first]) + length + b"\0\0\0\0" + piece)
    return frames


def ws_read(s: socket.socket) -> tuple[int, bytes] | None:
    """The server's next frame (opcode, payload), or None once the connection ends."""
    def take(n: int) -> bytes | None:
        data = b""
        while len(data) < n:
            try:
                chunk = s.recv(n - len(data))
            except ConnectionResetError:
                return None
            if not chunk:
                return None
            data += chunk
        return data
    head = take(2)
    if head is None:
        return None
    n = head[1] & 0x7F
    if n >= 126:
        ext = take(2 if n == 126 else 8)
        n = int.from_bytes(ext, "big")
    payload = take(n) if n else b""
    return (head[0] & 0x0F, payload) if payload is not None else None


def test_a_large_websocket_message_costs_a_small_multiple_of_its_size(control_plane):
    # The upgrade's key is good; the message's own authentication refuses, so what is measured
    # is the message's reading.
    control_plane.script("authenticate", "{}")
    control_plane.default("authenticate", ControlPlaneError({"status_code": 401, "code": "invalid_key",
                                                             "message": "Unknown key."}))
    message = b'{"type":"response.create","model":"m","input":[' + b"0," * (ZEROS // 2) + b"0]}"
    frames = ws_frames(0x1, message)
    with serving(control_plane) as running:
        s = ws_open(running.port, KEY)
        s.settimeout(300)  # as the batch bodies above: a sanitized build takes its time
        events = []

        def send_and_read():
            for f in frames:
                s.sendall(f)
            events.append(ws_read(s))
        try:
            growth = peak_growth(send_and_read)
        finally:
            s.close()
    opcode, payload = events[0]
    assert opcode == 0x1 and json.loads(payload)["status"] == 401, payload[:300]
    assert SANITIZED or growth < 3 * len(message), (growth, len(message))


@pytest.mark.parametrize("code, answer", [(1000, 1000), (4999, 4999), (5000, 1002), (65535, 1002), (1004, 1002)])
def test_a_websocket_close_code_outside_the_registered_ranges_is_a_protocol_error(control_plane, code, answer):
    control_plane.default("authenticate", authenticate)
    with serving(control_plane) as running:
        s = ws_open(running.port, KEY)
        try:
            s.sendall(ws_frames(0x8, code.to_bytes(2, "big"))[0])
            reply = ws_read(s)
            assert reply is not None and reply[0] == 0x8
            assert int.from_bytes(reply[1][:2], "big") == answer
            assert ws_read(s) is None  # and the connection ends
        finally:
            s.close()
        still_serving(running.port)


LONE_SURROGATES = [rb'"\ud800"', rb'"\udc00"', rb'["a","\ud83d x"]', rb'{"k":{"\udfff":1}}']


@pytest.mark.parametrize("value", LONE_SURROGATES, ids=["high", "low", "high-then-other", "low-in-a-key"])
def test_a_lone_surrogate_is_refused_wherever_the_gateway_reads_json(control_plane, value):
    """The JSON reader refuses a lone surrogate escape; the routes that read the body refuse it in
    every member, also the ones they skip. (The model routes hand the body on unread.)"""
    batch_defaults(control_plane)
    control_plane.default("admit_transcription", ControlPlaneError({"status_code": 403, "code": "nope",
                                                                    "message": "No."}))
    with serving(control_plane) as running:
        for member in (b"metadata", b"skipped"):
            body = b'{"input_file_id":"f","' + member + b'":' + value + b"}"
            r = httpx.post(running.url + "/v1/batches", headers={"Authorization": f"Bearer {KEY}"}, content=body,
                           timeout=30)
            assert r.status_code == 400 and r.json()["error"]["message"] == "The request body must be a JSON object."
        r = httpx.post(running.url + "/v1/audio/transcriptions", content=b'{"input_audio":{"data":""},"prompt":' + value
                       + b"}", headers={"Authorization": f"Bearer {KEY}", "content-type": "application/json"},
                       timeout=30)
        assert (r.status_code, r.json()["error"]["code"]) == (400, "invalid_json")
        s = ws_open(running.port, KEY)
        try:
            for member in (b"model", b"skipped"):
                s.sendall(ws_frames(0x1, b'{"type":"response.create","' + member + b'":' + value + b"}")[0])
                opcode, payload = ws_read(s)
                assert json.loads(payload)["error"]["code"] == "invalid_json"
        finally:
            s.close()
        assert control_plane.calls_of("batch_create") == []


def test_a_request_timeout_past_the_clocks_end_still_serves_websocket_messages(control_plane):
    control_plane.default("authenticate", authenticate)
    control_plane.default("admit", ControlPlaneError({"status_code": 403, "code": "nope", "message": "No."}))
    # Accepted by serve (under 2^63 ns), but now + the timeout is past the clock's end.
    with serving(control_plane, request_timeout_seconds=9_223_372_036.0) as running:
        s = ws_open(running.port, KEY)
        try:
            s.sendall(ws_frames(0x1, b'{"type":"response.create","model":"m","input":"hi"}')[0])
            reply = ws_read(s)
            assert reply is not None, "the session ended without answering"
            assert json.loads(reply[1])["status"] == 403
        finally:
            s.close()
