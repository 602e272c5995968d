"""The attempt waterfall through /v1/chat/completions: the scripted control plane steers a ladder
of rungs with start_attempt, the fake provider fails them in turn, and the client sees only what
the last usable rung produced (or the mapped failure)."""

from __future__ import annotations

import json
import socket
import threading
import time

import httpx
import openai
import pytest

from support.fake_control_plane import FakeControlPlane
from support.fake_provider import Response
from test_route_chat import ALIAS, KEY, MESSAGES, TEXT_STREAM, authenticate, chunk
from test_serve import free_port, serving

THROTTLED = "provider throttled the request; retry after the delay in the Retry-After header"
SERVICE_FAILED = "provider service failed; retry after a short delay"
TRANSPORT = "provider transport failed; retry the request"
HEAD_TIMEOUT = "provider did not send response headers in time"
REJECTED = "provider rejected the request; verify the request fields against the model alias capabilities"

START_KEYS = ["request_id", "raw_key", "attempt_ordinal", "current_depth", "throttle_backoff", "tool_search_round",
              "reasoning_repair", "failure"]
START_FAILURE_KEYS = ["failure_class", "safe_message", "retryable_same_deployment", "failover_eligible",
                      "rejected_parameter", "provider_detail", "customer_owned", "refusal_reason",
                      "retry_after_seconds"]
SETTLE_KEYS = ["request_id", "attempt_id", "outcome", "usage", "tool_names", "failure", "finalize", "opened",
               "decision_provider_rejected", "first_token_at", "rate_limit_headers", "upstream_provider",
               "service_tier", "dispatched", "usage_incomplete_due_to_disconnect"]
SETTLE_FAILURE_KEYS = ["failure_class", "safe_message", "provider_detail", "refusal_reason", "customer_owned",
                       "retry_after_seconds"]
INSPECTION_UNAVAILABLE = "Content inspection is unavailable. Retry later."


# --- providers that break the connection themselves ---------------------------------------------


class BrokenServer:
    """Accepts connections, reads the request head, then breaks the exchange in one way."""

    def __init__(self, mode: str):
        self.mode = mode
        self.hits = 0
        self._sock = socket.socket()
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self.port = self._sock.getsockname()[1]
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            self.hits += 1
            data = b""
            conn.settimeout(5)
            try:
                while b"\r\n\r\n" not in data:
                    part = conn.recv(65536)
                    if not part:
                        break
                    data += part
                if self.mode == "reset-mid-head":
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/ev")
                if self.mode in ("reset-mid-head", "reset-before-reply"):
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            except OSError:
                pass
            conn.close()

    def close(self) -> None:
        self._sock.close()


# --- the ladder -----------------------------------------------------------------------------------


def upstream_body() -> dict:
    return {"model": "up-model", "messages": MESSAGES, "stream": True, "stream_options": {"include_usage": True}}


def rung(url: str, index: int, **extra) -> dict:
    return {"provider": f"fake-{index}", "deployment_id": f"dep-{index}", "dialect": "openai_compatible",
            "url": url, "headers": {}, "timeout_seconds": 30, "idempotency_key": "",
            "upstream_payload": upstream_body(), **extra}


def path_of(index: int) -> str:
    return f"/r{index}/v1/chat/completions"


