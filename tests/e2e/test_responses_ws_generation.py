"""response.create messages of a WebSocket session served by the Responses route end to end: a
`websockets` client against serve, the scripted control plane and fake providers in both
Responses dialects; every event checked against the openai SDK's models."""

from __future__ import annotations

import json

import pytest
from openai.types.responses import Response
from websockets.exceptions import ConnectionClosed
from websockets.sync.client import connect

from support.fake_control_plane import ControlPlaneError, FakeControlPlane, script_one_rung_lifecycle
from support.provider_turns import RESPONSES_DIALECTS, responses_response
from test_responses_http import (ALIAS, REQUEST_ID, STREAM_EVENT, TERMINALS, TEXT, admission_for, check_response,
                                 endings, turns_for)
from test_route_chat import KEY, authenticate, wait_for
from test_serve import serving


def lifecycle(control_plane: FakeControlPlane, provider, dialect: str) -> None:
    script_one_rung_lifecycle(control_plane, authenticate,
                              lambda arg: json.dumps(admission_for(arg, provider.url, dialect)),
                              {"authorization": "Bearer upstream-secret"})
    control_plane.default("start_attempt", {"attempt_id": "att-1", "route_depth": 0})
    control_plane.default("remember", "{}")


@pytest.fixture(params=RESPONSES_DIALECTS)
def dialect(request) -> str:
    return request.param


@pytest.fixture
def gateway(control_plane, provider, dialect):
    lifecycle(control_plane, provider, dialect)
    with serving(control_plane) as running:
        yield running


def open_session(running, **headers):
    return connect(f"ws://127.0.0.1:{running.port}/v1/responses", open_timeout=30,
                   additional_headers={"Authorization": f"Bearer {KEY}", **headers})


def create(**members) -> str:
    return json.dumps({"type": "response.create", "model": ALIAS, "input": "hi", **members})


def events_until_terminal(ws) -> list[dict]:
    events = []
    while not events or events[-1]["type"] not in (*TERMINALS, "error"):
        text = ws.recv(timeout=30)
        STREAM_EVENT.validate_json(text)
        events.append(json.loads(text))
    return events


def test_one_session_runs_response_create_messages(gateway, control_plane, provider, dialect):
    turns = turns_for(dialect)
    with open_session(gateway, **{"Idempotency-Key": "op-1", "x-client-request-id": "client-1"}) as ws:
        for turn in turns:
            provider.script("/v1/upstream", responses_response(turn, dialect))
            ws.send(create())
            events = events_until_terminal(ws)
            assert [e["sequence_number"] for e in events] == list(range(len(events)))
            assert [e["type"] for e in events[:2]] == ["response.created", "response.in_progress"]
            check_response(Response.model_validate(events[-1]["response"]), turn)
            arguments = "".join(e["delta"] for e in events if e["type"] == "response.function_call_arguments.delta")
            assert arguments == "".join(t.arguments for t in turn.tools)
        # A prewarm between generations asks nothing of anyone.
        ws.send(create(generate=False))
        assert [json.loads(ws.recv(timeout=30))["type"] for _ in range(3)] == [
            "response.created", "response.in_progress", "response.completed"]
    admits = control_plane.calls_of("admit")
    assert len(admits) == len(turns)
    body = json.loads(admits[0].payload["body"])
    assert body == {"input": "hi", "model": ALIAS, "stream": True}
    # No idempotency key reaches a frame's request: nothing is claimed for replay.
    assert admits[0].payload["idempotency_key"] is None
    assert control_plane.calls_of("claim_scope") == []
    # The upgrade and every generation message authenticate.
    assert len(control_plane.calls_of("authenticate")) == 1 + len(turns)
    assert wait_for(lambda: len(control_plane.calls_of("settle")) == len(turns))
    assert endings(control_plane) == ["remember", "settle"] * len(turns)


@pytest.mark.parametrize("dialect", ["openai_responses"], indirect=True)
def test_refused_requests_are_error_events_on_an_open_session(gateway, control_plane, provider):
    control_plane.script("admit", ControlPlaneError({"status_code": 429, "code": "rate_limited",
                                                    "message": "Slow down.", "error_type": "rate_limit_error",
                                                    "retry_after_seconds": 7}))
    with open_session(gateway) as ws:
        ws.send(create())
        assert json.loads(ws.recv(timeout=30)) == {
            "type": "error", "error": {"message": "Slow down.", "type": "rate_limit_error", "param": None,
                                       "code": "rate_limited"}, "status": 429, "headers": {"retry-after": "7"}}
        provider.script("/v1/upstream", responses_response(TEXT, "openai_responses"))
        ws.send(create())
        assert events_until_terminal(ws)[-1]["type"] == "response.completed"


@pytest.mark.parametrize("dialect", ["openai_responses"], indirect=True)
def test_a_ping_is_answered_while_a_response_streams(gateway, provider):
    answer = responses_response(TEXT, "openai_responses")
    answer.delay = [0.0] * (len(answer.chunks) - 1) + [3.0]  # a pause before the provider's terminal
    provider.script("/v1/upstream", answer)
    with open_session(gateway) as ws:
        ws.send(create())
        assert json.loads(ws.recv(timeout=30))["type"] == "response.created"
        assert ws.ping().wait(30)
        # The provider is still pausing before its last event when the pong is back.
        assert provider.requests[-1].chunks_written < len(answer.chunks)
        assert events_until_terminal(ws)[-1]["type"] == "response.completed"


@pytest.mark.parametrize("dialect", ["openai_responses"], indirect=True)
def test_a_ninth_waiting_message_closes_with_1009(gateway, control_plane, provider):
    answer = responses_response(TEXT, "openai_responses")
    answer.delay = [0.0] * (len(answer.chunks) - 1) + [30.0]
    provider.script("/v1/upstream", answer)
    with open_session(gateway) as ws:
        ws.send(create())
        assert json.loads(ws.recv(timeout=30))["type"] == "response.created"
        for _ in range(9):
            ws.send(create(generate=False))
        with pytest.raises(ConnectionClosed):
            while True:
                ws.recv(timeout=30)
        assert (ws.close_code, ws.close_reason) == (1009, "Pending request limit exceeded")
    # The streaming response was given up, and its request ended as cancelled, never completed.
    assert wait_for(lambda: endings(control_plane) != [])
    [settled] = [c.payload for c in control_plane.calls_of("settle")]
    assert (settled["outcome"], settled["failure"]["failure_class"]) == ("failed", "cancelled")
    assert control_plane.calls_of("remember") == []


def test_the_frame_deadline_ends_the_session(control_plane, provider):
    lifecycle(control_plane, provider, "openai_responses")
    answer = responses_response(TEXT, "openai_responses")
    answer.delay = [0.0] * (len(answer.chunks) - 1) + [30.0]
    provider.script("/v1/upstream", answer)
    with serving(control_plane, request_timeout_seconds=1.0) as running:
        with open_session(running) as ws:
            ws.send(create())
            with pytest.raises(ConnectionClosed):
                while True:
                    event = json.loads(ws.recv(timeout=30))
                    assert event["type"] != "error", event
            assert ws.close_code is None or ws.close_code == 1006
        assert wait_for(lambda: endings(control_plane) != [])
