"""The gateway's tool search over HTTP: the model calls the hosted tool, the control plane answers
the round with the next attempt's deployment, the attempt is settled before the next one, and
the client sees the round in its own API's shape and counted in usage."""

from __future__ import annotations

import json

import httpx
import pytest

from support.fake_control_plane import ControlPlaneError
from support.fake_provider import Response
from support.provider_turns import compatible_chunk as chunk
from test_route_chat import ALIAS, KEY, MESSAGES, authenticate
from test_serve import serving

TOOL_SEARCH = {"tool_name": "tool_search", "max_rounds": 2, "deferred": 1, "surface_shape": "chat"}
SEARCH_CALL = {"index": 0, "id": "call_ts1", "type": "function",
               "function": {"name": "tool_search", "arguments": json.dumps({"query": "weather"})}}
SEARCHING = [chunk({"role": "assistant", "tool_calls": [SEARCH_CALL]}), chunk({}, "tool_calls"),
             chunk(usage={"prompt_tokens": 20, "completion_tokens": 5, "total_tokens": 25}), "data: [DONE]\n\n"]
ANSWERING = [chunk({"role": "assistant", "content": "Sunny."}), chunk({}, "stop"),
             chunk(usage={"prompt_tokens": 40, "completion_tokens": 2, "total_tokens": 42}), "data: [DONE]\n\n"]
FOUND = {"type": "function", "name": "get_weather", "parameters": {"type": "object"}}
ROUND = {"call_id": "call_ts1", "query": "weather", "matched": ["get_weather"], "matched_tools": [FOUND]}
SURFACES = {"chat": "/v1/chat/completions", "messages": "/v1/messages", "responses": "/v1/responses"}


def rung(provider_url: str, path: str, payload: dict) -> dict:
    return {"provider": "fake", "deployment_id": "dep-1", "dialect": "openai_compatible",
            "url": provider_url + path, "headers": {}, "timeout_seconds": 30, "idempotency_key": "",
            "upstream_payload": payload}


def admission(provider_url: str, stream: bool) -> dict:
    first = {"model": "up-model", "messages": MESSAGES, "stream": True, "tools": [{"type": "function", "function": {
        "name": "tool_search", "parameters": {"type": "object"}}}]}
    return {"request_id": "req-ts", "alias": ALIAS, "alias_revision_id": "rev-1", "stream": stream,
            "include_usage": stream, "exact_model_id": "up-model", "route_reason": "test",
            "route": [rung(provider_url, "/v1/first", first)], "ignored_parameters": [],
            "maximum_total_attempts": 4, "maximum_same_deployment_attempts": 1, "tool_search": TOOL_SEARCH}


def script(control_plane, provider, stream: bool, round_reply, first_stream=SEARCHING,
           second_stream=ANSWERING) -> dict:
    second = {"model": "up-model", "messages": MESSAGES, "stream": True, "tools": [FOUND]}
    control_plane.default("authenticate", authenticate)
    control_plane.default("admit", json.dumps(admission(provider.url, stream)))
    control_plane.script("start_attempt", {"attempt_id": "att-1", "route_depth": 0},
                         {"attempt_id": "att-2", "route_depth": 0})
    control_plane.default("start_attempt", {"exhausted": True})
    control_plane.default("settle", "{}")
    control_plane.default("abandon", "{}")
    control_plane.default("remember", "{}")
    control_plane.default("tool_search_round", round_reply(rung(provider.url, "/v1/second", second)))
    provider.script("/v1/first", Response.sse(first_stream))
    provider.script("/v1/second", Response.sse(second_stream))
    return second


def body_for(surface: str, stream: bool) -> dict:
    if surface == "responses":
        return {"model": ALIAS, "input": "hi", "stream": stream}
    body = {"model": ALIAS, "messages": MESSAGES, "stream": stream}
    if surface == "messages":
        body["max_tokens"] = 64
    elif stream:
        body["stream_options"] = {"include_usage": True}
    return body


def ask(running, surface: str, stream: bool) -> httpx.Response:
    return httpx.post(running.url + SURFACES[surface], content=json.dumps(body_for(surface, stream)),
                      headers={"authorization": "Bearer " + KEY, "x-api-key": KEY}, timeout=30)


def sse_data(text: str) -> list[dict]:
    return [json.loads(line[6:]) for line in text.splitlines() if line.startswith("data: {")]


def shown_rounds(surface: str, stream: bool, response: httpx.Response) -> tuple[list, dict]:
    """What the client was shown of the search, and the usage it was given."""
    if surface == "chat":
        if stream:
            [usage] = [c["usage"] for c in sse_data(response.text) if c.get("usage")]
        else:
            usage = response.json()["usage"]
        return [], usage
    if surface == "messages":
        if stream:
            events = sse_data(response.text)
            blocks = [e["content_block"] for e in events if e["type"] == "content_block_start"]
            usage = [e["usage"] for e in events if e["type"] == "message_delta"][-1]
        else:
            blocks, usage = response.json()["content"], response.json()["usage"]
        return [b["type"] for b in blocks], usage
    if stream:
        [done] = [e["response"] for e in sse_data(response.text) if e["type"] == "response.completed"]
    else:
        done = response.json()
    return [(i["type"], i.get("tools")) for i in done["output"]], done["usage"]


