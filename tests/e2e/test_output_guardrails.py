"""Output guardrails over HTTP on the chat, Messages and Responses routes: a buffered answer passed,
replaced and refused through enforce_output; a streamed answer released segment by segment by
enforce_output_segment; a native plan of serve's detectors (no enforce_output call) with its
decision lines; and the empty-output stage."""

from __future__ import annotations

import json
import re
from dataclasses import dataclass
from typing import Callable

import httpx
import pytest

import cvn_gateway_native as native
import test_responses_http
import test_route_chat
import test_route_messages
from support.fake_control_plane import ControlPlaneError, FakeControlPlane, script_one_rung_lifecycle
from support.provider_turns import Turn
from test_route_chat import KEY, authenticate, wait_for
from test_serve import serving

BLOCKED = "The request was blocked by a gateway guardrail."
INCOMPLETE = "A gateway guardrail could not complete this request."


@dataclass
class Route:
    name: str
    path: str
    dialect: str
    upstream_path: str
    admission: Callable[..., dict]
    key_header: tuple[str, str]

    def body(self, stream: bool) -> dict:
        if self.name == "responses":
            return {"model": "gw-alias", "input": "hi", "stream": stream}
        body = {"model": "gw-alias", "messages": [{"role": "user", "content": "hi"}], "stream": stream}
        if self.name == "messages":
            body["max_tokens"] = 64
        return body

    def text_of(self, body: dict) -> str:
        if self.name == "chat":
            return body["choices"][0]["message"]["content"] or ""
        if self.name == "responses":
            return "".join(part["text"] for item in body["output"] if item["type"] == "message"
                           for part in item["content"] if part["type"] == "output_text")
        return "".join(b["text"] for b in body["content"] if b["type"] == "text")

    def stream_pieces(self, text: str) -> list[str]:
        """The answer text pieces of an event stream, in order."""
        pieces = []
        for line in text.splitlines():
            if not line.startswith("data: ") or line == "data: [DONE]":
                continue
            data = json.loads(line[len("data: "):])
            if self.name == "chat":
                for choice in data.get("choices", []):
                    if choice["delta"].get("content"):
                        pieces.append(choice["delta"]["content"])
            elif data.get("type") == "response.output_text.delta":
                pieces.append(data["delta"])
            elif data.get("type") == "content_block_delta" and data["delta"]["type"] == "text_delta":
                pieces.append(data["delta"]["text"])
        return pieces

    def error_message(self, body: dict) -> str:
        return body["error"]["message"]


ROUTES = [
    Route("chat", "/v1/chat/completions", "openai_compatible", "/v1/chat/completions",
          lambda arg, url, **o: test_route_chat.admission_for(arg, url, **o), ("authorization", f"Bearer {KEY}")),
    Route("messages", "/v1/messages", "anthropic_messages", "/v1/upstream",
          lambda arg, url, **o: test_route_messages.admission_for(arg, url, "anthropic_messages", **o),
          ("x-api-key", KEY)),
    Route("responses", "/v1/responses", "openai_compatible", "/v1/upstream",
          lambda arg, url, **o: dict(test_responses_http.admission_for(arg, url, "openai_compatible"),
                                     request_id="req-1", **o),
          ("authorization", f"Bearer {KEY}")),
]

PLAN = {"protected": True, "max_response_bytes": 65536, "policy_id": "pol-1", "organization_id": "org-1",
        "identity_id": "idn-1", "checks": []}


@pytest.fixture(params=ROUTES, ids=lambda r: r.name)
def route(request) -> Route:
    return request.param


def lifecycle(control_plane: FakeControlPlane, route: Route, provider, rung: dict | None = None, **overrides) -> None:
    def admit(arg: str) -> str:
        admission = route.admission(arg, provider.url, **overrides)
        admission["route"][0].update(rung or {})
        return json.dumps(admission)
    script_one_rung_lifecycle(control_plane, authenticate, admit, {"authorization": "Bearer upstream-secret"})
    control_plane.default("remember", "{}")


