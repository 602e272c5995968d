"""Clients that leave while their non-streamed chat request waits: for an execution permit, for a
slow provider head, or while the answer is being collected. The gateway drops the request: one
cancelled settlement or an abandon, the permit back for the next request, and no provider call
after the leave."""

from __future__ import annotations

import json
import socket
import threading
import time

import h2.config
import h2.connection
import httpx
import pytest

import test_route_chat as chat
from support.fake_provider import Response
from test_route_chat import ALIAS, KEY, MESSAGES, TEXT_STREAM, settles, wait_for
from test_serve import serving

BODY = json.dumps({"model": ALIAS, "messages": MESSAGES}).encode()
PATH = "/v1/chat/completions"


class Http1Client:
    def __init__(self, port: int):
        self.sock = socket.create_connection(("127.0.0.1", port))
        head = (f"POST {PATH} HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer {KEY}\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(BODY)}\r\n\r\n")
        self.sock.sendall(head.encode() + BODY)

    def leave(self):
        self.sock.close()

    def close(self):
        self.sock.close()


class Http2Client:
    """Resets its stream and keeps the connection open."""

    def __init__(self, port: int):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.conn.send_headers(1, [(":method", "POST"), (":scheme", "http"), (":authority", "t"), (":path", PATH),
                                   ("authorization", "Bearer " + KEY), ("content-type", "application/json")])
        self.conn.send_data(1, BODY, end_stream=True)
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
