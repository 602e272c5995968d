"""/v1/responses over HTTP end to end: the official openai SDK against serve, a scripted control
plane and fake providers in the two upstream dialects that carry Responses traffic."""

from __future__ import annotations

import json

import httpx
import openai
import pydantic
import pytest
from openai.types.responses import Response, ResponseStreamEvent

from support.fake_control_plane import ControlPlaneError, FakeControlPlane, script_one_rung_lifecycle
from support.fake_provider import Response as FakeResponse
from support.provider_turns import (RESPONSES_DIALECTS, ToolUse, Turn, compatible_chunk, responses_event,
                                    responses_response, responses_upstream_payload)
from test_route_chat import KEY, authenticate, wait_for
from test_serve import serving

ALIAS = "gw-alias"
REQUEST_ID = "req-resp-1"
STREAM_EVENT = pydantic.TypeAdapter(ResponseStreamEvent)
TERMINALS = ("response.completed", "response.incomplete", "response.failed")

TEXT = Turn(text=["Hel", "lo"], output_tokens=2)
TOOL = Turn(text=["Looking."], tools=[ToolUse("call_1", "lookup", ['{"q": ', '"x\\u00e9",', ' "n": 1.50}'])],
            stop_reason="tool_use", output_tokens=9, cache_read=4)
CUT = Turn(text=["cut at the limit"], stop_reason="max_tokens", output_tokens=4)
SUMMARY = Turn(thinking=["Let me ", "think."], text=["Answer."], output_tokens=6)


def turns_for(dialect: str) -> list[Turn]:
    return [TEXT, TOOL, CUT, SUMMARY]


def admission_for(arg: str, provider_url: str, dialect: str) -> dict:
    body = json.loads(json.loads(arg)["body"])
    upstream = responses_upstream_payload(dialect, body)
    rung = {"provider": "fake", "deployment_id": "dep-1", "dialect": dialect,
            "url": provider_url + "/v1/upstream", "headers": {}, "timeout_seconds": 30,
            "idempotency_key": "", "upstream_payload": upstream, "upstream_body": json.dumps(upstream)}
    return {
        "request_id": REQUEST_ID, "alias": ALIAS, "alias_revision_id": "rev-1",
        "stream": bool(body.get("stream", False)), "include_usage": True,
        "exact_model_id": "up-model", "route_reason": "test", "route": [rung], "ignored_parameters": [],
        "maximum_total_attempts": 3, "maximum_same_deployment_attempts": 1,
    }


@pytest.fixture(params=RESPONSES_DIALECTS)
def dialect(request) -> str:
    return request.param


@pytest.fixture
def gateway(control_plane: FakeControlPlane, provider, dialect):
    script_one_rung_lifecycle(control_plane, authenticate,
                              lambda arg: json.dumps(admission_for(arg, provider.url, dialect)),
                              {"authorization": "Bearer upstream-secret"})
    control_plane.default("remember", "{}")
    with serving(control_plane) as running:
        yield running


def client_of(running) -> openai.OpenAI:
    return openai.OpenAI(base_url=running.url + "/v1", api_key=KEY, max_retries=0, timeout=30)


def post(running, body: dict | bytes, key: str | None = KEY, **headers) -> httpx.Response:
    if key is not None:
        headers["authorization"] = "Bearer " + key
    content = body if isinstance(body, bytes) else json.dumps(body).encode()
    return httpx.post(running.url + "/v1/responses", content=content, headers=headers, timeout=30)


def body_of(stream: bool) -> dict:
    return {"model": ALIAS, "input": "hi", "stream": stream}


def stream_events(text: str) -> list[dict]:
    """The data objects of an event stream, each checked against the SDK's event models and
    against its event line."""
    events = []
    for frame in text.split("\n\n"):
        if not frame:
            continue
        name, data = frame.split("\n")
        event = json.loads(data.removeprefix("data: "))
        assert name == "event: " + event["type"]
        STREAM_EVENT.validate_json(data.removeprefix("data: "))
        events.append(event)
    return events


def function_calls(response) -> list[tuple[str, str, str]]:
    return [(item.call_id, item.name, item.arguments) for item in response.output if item.type == "function_call"]