def post(running, route: Route, stream: bool) -> httpx.Response:
    return httpx.post(running.url + route.path, json=route.body(stream), headers=[route.key_header], timeout=30)


def final_settle(control_plane) -> dict:
    assert wait_for(lambda: control_plane.calls_of("settle"))
    [settle] = [c.payload for c in control_plane.calls_of("settle")]
    return settle


class TestBuffered:
    @pytest.mark.parametrize("stream", [False, True], ids=["json", "sse"])
    def test_passed_replaced_and_refused(self, control_plane, provider, route, stream):
        lifecycle(control_plane, route, provider, output_guardrail="buffer")
        provider.default(Turn(text=["Hel", "lo"], output_tokens=2).response(route.dialect))
        with serving(control_plane) as running:
            control_plane.script("enforce_output", {"action": "allow", "replacement_text": "ignored"})
            passed = post(running, route, stream)
            control_plane.script("start_attempt", {"attempt_id": "att-2", "route_depth": 0})
            control_plane.script("enforce_output", {"action": "modify", "replacement_text": "[withheld]"})
            replaced = post(running, route, stream)
            control_plane.script("start_attempt", {"attempt_id": "att-3", "route_depth": 0})
            control_plane.script("enforce_output", {"action": "block"})
            refused = post(running, route, stream)

        for answer, text in ((passed, "Hello"), (replaced, "[withheld]")):
            assert answer.status_code == 200, answer.text
            if stream:
                # The inspected output goes out as one buffered stream.
                assert answer.headers["content-type"].startswith("text/event-stream")
                assert "".join(route.stream_pieces(answer.text)) == text
            else:
                assert route.text_of(answer.json()) == text
        assert refused.status_code == 400
        assert route.error_message(refused.json()) == BLOCKED

        [first, second, third] = [c.payload for c in control_plane.calls_of("enforce_output")]
        assert first == {"request_id": "req-1", "text": "Hello", "refusal": False, "tool_calls": [], "content": []}
        assert second == third == first
        outcomes = [(s["outcome"], (s["failure"] or {}).get("safe_message")) for s in
                    (c.payload for c in control_plane.calls_of("settle"))]
        assert outcomes == [("completed", None), ("completed", None), ("failed", BLOCKED)]
        assert control_plane.calls_of("enforce_output_segment") == []
        # Responses retains what the client received; a refused answer is not retained.
        remembered = [c.payload["text"] for c in control_plane.calls_of("remember")]
        assert remembered == (["Hello", "[withheld]"] if route.name == "responses" else [])


def redacting_segments(word: str, replacement: str):
    """A segment controller that never lets `word` through: it releases what cannot be the start of
    the word, keeps a possible beginning pending, and rewrites the word once it is whole."""
    def decide(arg: str) -> dict:
        request = json.loads(arg)
        pending = request["pending"].replace(word, replacement)
        keep = 0
        if not request["final"]:
            keep = max((n for n in range(1, len(word)) if pending.endswith(word[:n])), default=0)
        cut = len(pending) - keep
        return {"action": "allow", "release": pending[:cut], "pending": pending[cut:]}
    return decide


def holding_to_the_end(arg: str) -> dict:
    """Keeps every segment until its end, then releases it upper-cased."""
    request = json.loads(arg)
    if request["final"]:
        return {"action": "allow", "release": request["pending"].upper()}
    return {"action": "allow", "pending": request["pending"]}


