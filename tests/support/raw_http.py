"""One HTTP/1.1 request written byte for byte, for header values that client libraries refuse
to send (blanks, bytes above 0x7F)."""

from __future__ import annotations

import json
import socket
from dataclasses import dataclass


@dataclass
class RawAnswer:
    status: int
    headers: list[tuple[str, str]]
    body: bytes

    def header(self, name: str) -> str | None:
        return next((v for k, v in self.headers if k.lower() == name.lower()), None)

    def json(self):
        return json.loads(self.body)


def post(port: int, path: str, headers: list[tuple[bytes, bytes]], body: bytes) -> RawAnswer:
    head = [b"POST " + path.encode() + b" HTTP/1.1", b"host: 127.0.0.1", b"connection: close",
            b"content-length: " + str(len(body)).encode()]
    head += [name + b": " + value for name, value in headers]
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"\r\n".join(head) + b"\r\n\r\n" + body)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head_bytes, _, rest = data.partition(b"\r\n\r\n")
    lines = head_bytes.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    parsed = [(k.strip(), v.strip()) for k, _, v in (line.partition(":") for line in lines[1:])]
    if any(k.lower() == "transfer-encoding" and v.lower() == "chunked" for k, v in parsed):
        rest = _dechunk(rest)
    return RawAnswer(status, parsed, rest)


def _dechunk(data: bytes) -> bytes:
    out = b""
    while data:
        size_line, _, data = data.partition(b"\r\n")
        size = int(size_line.split(b";")[0] or b"0", 16)
        if size == 0:
            break
        out += data[:size]
        data = data[size + 2:]
    return out