def check_response(response, turn: Turn) -> None:
    assert response.model == ALIAS
    assert response.output_text == "".join(turn.text)
    assert function_calls(response) == [(t.id, t.name, t.arguments) for t in turn.tools]
    assert response.status == ("incomplete" if turn.stop_reason == "max_tokens" else "completed")
    assert (response.usage.input_tokens, response.usage.output_tokens) == (
        turn.input_tokens + turn.cache_read, turn.output_tokens)
    assert response.usage.input_tokens_details.cached_tokens == turn.cache_read
    summaries = [s.text for item in response.output if item.type == "reasoning" for s in item.summary]
    assert summaries == (["".join(turn.thinking)] if turn.thinking else [])


def outcome_of(turn: Turn) -> str:
    return "incomplete" if turn.stop_reason == "max_tokens" else "completed"


def endings(control_plane) -> list[str]:
    return [c.method for c in control_plane.calls if c.method in ("remember", "settle", "abandon")]


class TestSdk:
    def test_create(self, gateway, control_plane, provider, dialect):
        client = client_of(gateway)
        for turn in turns_for(dialect):
            provider.script("/v1/upstream", responses_response(turn, dialect))
            control_plane.script("start_attempt", {"attempt_id": "att-1", "route_depth": 0})
            check_response(client.responses.create(model=ALIAS, input="hi"), turn)
        settles = [c.payload for c in control_plane.calls_of("settle")]
        assert [s["outcome"] for s in settles] == [outcome_of(t) for t in turns_for(dialect)]
        assert [s["tool_names"] for s in settles] == [[u.name for u in t.tools] for t in turns_for(dialect)]
        # Each output is remembered once, its tool calls with their argument bytes.
        remembered = [c.payload for c in control_plane.calls_of("remember")]
        assert [[(c["call_id"], c["arguments"]) for c in r["tool_calls"]] for r in remembered] == [
            [(u.id, u.arguments) for u in t.tools] for t in turns_for(dialect)]
        assert control_plane.calls_of("abandon") == []

    def test_stream_events_and_final_response(self, gateway, control_plane, provider, dialect):
        client = client_of(gateway)
        # The SDK accumulates a final response only from "response.completed".
        runs = [(turn, 1 if turn.stop_reason == "max_tokens" else 2) for turn in turns_for(dialect)]
        for turn, count in runs:
            provider.script("/v1/upstream", *[responses_response(turn, dialect)] * count)
            control_plane.script("start_attempt", *[{"attempt_id": "att-1", "route_depth": 0}] * count)
            raw = post(gateway, body_of(True))
            assert raw.status_code == 200
            assert raw.headers["content-type"] == "text/event-stream; charset=utf-8"
            assert raw.headers["x-request-id"] == REQUEST_ID
            events = stream_events(raw.text)
            assert [e["sequence_number"] for e in events] == list(range(len(events)))
            assert [e["type"] for e in events[:2]] == ["response.created", "response.in_progress"]
            assert events[-1]["type"] == ("response.incomplete" if count == 1 else "response.completed")
            arguments = "".join(e["delta"] for e in events if e["type"] == "response.function_call_arguments.delta")
            assert arguments == "".join(t.arguments for t in turn.tools)
            # The terminal event carries the whole response.
            check_response(Response.model_validate(events[-1]["response"]), turn)
            if count == 2:
                with client.responses.stream(model=ALIAS, input="hi") as stream:
                    check_response(stream.get_final_response(), turn)
        expected = [(outcome_of(t), t.output_tokens) for t, count in runs for _ in range(count)]
        assert wait_for(lambda: len(control_plane.calls_of("settle")) == len(expected))
        settles = [c.payload for c in control_plane.calls_of("settle")]
        assert [(s["outcome"], s["usage"]["output_tokens"]) for s in settles] == expected

    @pytest.mark.parametrize("stream", [False, True])
    def test_reasoning_of_a_hidden_rung_stays_hidden(self, gateway, control_plane, provider, dialect, stream):
        def admit(arg: str) -> str:
            admission = admission_for(arg, provider.url, dialect)
            admission["route"][0]["reasoning_output_hidden"] = True
            return json.dumps(admission)

        control_plane.default("admit", admit)
        provider.script("/v1/upstream", responses_response(SUMMARY, dialect))
        response = post(gateway, body_of(stream))
        if stream:
            events = stream_events(response.text)
            assert not [e for e in events if e["type"].startswith("response.reasoning_summary")]
            body = events[-1]["response"]
        else:
            body = response.json()
        # The provider's own reasoning item still shows, without its summary text.
        hidden = Response.model_validate(body)
        assert [s.text for item in hidden.output if item.type == "reasoning" for s in item.summary] == []
        assert hidden.output_text == "Answer."

    def test_admit_names_the_surface(self, gateway, control_plane, provider, dialect):
        provider.script("/v1/upstream", responses_response(TEXT, dialect))
        client_of(gateway).responses.create(model=ALIAS, input="hi")
        [admit] = control_plane.calls_of("admit")
        assert list(admit.payload)[:4] == ["raw_key", "body", "surface", "idempotency_key"]
        assert admit.payload["surface"] == "responses"
        assert "claimed_guardrail_revision" not in admit.payload