class TestStreamed:
    def test_released_segment_by_segment_and_a_split_match_is_caught(self, control_plane, provider, route):
        lifecycle(control_plane, route, provider, output_guardrail="stream")
        control_plane.default("enforce_output_segment", redacting_segments("secret", "[x]"))
        provider.default(Turn(text=["The sec", "ret is ", "out."], output_tokens=5).response(route.dialect))
        with serving(control_plane) as running:
            answer = post(running, route, True)
            settle = final_settle(control_plane)
        assert answer.status_code == 200
        # Each piece is what one decision released; the word split across two deltas never shows.
        assert route.stream_pieces(answer.text) == ["The ", "[x] is ", "out."]
        assert "sec" not in answer.text.replace("[x]", "")
        calls = [c.payload for c in control_plane.calls_of("enforce_output_segment")]
        assert [(c["pending"], c["final"], c["settled_bytes"]) for c in calls] == [
            ("The sec", False, 0), ("secret is ", False, 4), ("out.", False, 14), ("", True, 18)]
        assert {c["request_id"] for c in calls} == {"req-1"}
        assert settle["outcome"] == "completed"
        assert control_plane.calls_of("enforce_output") == []
        remembered = [c.payload["text"] for c in control_plane.calls_of("remember")]
        assert remembered == (["The [x] is out."] if route.name == "responses" else [])

    def test_text_held_to_the_end_goes_out_before_the_finish(self, control_plane, provider, route):
        lifecycle(control_plane, route, provider, output_guardrail="stream")
        control_plane.default("enforce_output_segment", lambda arg: {
            "action": "allow", **({"release": json.loads(arg)["pending"].upper()} if json.loads(arg)["final"]
                                  else {"pending": json.loads(arg)["pending"]})})
        provider.default(Turn(text=["Hel", "lo"], output_tokens=2).response(route.dialect))
        with serving(control_plane) as running:
            answer = post(running, route, True)
            settle = final_settle(control_plane)
        assert route.stream_pieces(answer.text) == ["HELLO"]
        finish = {"chat": '"finish_reason":"stop"', "messages": '"type":"message_stop"',
                  "responses": '"type":"response.completed"'}[route.name]
        assert answer.text.index("HELLO") < answer.text.index(finish)
        assert settle["outcome"] == "completed"
        remembered = [c.payload["text"] for c in control_plane.calls_of("remember")]
        assert remembered == (["HELLO"] if route.name == "responses" else [])

    @pytest.mark.parametrize("refusing", ["remember", "settle"])
    def test_responses_text_released_at_the_end_is_sent_without_the_finish(self, control_plane, provider, refusing):
        responses = ROUTES[2]
        lifecycle(control_plane, responses, provider, output_guardrail="stream")
        control_plane.default("enforce_output_segment", holding_to_the_end)
        control_plane.default(refusing, ControlPlaneError({"status_code": 503, "code": "unavailable",
                                                           "message": "Offline.", "error_type": "api_error"}))
        provider.default(Turn(text=["Hel", "lo"], output_tokens=2).response(responses.dialect))
        with serving(control_plane) as running:
            answer = post(running, responses, True)
            assert wait_for(lambda: control_plane.calls_of("settle"))
        # The released text is output like any other; only the terminal waits for remember and settle.
        assert responses.stream_pieces(answer.text) == ["HELLO"]
        kinds = [e["type"] for e in test_responses_http.stream_events(answer.text)]
        assert not {"response.completed", "response.failed"} & set(kinds)

    def test_a_refused_segment_ends_the_stream_as_failed(self, control_plane, provider, route):
        lifecycle(control_plane, route, provider, output_guardrail="stream")
        control_plane.script("enforce_output_segment", {"action": "allow", "release": "Fine "},
                             {"action": "block"})
        provider.default(Turn(text=["Fine ", "then bad"], output_tokens=5).response(route.dialect))
        with serving(control_plane) as running:
            answer = post(running, route, True)
            settle = final_settle(control_plane)
        assert answer.status_code == 200
        assert route.stream_pieces(answer.text) == ["Fine "]
        assert "then bad" not in answer.text
        assert INCOMPLETE in answer.text
        assert (settle["outcome"], settle["failure"]["safe_message"]) == ("failed", INCOMPLETE)


@dataclass
class ReasoningForm:
    """A rung whose model reasons, on the route that carries its dialect."""
    name: str
    route: Route
    admission: Callable[..., dict]
    answer: Callable[[Turn], object]


THOUGHT = Turn(thinking=["Let me ", "think."], signature="sig-1", text=["Ans", "wer."], output_tokens=6)

