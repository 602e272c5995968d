"""/v1/chat/completions end to end: the official openai SDK against serve, a scripted control
plane and an OpenAI-compatible fake provider."""

from __future__ import annotations

import concurrent.futures
import json
import threading
import time

import httpx
import openai
import pytest

from support.fake_control_plane import ControlPlaneError, FakeControlPlane, script_one_rung_lifecycle
from support.fake_provider import Response
from support.provider_turns import compatible_chunk as chunk
from test_serve import INTERNAL_BODY, serving

KEY = "sk-test-key"
ALIAS = "gw-alias"


TEXT_STREAM = [
    chunk({"role": "assistant", "content": "Hel"}),
    chunk({"content": "lo"}),
    chunk({}, "stop"),
    chunk(usage={"prompt_tokens": 7, "completion_tokens": 2, "total_tokens": 9}),
    "data: [DONE]\n\n",
]

TOOL_STREAM = [
    chunk({"role": "assistant", "tool_calls": [
        {"index": 0, "id": "call_1", "type": "function", "function": {"name": "lookup", "arguments": ""}}]}),
    chunk({"tool_calls": [{"index": 0, "function": {"arguments": "{\"q\":"}}]}),
    chunk({"tool_calls": [{"index": 0, "function": {"arguments": "\"x\"}"}}]}),
    chunk({}, "tool_calls"),
    chunk(usage={"prompt_tokens": 11, "completion_tokens": 5, "total_tokens": 16}),
    "data: [DONE]\n\n",
]


def admission_for(arg: str, provider_url: str, **overrides) -> dict:
    payload = json.loads(arg)
    body = json.loads(payload["body"])
    upstream = {"model": "up-model", "messages": body["messages"], "stream": True,
                "stream_options": {"include_usage": True}}
    rung = {"provider": "fake", "deployment_id": "dep-1", "dialect": "openai_compatible",
            "url": provider_url + "/v1/chat/completions", "headers": {}, "timeout_seconds": 30,
            "idempotency_key": "", "upstream_payload": upstream, "upstream_body": json.dumps(upstream)}
    admission = {
        "request_id": "req-1", "alias": ALIAS, "alias_revision_id": "rev-1",
        "stream": bool(body.get("stream", False)),
        "include_usage": bool((body.get("stream_options") or {}).get("include_usage", False)),
        "exact_model_id": "up-model", "route_reason": "test", "route": [rung], "ignored_parameters": [],
        "maximum_total_attempts": 3, "maximum_same_deployment_attempts": 1,
    }
    admission.update(overrides)
    return admission


def authenticate(arg: str) -> str:
    if json.loads(arg)["raw_key"] != KEY:
        raise ControlPlaneError({"status_code": 401, "code": "invalid_key", "message": "Unknown key.",
                                 "error_type": "authentication_error"})
    return "{}"


def admit_known_models(provider_url: str):
    def admit(arg: str) -> str:
        body = json.loads(json.loads(arg)["body"])
        if not isinstance(body.get("stream", False), bool):
            raise ControlPlaneError({"status_code": 400, "code": "invalid_type", "message": "stream must be a boolean.",
                                     "error_type": "invalid_request_error", "param": "stream"})
        if body.get("model") != ALIAS:
            raise ControlPlaneError({"status_code": 404, "code": "model_not_found", "message": "Unknown model.",
                                     "error_type": "invalid_request_error", "param": "model"})
        return json.dumps(admission_for(arg, provider_url))
    return admit


@pytest.fixture
def gateway(control_plane: FakeControlPlane, provider):
    script_one_rung_lifecycle(control_plane, authenticate, admit_known_models(provider.url),
                              {"authorization": "Bearer upstream-secret"})
    with serving(control_plane) as running:
        yield running


def client_of(running, key: str = KEY) -> openai.OpenAI:
    return openai.OpenAI(base_url=running.url + "/v1", api_key=key, max_retries=0, timeout=30)


MESSAGES = [{"role": "user", "content": "hi"}]


def settles(control_plane) -> list[dict]:
    return [c.payload for c in control_plane.calls_of("settle")]