NO_KEY = {"error": {"message": "A valid gateway Bearer key is required. Send the virtual key as "
                               "'Authorization: Bearer <key>'.",
                    "type": "authentication_error", "param": None, "code": "invalid_key"}}
REFUSED = [
    pytest.param(body_of(False), None, 401, NO_KEY, [], id="no-key"),
    pytest.param(body_of(True), "sk-wrong", 401,
                 {"error": {"message": "Unknown key.", "type": "authentication_error", "param": None,
                            "code": "invalid_key"}}, ["authenticate"], id="refused-key"),
    # The key is judged before the body.
    pytest.param(b'{"model": "gw-alias", "input": "\xff"}', KEY, 400,
                 {"error": {"message": "Request body must contain valid JSON. Re-encode the payload and resend.",
                            "type": "invalid_request_error", "param": None, "code": "invalid_json"}},
                 ["authenticate"], id="not-utf8"),
]


class TestRefused:
    @pytest.mark.parametrize("body,key,status,answer,methods", REFUSED)
    def test_nothing_reaches_the_provider(self, gateway, control_plane, provider, body, key, status, answer,
                                          methods):
        response = post(gateway, body, key)
        assert (response.status_code, response.json()) == (status, answer)
        assert "x-request-id" not in response.headers
        assert control_plane.methods_called() == methods
        assert provider.requests == []

    def test_a_body_that_is_not_json_is_the_control_planes_to_judge(self, gateway, control_plane, provider):
        control_plane.default("admit", ControlPlaneError({
            "status_code": 400, "code": "invalid_json", "message": "Body is not JSON.",
            "error_type": "invalid_request_error"}))
        response = post(gateway, b"plain words")
        assert (response.status_code, response.json()["error"]["message"]) == (400, "Body is not JSON.")
        [admit] = control_plane.calls_of("admit")
        assert admit.payload["body"] == "plain words"
        assert provider.requests == []

    def test_sdk_raises_the_authentication_error(self, gateway):
        client = openai.OpenAI(base_url=gateway.url + "/v1", api_key="sk-wrong", max_retries=0, timeout=30)
        with pytest.raises(openai.AuthenticationError) as raised:
            client.responses.create(model=ALIAS, input="hi")
        assert raised.value.code == "invalid_key"


