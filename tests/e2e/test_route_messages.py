"""/v1/messages end to end: the official anthropic SDK against serve, a scripted control plane
and fake providers in both upstream dialects that carry Messages traffic."""

from __future__ import annotations

import json
import threading
import time

import anthropic
import httpx
import pytest

from support import raw_http
from support.fake_control_plane import ControlPlaneError, FakeControlPlane, script_one_rung_lifecycle
from support.fake_provider import Response
from support.provider_turns import DIALECTS, ToolUse, Turn, compatible_chunk, upstream_payload
from test_route_chat import KEY, authenticate, wait_for
from test_serve import serving

ALIAS = "gw-alias"
MESSAGES = [{"role": "user", "content": "hi"}]
INTERNAL_MESSAGE = ("The gateway request failed. Retry the request; if this persists, ask the gateway operator to "
                    "inspect the server logs.")
INTERNAL = {"type": "error", "error": {"type": "api_error", "message": INTERNAL_MESSAGE}}

TEXT = Turn(text=["Hel", "lo"], output_tokens=2)
TOOL = Turn(text=["Looking."], tools=[ToolUse("toolu_1", "lookup", ['{"q": ', '"x\\u00e9",', ' "n": 1.50}'])],
            stop_reason="tool_use", output_tokens=9, cache_read=4)


def admission_for(arg: str, provider_url: str, dialect: str, **overrides) -> dict:
    payload = json.loads(arg)
    body = json.loads(payload["body"])
    upstream = upstream_payload(dialect, body)
    rung = {"provider": "fake", "deployment_id": "dep-1", "dialect": dialect,
            "url": provider_url + "/v1/upstream", "headers": {}, "timeout_seconds": 30,
            "idempotency_key": "", "upstream_payload": upstream, "upstream_body": json.dumps(upstream)}
    admission = {
        "request_id": "req-1", "alias": ALIAS, "alias_revision_id": "rev-1",
        "stream": bool(body.get("stream", False)), "include_usage": False,
        "exact_model_id": "up-model", "route_reason": "test", "route": [rung], "ignored_parameters": [],
        "maximum_total_attempts": 3, "maximum_same_deployment_attempts": 1,
    }
    admission.update(overrides)
    return admission


def admit_for(provider_url: str, dialect: str):
    def admit(arg: str) -> str:
        try:
            body = json.loads(json.loads(arg)["body"])
        except ValueError:
            raise ControlPlaneError({"status_code": 400, "code": "invalid_json", "message": "Body is not JSON.",
                                     "error_type": "invalid_request_error"}) from None
        if body.get("model") != ALIAS:
            raise ControlPlaneError({"status_code": 404, "code": "model_not_found", "message": "Unknown model.",
                                     "error_type": "invalid_request_error", "param": "model"})
        return json.dumps(admission_for(arg, provider_url, dialect))
    return admit


@pytest.fixture(params=DIALECTS)
def dialect(request) -> str:
    return request.param


@pytest.fixture
def gateway(control_plane: FakeControlPlane, provider, dialect):
    script_one_rung_lifecycle(control_plane, authenticate, admit_for(provider.url, dialect),
                              {"x-api-key": "upstream-secret"})
    with serving(control_plane) as running:
        yield running


def client_of(running, key: str = KEY) -> anthropic.Anthropic:
    return anthropic.Anthropic(base_url=running.url, api_key=key, max_retries=0, timeout=30)


def endings(control_plane) -> list[tuple[str, dict]]:
    """Every settle and abandon, in order; one request has exactly one."""
    return [(c.method, c.payload) for c in control_plane.calls if c.method in ("settle", "abandon")]


def one_ending(control_plane) -> tuple[str, dict]:
    assert wait_for(lambda: endings(control_plane))
    time.sleep(0.2)  # a second ending would follow at once
    [ending] = endings(control_plane)
    return ending


# Turns both dialects stream, and one only Anthropic can (thinking and cache writes).
TURNS = [pytest.param(TEXT, id="text"), pytest.param(TOOL, id="tool-use"),
         pytest.param(Turn(text=["cut at the limit"], stop_reason="max_tokens", output_tokens=4), id="max-tokens")]
THINKING = Turn(thinking=["Let me ", "think."], signature="sig-abc", text=["Answer."], output_tokens=6,
                cache_read=2, cache_creation=3)


def turns_for(dialect: str) -> list[Turn]:
    plain = [p.values[0] for p in TURNS]
    return plain + ([THINKING] if dialect == "anthropic_messages" else [])


def outcome_of(turn: Turn) -> str:
    return "incomplete" if turn.stop_reason == "max_tokens" else "completed"


