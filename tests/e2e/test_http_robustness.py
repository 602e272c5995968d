"""Hostile and broken clients: each gets its error or its connection closed, and the server
keeps serving everyone else."""

from __future__ import annotations

import resource
import socket

import httpx
import pytest

from support.fake_control_plane import ControlPlaneError
from test_serve import serving


def exchange(port: int, data: bytes, *, shut_write: bool = False) -> bytes:
    """Sends `data`, then reads until the server closes (or resets) the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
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


def test_a_thousand_idle_connections_do_not_stop_service(gateway):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 2600  # the client's and the server's ends share this process
    if hard != resource.RLIM_INFINITY and hard < wanted:
        pytest.skip(f"descriptor limit {hard} is below {wanted}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
    idle = []
    try:
        for _ in range(1000):
            idle.append(socket.create_connection(("127.0.0.1", gateway.port), timeout=10))
        still_serving(gateway.port)
        # A request on one of them is still answered.
        idle[500].sendall(b"GET /health/live HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        answer = b""
        while chunk := idle[500].recv(65536):
            answer += chunk
        assert status_of(answer) == 200
    finally:
        for s in idle:
            s.close()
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
