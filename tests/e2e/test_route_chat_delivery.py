"""/v1/chat/completions streams at the edges of delivery: keep-alive comments while the provider
is silent, and clients that leave in the middle of a stream, with and without an idempotency key."""

from __future__ import annotations

import concurrent.futures
import contextlib
import json

import httpx

import test_route_chat as chat
from support.fake_provider import Response
from test_route_chat import gateway  # noqa: F401 (the fixture)
from test_route_chat import ALIAS, KEY, MESSAGES, TEXT_STREAM, chunk, client_of, post, settles, wait_for
from test_serve import serving

KEEPALIVE = ": keepalive"
STREAM_BODY = json.dumps({"model": ALIAS, "messages": MESSAGES, "stream": True}).encode()

# "Hel" at once, then forty paced "x" deltas: long enough that a client leaving after the first
# "x" is noticed while most of the body is still unsent upstream.
PACED = 40
PACED_STREAM = [
    chunk({"role": "assistant", "content": "Hel"}),
    # Usage reported early, as some providers do; the final report comes with the finish.
    chunk(usage={"prompt_tokens": 7, "completion_tokens": 1, "total_tokens": 8}),
    *[chunk({"content": "x"}) for _ in range(PACED)],
    chunk({}, "stop"),
    chunk(usage={"prompt_tokens": 7, "completion_tokens": 41, "total_tokens": 48}),
    "data: [DONE]\n\n",
]
PACED_DELAYS = [0.0, 0.0, *[0.1] * PACED, 0.0, 0.0, 0.0]


def frames(text: str) -> list[str]:
    return [f for f in text.split("\n\n") if f]


def without_keepalives(text: str) -> str:
    return "".join(f + "\n\n" for f in frames(text) if f != KEEPALIVE)


def content_of(text: str) -> str:
    out = ""
    for frame in frames(text):
        if frame.startswith("data: {"):
            for choice in json.loads(frame[len("data: "):])["choices"]:
                out += choice["delta"].get("content") or ""
    return out


def stream_until(running, marker: str, **headers) -> str:
    """Reads a streamed request until `marker` shows up, then drops the connection."""
    headers["authorization"] = "Bearer " + KEY
    seen = ""
    with httpx.stream("POST", running.url + "/v1/chat/completions", content=STREAM_BODY, headers=headers,
                      timeout=30) as response:
        assert response.status_code == 200
        for text in response.iter_text():
            seen += text
            if marker in seen:
                break
    return seen


@contextlib.contextmanager
def stopped_after(control_plane, provider):
    """The gateway of test_route_chat, run in the test body so that what the control plane heard
    can be checked once serve has returned (and its detached settlements have ended)."""
    control_plane.default("authenticate", chat.authenticate)
    control_plane.default("admit", chat.admit_known_models(provider.url))
    control_plane.script("start_attempt", {"attempt_id": "att-1", "route_depth": 0})
    control_plane.default("start_attempt", {"exhausted": True})
    control_plane.default("sign_dispatch", {"headers": {"authorization": "Bearer upstream-secret"}})
    control_plane.default("settle", "{}")
    control_plane.default("abandon", "{}")
    control_plane.default("claim_scope", chat.TestKeyed.claim)
    with serving(control_plane) as running:
        yield running


def tokens(settlement: dict) -> tuple:
    return settlement["usage"]["input_tokens"], settlement["usage"]["output_tokens"]