class TestBuffered:
    def test_text_and_usage(self, gateway, control_plane, provider):
        provider.default(Response.sse(TEXT_STREAM))
        completion = client_of(gateway).chat.completions.create(model=ALIAS, messages=MESSAGES)
        assert completion.object == "chat.completion"
        assert completion.model == ALIAS
        assert completion.choices[0].message.content == "Hello"
        assert completion.choices[0].finish_reason == "stop"
        assert (completion.usage.prompt_tokens, completion.usage.completion_tokens) == (7, 2)

        names = [m for m in control_plane.methods_called() if m != "close_thread_resources"]
        assert names == ["authenticate", "admit", "start_attempt", "sign_dispatch", "settle"]
        assert json.loads(control_plane.calls_of("authenticate")[0].arg) == {"raw_key": KEY}
        admit = control_plane.calls_of("admit")[0].payload
        assert list(admit)[:6] == ["raw_key", "body", "idempotency_key", "client_request_id", "client_ip",
                                   "capture_session_id"]
        assert (admit["raw_key"], admit["idempotency_key"], admit["client_request_id"]) == (KEY, None, None)
        assert json.loads(admit["body"])["messages"] == MESSAGES
        sign = control_plane.calls_of("sign_dispatch")[0].payload
        assert sign["request_id"] == "req-1" and sign["url"].endswith("/v1/chat/completions")
        [settle] = settles(control_plane)
        assert settle["outcome"] == "completed"
        assert settle["attempt_id"] == "att-1"
        assert len(provider.requests) == 1
        assert provider.requests[0].header("authorization") == "Bearer upstream-secret"

    def test_tool_calls(self, gateway, control_plane, provider):
        provider.default(Response.sse(TOOL_STREAM))
        completion = client_of(gateway).chat.completions.create(model=ALIAS, messages=MESSAGES)
        [call] = completion.choices[0].message.tool_calls
        assert (call.id, call.function.name, call.function.arguments) == ("call_1", "lookup", '{"q":"x"}')
        assert completion.choices[0].finish_reason == "tool_calls"
        assert completion.usage.total_tokens == 16
        assert settles(control_plane)[0]["outcome"] == "completed"


class TestStreamed:
    @pytest.mark.parametrize("include_usage", [False, True])
    def test_text(self, gateway, control_plane, provider, include_usage):
        provider.default(Response.sse(TEXT_STREAM))
        options = {"stream_options": {"include_usage": True}} if include_usage else {}
        chunks = list(client_of(gateway).chat.completions.create(model=ALIAS, messages=MESSAGES, stream=True,
                                                                  **options))
        text = "".join(c.choices[0].delta.content or "" for c in chunks if c.choices)
        assert text == "Hello"
        finishes = [c.choices[0].finish_reason for c in chunks if c.choices and c.choices[0].finish_reason]
        assert finishes == ["stop"]
        usages = [c.usage for c in chunks if c.usage is not None]
        if include_usage:
            assert [(u.prompt_tokens, u.completion_tokens) for u in usages] == [(7, 2)]
        else:
            assert usages == []
        assert {c.model for c in chunks} == {ALIAS}
        assert settles(control_plane)[0]["outcome"] == "completed"

    def test_tool_calls(self, gateway, provider):
        provider.default(Response.sse(TOOL_STREAM))
        chunks = list(client_of(gateway).chat.completions.create(model=ALIAS, messages=MESSAGES, stream=True))
        calls = [tc for c in chunks if c.choices for tc in (c.choices[0].delta.tool_calls or [])]
        assert calls[0].id == "call_1" and calls[0].function.name == "lookup"
        assert "".join(tc.function.arguments or "" for tc in calls) == '{"q":"x"}'


def post(running, body: bytes, key: str | None = KEY, **headers) -> httpx.Response:
    if key is not None:
        headers["authorization"] = "Bearer " + key
    return httpx.post(running.url + "/v1/chat/completions", content=body, headers=headers, timeout=30)


class TestLargePrompt:
    # A prompt large enough that each hand-on of the body is a separate buffer, with bytes JSON
    # has to escape: the provider and the signer get the rung's body byte for byte, and the
    # answer still names the rung that served it.
    @pytest.mark.parametrize("stream", [False, True])
    def test_body_reaches_signer_and_provider_unchanged(self, gateway, control_plane, provider, stream):
        provider.default(Response.sse(TEXT_STREAM))
        prompt = ('say "hi"\n\u00e9\u4e2d\\ ' * 40000)[: 1 << 20]
        body = json.dumps({"model": ALIAS, "messages": [{"role": "user", "content": prompt}], "stream": stream})
        answer = post(gateway, body.encode())
        assert answer.status_code == 200
        expected = admission_for(json.dumps({"body": body}), provider.url)["route"][0]["upstream_body"]
        assert provider.requests[0].body == expected.encode()
        assert control_plane.calls_of("sign_dispatch")[0].payload["body"] == expected
        assert json.loads(expected)["messages"][0]["content"] == prompt
        assert answer.headers["x-gateway-provider"] == "fake"
        assert answer.headers["x-gateway-deployment"] == "dep-1"
        assert answer.headers["x-gateway-canonical-model"] == "up-model"


