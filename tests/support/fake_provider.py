"""A scripted upstream provider: an HTTP/1.1 server on 127.0.0.1 with an ephemeral port.

Each request is recorded and answered with the next scripted `Response` for its path (or the
default one): a status, headers, a body written in given chunks with given pauses, and
optionally a disconnect in the middle of the body. Each recorded request also tells how its
answer went: how many body chunks were written, and whether the client closed the connection
before the body was complete.
"""

from __future__ import annotations

import select
import socket
import socketserver
import ssl
import threading
import time
from collections import deque
from dataclasses import dataclass, field
from typing import Callable, Iterable


@dataclass
class Response:
    status: int = 200
    headers: list[tuple[str, str]] = field(default_factory=list)
    chunks: list[bytes] = field(default_factory=list)
    # Pause before each chunk, in seconds; a single number applies to every chunk.
    delay: float | list[float] = 0.0
    # Close the connection after this many chunks, before the body is complete.
    disconnect_after: int | None = None
    # "auto": Content-Length for one chunk or none, chunked otherwise; "chunked"; "length"; "close"
    framing: str = "auto"
    reason: str = "OK"
    # Pause before the head, in seconds.
    head_delay: float = 0.0
    # Reset the connection once the request was read, before any byte of the answer.
    reset_before_head: bool = False

    @classmethod
    def json(cls, status: int, body: str | bytes, headers: Iterable[tuple[str, str]] = ()) -> "Response":
        data = body.encode() if isinstance(body, str) else body
        return cls(status=status, headers=[("Content-Type", "application/json"), *headers], chunks=[data])

    @classmethod
    def sse(cls, events: Iterable[str | bytes], delay: float = 0.0, **kw) -> "Response":
        chunks = [e.encode() if isinstance(e, str) else e for e in events]
        return cls(status=200, headers=[("Content-Type", "text/event-stream")], chunks=chunks, delay=delay, **kw)


@dataclass
class Request:
    method: str
    path: str
    headers: list[tuple[str, str]]
    body: bytes
    # Filled in while the answer is written.
    chunks_written: int = field(default=0, compare=False)
    client_closed: bool = field(default=False, compare=False)
    answered: threading.Event = field(default_factory=threading.Event, compare=False, repr=False)

    def wait_answered(self, timeout: float = 30.0) -> bool:
        """True once the whole answer was written or the client went away."""
        return self.answered.wait(timeout)

    def header(self, name: str) -> str | None:
        name = name.lower()
        for k, v in self.headers:
            if k.lower() == name:
                return v
        return None


Responder = Callable[[Request], Response]


class FakeProvider:
    def __init__(self, tls_context: ssl.SSLContext | None = None):
        self._lock = threading.Lock()
        self._routes: dict[str, deque] = {}
        self._default: Response | Responder = Response.json(404, '{"error":{"message":"not scripted"}}')
        self.requests: list[Request] = []
        provider = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self) -> None:
                provider._serve_connection(self.request)

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True

            def get_request(self):
                conn, addr = super().get_request()
                if tls_context is not None:
                    conn = tls_context.wrap_socket(conn, server_side=True)
                return conn, addr

        self._server = Server(("127.0.0.1", 0), Handler)
        self.port = self._server.server_address[1]
        self.scheme = "https" if tls_context else "http"
        self._thread = threading.Thread(target=self._server.serve_forever, name="fake-provider", daemon=True)
        self._thread.start()

    @property
    def url(self) -> str:
        return f"{self.scheme}://127.0.0.1:{self.port}"

    def script(self, path: str, *responses: Response | Responder) -> "FakeProvider":
        with self._lock:
            self._routes.setdefault(path, deque()).extend(responses)
        return self

    def default(self, response: Response | Responder) -> "FakeProvider":
        with self._lock:
            self._default = response
        return self

    def close(self) -> None:
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self) -> "FakeProvider":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _next_response(self, request: Request) -> Response:
        with self._lock:
            self.requests.append(request)
            queue = self._routes.get(request.path.split("?", 1)[0])
            chosen = queue.popleft() if queue else self._default
        return chosen(request) if callable(chosen) else chosen

    def _serve_connection(self, sock: socket.socket) -> None:
        reader = sock.makefile("rb")
        try:
            while True:
                request = _read_request(reader)
                if request is None:
                    return
                response = self._next_response(request)
                try:
                    keep_open = _write_response(sock, response, request)
                except OSError:
                    request.client_closed = True
                    raise
                finally:
                    request.answered.set()
                if not keep_open:
                    return
                if (request.header("connection") or "").lower() == "close":
                    return
        except (OSError, ValueError):
            return
        finally:
            try:
                reader.close()
                sock.close()
            except OSError:
                pass