def check_message(message, turn: Turn) -> None:
    assert [b.model_dump(exclude_none=True) for b in message.content] == turn.content()
    assert message.stop_reason == turn.stop_reason
    assert message.model == ALIAS
    usage = message.usage
    assert (usage.input_tokens, usage.output_tokens) == (turn.input_tokens, turn.output_tokens)
    assert (usage.cache_read_input_tokens or 0, usage.cache_creation_input_tokens or 0) == (
        turn.cache_read, turn.cache_creation)


class TestSdk:
    def test_create(self, gateway, control_plane, provider, dialect):
        client = client_of(gateway)
        for turn in turns_for(dialect):
            provider.script("/v1/upstream", turn.response(dialect))
            control_plane.script("start_attempt", {"attempt_id": "att-1", "route_depth": 0})
            message = client.messages.create(model=ALIAS, max_tokens=64, messages=MESSAGES)
            check_message(message, turn)
        settles = [c.payload for c in control_plane.calls_of("settle")]
        assert [s["outcome"] for s in settles] == [outcome_of(t) for t in turns_for(dialect)]
        assert [s["tool_names"] for s in settles] == [[u.name for u in t.tools] for t in turns_for(dialect)]
        assert control_plane.calls_of("abandon") == []

    def test_stream_events_and_accumulated_message(self, gateway, control_plane, provider, dialect):
        client = client_of(gateway)
        for turn in turns_for(dialect):
            provider.script("/v1/upstream", turn.response(dialect), turn.response(dialect))
            control_plane.script("start_attempt", {"attempt_id": "att-1", "route_depth": 0},
                                 {"attempt_id": "att-2", "route_depth": 0})
            # Every raw event parses into the SDK's own event models.
            events = list(client.messages.create(model=ALIAS, max_tokens=64, messages=MESSAGES, stream=True))
            kinds = [e.type for e in events]
            assert kinds[0] == "message_start" and kinds[-2:] == ["message_delta", "message_stop"]
            with client.messages.stream(model=ALIAS, max_tokens=64, messages=MESSAGES) as stream:
                check_message(stream.get_final_message(), turn)
        assert wait_for(lambda: len(control_plane.calls_of("settle")) == 2 * len(turns_for(dialect)))
        settles = [c.payload for c in control_plane.calls_of("settle")]
        assert [s["outcome"] for s in settles] == [outcome_of(t) for t in turns_for(dialect) for _ in range(2)]
        assert [s["tool_names"] for s in settles] == [[u.name for u in t.tools] for t in turns_for(dialect)
                                                      for _ in range(2)]
        assert [s["usage"]["output_tokens"] for s in settles] == [t.output_tokens for t in turns_for(dialect)
                                                                  for _ in range(2)]

    def test_tool_arguments_arrive_byte_for_byte(self, gateway, provider, dialect):
        provider.script("/v1/upstream", TOOL.response(dialect))
        response = httpx.post(gateway.url + "/v1/messages", headers={"x-api-key": KEY}, timeout=30,
                              json={"model": ALIAS, "max_tokens": 64, "messages": MESSAGES, "stream": True})
        partial = "".join(json.loads(line[6:])["delta"].get("partial_json", "")
                          for line in response.text.splitlines()
                          if line.startswith("data: ") and '"input_json_delta"' in line)
        assert partial == TOOL.tools[0].arguments


def post(running, body: dict | bytes, headers: list[tuple[bytes, bytes]] | None = None) -> raw_http.RawAnswer:
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    if headers is None:
        headers = [(b"x-api-key", KEY.encode())]
    return raw_http.post(running.port, "/v1/messages", headers, data)


def request_body(stream: bool = False) -> dict:
    return {"model": ALIAS, "max_tokens": 64, "messages": MESSAGES, "stream": stream}


def error_of(error_type: str, message: str) -> dict:
    return {"type": "error", "error": {"type": error_type, "message": message}}


NO_KEY = error_of("authentication_error", "A valid API key is required: send x-api-key or Authorization: Bearer.")

# Refused before any attempt: (body, headers, status, answer, methods the control plane heard).
REFUSED = [
    pytest.param(request_body(), [], 401, NO_KEY, [], id="no-key"),
    pytest.param(request_body(), [(b"x-api-key", b"k\xe9")], 401, NO_KEY, [], id="unusable-api-key-alone"),
    pytest.param(request_body(), [(b"x-api-key", b"sk-wrong")], 401,
                 error_of("authentication_error", "Unknown key."), ["authenticate"], id="refused-key"),
    pytest.param(b'{"model": "gw-alias", "messages": ["\xff"]}', None, 400,
                 error_of("invalid_request_error",
                          "Request body must contain valid JSON. Re-encode the payload and resend."),
                 ["authenticate"], id="not-utf8"),
    pytest.param(b"plain words", None, 400, error_of("invalid_request_error", "Body is not JSON."),
                 ["authenticate", "admit"], id="not-json"),
    pytest.param({**request_body(), "model": "nope"}, None, 404,
                 error_of("not_found_error", "Unknown model. (param: model)"), ["authenticate", "admit"],
                 id="unknown-model"),
]