class TestKeyed:
    @staticmethod
    def claim(arg: str) -> dict:
        payload = json.loads(arg)
        assert list(payload) == ["raw_key", "body", "surface", "idempotency_key", "client_request_id"]
        assert payload["surface"] == "responses"
        return {"organization_id": "org", "identity_id": "id", "alias_revision_id": "rev-1",
                "surface": "responses", "caller_operation_sha256": payload["idempotency_key"],
                "canonical_request_sha256": str(hash(payload["body"])), "guardrail_revision": "g-7"}

    @pytest.mark.parametrize("stream", [False, True])
    def test_repeat_is_replayed_byte_for_byte(self, gateway, control_plane, provider, dialect, stream):
        control_plane.default("claim_scope", self.claim)
        provider.default(responses_response(TOOL, dialect))
        first = post(gateway, body_of(stream), **{"idempotency-key": "op-1"})
        second = post(gateway, body_of(stream), **{"idempotency-key": "op-1"})
        assert first.status_code == second.status_code == 200
        assert first.content == second.content
        assert first.headers["content-type"] == second.headers["content-type"]
        assert len(provider.requests) == 1
        assert len(control_plane.calls_of("remember")) == len(control_plane.calls_of("settle")) == 1
        [admit] = control_plane.calls_of("admit")
        assert admit.payload["claimed_guardrail_revision"] == "g-7"
        if stream:
            assert stream_events(first.text)[-1]["type"] == "response.completed"
        else:
            assert [o["type"] for o in first.json()["output"]] == ["message", "function_call"]


    def test_an_empty_key_is_a_key(self, gateway, control_plane, provider, dialect):
        control_plane.default("claim_scope", self.claim)
        provider.script("/v1/upstream", responses_response(TEXT, dialect))
        assert post(gateway, body_of(False), **{"idempotency-key": ""}).status_code == 200
        [claim] = control_plane.calls_of("claim_scope")
        assert claim.payload["idempotency_key"] == ""

    def test_changed_alias_revision_is_refused_and_abandoned(self, gateway, control_plane, provider):
        control_plane.default("claim_scope", lambda arg: {**self.claim(arg), "alias_revision_id": "REV-1"})
        response = post(gateway, body_of(True), **{"idempotency-key": "op-2"})
        assert (response.status_code, response.json()) == (409, {"error": {
            "message": "The alias revision changed while the keyed request was admitted. Retry the request.",
            "type": "api_error", "param": "Idempotency-Key", "code": "idempotency_replay_unavailable"}})
        [abandon] = control_plane.calls_of("abandon")
        assert abandon.payload["failure"]["safe_message"] == "the alias revision changed during keyed admission"
        assert provider.requests == []


class TestRetention:
    @pytest.mark.parametrize("stream", [False, True])
    def test_remember_then_settle_then_the_terminal(self, gateway, control_plane, provider, dialect, stream):
        provider.script("/v1/upstream", responses_response(TEXT, dialect))
        response = post(gateway, body_of(stream))
        assert response.status_code == 200
        if stream:
            assert stream_events(response.text)[-1]["type"] == "response.completed"
        else:
            assert response.json()["status"] == "completed"
        assert endings(control_plane) == ["remember", "settle"]
        [remember] = control_plane.calls_of("remember")
        payload = remember.payload
        assert list(payload) == ["request_id", "text", "message_outputs", "refusal", "reasoning_content_carrier",
                                 "hosted_items", "encrypted_reasoning", "tool_calls"]
        assert payload["request_id"] == REQUEST_ID
        # A provider message item keeps its text apart from the gateway's own text.
        if dialect == "openai_responses":
            assert payload["text"] == ""
            assert payload["message_outputs"] == [{"output_index": 0, "item_id": "msg_up", "text": "Hello",
                                                   "status": "completed", "phase": None}]
        else:
            assert (payload["text"], payload["message_outputs"]) == ("Hello", [])

    REFUSAL = {"status_code": 503, "code": "memory_unavailable", "message": "Memory is offline.",
               "error_type": "api_error"}

    def test_streamed_answer_without_remember_has_no_terminal(self, gateway, control_plane, provider, dialect):
        control_plane.default("remember", ControlPlaneError(self.REFUSAL))
        provider.script("/v1/upstream", responses_response(TEXT, dialect))
        response = post(gateway, body_of(True))
        assert response.status_code == 200
        kinds = [e["type"] for e in stream_events(response.text)]
        assert "response.output_text.delta" in kinds
        assert not set(kinds) & set(TERMINALS)
        assert endings(control_plane) == ["remember", "settle"]
        assert control_plane.calls_of("settle")[0].payload["outcome"] == "completed"

    def test_buffered_answer_is_the_remember_error(self, gateway, control_plane, provider, dialect):
        control_plane.default("remember", ControlPlaneError(self.REFUSAL))
        provider.script("/v1/upstream", responses_response(TEXT, dialect))
        response = post(gateway, body_of(False))
        assert (response.status_code, response.json()["error"]["code"]) == (503, "memory_unavailable")
        assert control_plane.calls_of("settle")[0].payload["outcome"] == "completed"

    def test_settlement_refused_withholds_the_terminal(self, gateway, control_plane, provider, dialect):
        control_plane.default("settle", ControlPlaneError(self.REFUSAL))
        provider.script("/v1/upstream", responses_response(TEXT, dialect))
        kinds = [e["type"] for e in stream_events(post(gateway, body_of(True)).text)]
        assert "response.output_text.delta" in kinds
        assert not set(kinds) & set(TERMINALS)