class Ladder:
    """The admission and start_attempt script of one request."""

    def __init__(self, control_plane: FakeControlPlane, provider):
        self.cp = control_plane
        self.provider = provider
        self.broken: list[BrokenServer] = []
        control_plane.default("authenticate", authenticate)
        control_plane.default("settle", "{}")
        control_plane.default("abandon", "{}")
        control_plane.default("start_attempt", {"exhausted": True})

    def url(self, index: int) -> str:
        return self.provider.url + path_of(index)

    def broken_url(self, mode: str, index: int) -> str:
        if mode == "refused":
            return f"http://127.0.0.1:{free_port()}" + path_of(index)
        server = BrokenServer(mode)
        self.broken.append(server)
        return f"http://127.0.0.1:{server.port}" + path_of(index)

    def admit(self, route: list[dict], **overrides) -> None:
        def reply(arg: str) -> dict:
            body = json.loads(json.loads(arg)["body"])
            admission = {
                "request_id": "req-1", "alias": ALIAS, "alias_revision_id": "rev-1",
                "stream": bool(body.get("stream", False)), "include_usage": False,
                "exact_model_id": "up-model", "route_reason": "test", "route": route, "ignored_parameters": [],
                "maximum_total_attempts": 4, "maximum_same_deployment_attempts": 1,
            }
            admission.update(overrides)
            return admission

        self.cp.default("admit", reply)

    def steer(self, *depths: int, then: dict | None = None) -> None:
        replies = [{"attempt_id": f"att-{n + 1}", "route_depth": d} for n, d in enumerate(depths)]
        self.cp.script("start_attempt", *replies, *([then] if then else []))

    def starts(self) -> list[dict]:
        return [c.payload for c in self.cp.calls_of("start_attempt")]

    def settles(self) -> list[dict]:
        return [c.payload for c in self.cp.calls_of("settle")]

    def hits(self, index: int) -> int:
        return sum(1 for r in self.provider.requests if r.path == path_of(index))

    def close(self) -> None:
        for server in self.broken:
            server.close()


@pytest.fixture
def ladder(control_plane, provider):
    built = Ladder(control_plane, provider)
    yield built
    built.close()


def chat(running, stream: bool = False, timeout: float = 30) -> httpx.Response:
    body = json.dumps({"model": ALIAS, "messages": MESSAGES, "stream": stream})
    return httpx.post(running.url + "/v1/chat/completions", content=body,
                      headers={"authorization": "Bearer " + KEY}, timeout=timeout)


def sdk(running) -> openai.OpenAI:
    return openai.OpenAI(base_url=running.url + "/v1", api_key=KEY, max_retries=0, timeout=30)


def streamed_text(response: httpx.Response) -> str:
    text = ""
    for line in response.text.splitlines():
        if line.startswith("data: {"):
            for choice in json.loads(line[6:]).get("choices", []):
                text += choice.get("delta", {}).get("content") or ""
    return text


def error_body(message: str, error_type: str, code: str) -> dict:
    return {"error": {"message": message, "type": error_type, "param": None, "code": code}}


def slow_head(seconds: float, response: Response):
    def answer(_request):
        time.sleep(seconds)
        return response
    return answer


# --- failover and its absence ---------------------------------------------------------------------

# (id, how rung 0 fails, reaches the fake provider, class, safe message, retryable on the same deployment)
FAILING_OVER = [
    pytest.param(Response.json(429, '{"error":{"message":"slow down"}}'), True, "throttled", THROTTLED, False,
                 id="429"),
    pytest.param(Response.json(500, '{"error":{"message":"boom"}}'), True, "provider_internal", SERVICE_FAILED,
                 True, id="500"),
    pytest.param(Response.json(503, "unavailable"), True, "provider_internal", SERVICE_FAILED, True, id="503"),
    pytest.param(Response.json(401, '{"error":{"message":"bad key"}}'), True, "provider_authentication",
                 "provider authentication failed; ask the gateway operator to verify the provider connection "
                 "credential", False, id="401"),
    pytest.param(Response.json(404, '{"error":{"message":"gone"}}'), True, "provider_not_found",
                 "provider deployment was not found; ask the gateway operator to verify the deployment model ID "
                 "in the catalog", False, id="404"),
    pytest.param(Response.json(408, "{}"), True, "timeout", "provider request timed out; retry the request", True,
                 id="408"),
    pytest.param("refused", False, "transport", TRANSPORT, True, id="connection-refused"),
    pytest.param("reset-before-reply", False, "transport", TRANSPORT, True, id="reset-before-reply"),
    pytest.param("reset-mid-head", False, "transport", TRANSPORT, True, id="reset-mid-head"),
    pytest.param(slow_head(3, Response.sse(TEXT_STREAM)), True, "timeout", HEAD_TIMEOUT, False, id="head-timeout"),
]