class TestRefused:
    @pytest.mark.parametrize("body,headers,status,answer,methods", REFUSED)
    def test_nothing_reaches_the_provider(self, gateway, control_plane, provider, body, headers, status, answer,
                                          methods):
        response = post(gateway, body, headers)
        assert (response.status, response.json()) == (status, answer)
        assert response.header("x-gateway-admission-refused") is None
        assert [m for m in control_plane.methods_called() if m != "close_thread_resources"] == methods
        assert provider.requests == []

    def test_body_over_the_limit(self, gateway, control_plane, provider):
        response = httpx.post(gateway.url + "/v1/messages", content=b"{" + b" " * (64 * 1024 * 1024),
                              headers={"x-api-key": KEY}, timeout=30)
        assert (response.status_code, response.json()) == (413, error_of(
            "request_too_large", "Request body exceeds the gateway limit. Reduce the request size and resend."))
        assert control_plane.methods_called() in ([], ["close_thread_resources"])
        assert provider.requests == []

    def test_admit_replies_that_cannot_be_served(self, gateway, control_plane, provider):
        control_plane.script("admit", "not json", {"escalate": None}, {"request_id": "req-9"}, {"request_id": ""})
        answers = [post(gateway, request_body()) for _ in range(4)]
        assert [a.status for a in answers] == [500] * 4
        assert answers[0].json() == INTERNAL
        assert answers[1].json() == error_of(
            "api_error", "The gateway cannot serve this request natively. Ask the gateway operator to inspect the "
                         "server logs.")
        assert answers[2].json() == answers[3].json() == INTERNAL
        # Only a wire failure that names its request is abandoned.
        [abandon] = control_plane.calls_of("abandon")
        assert abandon.payload["request_id"] == "req-9"
        assert abandon.payload["failure"]["safe_message"] == "gateway admission wire contract failed"
        assert provider.requests == []


class TestAdmitPayload:
    def test_members_key_precedence_and_joined_beta(self, gateway, control_plane, provider, dialect):
        provider.default(TEXT.response(dialect))
        control_plane.default("start_attempt", {"attempt_id": "att-1", "route_depth": 0})
        post(gateway, request_body(), [(b"x-api-key", KEY.encode()), (b"authorization", b"Bearer sk-other"),
                                       (b"anthropic-beta", b"one"), (b"anthropic-beta", b"two")])
        post(gateway, request_body(), [(b"x-api-key", b"   "), (b"authorization", b"Bearer " + KEY.encode())])
        first, second = (c.payload for c in control_plane.calls_of("admit"))
        assert list(first) == ["raw_key", "body", "surface", "anthropic_beta", "client_ip", "capture_session_id",
                               "app_referer", "app_title", "user_agent", "originator"]
        assert (first["raw_key"], first["surface"], first["anthropic_beta"]) == (KEY, "messages", "one,two")
        assert json.loads(first["body"]) == request_body()
        assert (second["raw_key"], second["anthropic_beta"]) == (KEY, None)

    def test_forced_logprobs_rung_is_served(self, gateway, control_plane, provider, dialect):
        def admit(arg):
            admission = admission_for(arg, provider.url, dialect)
            admission["route"][0]["upstream_payload"]["logprobs"] = True
            return admission
        control_plane.script("admit", admit)
        provider.default(TEXT.response(dialect))
        response = post(gateway, request_body())
        assert response.status == 200
        assert response.json()["content"] == TEXT.content()


