"""The fakes other tests stand on: what they record and how they frame and break bodies."""

import json
import socket
import threading

import httpx
import pytest

from support.fake_control_plane import ControlPlaneError, Raw, UnscriptedCall
from support.fake_provider import Response


def test_control_plane_replies_in_order_and_records_calls(control_plane):
    control_plane.script("authenticate", {"ok": 1}, '{"ok":2}', ControlPlaneError({"status": 401}))
    control_plane.default("authenticate", lambda arg: {"echo": json.loads(arg)})
    assert control_plane.authenticate('{"k":1}') == '{"ok": 1}'
    assert control_plane.authenticate("{}") == '{"ok":2}'
    with pytest.raises(ControlPlaneError) as err:
        control_plane.authenticate("{}")
    assert json.loads(err.value.public_error_json) == {"status": 401}
    assert json.loads(control_plane.authenticate('{"x":true}')) == {"echo": {"x": True}}
    assert control_plane.methods_called() == ["authenticate"] * 4
    assert control_plane.calls[0].payload == {"k": 1}


def test_control_plane_unscripted_and_raw_replies(control_plane):
    with pytest.raises(UnscriptedCall):
        control_plane.admit("{}")
    control_plane.script("settle", Raw(5))
    assert control_plane.settle("{}") == 5
    assert control_plane.close_thread_resources("{}") == "{}"
    with pytest.raises(ValueError):
        control_plane.script("no_such_method", "{}")


def test_provider_frames_and_records(provider):
    provider.script("/v1/chat", Response.json(201, '{"a":1}', [("X-Test", "yes")]))
    provider.script("/v1/stream", Response.sse(["data: 1\n\n", "data: 2\n\n"], delay=0.01))
    with httpx.Client(base_url=provider.url) as client:
        r = client.post("/v1/chat?x=1", content=b"hello", headers={"Authorization": "Bearer k"})
        assert (r.status_code, r.headers["x-test"], r.json()) == (201, "yes", {"a": 1})
        r = client.post("/v1/stream", json={"stream": True})
        assert r.headers["transfer-encoding"] == "chunked"
        assert r.text == "data: 1\n\ndata: 2\n\n"
        assert client.get("/other").status_code == 404
    first = provider.requests[0]
    assert (first.method, first.path, first.body, first.header("authorization")) == (
        "POST", "/v1/chat?x=1", b"hello", "Bearer k")
    assert json.loads(provider.requests[1].body) == {"stream": True}


@pytest.mark.parametrize("framing", ["chunked", "length", "close"])
def test_provider_breaks_body_off(provider, framing):
    provider.script("/cut", Response(chunks=[b"part1", b"part2"], disconnect_after=1, framing=framing))
    with httpx.Client(base_url=provider.url) as client:
        with pytest.raises((httpx.RemoteProtocolError, httpx.ReadError)):
            client.get("/cut").read()


def test_provider_serves_concurrent_connections(provider):
    provider.default(Response(chunks=[b"slow"], delay=0.2))
    results = []

    def fetch():
        with socket.create_connection(("127.0.0.1", provider.port)) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = b""
            while chunk := s.recv(4096):
                data += chunk
            results.append(data)

    threads = [threading.Thread(target=fetch) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(5)
    assert len(results) == 4 and all(r.endswith(b"slow") for r in results)