def error_body(message, error_type, code, param=None) -> dict:
    return {"error": {"message": message, "type": error_type, "param": param, "code": code}}


BAD_INPUT = [
    pytest.param(json.dumps({"model": ALIAS, "messages": MESSAGES}).encode(), None, 401, "authentication_error",
                 "invalid_key", None, id="no-key"),
    pytest.param(json.dumps({"model": ALIAS, "messages": MESSAGES}).encode(), "sk-wrong", 401,
                 "authentication_error", "invalid_key", None, id="wrong-key"),
    pytest.param(b'{"model": "gw-alias", "messages": [\xff]}', KEY, 400, "invalid_request_error", "invalid_json",
                 None, id="not-utf8"),
    pytest.param(json.dumps({"model": ALIAS, "messages": MESSAGES, "stream": "yes"}).encode(), KEY, 400,
                 "invalid_request_error", "invalid_type", "stream", id="stream-not-bool"),
    pytest.param(json.dumps({"model": "nope", "messages": MESSAGES}).encode(), KEY, 404, "invalid_request_error",
                 "model_not_found", "model", id="unknown-model"),
]


class TestBadInput:
    @pytest.mark.parametrize("body,key,status,error_type,code,param", BAD_INPUT)
    def test_refused_before_the_provider(self, gateway, control_plane, provider, body, key, status, error_type,
                                         code, param):
        response = post(gateway, body, key)
        assert response.status_code == status
        error = response.json()["error"]
        assert (error["type"], error["code"], error["param"]) == (error_type, code, param)
        assert provider.requests == []
        assert control_plane.calls_of("start_attempt") == []

    def test_body_limit(self, gateway, control_plane, provider):
        limit = 64 * 1024 * 1024
        # One byte over: refused before the control plane hears of it.
        response = post(gateway, b"{" + b" " * limit, KEY)
        assert response.status_code == 413
        assert response.json() == error_body(
            "Request body exceeds the gateway limit. Reduce the request size and resend.",
            "invalid_request_error", "request_too_large")
        assert control_plane.calls_of("admit") == []
        # At the limit: read whole and handed to admission (whose refusal is the fake's own).
        post(gateway, b"{" + b" " * (limit - 1), KEY)
        [admit] = control_plane.calls_of("admit")
        assert len(admit.payload["body"]) == limit
        assert provider.requests == []

    def test_undecodable_body_text(self, gateway, control_plane):
        response = post(gateway, b"\xff", KEY)
        assert response.json() == error_body(
            "Request body must contain valid JSON. Re-encode the payload and resend.", "invalid_request_error",
            "invalid_json")
        # The key was checked first; the body was never offered to admit.
        assert control_plane.methods_called().count("authenticate") == 1
        assert control_plane.calls_of("admit") == []

    def test_admit_replies(self, gateway, control_plane, provider):
        control_plane.script("admit", "not json", {"escalate": None}, {"request_id": "req-9"})
        body = json.dumps({"model": ALIAS, "messages": MESSAGES}).encode()
        first, second, third = (post(gateway, body) for _ in range(3))
        assert (first.status_code, first.json()) == (500, INTERNAL_BODY)
        assert (second.status_code, second.json()["error"]["message"]) == (
            500, "The gateway cannot serve this request natively. Ask the gateway operator to inspect the server "
                 "logs.")
        assert (third.status_code, third.json()) == (500, INTERNAL_BODY)
        [abandon] = control_plane.calls_of("abandon")
        assert abandon.payload["request_id"] == "req-9"
        assert provider.requests == []