REASONING_FORMS = [
    ReasoningForm("anthropic-thinking", ROUTES[1], ROUTES[1].admission,
                  lambda turn: turn.response("anthropic_messages")),
    ReasoningForm("responses-summary", ROUTES[2],
                  lambda arg, url, **o: dict(test_responses_http.admission_for(arg, url, "openai_responses"),
                                             request_id="req-1", **o),
                  lambda turn: test_responses_http.responses_response(turn, "openai_responses")),
    ReasoningForm("compatible-route-digest", ROUTES[0], ROUTES[0].admission,
                  lambda turn: test_responses_http.responses_response(turn, "openai_compatible")),
]


class TestReasoningUnderTheGuard:
    """Reasoning arrives whether or not the client is shown it; under the guardrail it is inspected
    like the answer text before any of it can reach the client, and the answer still completes."""

    @pytest.mark.parametrize("stream", [True, False], ids=["streamed", "buffered"])
    @pytest.mark.parametrize("form", REASONING_FORMS, ids=lambda f: f.name)
    def test_reasoning_is_inspected_and_the_answer_completes(self, control_plane, provider, form, stream):
        route = form.route

        def admit(arg: str) -> str:
            admission = form.admission(arg, provider.url, output_guardrail="stream")
            admission["route"][0]["fireworks_reasoning_route_sha256"] = "route-digest-1"
            return json.dumps(admission)
        script_one_rung_lifecycle(control_plane, authenticate, admit, {"authorization": "Bearer upstream-secret"})
        control_plane.default("remember", "{}")
        control_plane.default("enforce_output_segment", holding_to_the_end)
        control_plane.default("enforce_output", {"action": "allow"})
        provider.default(form.answer(THOUGHT))
        with serving(control_plane) as running:
            answer = post(running, route, stream)
            settle = final_settle(control_plane)
        assert answer.status_code == 200, answer.text
        assert settle["outcome"] == "completed", settle
        if stream:
            segments = [c.payload for c in control_plane.calls_of("enforce_output_segment")]
            assert "Let me think." in [s["pending"] for s in segments if s["final"]]
            # What the client may see of the reasoning is only what the guardrail released.
            assert "Let me" not in answer.text and "think." not in answer.text
            finish = {"chat": '"finish_reason":"stop"', "messages": '"type":"message_stop"',
                      "responses": '"type":"response.completed"'}[route.name]
            assert "".join(route.stream_pieces(answer.text)) == "ANSWER."
            assert answer.text.index("ANSWER.") < answer.text.index(finish)
            assert control_plane.calls_of("enforce_output") == []
            if form.name == "anthropic-thinking":
                # The thinking block is whole: its released text, then its signature.
                assert answer.text.index('"thinking":"LET ME THINK."') < answer.text.index('"signature":"sig-1"')
        else:
            [inspected] = [c.payload for c in control_plane.calls_of("enforce_output")]
            assert inspected["text"] == "Answer."
            assert "Let me think." in inspected["content"]
            assert route.text_of(answer.json()) == "Answer."


class TestStreamedAnsweredWhole:
    @pytest.mark.parametrize("case", [
        {"overrides": {"web_search": {"query": "q", "requests": 1, "results": []}}},
        {"rung": {"reasoning_output_exposed": True}},
    ], ids=["web-search", "exposed-reasoning"])
    def test_what_the_segment_guard_cannot_cover_is_inspected_whole(self, control_plane, provider, route, case):
        lifecycle(control_plane, route, provider, rung=case.get("rung"), output_guardrail="stream",
                  **case.get("overrides", {}))
        control_plane.script("enforce_output", {"action": "allow"})
        provider.default(Turn(text=["Hel", "lo"], output_tokens=2).response(route.dialect))
        with serving(control_plane) as running:
            answer = post(running, route, True)
            settle = final_settle(control_plane)
        assert answer.status_code == 200, answer.text
        assert "".join(route.stream_pieces(answer.text)) == "Hello"
        [inspected] = [c.payload for c in control_plane.calls_of("enforce_output")]
        assert inspected["text"] == "Hello"
        if "web_search" in case.get("overrides", {}):
            # The search is inspected as Messages blocks on every route: its call and its result.
            assert [call["name"] for call in inspected["tool_calls"]] == ["web_search"]
            assert "web_search_tool_result" in [json.loads(entry).get("type") for entry in inspected["content"]]
        assert control_plane.calls_of("enforce_output_segment") == []
        assert settle["outcome"] == "completed"