class TestEndings:
    def test_failure_mid_stream_ends_with_the_error_event(self, gateway, control_plane, provider, dialect):
        provider.default(Turn(text=["partial"], cut_short=True).response(dialect))
        response = post(gateway, request_body(stream=True))
        text = response.body.decode()
        assert response.status == 200
        assert '"partial"' in text
        last = text.strip().split("\n\n")[-1]
        assert last.startswith("event: error\n")
        error = json.loads(last.split("data: ", 1)[1])
        assert error == error_of("api_error", "provider transport failed; retry the request")
        assert "message_stop" not in text
        method, settle = one_ending(control_plane)
        assert (method, settle["outcome"]) == ("settle", "failed")
        assert settle["failure"]["safe_message"] == "provider transport failed; retry the request"

    @pytest.mark.parametrize("stream", [False, True])
    @pytest.mark.parametrize("output_tokens,outcome", [(3, "failed"), (0, "completed")])
    def test_empty_turn(self, gateway, control_plane, provider, dialect, stream, output_tokens, outcome):
        provider.default(Turn(output_tokens=output_tokens).response(dialect))
        response = post(gateway, request_body(stream=stream))
        assert response.status == 200
        assert response.header("x-gateway-warning") == ("empty_completion" if outcome == "failed" else None)
        if stream:
            assert response.body.decode().rstrip().endswith('event: message_stop\ndata: {"type":"message_stop"}')
        else:
            assert response.json()["content"] == []
        method, settle = one_ending(control_plane)
        assert (method, settle["outcome"]) == ("settle", outcome)
        if outcome == "failed":
            assert settle["failure"]["failure_class"] == "empty_completion"

    @pytest.mark.parametrize("stream", [False, True])
    def test_refused_settlement(self, gateway, control_plane, provider, dialect, stream):
        down = ControlPlaneError({"status_code": 503, "code": "down", "message": "down"})
        control_plane.script("settle", *[down] * 4)
        provider.default(TEXT.response(dialect))
        response = post(gateway, request_body(stream=stream))
        if stream:
            text = response.body.decode()
            assert '"Hel"' in text
            assert "message_delta" not in text and "message_stop" not in text
        else:
            assert (response.status, response.json()) == (500, INTERNAL)

    def test_client_leaving_mid_stream_settles_the_request(self, gateway, control_plane, provider, dialect):
        events = TEXT.response(dialect).chunks
        # The provider pauses after the first text; the client leaves during the pause.
        first_text = next(i for i, c in enumerate(events) if b'"Hel"' in c)
        delays = [5.0 if i == first_text + 1 else 0.0 for i in range(len(events))]
        provider.default(TEXT.response(dialect, delay=delays))
        with httpx.stream("POST", gateway.url + "/v1/messages", json=request_body(stream=True),
                          headers={"x-api-key": KEY}, timeout=30) as response:
            assert response.headers["content-type"] == "text/event-stream; charset=utf-8"
            seen = ""
            for text in response.iter_text():
                seen += text
                if '"Hel"' in seen:
                    break
        method, ending = one_ending(control_plane)
        assert (method, ending["outcome"], ending["failure"]["failure_class"]) == ("settle", "failed", "cancelled")
        assert "message_stop" not in seen

    @pytest.mark.parametrize("stream", [False, True])
    def test_refusal_after_refusal_text(self, gateway, control_plane, provider, dialect, stream):
        if dialect != "openai_compatible":
            pytest.skip("refusal text is an OpenAI-compatible delta")
        provider.default(Response.sse([compatible_chunk({"role": "assistant", "refusal": "I can't help with that."}),
                                       compatible_chunk({}, "stop"),
                                       compatible_chunk(usage={"prompt_tokens": 7, "completion_tokens": 6,
                                                               "total_tokens": 13}),
                                       "data: [DONE]\n\n"]))
        response = post(gateway, request_body(stream=stream))
        refused = {"type": "error", "error": {"type": "invalid_request_error",
                                              "message": "provider refused the request",
                                              "refusal_reason": "unspecified"}}
        if stream:
            text = response.body.decode()
            assert response.status == 200 and "message_stop" not in text
            last = text.strip().split("\n\n")[-1]
            assert last.startswith("event: error\n") and json.loads(last.split("data: ", 1)[1]) == refused
        else:
            assert (response.status, response.json()) == (400, refused)
        method, settle = one_ending(control_plane)
        assert (method, settle["outcome"], settle["failure"]["failure_class"]) == ("settle", "failed", "refusal")
        assert control_plane.calls_of("seal_reasoning_content") == []


def test_queue_deadline_keeps_the_gateway_error_shape(control_plane, provider):
    """The permit wait's refusals are the lifecycle's own, in the gateway's error shape."""
    release = threading.Event()
    attempts = []

    def held_attempt(arg):
        attempts.append(arg)
        if len(attempts) == 1:
            release.wait(30)  # the first request holds the only permit meanwhile
        return {"exhausted": True}

    control_plane.default("authenticate", authenticate)
    control_plane.default("admit", lambda arg: admission_for(arg, provider.url, "anthropic_messages",
                                                             request_id=f"req-{len(control_plane.calls_of('admit'))}"))
    control_plane.default("start_attempt", held_attempt)
    control_plane.default("settle", "{}")
    control_plane.default("abandon", "{}")
    with serving(control_plane, max_active_requests=1, callback_permits=4, request_timeout_seconds=1.0) as running:
        first = threading.Thread(target=post, args=(running, request_body()))
        first.start()
        try:
            assert wait_for(lambda: attempts)
            queued = post(running, request_body())
        finally:
            release.set()
            first.join(30)
    assert (queued.status, queued.header("retry-after")) == (503, "2")
    error = queued.json()["error"]
    assert (list(queued.json()), sorted(error)) == (["error"], ["code", "message", "param", "type"])
    assert error["code"] == "deadline_exceeded"
    abandoned = [c.payload["request_id"] for c in control_plane.calls_of("abandon")]
    assert "req-2" in abandoned
    assert len(provider.requests) == 0