def first_rung(ladder: Ladder, failure) -> dict:
    if isinstance(failure, str):
        return rung(ladder.broken_url(failure, 0), 0)
    ladder.provider.script(path_of(0), failure)
    # A short first-byte allowance makes the slow head a timeout; the others answer at once.
    return rung(ladder.url(0), 0, time_to_first_byte_base_seconds=1.0)


class TestFailover:
    @pytest.mark.parametrize("failure,reaches_provider,failure_class,message,retryable", FAILING_OVER)
    def test_next_rung_answers(self, control_plane, ladder, failure, reaches_provider, failure_class, message,
                               retryable):
        ladder.admit([first_rung(ladder, failure), rung(ladder.url(1), 1)])
        ladder.steer(0, 1)
        ladder.provider.script(path_of(1), Response.sse(TEXT_STREAM))
        with serving(control_plane) as running:
            completion = sdk(running).chat.completions.create(model=ALIAS, messages=MESSAGES)
        assert completion.choices[0].message.content == "Hello"
        assert (ladder.hits(0), ladder.hits(1)) == (int(reaches_provider), 1)

        first, second = ladder.starts()
        assert (first["attempt_ordinal"], first["current_depth"], first["failure"]) == (0, None, None)
        assert (second["attempt_ordinal"], second["current_depth"]) == (1, 0)
        reported = second["failure"]
        assert (reported["failure_class"], reported["safe_message"]) == (failure_class, message)
        assert (reported["retryable_same_deployment"], reported["failover_eligible"]) == (retryable, True)

        failed, completed = ladder.settles()
        assert (failed["attempt_id"], failed["outcome"], failed["finalize"]) == ("att-1", "failed", False)
        assert failed["failure"]["failure_class"] == failure_class
        assert (completed["attempt_id"], completed["outcome"], completed["finalize"]) == ("att-2", "completed", True)
        assert control_plane.calls_of("abandon") == []

    @pytest.mark.parametrize("status", [400, 422])
    @pytest.mark.parametrize("stream", [False, True])
    def test_rejected_request_is_not_tried_elsewhere(self, control_plane, ladder, status, stream):
        ladder.admit([rung(ladder.url(0), 0), rung(ladder.url(1), 1)])
        ladder.steer(0, 1)
        ladder.provider.script(path_of(0), Response.json(status, '{"error":{"message":"bad field"}}'))
        ladder.provider.script(path_of(1), Response.sse(TEXT_STREAM))
        with serving(control_plane) as running:
            response = chat(running, stream)
        assert response.status_code == 400
        error = response.json()["error"]
        assert (error["type"], error["code"]) == ("invalid_request_error", "invalid_request")
        assert error["message"].startswith("provider rejected the request")
        assert (ladder.hits(0), ladder.hits(1)) == (1, 0)
        assert len(ladder.starts()) == 1
        [settle] = ladder.settles()
        assert (settle["outcome"], settle["finalize"]) == ("failed", True)
        assert (settle["failure"]["failure_class"], settle["failure"]["safe_message"]) == ("invalid_request",
                                                                                           REJECTED)


# --- same-deployment retries ----------------------------------------------------------------------