class TestFailedOutput:
    # The provider's connection breaks off after the first text.
    CUT_SHORT = Turn(text=["Hel"], cut_short=True)

    @pytest.mark.parametrize("stream", [False, True])
    def test_a_broken_stream_fails_and_is_not_remembered(self, gateway, control_plane, provider, dialect, stream):
        provider.script("/v1/upstream", responses_response(self.CUT_SHORT, dialect))
        response = post(gateway, body_of(stream))
        if stream:
            assert response.status_code == 200
            events = stream_events(response.text)
            assert "response.output_text.delta" in [e["type"] for e in events]
            assert events[-1]["type"] == "response.failed"
            assert Response.model_validate(events[-1]["response"]).status == "failed"
        else:
            assert (response.status_code, response.json()["error"]["type"]) == (502, "api_error")
            assert "x-request-id" not in response.headers
        assert wait_for(lambda: control_plane.calls_of("settle"))
        assert endings(control_plane) == ["settle"]
        settle = control_plane.calls_of("settle")[0].payload
        assert (settle["outcome"], settle["failure"]["failure_class"]) == ("failed", "transport")


class TestClientLeaves:
    # "Hel" and twenty paced "x" pieces: the client leaves at the first "x".
    PACED = Turn(text=["Hel"] + ["x"] * 20, output_tokens=21)

    def test_keyed_stream_runs_to_its_end_and_is_replayed_whole(self, gateway, control_plane, provider, dialect):
        control_plane.default("claim_scope", TestKeyed.claim)
        provider.script("/v1/upstream", responses_response(self.PACED, dialect, delay=0.05))
        headers = {"authorization": "Bearer " + KEY, "idempotency-key": "op-left"}
        seen = ""
        body = json.dumps(body_of(True)).encode()
        with httpx.stream("POST", gateway.url + "/v1/responses", content=body, headers=headers,
                          timeout=30) as response:
            for piece in response.iter_text():
                seen += piece
                if '"delta":"x"' in seen:
                    break
        assert wait_for(lambda: control_plane.calls_of("settle"))
        replayed = post(gateway, body_of(True), **{"idempotency-key": "op-left"})
        events = stream_events(replayed.text)
        assert replayed.text.startswith(seen[:seen.rindex("\n\n") + 2])
        assert events[-1]["type"] == "response.completed"
        assert events[-1]["response"]["output"][0]["content"][0]["text"] == "Hel" + "x" * 20
        assert len(provider.requests) == 1
        assert endings(control_plane) == ["remember", "settle"]
        assert control_plane.calls_of("settle")[0].payload["outcome"] == "completed"


REFUSAL_TEXT = "I can't help with that."


def refusal_answer(dialect: str):
    if dialect == "openai_compatible":
        return FakeResponse.sse([
            compatible_chunk({"role": "assistant", "refusal": REFUSAL_TEXT}), compatible_chunk({}, "stop"),
            compatible_chunk(usage={"prompt_tokens": 7, "completion_tokens": 6, "total_tokens": 13}),
            "data: [DONE]\n\n"])
    item = {"type": "message", "id": "msg_up", "role": "assistant", "status": "in_progress", "content": []}
    return FakeResponse.sse([
        responses_event({"type": "response.output_item.added", "output_index": 0, "item": item}),
        responses_event({"type": "response.refusal.delta", "output_index": 0, "item_id": "msg_up",
                         "content_index": 0, "delta": REFUSAL_TEXT}),
        responses_event({"type": "response.output_item.done", "output_index": 0, "item": {
            **item, "status": "completed", "content": [{"type": "refusal", "refusal": REFUSAL_TEXT}]}}),
        responses_event({"type": "response.completed", "response": {
            "status": "completed", "usage": {"input_tokens": 7, "output_tokens": 6}}})])