class TestKeyed:
    @staticmethod
    def claim(arg: str) -> dict:
        payload = json.loads(arg)
        assert list(payload) == ["raw_key", "body", "idempotency_key", "client_request_id"]
        return {"organization_id": "org", "identity_id": "id", "alias_revision_id": "rev-1", "surface": "chat",
                "caller_operation_sha256": payload["idempotency_key"],
                "canonical_request_sha256": str(hash(payload["body"])), "guardrail_revision": None}

    @pytest.mark.parametrize("stream", [False, True])
    def test_repeat_is_replayed_without_a_second_upstream_call(self, gateway, control_plane, provider, stream):
        control_plane.default("claim_scope", self.claim)
        provider.default(Response.sse(TEXT_STREAM))
        body = json.dumps({"model": ALIAS, "messages": MESSAGES, "stream": stream}).encode()
        first = post(gateway, body, **{"idempotency-key": "op-1"})
        second = post(gateway, body, **{"idempotency-key": "op-1"})
        assert first.status_code == second.status_code == 200
        assert first.content == second.content
        assert first.headers.get("content-type") == second.headers.get("content-type")
        assert len(provider.requests) == 1
        assert len(control_plane.calls_of("admit")) == 1
        assert len(control_plane.calls_of("claim_scope")) == 2
        assert control_plane.calls_of("admit")[0].payload["claimed_guardrail_revision"] is None
        if stream:
            assert first.text.endswith("data: [DONE]\n\n")
        else:
            assert first.json()["choices"][0]["message"]["content"] == "Hello"

    def test_twin_in_flight_waits_for_the_first_answer(self, gateway, control_plane, provider):
        # The first answer is held back until both requests have been claimed.
        both_claimed = threading.Event()
        claims = []

        def claim(arg):
            claims.append(arg)
            if len(claims) == 2:
                both_claimed.set()
            return self.claim(arg)

        control_plane.default("claim_scope", claim)

        def held_answer(request):
            both_claimed.wait(20)
            return Response.sse(TEXT_STREAM)

        provider.default(held_answer)
        body = json.dumps({"model": ALIAS, "messages": MESSAGES}).encode()
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            answers = list(pool.map(lambda _: post(gateway, body, **{"idempotency-key": "op-3"}), range(2)))
        assert [a.status_code for a in answers] == [200, 200]
        assert answers[0].content == answers[1].content
        assert len(provider.requests) == 1
        assert len(control_plane.calls_of("admit")) == 1

    def test_alias_revision_change_is_refused(self, gateway, control_plane, provider):
        control_plane.default("claim_scope", lambda arg: {**self.claim(arg), "alias_revision_id": "rev-0"})
        body = json.dumps({"model": ALIAS, "messages": MESSAGES}).encode()
        response = post(gateway, body, **{"idempotency-key": "op-2"})
        assert response.status_code == 409
        assert response.json() == error_body(
            "The alias revision changed while the keyed request was admitted. Retry the request.", "api_error",
            "idempotency_replay_unavailable", "Idempotency-Key")
        [abandon] = control_plane.calls_of("abandon")
        assert abandon.payload["request_id"] == "req-1"
        assert provider.requests == []


def wait_for(predicate, attempts: int = 200):
    for _ in range(attempts):
        if predicate():
            return True
        time.sleep(0.05)
    return False


class TestLiveStream:
    def test_client_leaving_mid_stream_settles_the_request(self, gateway, control_plane, provider):
        # The provider pauses after the first text; the client leaves during the pause.
        provider.default(Response.sse(TEXT_STREAM, delay=[0.0, 5.0, 0.0, 0.0, 0.0]))
        body = json.dumps({"model": ALIAS, "messages": MESSAGES, "stream": True})
        with httpx.stream("POST", gateway.url + "/v1/chat/completions", content=body,
                          headers={"authorization": "Bearer " + KEY}, timeout=30) as response:
            assert response.status_code == 200
            assert response.headers["content-type"] == "text/event-stream; charset=utf-8"
            seen = ""
            for text in response.iter_text():
                seen += text
                if '"Hel"' in seen:
                    break
        assert wait_for(lambda: settles(control_plane))
        endings = settles(control_plane)
        [ending] = endings
        assert (ending["outcome"], ending["failure"]["failure_class"]) == ("failed", "cancelled")
        assert ending["finalize"] is True
        assert "data: [DONE]" not in seen

    def test_settlement_refused_ends_the_stream_without_its_finish(self, gateway, control_plane, provider):
        control_plane.script("settle", ControlPlaneError({"status_code": 503, "code": "down", "message": "down"}),
                             *[ControlPlaneError({"status_code": 503, "code": "down", "message": "down"})] * 3)
        provider.default(Response.sse(TEXT_STREAM))
        body = json.dumps({"model": ALIAS, "messages": MESSAGES, "stream": True}).encode()
        response = post(gateway, body)
        assert response.status_code == 200
        assert '"Hel"' in response.text
        assert "finish_reason\":\"stop" not in response.text
        assert "data: [DONE]" not in response.text