class TestSameDeployment:
    def test_retried_with_backoff_until_it_answers(self, control_plane, ladder):
        backoff = {"type": "exponential", "base_delay_ms": 20, "max_delay_ms": 100, "multiplier": 2.0}
        ladder.admit([rung(ladder.url(0), 0)], maximum_same_deployment_attempts=3, backoff=backoff)
        ladder.steer(0, 0, 0)
        ladder.provider.script(path_of(0), Response.json(503, "down"), Response.json(503, "down"),
                               Response.sse(TEXT_STREAM))
        with serving(control_plane) as running:
            started = time.monotonic()
            completion = sdk(running).chat.completions.create(model=ALIAS, messages=MESSAGES)
            assert time.monotonic() - started < 20
        assert completion.choices[0].message.content == "Hello"
        assert ladder.hits(0) == 3
        starts = ladder.starts()
        assert [(s["attempt_ordinal"], s["current_depth"], s["throttle_backoff"]) for s in starts] == [
            (0, None, False), (1, 0, False), (2, 0, False)]
        assert [s["failure"]["retryable_same_deployment"] for s in starts[1:]] == [True, True]
        assert [(s["attempt_id"], s["outcome"], s["finalize"]) for s in ladder.settles()] == [
            ("att-1", "failed", False), ("att-2", "failed", False), ("att-3", "completed", True)]

    # The request has 20 s and the first byte is allowed 15 s: a backoff of 5 s or more cannot fit,
    # so the retry hint is withdrawn before the control plane picks the next rung.
    @pytest.mark.parametrize("backoff,retryable", [
        pytest.param(None, True, id="no-backoff"),
        pytest.param({"type": "none"}, True, id="backoff-none"),
        pytest.param({"type": "exponential", "base_delay_ms": 10, "max_delay_ms": 40, "multiplier": 2.0}, True,
                     id="fits"),
        pytest.param({"type": "exponential", "base_delay_ms": 10000, "max_delay_ms": 10000, "multiplier": 1.0},
                     False, id="beyond-the-deadline"),
    ])
    def test_retry_hint_follows_the_time_left(self, control_plane, ladder, backoff, retryable):
        overrides = {"maximum_same_deployment_attempts": 2}
        if backoff is not None:
            overrides["backoff"] = backoff
        ladder.admit([rung(ladder.url(0), 0), rung(ladder.url(1), 1)], **overrides)
        ladder.steer(0, 1)
        ladder.provider.script(path_of(0), Response.json(500, "down"))
        ladder.provider.script(path_of(1), Response.sse(TEXT_STREAM))
        with serving(control_plane, request_timeout_seconds=20, time_to_first_byte_seconds=15) as running:
            response = chat(running)
        assert response.json()["choices"][0]["message"]["content"] == "Hello"
        second = ladder.starts()[1]
        assert (second["failure"]["failure_class"], second["failure"]["retryable_same_deployment"]) == (
            "provider_internal", retryable)


# --- throttle redial ------------------------------------------------------------------------------

REDIAL = {"max_attempts": 2, "base_delay_ms": 10, "max_delay_ms": 60000}


def throttled(retry_after: int) -> Response:
    return Response.json(429, '{"error":{"message":"slow down"}}', [("Retry-After", str(retry_after))])