@pytest.mark.parametrize("stream", [False, True], ids=["buffered", "streamed"])
@pytest.mark.parametrize("surface", list(SURFACES))
def test_a_round_runs_between_attempts_and_is_shown_and_counted(control_plane, provider, surface, stream):
    second = script(control_plane, provider, stream, lambda wire: {"wire": wire, "rounds": [ROUND]})
    with serving(control_plane) as running:
        response = ask(running, surface, stream)
    assert response.status_code == 200, response.text

    [round_call] = [c.payload for c in control_plane.calls_of("tool_search_round")]
    assert round_call == {"request_id": "req-ts", "route_depth": 0, "round": 1,
                          "calls": [{"call_id": "call_ts1", "name": "tool_search",
                                     "arguments": json.dumps({"query": "weather"})}],
                          "usage": {"input_tokens": 20, "output_tokens": 5, "cached_input_tokens": None,
                                    "cache_creation_input_tokens": None, "cache_creation_1h_input_tokens": None,
                                    "reasoning_tokens": None}}
    # The round's attempt is settled before the next; the last settlement carries the count.
    settles = [c.payload for c in control_plane.calls_of("settle")]
    assert [(s["attempt_id"], s["outcome"], s["finalize"]) for s in settles] == [
        ("att-1", "completed", False), ("att-2", "completed", True)]
    assert settles[-1]["tool_search_requests"] == 1
    starts = [c.payload for c in control_plane.calls_of("start_attempt")]
    assert (starts[1]["tool_search_round"], starts[1]["current_depth"]) == (True, 0)
    assert [r.path for r in provider.requests] == ["/v1/first", "/v1/second"]
    assert json.loads(provider.requests[1].body) == second

    shown, usage = shown_rounds(surface, stream, response)
    if surface == "chat":
        assert usage["server_tool_use_details"]["tool_search_requests"] == 1
    elif surface == "messages":
        assert shown == ["server_tool_use", "tool_search_tool_result", "text"]
        assert usage["server_tool_use"]["tool_search_requests"] == 1
    else:
        assert shown[:2] == [("tool_search_call", None), ("tool_search_output", [FOUND])]
        assert shown[2][0] == "message"
        assert usage["server_tool_use_details"]["tool_search_requests"] == 1


def test_an_empty_answer_after_a_round_still_counts_it(control_plane, provider):
    # Nothing to stream: the waterfall finishes the answer itself.
    empty = [chunk({"role": "assistant", "content": ""}), chunk({}, "stop"),
             chunk(usage={"prompt_tokens": 40, "completion_tokens": 0, "total_tokens": 40}), "data: [DONE]\n\n"]
    script(control_plane, provider, False, lambda wire: {"wire": wire, "rounds": [ROUND]}, second_stream=empty)
    with serving(control_plane) as running:
        response = ask(running, "chat", False)
    assert response.status_code == 200, response.text
    assert response.json()["usage"]["server_tool_use_details"] == {"tool_search_requests": 1}


@pytest.mark.parametrize("reply, status, settled", [
    (ControlPlaneError({"status_code": 503, "code": "busy", "message": "Busy.", "error_type": "api_error"}), 500,
     "gateway tool search round failed"),
    ({"inspection_failure": {"failure_class": "guardrail",
                             "safe_message": "The request was blocked by a gateway guardrail."}, "rounds": [ROUND]},
     400, "The request was blocked by a gateway guardrail."),
], ids=["bridge-error", "refused"])
def test_a_failed_or_refused_round_ends_the_request_settled(control_plane, provider, reply, status, settled):
    script(control_plane, provider, False, lambda wire: reply)
    with serving(control_plane) as running:
        response = ask(running, "chat", False)
    assert response.status_code == status, response.text
    assert "Busy." not in response.text
    [settle] = [c.payload for c in control_plane.calls_of("settle")]
    assert (settle["outcome"], settle["finalize"], settle["failure"]["safe_message"]) == ("failed", True, settled)
    assert [r.path for r in provider.requests] == ["/v1/first"]


def test_a_search_after_output_began_is_dropped_and_disclosed(control_plane, provider):
    late_search = [chunk({"role": "assistant", "content": "Let me check."}), chunk({"tool_calls": [SEARCH_CALL]}),
                   *SEARCHING[1:]]
    script(control_plane, provider, False, lambda wire: {"wire": wire, "rounds": [ROUND]}, late_search)
    with serving(control_plane) as running:
        response = ask(running, "chat", False)
    assert response.status_code == 200, response.text
    assert control_plane.calls_of("tool_search_round") == []
    assert response.json()["choices"][0]["message"]["content"] == "Let me check."
    assert response.json()["x-corvane-ignored-parameters"] == ["tool_search->dropped(after_output)"]