class TestKeepAlive:
    # The provider goes quiet for 2.5 s after the first text.
    SILENT = Response.sse(TEXT_STREAM, delay=[0.0, 2.5, 0.0, 0.0, 0.0])

    def test_comments_reach_the_client_and_the_sdk_ignores_them(self, gateway, control_plane, provider):
        control_plane.script("start_attempt", {"attempt_id": "att-2", "route_depth": 0})
        provider.default(self.SILENT)
        with httpx.stream("POST", gateway.url + "/v1/chat/completions", content=STREAM_BODY,
                          headers={"authorization": "Bearer " + KEY}, timeout=30) as response:
            raw = response.read().decode()
        seen = frames(raw)
        comments = [f for f in seen if f.startswith(":")]
        assert comments and set(comments) == {KEEPALIVE}
        # They fill the silence: between the first text and the rest.
        first_text = next(i for i, f in enumerate(seen) if '"Hel"' in f)
        rest = next(i for i, f in enumerate(seen) if '"lo"' in f)
        assert KEEPALIVE in seen[first_text + 1:rest]
        assert seen[-1] == "data: [DONE]"
        assert content_of(raw) == "Hello"

        chunks = list(client_of(gateway).chat.completions.create(model=ALIAS, messages=MESSAGES, stream=True))
        assert "".join(c.choices[0].delta.content or "" for c in chunks if c.choices) == "Hello"
        assert [c.choices[0].finish_reason for c in chunks if c.choices and c.choices[0].finish_reason] == ["stop"]
        assert len(chunks) == len([f for f in seen if f.startswith("data: {")])

    def test_replay_of_a_keyed_stream_carries_no_comments(self, gateway, control_plane, provider):
        control_plane.default("claim_scope", chat.TestKeyed.claim)
        provider.default(self.SILENT)
        first = post(gateway, STREAM_BODY, **{"idempotency-key": "op-quiet"})
        twin = post(gateway, STREAM_BODY, **{"idempotency-key": "op-quiet"})
        assert KEEPALIVE in frames(first.text)
        assert twin.content == without_keepalives(first.text).encode()
        assert len(provider.requests) == 1


class TestClientLeavesMidStream:
    def test_keyed_stream_is_read_to_its_end_and_stored(self, control_plane, provider):
        provider.default(Response.sse(PACED_STREAM, delay=PACED_DELAYS))
        key = {"idempotency-key": "op-left"}
        # Whether each claim came while the provider's answer was still being written.
        claimed_mid_read = []

        def claim(arg):
            if provider.requests:
                claimed_mid_read.append(not provider.requests[0].answered.is_set())
            return chat.TestKeyed.claim(arg)

        with stopped_after(control_plane, provider) as running:
            control_plane.default("claim_scope", claim)
            seen = stream_until(running, '"x"', **key)
            [upstream] = provider.requests
            # A twin sent while the provider is still being read waits for the stored stream.
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                waiting = pool.submit(post, running, STREAM_BODY, **key)
                assert upstream.wait_answered()
                in_flight = waiting.result()
            assert wait_for(lambda: settles(control_plane))
            replayed = post(running, STREAM_BODY, **key)

        # Upstream was read to its end although the client had gone.
        assert (upstream.client_closed, upstream.chunks_written) == (False, len(PACED_STREAM))
        assert len(provider.requests) == 1
        assert len(control_plane.calls_of("admit")) == 1

        assert claimed_mid_read == [True, False]
        assert replayed.status_code == in_flight.status_code == 200
        assert replayed.headers["content-type"] == "text/event-stream; charset=utf-8"
        assert replayed.content == in_flight.content
        body = replayed.text
        assert body.startswith(without_keepalives(seen))
        assert content_of(body) == "Hel" + "x" * PACED
        assert body.endswith("data: [DONE]\n\n")

        [settle] = settles(control_plane)
        assert (settle["outcome"], settle["finalize"], tokens(settle)) == ("completed", True, (7, 41))
        assert settle["usage_incomplete_due_to_disconnect"] is False
        assert control_plane.calls_of("abandon") == []

    def test_unkeyed_stream_closes_upstream_and_settles_what_it_received(self, control_plane, provider):
        provider.default(Response.sse(PACED_STREAM, delay=PACED_DELAYS))
        with stopped_after(control_plane, provider) as running:
            seen = stream_until(running, '"x"')
            [upstream] = provider.requests
            assert upstream.wait_answered()
            assert wait_for(lambda: settles(control_plane))

        # The gateway hung up on the provider before the body was complete.
        assert upstream.client_closed
        assert upstream.chunks_written < len(PACED_STREAM)
        assert "data: [DONE]" not in seen

        # Exactly one settlement, counted after serve returned: no second one from the guard.
        [settle] = settles(control_plane)
        assert control_plane.calls_of("abandon") == []
        assert (settle["outcome"], settle["finalize"]) == ("failed", True)
        assert settle["failure"]["failure_class"] == "cancelled"
        assert tokens(settle) == (7, 1)
        assert (settle["dispatched"], settle["usage_incomplete_due_to_disconnect"]) == (True, True)
        streamed = settle["streamed_output"]["text"]
        assert streamed.startswith("Hel") and streamed.count("x") < PACED
        assert len(provider.requests) == 1