class TestThrottleRedial:
    def test_redial_waits_for_retry_after(self, control_plane, ladder):
        ladder.admit([rung(ladder.url(0), 0, throttle_redial_budget=2)], throttle_redial=REDIAL)
        ladder.steer(0, 0)
        ladder.provider.script(path_of(0), throttled(1), Response.sse(TEXT_STREAM))
        with serving(control_plane) as running:
            response = chat(running)
        assert response.json()["choices"][0]["message"]["content"] == "Hello"
        assert ladder.hits(0) == 2
        first, second = ladder.starts()
        assert first["throttle_backoff"] is False
        assert (second["throttle_backoff"], second["current_depth"], second["attempt_ordinal"]) == (True, 0, 1)
        assert (second["failure"]["failure_class"], second["failure"]["retry_after_seconds"]) == ("throttled", 1)

    # One rung, so without a redial the throttled failure is the answer; its Retry-After reaches
    # the client (at least 5 s).
    @pytest.mark.parametrize("retry_after,budget,answer_retry_after", [
        pytest.param(30, 2, "30", id="retry-after-past-the-deadline"),
        pytest.param(1, 0, "5", id="rung-without-redial-budget"),
    ])
    def test_no_redial(self, control_plane, ladder, retry_after, budget, answer_retry_after):
        ladder.admit([rung(ladder.url(0), 0, throttle_redial_budget=budget)], throttle_redial=REDIAL)
        ladder.steer(0, 0)
        ladder.provider.script(path_of(0), throttled(retry_after), Response.sse(TEXT_STREAM))
        with serving(control_plane, request_timeout_seconds=20) as running:
            started = time.monotonic()
            response = chat(running)
            assert time.monotonic() - started < 15
        assert response.status_code == 429
        assert response.headers["retry-after"] == answer_retry_after
        assert response.json() == error_body(THROTTLED, "api_error", "unavailable_route")
        assert ladder.hits(0) == 1
        assert len(ladder.starts()) == 1
        [settle] = ladder.settles()
        assert (settle["outcome"], settle["finalize"], settle["failure"]["retry_after_seconds"]) == (
            "failed", True, retry_after)


# --- exhaustion -----------------------------------------------------------------------------------


class TestExhaustion:
    def test_nothing_to_try(self, control_plane, ladder):
        ladder.admit([rung(ladder.url(0), 0)])
        with serving(control_plane) as running:
            response = chat(running)
        assert response.status_code == 502
        assert response.json() == error_body("all exact-model deployments are unavailable", "api_error",
                                             "all_routes_failed")
        assert ladder.settles() == [] and control_plane.calls_of("abandon") == []
        assert ladder.provider.requests == []

    @pytest.mark.parametrize("stream", [False, True])
    def test_control_plane_ends_the_ladder_after_a_failure(self, control_plane, ladder, stream):
        ladder.admit([rung(ladder.url(0), 0), rung(ladder.url(1), 1)])
        ladder.steer(0)
        ladder.provider.script(path_of(0), Response.json(503, "down"))
        with serving(control_plane) as running:
            response = chat(running, stream)
        assert response.status_code == 502
        assert response.json() == error_body(SERVICE_FAILED, "api_error", "all_routes_failed")
        # The failed attempt was settled as one of several; the exhausted reply needs no more.
        [settle] = ladder.settles()
        assert (settle["outcome"], settle["finalize"]) == ("failed", False)
        assert control_plane.calls_of("abandon") == []
        assert ladder.hits(1) == 0

    def test_last_rung_failing_ends_the_ladder(self, control_plane, ladder):
        ladder.admit([rung(ladder.url(0), 0), rung(ladder.url(1), 1)])
        ladder.steer(0, 1)
        ladder.provider.script(path_of(0), Response.json(503, "down"))
        ladder.provider.script(path_of(1), Response.json(500, "down"))
        with serving(control_plane) as running:
            response = chat(running)
        assert response.status_code == 502
        assert response.json() == error_body(SERVICE_FAILED, "api_error", "all_routes_failed")
        assert len(ladder.starts()) == 2
        assert [(s["attempt_id"], s["finalize"]) for s in ladder.settles()] == [("att-1", False), ("att-2", True)]

    def test_largest_retry_after_of_the_request_is_answered(self, control_plane, ladder):
        ladder.admit([rung(ladder.url(i), i) for i in range(3)])
        exhausted = {"exhausted": True, "failure": {"failure_class": "throttled", "safe_message": "all throttled"}}
        ladder.steer(0, 1, then=exhausted)
        ladder.provider.script(path_of(0), throttled(30))
        ladder.provider.script(path_of(1), throttled(12))
        with serving(control_plane) as running:
            response = chat(running)
        assert response.status_code == 429
        assert response.headers["retry-after"] == "30"
        assert response.json() == error_body("all throttled", "api_error", "unavailable_route")
        assert [s["failure"]["retry_after_seconds"] for s in ladder.starts()[1:]] == [30, 12]