class TestRefusal:
    @pytest.mark.parametrize("stream", [False, True])
    def test_refused_output_is_shown_settled_and_not_remembered(self, gateway, control_plane, provider, dialect,
                                                               stream):
        provider.script("/v1/upstream", refusal_answer(dialect))
        response = post(gateway, body_of(stream))
        assert response.status_code == 200
        # The client sees a completed response carrying the refusal; the control plane the failure.
        body = stream_events(response.text)[-1]["response"] if stream else response.json()
        refused = Response.model_validate(body)
        assert refused.status == "completed"
        assert [part.refusal for part in refused.output[0].content] == [REFUSAL_TEXT]
        assert wait_for(lambda: control_plane.calls_of("settle"))
        assert endings(control_plane) == ["settle"]
        settle = control_plane.calls_of("settle")[0].payload
        assert (settle["outcome"], settle["failure"]["failure_class"]) == ("failed", "refusal")


class TestEmptyAnswer:
    # The model ends without any output: the waterfall finishes such a request itself.
    EMPTY = Turn(text=[], output_tokens=0)

    @pytest.mark.parametrize("stream", [False, True])
    def test_empty_output_is_a_completed_response(self, gateway, control_plane, provider, dialect, stream):
        provider.script("/v1/upstream", responses_response(self.EMPTY, dialect))
        response = post(gateway, body_of(stream))
        assert response.status_code == 200
        body = stream_events(response.text)[-1]["response"] if stream else response.json()
        empty = Response.model_validate(body)
        assert (empty.status, empty.output) == ("completed", [])
        # The usage read before the answer began still reaches the client.
        assert (empty.usage.input_tokens, empty.usage.output_tokens) == (7, 0)
        assert wait_for(lambda: control_plane.calls_of("settle"))
        [settle] = control_plane.calls_of("settle")
        assert settle.payload["outcome"] == "completed"


class TestRouteReasoning:
    """Reasoning a route-digest rung returns with a tool call is sealed before the turn completes,
    also when the turn completes at a gateway stop sequence."""

    @staticmethod
    def answer(text: str) -> FakeResponse:
        return FakeResponse.sse([
            compatible_chunk({"role": "assistant", "reasoning_content": "plan"}),
            compatible_chunk({"content": text}),
            compatible_chunk({"tool_calls": [{"index": 0, "id": "call_1", "type": "function",
                                              "function": {"name": "lookup", "arguments": "{}"}}]}),
            compatible_chunk({}, "tool_calls"),
            compatible_chunk(usage={"prompt_tokens": 7, "completion_tokens": 4, "total_tokens": 11}),
            "data: [DONE]\n\n"])

    @pytest.mark.parametrize("stream", [True, False], ids=["streamed", "buffered"])
    @pytest.mark.parametrize("text,stop,shown", [("Hello", [], "Hello"), ("Hello STOP more", ["STOP"], "Hello ")],
                             ids=["completed", "stop-sequence"])
    def test_sealed_on_every_completion(self, control_plane, provider, stream, text, stop, shown):
        def admit(arg: str) -> str:
            admission = admission_for(arg, provider.url, "openai_compatible")
            admission["route"][0].update(fireworks_reasoning_route_sha256="route-digest-1", stop_sequences=stop)
            return json.dumps(admission)
        script_one_rung_lifecycle(control_plane, authenticate, admit, {"authorization": "Bearer upstream-secret"})
        control_plane.default("remember", "{}")
        control_plane.default("seal_reasoning_content", {"carrier": "sealed-1"})
        provider.default(self.answer(text))
        with serving(control_plane) as running:
            response = post(running, body_of(stream))
            assert wait_for(lambda: control_plane.calls_of("settle"))
        assert response.status_code == 200, response.text
        body = stream_events(response.text)[-1]["response"] if stream else response.json()
        answered = Response.model_validate(body)
        assert (answered.status, answered.output_text) == ("completed", shown)
        assert function_calls(answered) == [("call_1", "lookup", "{}")]
        [seal] = [c.payload for c in control_plane.calls_of("seal_reasoning_content")]
        assert (seal["route_sha256"], seal["content"], seal["tool_calls"]) == (
            "route-digest-1", "plan", [{"call_id": "call_1", "name": "lookup", "raw_arguments": "{}"}])
        [remembered] = [c.payload for c in control_plane.calls_of("remember")]
        assert remembered["reasoning_content_carrier"] == "sealed-1"
        assert control_plane.calls_of("settle")[0].payload["outcome"] == "completed"