class TestNativePlan:
    def test_the_plan_runs_on_the_detectors_without_a_call(self, control_plane, provider, route, capfd):
        plan = dict(PLAN, checks=[
            {"check_id": "chk-missing", "capability": "pii", "adapter_id": "nowhere", "action": "block",
             "timeout_ms": 1000},
            {"check_id": "chk-card", "capability": "secrets", "adapter_id": "secrets", "action": "modify",
             "timeout_ms": 60000},
        ], protected=False)
        lifecycle(control_plane, route, provider, output_guardrail="buffer", guardrail_output_plan=plan)
        provider.default(Turn(text=["key sk-", "12345 here"], output_tokens=4).response(route.dialect))
        detectors = {"secrets": native.RegexDetector(json.dumps({"patterns": [r"sk-\d+"], "replacement": "<k>"}))}
        capfd.readouterr()
        with serving(control_plane, serve_kwargs={"guardrail_detectors": detectors}) as running:
            answer = post(running, route, False)
            settle = final_settle(control_plane)
        assert answer.status_code == 200, answer.text
        assert route.text_of(answer.json()) == "key <k> here"
        assert settle["outcome"] == "completed"
        assert control_plane.calls_of("enforce_output") == []

        lines = [line for line in capfd.readouterr().err.splitlines() if '"guardrail_decision"' in line]
        head = ('cvn-gateway-native: {"event":"guardrail_decision","policy_id":"pol-1","organization_id":"org-1",'
                '"identity_id":"idn-1",')
        assert lines[0] == head + '"check_id":"chk-missing","capability":"pii","action":"error","latency_ms":0.0}'
        assert re.fullmatch(re.escape(head + '"check_id":"chk-card","capability":"secrets","action":"modify",'
                                      '"latency_ms":') + r"\d+\.\d+(e-?\d+)?\}", lines[1]), lines[1]
        assert len(lines) == 2

    def test_an_oversized_output_fails_with_a_whole_output_line(self, control_plane, provider, route, capfd):
        plan = dict(PLAN, max_response_bytes=10)
        lifecycle(control_plane, route, provider, guardrail_output_plan=plan)
        provider.default(Turn(text=["far more than ten bytes"], output_tokens=4).response(route.dialect))
        capfd.readouterr()
        with serving(control_plane) as running:
            answer = post(running, route, True)
            settle = final_settle(control_plane)
        assert answer.status_code == 400
        assert route.error_message(answer.json()) == INCOMPLETE
        assert (settle["outcome"], settle["failure"]["safe_message"]) == ("failed", INCOMPLETE)
        lines = [line for line in capfd.readouterr().err.splitlines() if '"guardrail_decision"' in line]
        assert lines == ['cvn-gateway-native: {"event":"guardrail_decision","policy_id":"pol-1",'
                         '"organization_id":"org-1","identity_id":"idn-1","check_id":null,"capability":null,'
                         '"action":"error","latency_ms":0.0}']


class TestNativePlanOfHeldAnswers:
    """An answer the waterfall finishes itself is checked by the admission's plan alone, also when
    the admission asks for no output guardrail; enforce_output is never called."""

    @pytest.mark.parametrize("mode", ["off", "buffer"])
    @pytest.mark.parametrize("limit", [1000, 10], ids=["passed", "oversized"])
    def test_an_empty_answer_is_checked_by_the_plan(self, control_plane, provider, route, mode, limit, capfd):
        lifecycle(control_plane, route, provider, output_guardrail=mode,
                  guardrail_output_plan=dict(PLAN, max_response_bytes=limit))
        provider.default(Turn(output_tokens=0).response(route.dialect))
        capfd.readouterr()
        with serving(control_plane) as running:
            answer = post(running, route, False)
            settle = final_settle(control_plane)
        assert control_plane.calls_of("enforce_output") == []
        lines = [line for line in capfd.readouterr().err.splitlines() if '"guardrail_decision"' in line]
        if limit == 1000:
            assert answer.status_code == 200, answer.text
            assert (settle["outcome"], lines) == ("completed", [])
        else:
            assert answer.status_code == 400
            assert route.error_message(answer.json()) == INCOMPLETE
            assert (settle["outcome"], settle["failure"]["safe_message"]) == ("failed", INCOMPLETE)
            assert len(lines) == 1 and '"check_id":null' in lines[0]