# --- wire texts -----------------------------------------------------------------------------------


class TestWireTexts:
    def test_start_attempt_and_settle_member_order(self, control_plane, ladder):
        ladder.admit([rung(ladder.url(0), 0), rung(ladder.url(1), 1)])
        ladder.steer(0, 1)
        ladder.provider.script(path_of(0), Response.json(502, "bad gateway"))
        ladder.provider.script(path_of(1), Response.sse(TEXT_STREAM))
        with serving(control_plane) as running:
            chat(running)
        first, second = (c.arg for c in control_plane.calls_of("start_attempt"))
        assert first == ('{"request_id":"req-1","raw_key":"sk-test-key","attempt_ordinal":0,"current_depth":null,'
                         '"throttle_backoff":false,"tool_search_round":false,"reasoning_repair":false,'
                         '"failure":null}')
        second_payload = json.loads(second)
        assert list(second_payload) == START_KEYS
        assert list(second_payload["failure"]) == START_FAILURE_KEYS
        detail = second_payload["failure"]["provider_detail"]
        assert second == (
            '{"request_id":"req-1","raw_key":"sk-test-key","attempt_ordinal":1,"current_depth":0,'
            '"throttle_backoff":false,"tool_search_round":false,"reasoning_repair":false,"failure":'
            '{"failure_class":"provider_internal","safe_message":"' + SERVICE_FAILED + '",'
            '"retryable_same_deployment":true,"failover_eligible":true,"rejected_parameter":null,'
            '"provider_detail":' + json.dumps(detail) + ',"customer_owned":false,"refusal_reason":null,'
            '"retry_after_seconds":null}}')
        assert "502" in detail

        failed, completed = ladder.settles()
        assert list(failed) == list(completed) == SETTLE_KEYS
        assert list(failed["failure"]) == SETTLE_FAILURE_KEYS
        assert failed["failure"] == {"failure_class": "provider_internal", "safe_message": SERVICE_FAILED,
                                     "provider_detail": detail, "refusal_reason": None, "customer_owned": False,
                                     "retry_after_seconds": None}
        assert (failed["opened"], failed["dispatched"], failed["usage"]) == (False, True, None)
        assert completed["failure"] is None
        assert (completed["opened"], completed["dispatched"]) == (True, True)
        assert list(completed["usage"])[:6] == ["input_tokens", "output_tokens", "cached_input_tokens",
                                                "cache_creation_input_tokens", "cache_creation_1h_input_tokens",
                                                "reasoning_tokens"]


# --- output started or not ------------------------------------------------------------------------

# The pause before the reset lets what came before it reach the gateway first (a reset can
# discard data the peer has not read yet).
CUT_AFTER_TEXT = Response.sse([chunk({"role": "assistant", "content": "Hel"}), ": ping\n\n", chunk({"content": "lo"})],
                              delay=[0.0, 0.5, 0.0], disconnect_after=2)
CUT_BEFORE_OUTPUT = Response.sse([": ping\n\n", chunk({"role": "assistant", "content": "never"})],
                                 delay=[0.5, 0.0], disconnect_after=1)


