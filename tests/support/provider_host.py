"""A provider reached under its real host name: a certificate for that name made with the openssl
command, a TLS fake provider, and an HTTP CONNECT proxy on 127.0.0.1 that tunnels every target to
it. The module under test reaches it through the proxy variables of the environment and trusts the
certificate through SSL_CERT_FILE."""

from __future__ import annotations

import pathlib
import select
import socket
import socketserver
import ssl
import subprocess
import threading

from support.fake_provider import FakeProvider


def make_certificate(directory: pathlib.Path, host: str) -> tuple[str, str]:
    """A self-signed certificate for `host`: (certificate file, key file)."""
    cert, key = directory / "provider.pem", directory / "provider.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", f"/CN={host}",
                    "-addext", f"subjectAltName=DNS:{host}", "-addext", "basicConstraints=critical,CA:TRUE"],
                   check=True, capture_output=True)
    return str(cert), str(key)


class ConnectProxy:
    """Answers CONNECT with 200 and pipes the tunnel to 127.0.0.1:`port`; records the targets."""

    def __init__(self, port: int):
        self.targets: list[str] = []
        proxy = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self) -> None:
                proxy._tunnel(self.request, port)

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True

        self._server = Server(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}"
        threading.Thread(target=self._server.serve_forever, name="connect-proxy", daemon=True).start()

    def close(self) -> None:
        self._server.shutdown()
        self._server.server_close()

    def _tunnel(self, client: socket.socket, port: int) -> None:
        head = b""
        while b"\r\n\r\n" not in head:
            piece = client.recv(4096)
            if not piece:
                return
            head += piece
        line = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
        if len(line) != 3 or line[0] != "CONNECT":
            client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\ncontent-length: 0\r\n\r\n")
            return
        self.targets.append(line[1])
        upstream = socket.create_connection(("127.0.0.1", port))
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        sockets = [client, upstream]
        try:
            while True:
                readable, _, _ = select.select(sockets, [], [], 30)
                if not readable:
                    return
                for s in readable:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is client else client).sendall(data)
        except OSError:
            return
        finally:
            upstream.close()


class ProviderHost:
    """The fake provider under `host`, with the environment the module needs to reach it."""

    def __init__(self, directory: pathlib.Path, host: str):
        self.cert, key = make_certificate(directory, host)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, key)
        self.provider = FakeProvider(tls_context=context)
        self.proxy = ConnectProxy(self.provider.port)

    def environment(self) -> dict[str, str]:
        return {"https_proxy": self.proxy.url, "HTTPS_PROXY": self.proxy.url, "SSL_CERT_FILE": self.cert}

    def close(self) -> None:
        self.proxy.close()
        self.provider.close()