def _read_request(reader) -> Request | None:
    line = reader.readline(65536)
    if not line:
        return None
    parts = line.decode("latin-1").rstrip("\r\n").split(" ")
    if len(parts) != 3:
        raise ValueError("bad request line")
    method, path, _ = parts
    headers: list[tuple[str, str]] = []
    while True:
        h = reader.readline(65536)
        if h in (b"\r\n", b"\n", b""):
            break
        name, _, value = h.decode("latin-1").partition(":")
        headers.append((name.strip(), value.strip()))
    req = Request(method, path, headers, b"")
    if (req.header("transfer-encoding") or "").lower() == "chunked":
        body = bytearray()
        while True:
            size = int(reader.readline(1024).split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while reader.readline(1024) not in (b"\r\n", b"\n", b""):
                    pass
                break
            body += reader.read(size)
            reader.readline(1024)
        req.body = bytes(body)
    elif req.header("content-length"):
        req.body = reader.read(int(req.header("content-length")))
    return req


def _write_response(sock: socket.socket, r: Response, request: Request) -> bool:
    """Writes one response; returns False when the connection must close afterwards."""
    if r.reset_before_head:
        _abort(sock)
        return False
    if r.head_delay > 0:
        _pause(sock, r.head_delay, request)
        if request.client_closed:
            return False
    framing = r.framing
    if framing == "auto":
        framing = "length" if len(r.chunks) <= 1 else "chunked"
    if r.disconnect_after is not None and framing == "length":
        framing = "close" if len(r.chunks) <= 1 else framing
    head = [f"HTTP/1.1 {r.status} {r.reason}"]
    names = {k.lower() for k, _ in r.headers}
    head += [f"{k}: {v}" for k, v in r.headers]
    if framing == "length" and "content-length" not in names:
        head.append(f"Content-Length: {sum(len(c) for c in r.chunks)}")
    elif framing == "chunked":
        head.append("Transfer-Encoding: chunked")
    elif framing == "close":
        head.append("Connection: close")
    sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
    delays = r.delay if isinstance(r.delay, list) else [r.delay] * len(r.chunks)
    for i, chunk in enumerate(r.chunks):
        if r.disconnect_after is not None and i >= r.disconnect_after:
            _abort(sock)
            return False
        if i < len(delays) and delays[i] > 0:
            _pause(sock, delays[i], request)
            if request.client_closed:
                return False
        if framing == "chunked":
            if chunk:
                sock.sendall(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        else:
            sock.sendall(chunk)
        request.chunks_written += 1
    if r.disconnect_after is not None:
        _abort(sock)
        return False
    if framing == "chunked":
        sock.sendall(b"0\r\n\r\n")
    return framing != "close"


def _pause(sock: socket.socket, seconds: float, request: Request) -> None:
    """Sleeps, but notices a client that closes the connection meanwhile (an end of file while
    the answer is unfinished), so a cut-off stream shows up even during a long pause."""
    if isinstance(sock, ssl.SSLSocket):
        time.sleep(seconds)
        return
    end = time.monotonic() + seconds
    while (left := end - time.monotonic()) > 0:
        readable, _, _ = select.select([sock], [], [], left)
        if not readable:
            continue
        try:
            peeked = sock.recv(1, socket.MSG_PEEK)
        except OSError:
            peeked = b""
        if not peeked:
            request.client_closed = True
            return
        # Bytes of a next request already sent: leave them for the reader.
        time.sleep(left)
        return


def _abort(sock: socket.socket) -> None:
    # An abortive close (RST) so the peer sees the body break off, not a clean end.
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    except OSError:
        pass