class TestOutputStarted:
    @pytest.mark.parametrize("stream", [False, True])
    def test_cut_before_output_is_retried_unseen(self, control_plane, ladder, stream):
        ladder.admit([rung(ladder.url(0), 0), rung(ladder.url(1), 1)])
        ladder.steer(0, 1)
        ladder.provider.script(path_of(0), CUT_BEFORE_OUTPUT)
        ladder.provider.script(path_of(1), Response.sse(TEXT_STREAM))
        with serving(control_plane) as running:
            response = chat(running, stream)
        assert response.status_code == 200
        if stream:
            assert streamed_text(response) == "Hello"
            assert response.text.endswith("data: [DONE]\n\n")
        else:
            assert response.json()["choices"][0]["message"]["content"] == "Hello"
        assert "never" not in response.text
        assert (ladder.hits(0), ladder.hits(1)) == (1, 1)
        failed, completed = ladder.settles()
        assert (failed["outcome"], failed["finalize"], failed["opened"]) == ("failed", False, True)
        assert (completed["outcome"], completed["finalize"]) == ("completed", True)

    def test_cut_after_output_streamed_is_not_retried(self, control_plane, ladder):
        ladder.admit([rung(ladder.url(0), 0), rung(ladder.url(1), 1)])
        ladder.steer(0, 1)
        ladder.provider.script(path_of(0), CUT_AFTER_TEXT)
        ladder.provider.script(path_of(1), Response.sse(TEXT_STREAM))
        with serving(control_plane) as running:
            response = chat(running, stream=True)
            assert wait_for(lambda: ladder.settles())
        assert response.status_code == 200
        assert streamed_text(response) == "Hel"
        # The stream ends with the failure's error frame, never a finish chunk.
        frames = [f for f in response.text.split("\n\n") if f]
        assert frames[-1] == "data: [DONE]"
        assert json.loads(frames[-2][len("data: "):])["error"]["code"] == "all_routes_failed"
        assert '"finish_reason":"stop"' not in response.text
        assert ladder.hits(1) == 0
        assert len(ladder.starts()) == 1
        [settle] = ladder.settles()
        assert (settle["attempt_id"], settle["outcome"], settle["finalize"]) == ("att-1", "failed", True)

    def test_cut_after_output_buffered_is_not_retried(self, control_plane, ladder):
        ladder.admit([rung(ladder.url(0), 0), rung(ladder.url(1), 1)])
        ladder.steer(0, 1)
        ladder.provider.script(path_of(0), CUT_AFTER_TEXT)
        ladder.provider.script(path_of(1), Response.sse(TEXT_STREAM))
        with serving(control_plane) as running:
            response = chat(running)
        assert response.status_code == 502
        assert response.json()["error"]["code"] == "all_routes_failed"
        assert ladder.hits(1) == 0
        assert len(ladder.starts()) == 1
        [settle] = ladder.settles()
        assert (settle["attempt_id"], settle["outcome"], settle["finalize"]) == ("att-1", "failed", True)


def wait_for(predicate, attempts: int = 200) -> bool:
    for _ in range(attempts):
        if predicate():
            return True
        time.sleep(0.05)
    return False


# --- the input verdict racing the ladder ----------------------------------------------------------

BLOCKED = {"action": "error", "failure": {"failure_class": "guardrail", "safe_message": "Input blocked by policy."}}
CAPTURE_DOWN = {"action": "error", "failure": {"failure_class": "unavailable", "safe_message": "Capture is down.",
                                               "safe_details": {"code": "capture_unavailable"}}}