class TestEmptyOutput:
    @pytest.mark.parametrize("decision", ["allow", "block"])
    def test_an_empty_answer_passes_the_waterfall_stage(self, control_plane, provider, route, decision):
        lifecycle(control_plane, route, provider, output_guardrail="buffer")
        control_plane.script("enforce_output", {"action": decision})
        # Finished with no output at all, and none reported: an answer, not a failure.
        provider.default(Turn(output_tokens=0).response(route.dialect))
        with serving(control_plane) as running:
            answer = post(running, route, False)
            settle = final_settle(control_plane)
        [inspected] = [c.payload for c in control_plane.calls_of("enforce_output")]
        assert (inspected["text"], inspected["tool_calls"], inspected["content"]) == ("", [], [])
        # Only Responses output is stored, and only once the guardrail let it pass.
        stored = ["remember"] if route.name == "responses" and decision == "allow" else []
        assert [c.method for c in control_plane.calls if c.method in ("enforce_output", "remember", "settle")] == [
            "enforce_output", *stored, "settle"]
        if decision == "allow":
            assert answer.status_code == 200, answer.text
            assert route.text_of(answer.json()) == ""
            assert (settle["outcome"], settle["failure"]) == ("completed", None)
        else:
            assert answer.status_code == 400
            assert route.error_message(answer.json()) == BLOCKED
            assert (settle["outcome"], settle["failure"]["safe_message"]) == ("failed", BLOCKED)


class TestResponsesProviderItems:
    """A provider that streams its own Responses items: the message item the client sees, and the
    one `remember` retains, hold the released text only, never the provider's own copy of it."""

    @pytest.mark.parametrize("mode", ["stream", "buffer"])
    def test_the_message_item_holds_what_was_released(self, control_plane, provider, mode):
        def admit(arg: str) -> str:
            return json.dumps(dict(test_responses_http.admission_for(arg, provider.url, "openai_responses"),
                                   request_id="req-1", output_guardrail=mode))
        script_one_rung_lifecycle(control_plane, authenticate, admit, {"authorization": "Bearer upstream-secret"})
        control_plane.default("remember", "{}")
        control_plane.default("enforce_output_segment", redacting_segments("secret", "[x]"))
        control_plane.default("enforce_output", {"action": "modify", "replacement_text": "The [x] is out."})
        provider.default(test_responses_http.responses_response(
            Turn(text=["The sec", "ret is ", "out."], output_tokens=5), "openai_responses"))
        responses = next(r for r in ROUTES if r.name == "responses")
        with serving(control_plane) as running:
            answer = post(running, responses, True)
            settle = final_settle(control_plane)
        assert answer.status_code == 200, answer.text
        assert "secret" not in answer.text
        final = test_responses_http.stream_events(answer.text)[-1]
        assert final["type"] == "response.completed"
        assert responses.text_of(final["response"]) == "The [x] is out."
        [remembered] = [c.payload for c in control_plane.calls_of("remember")]
        assert "secret" not in json.dumps(remembered)
        assert "secret" not in json.dumps(remembered)
        if mode == "stream":
            # Released piece by piece into the provider's own item, which closes after the last one.
            assert remembered["text"] == ""
            assert [(m["item_id"], m["text"], m["status"]) for m in remembered["message_outputs"]] == [
                ("msg_up", "The [x] is out.", "completed")]
        else:
            # A replacement is one new text: the provider's item is not shown, nor retained.
            assert (remembered["text"], remembered["message_outputs"]) == ("The [x] is out.", [])
        assert settle["outcome"] == "completed"