class TestInputVerdict:
    @staticmethod
    def verdict_after_provider(ladder: Ladder, verdict: dict):
        """Pending until the provider has been asked, so the attempt is under way first."""
        def reply(_arg):
            return verdict if ladder.provider.requests else {"action": "pending"}
        return reply

    @pytest.mark.parametrize("stream", [False, True])
    @pytest.mark.parametrize("verdict,status,body", [
        pytest.param(BLOCKED, 400, error_body("Input blocked by policy.", "invalid_request_error", "content_filter"),
                     id="refused"),
        pytest.param(CAPTURE_DOWN, 503, error_body("Capture is down.", "invalid_request_error",
                                                    "capture_unavailable"), id="capture-unavailable"),
        pytest.param({"action": "closed"}, 503, error_body(INSPECTION_UNAVAILABLE, "api_error",
                                                            "gateway_unavailable"), id="inspection-unavailable"),
    ])
    def test_failed_input_replaces_the_answer(self, control_plane, ladder, stream, verdict, status, body):
        ladder.admit([rung(ladder.url(0), 0)], guardrail_input_pending=True)
        ladder.steer(0)
        ladder.provider.script(path_of(0), Response.sse(TEXT_STREAM))
        control_plane.default("guardrail_input_status", self.verdict_after_provider(ladder, verdict))
        with serving(control_plane) as running:
            response = chat(running, stream)
        assert (response.status_code, response.json()) == (status, body)
        assert "Hel" not in response.text
        # The attempt was reserved, so the request is settled, not abandoned; the stream never
        # ended, so the settlement says it was cut short before approval.
        [settle] = ladder.settles()
        assert (settle["outcome"], settle["finalize"]) == ("failed", True)
        assert (settle["failure"]["failure_class"], settle["failure"]["safe_message"]) == (
            "cancelled", "Generation cancelled before input approval.")
        assert control_plane.calls_of("abandon") == []
        assert json.loads(control_plane.calls_of("guardrail_input_status")[0].arg) == {"request_id": "req-1"}

    @pytest.mark.parametrize("stream", [False, True])
    def test_passed_input_lets_the_ladder_answer(self, control_plane, ladder, stream):
        ladder.admit([rung(ladder.url(0), 0), rung(ladder.url(1), 1)], guardrail_input_pending=True)
        ladder.steer(0, 1)
        ladder.provider.script(path_of(0), Response.json(503, "down"))
        ladder.provider.script(path_of(1), Response.sse(TEXT_STREAM))
        control_plane.default("guardrail_input_status", self.verdict_after_provider(ladder, {"action": "allow"}))
        with serving(control_plane) as running:
            response = chat(running, stream)
        assert response.status_code == 200
        text = streamed_text(response) if stream else response.json()["choices"][0]["message"]["content"]
        assert text == "Hello"
        assert [(s["outcome"], s["finalize"]) for s in ladder.settles()] == [("failed", False), ("completed", True)]

    def test_refusal_before_any_attempt_abandons(self, control_plane, ladder):
        # start_attempt is held until the request has been abandoned: the refusal must not wait
        # for the ladder.
        abandoned = threading.Event()

        def abandon(_arg):
            abandoned.set()
            return "{}"

        def start(_arg):
            abandoned.wait(10)
            return {"attempt_id": "att-1", "route_depth": 0}

        ladder.admit([rung(ladder.url(0), 0)], guardrail_input_pending=True)
        control_plane.script("start_attempt", start)
        control_plane.default("abandon", abandon)
        control_plane.default("guardrail_input_status", BLOCKED)
        ladder.provider.script(path_of(0), Response.sse(TEXT_STREAM))
        with serving(control_plane) as running:
            response = chat(running)
            assert abandoned.wait(10)
        assert (response.status_code, response.json()["error"]["code"]) == (400, "content_filter")
        [abandon_call] = control_plane.calls_of("abandon")
        assert abandon_call.payload["request_id"] == "req-1"
        assert ladder.settles() == []
        assert ladder.provider.requests == []

    @pytest.mark.parametrize("stream", [False, True])
    def test_ladder_error_does_not_wait_for_the_verdict(self, control_plane, ladder, stream):
        # The verdict stays pending for the whole minute of the request.
        ladder.admit([rung(ladder.url(0), 0)], guardrail_input_pending=True)
        ladder.steer(then={"exhausted": True, "failure": {"failure_class": "throttled", "safe_message": "busy",
                                                          "retry_after_seconds": 7}})
        control_plane.default("guardrail_input_status", {"action": "pending"})
        with serving(control_plane, request_timeout_seconds=60) as running:
            started = time.monotonic()
            response = chat(running, stream)
            assert time.monotonic() - started < 30
        assert (response.status_code, response.headers["retry-after"]) == (429, "7")
        assert response.json() == error_body("busy", "api_error", "unavailable_route")
        assert ladder.settles() == [] and control_plane.calls_of("abandon") == []
        assert ladder.provider.requests == []
