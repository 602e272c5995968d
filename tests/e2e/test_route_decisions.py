"""The decision routes end to end: POST /v1/halvorn (native wire) and POST /v1/decisions
(OpenAI-shaped wire) with a scripted control plane and a fake decision provider: the admit
payload, the public replies and headers, replies that fail the answer checks, provider
rejections on both wires, the ladder's own refusals, escalation and the body deadline."""

from __future__ import annotations

import json
import socket
import time

import cvn_gateway_native as native
import httpx
import pytest

from support.fake_control_plane import ControlPlaneError, FakeControlPlane
from support.fake_provider import Response
from test_route_chat import KEY, authenticate, wait_for
from test_serve import serving

MALFORMED = "provider returned a malformed response; retry the request"
WIRE_FAILED = "gateway decision wire contract failed"
GRANT = {"attempt_id": "att-1", "route_depth": 0}
PAYLOAD = {"model": "judge-up", "questions": "prepared by the control plane"}

NATIVE_QUESTIONS = {
    "pick": {"type": "choice", "criteria": {"red": "warm", "blue": "cold"}},
    "rate": {"type": "score", "criteria": ["bad", 1.0, "good"]},
}
NATIVE_ANSWERS = {
    "rate": {"type": "score", "legend": {"0": "bad", "1": 1.0, "2": "good"},
             "probabilities": {"0": 0.25, "1": 0.5, "2": 0.25}, "confidence": 0.9, "score": 1.01},
    "pick": {"type": "choice", "probabilities": {"red": 0.7, "blue": 0.3}, "choice": "red", "confidence": 0.8,
             "rationale": "kept upstream"},
}
OPENAI_QUESTIONS = [
    {"type": "score", "name": "quality", "levels": [{"label": "low"}, {"label": "mid"}, {"label": "high"}]},
    {"type": "choice", "name": "color", "choices": [{"value": "red"}, {"value": True}]},
    {"type": "predicate", "name": "safe"},
]
OPENAI_ANSWERS = [
    {"type": "score", "name": "quality", "score": 2.1, "confidence": 0.9,
     "probabilities": [{"label": "low", "value": 1, "probability": 0.2},
                       {"label": "mid", "value": 2, "probability": 0.5},
                       {"label": "high", "value": 3, "probability": 0.3}]},
    {"type": "refusal", "name": "color", "reason": "declined"},
    {"type": "predicate", "probability": 1},
]
USAGE = {"input_tokens": 100, "output_tokens": 5, "input_tokens_details": {"cached_tokens": 40,
                                                                            "cache_write_tokens": 10}}

WIRES = {
    "halvorn": {"path": "/v1/halvorn", "admit": "admit_decisions", "dialect": "typesafe_halvorn"},
    "openai": {"path": "/v1/decisions", "admit": "admit_openai_decisions", "dialect": "openai_responses"},
}


def rung(provider_url: str, wire: str, path: str = "/decide", **overrides) -> dict:
    body = {"provider": "fakejudge", "deployment_id": "dep-1", "dialect": WIRES[wire]["dialect"],
            "url": provider_url + path, "headers": {"authorization": "Bearer upstream", "Idempotency-Key": "drop"},
            "timeout_seconds": 30, "idempotency_key": "idem-1", "upstream_payload": PAYLOAD,
            "billing_customer_managed": False}
    body.update(overrides)
    return body


def admission(provider_url: str, wire: str, **overrides) -> dict:
    body = {"request_id": "req-d1", "alias": "judge", "alias_revision_id": "rev-1", "exact_model_id": "judge-up",
            "route_reason": "test", "route": [rung(provider_url, wire)], "wire": wire,
            "questions": NATIVE_QUESTIONS if wire == "halvorn" else {},
            "openai_questions": OPENAI_QUESTIONS if wire == "openai" else [],
            "maximum_total_attempts": 3, "maximum_same_deployment_attempts": 1}
    body.update(overrides)
    return body


def reply(wire: str, answers=None, usage=None) -> Response:
    if wire == "halvorn":
        body = {"answers": NATIVE_ANSWERS if answers is None else answers,
                "usage": {"input_tokens": 12, "output_tokens": 3} if usage is None else usage}
    else:
        body = {"answers": OPENAI_ANSWERS if answers is None else answers, "usage": USAGE if usage is None else usage}
    return Response.json(200, json.dumps(body))


@pytest.fixture
def control_plane() -> FakeControlPlane:
    cp = FakeControlPlane()
    cp.default("authenticate", authenticate)
    cp.default("start_attempt", {"exhausted": True})
    cp.default("settle", "{}")
    cp.default("abandon", "{}")
    return cp


@pytest.fixture
def gateway(control_plane):
    with serving(control_plane) as running:
        yield running


def decide(running, wire: str, content: bytes | str = b'{"model":"judge"}', **headers) -> httpx.Response:
    headers = {"Authorization": f"Bearer {KEY}", **headers}
    return httpx.post(running.url + WIRES[wire]["path"], headers=headers, content=content, timeout=60)


def endings(cp) -> list[tuple[str, dict]]:
    return [(c.method, c.payload) for c in cp.calls if c.method in ("settle", "abandon")]


def final_ending(cp) -> tuple[str, dict]:
    assert wait_for(lambda: any(m == "abandon" or p.get("finalize") for m, p in endings(cp)))
    return endings(cp)[-1]


def metric(name: str, sub: str) -> int:
    return json.loads(native.metrics_snapshot_json())[name][sub]


def error_of(r: httpx.Response) -> tuple[int, str, str]:
    return r.status_code, r.json()["error"]["code"], r.json()["error"]["message"]


# ---------------------------------------------------------------------------------------------
# Answers that pass


def test_native_answer_reaches_the_client_in_question_order(gateway, control_plane, provider):
    control_plane.default("admit_decisions", admission(provider.url, "halvorn"))
    control_plane.script("start_attempt", GRANT)
    provider.default(reply("halvorn"))
    r = decide(gateway, "halvorn", content='not json, judged by the control plane', **{
        "x-client-request-id": "client-7", "x-title": "Judge app", "user-agent": "pytest"})
    assert r.status_code == 200, r.text
    body = r.json()
    assert list(body) == ["id", "model", "answers", "usage"]
    assert body["id"].startswith("decision_") and len(body["id"]) == len("decision_") + 32
    assert body["model"] == "judge"
    assert list(body["answers"]) == ["pick", "rate"]
    assert body["answers"]["pick"] == {"type": "choice", "choice": "red", "confidence": 0.8,
                                       "probabilities": {"red": 0.7, "blue": 0.3}}
    assert list(body["answers"]["rate"]) == ["type", "score", "confidence", "legend", "probabilities"]
    assert body["usage"] == {"input_tokens": 12, "output_tokens": 3}
    gateway_headers = [k for k in r.headers if k.startswith("x-")]
    assert gateway_headers == ["x-request-id", "x-gateway-alias", "x-gateway-alias-revision",
                               "x-gateway-canonical-model", "x-gateway-provider", "x-gateway-deployment",
                               "x-gateway-route-depth", "x-gateway-route-reason", "x-client-request-id"]
    assert (r.headers["x-gateway-provider"], r.headers["x-gateway-route-depth"]) == ("fakejudge", "0")

    [admit] = control_plane.calls_of("admit_decisions")
    assert list(admit.payload) == ["raw_key", "body", "client_ip", "app_referer", "app_title", "user_agent",
                                   "originator"]
    assert admit.payload["body"] == "not json, judged by the control plane"
    assert (admit.payload["app_title"], admit.payload["app_referer"]) == ("Judge app", None)

    [sent] = provider.requests
    assert json.loads(sent.body) == PAYLOAD
    assert sent.header("idempotency-key") is None  # the native wire sends none
    assert sent.header("authorization") == "Bearer upstream"

    method, settled = final_ending(control_plane)
    assert (method, settled["outcome"]) == ("settle", "completed")
    assert (settled["usage"]["input_tokens"], settled["usage"]["output_tokens"]) == (12, 3)


def test_openai_answer_is_passed_through_with_its_usage(gateway, control_plane, provider):
    control_plane.default("admit_openai_decisions", admission(provider.url, "openai"))
    control_plane.script("start_attempt", GRANT)
    provider.default(reply("openai"))
    r = decide(gateway, "openai")
    assert r.status_code == 200, r.text
    assert r.json() == {"model": "judge", "answers": OPENAI_ANSWERS, "usage": USAGE}
    [sent] = provider.requests
    assert sent.header("idempotency-key") == "idem-1"
    _, settled = final_ending(control_plane)
    usage = settled["usage"]
    assert (usage["input_tokens"], usage["cached_input_tokens"], usage["cache_creation_input_tokens"]) == (100, 40, 10)
    assert "x-client-request-id" not in r.headers


# ---------------------------------------------------------------------------------------------
# Replies that fail the checks: the client sees the sanitized error, the settlement the reason.

def native_with(**answer_changes) -> dict:
    answers = json.loads(json.dumps(NATIVE_ANSWERS))
    for question, changes in answer_changes.items():
        answers[question].update(changes)
    return answers


def openai_with(position: int, **changes) -> list:
    answers = json.loads(json.dumps(OPENAI_ANSWERS))
    answers[position].update(changes)
    return answers


BAD_REPLIES = [
    ("native score off its distribution", "halvorn", reply("halvorn", native_with(rate={"score": 1.5})),
     "decision score does not match its probability distribution (score=1.5, expected=1, "
     "probabilities=[0.25,0.5,0.25], rounding_envelope=[0.99,1.01], tolerance=0.000001)"),
    ("native legend integer for a float", "halvorn",
     reply("halvorn", native_with(rate={"legend": {"0": "bad", "1": 1, "2": "good"}})),
     "decision score legend does not match the requested criteria"),
    ("native choice not the most probable", "halvorn",
     reply("halvorn", native_with(pick={"probabilities": {"red": 0.35, "blue": 0.65}})),
     "decision choice is not a highest-probability category"),
    ("native no billable usage", "halvorn", reply("halvorn", usage={"input_tokens": 0, "output_tokens": 0}),
     "decision response reported no billable token usage"),
    ("repeated member", "halvorn", Response.json(200, '{"answers":{},"answers":{}}'),
     "decision response is not strict JSON"),
    ("openai levels from two", "openai",
     reply("openai", openai_with(0, probabilities=[{"label": "low", "value": 2, "probability": 0.2},
                                                   {"label": "mid", "value": 3, "probability": 0.5},
                                                   {"label": "high", "value": 4, "probability": 0.3}])),
     "decision score probability values are not the level positions"),
    ("openai answer named for another question", "openai", reply("openai", openai_with(1, name="b")),
     "decision response question names do not match the request"),
    ("openai cached above input", "openai",
     reply("openai", usage={"input_tokens": 100, "output_tokens": 5,
                            "input_tokens_details": {"cached_tokens": 60, "cache_write_tokens": 50}}),
     "decision cached token counts exceed its input tokens"),
]


@pytest.mark.parametrize("wire, answer, detail", [pytest.param(*row[1:], id=row[0]) for row in BAD_REPLIES])
def test_reply_failing_the_checks(gateway, control_plane, provider, wire, answer, detail):
    control_plane.default(WIRES[wire]["admit"], admission(provider.url, wire))
    control_plane.script("start_attempt", GRANT)
    provider.default(answer)
    r = decide(gateway, wire)
    assert error_of(r) == (502, "all_routes_failed", MALFORMED)
    method, settled = final_ending(control_plane)
    assert (method, settled["outcome"], settled["finalize"]) == ("settle", "failed", True)
    assert settled["failure"]["safe_message"] == MALFORMED
    assert settled["failure"]["provider_detail"] == detail
    assert (settled["opened"], settled["dispatched"]) == (True, True)


def test_failed_answer_still_settles_the_reported_usage(gateway, control_plane, provider):
    control_plane.default("admit_decisions", admission(provider.url, "halvorn"))
    control_plane.script("start_attempt", GRANT)
    provider.default(reply("halvorn", native_with(pick={"choice": "green"})))
    r = decide(gateway, "halvorn")
    assert r.status_code == 502
    _, settled = final_ending(control_plane)
    assert (settled["usage"]["input_tokens"], settled["usage"]["output_tokens"]) == (12, 3)


# ---------------------------------------------------------------------------------------------
# Provider rejections

@pytest.mark.parametrize("wire", ["halvorn", "openai"])
@pytest.mark.parametrize("status, rejected", [(422, True), (500, False)])
def test_rejection_is_marked_and_never_retried_on_the_rung(gateway, control_plane, provider, wire, status,
                                                           rejected):
    control_plane.default(WIRES[wire]["admit"], admission(provider.url, wire, maximum_same_deployment_attempts=3))
    control_plane.script("start_attempt", GRANT)
    provider.default(Response.json(status, '{"error":{"message":"no"}}'))
    r = decide(gateway, wire)
    assert r.status_code in (400, 502), r.text
    method, settled = final_ending(control_plane)
    assert (method, settled["finalize"], settled["decision_provider_rejected"]) == ("settle", True, rejected)
    # Not retried on the same rung although its budget allows it.
    assert len(control_plane.calls_of("start_attempt")) == 1
    assert len(provider.requests) == 1


@pytest.mark.parametrize("wire", ["halvorn", "openai"])
def test_rejected_credential_fails_over_to_the_next_rung(gateway, control_plane, provider, wire):
    route = [rung(provider.url, wire, "/first"), rung(provider.url, wire, "/second", deployment_id="dep-2")]
    control_plane.default(WIRES[wire]["admit"], admission(provider.url, wire, route=route))
    control_plane.script("start_attempt", GRANT, {"attempt_id": "att-2", "route_depth": 1})
    provider.script("/first", Response.json(401, '{"error":{"message":"bad key"}}'))
    provider.script("/second", reply(wire))
    r = decide(gateway, wire)
    assert r.status_code == 200, r.text
    assert r.headers["x-gateway-deployment"] == "dep-2"
    second = control_plane.calls_of("start_attempt")[1].payload
    assert list(second["failure"]) == ["failure_class", "safe_message", "retryable_same_deployment",
                                       "failover_eligible", "rejected_parameter", "provider_detail",
                                       "customer_owned", "retry_after_seconds"]
    assert (second["failure"]["failover_eligible"], second["failure"]["retryable_same_deployment"]) == (True, False)
    assert [s.payload["outcome"] for s in control_plane.calls_of("settle")] == ["failed", "completed"]
    assert control_plane.calls_of("settle")[0].payload["decision_provider_rejected"] is True


# ---------------------------------------------------------------------------------------------
# The ladder's own refusals

def test_rung_of_another_dialect_is_never_called(gateway, control_plane, provider):
    route = [rung(provider.url, "openai", dialect="openai_compatible")]
    control_plane.default("admit_openai_decisions", admission(provider.url, "openai", route=route))
    control_plane.script("start_attempt", GRANT)
    r = decide(gateway, "openai")
    assert error_of(r) == (502, "all_routes_failed", WIRE_FAILED)
    assert provider.requests == []
    _, settled = final_ending(control_plane)
    assert settled["failure"]["failure_class"] == "internal"


def test_grant_past_the_rung_budget_is_refused_unsent(gateway, control_plane, provider):
    route = [rung(provider.url, "halvorn", "/first"), rung(provider.url, "halvorn", "/second")]
    control_plane.default("admit_decisions", admission(provider.url, "halvorn", route=route))
    # A 401 may go to a later rung; the control plane names the spent rung again.
    control_plane.script("start_attempt", GRANT, {"attempt_id": "att-2", "route_depth": 0})
    provider.default(Response.json(401, "{}"))
    r = decide(gateway, "halvorn")
    assert error_of(r)[:2] == (500, "internal_error")
    assert len(provider.requests) == 1
    settles = [c.payload for c in control_plane.calls_of("settle")]
    assert [s["finalize"] for s in settles] == [False, True]
    assert settles[-1]["failure"]["safe_message"] == WIRE_FAILED


# ---------------------------------------------------------------------------------------------
# The handler's own answers

@pytest.mark.parametrize("path, wire", [("halvorn", "openai"), ("openai", "halvorn")])
def test_admission_for_the_other_wire_is_abandoned(gateway, control_plane, provider, path, wire):
    control_plane.default(WIRES[path]["admit"], admission(provider.url, wire))
    r = decide(gateway, path)
    assert error_of(r)[:2] == (500, "internal_error")
    method, abandoned = final_ending(control_plane)
    assert (method, abandoned["request_id"]) == ("abandon", "req-d1")
    assert abandoned["failure"]["safe_message"] == "gateway admission wire contract failed"
    assert control_plane.calls_of("start_attempt") == []


@pytest.mark.parametrize("escalate, counter", [("needs host policy", "host_policy"), (None, "other")])
def test_escalation_is_counted_and_nothing_ended(gateway, control_plane, escalate, counter):
    control_plane.default("admit_decisions", {"escalate": escalate, "request_id": "r"})
    before = metric("escalated_requests", counter)
    r = decide(gateway, "halvorn")
    assert error_of(r) == (500, "internal_error", "The gateway cannot serve this request natively. Ask the gateway "
                                                  "operator to inspect the server logs.")
    assert metric("escalated_requests", counter) == before + 1
    time.sleep(0.2)
    assert endings(control_plane) == []


def test_body_not_utf8_is_refused_after_the_key(gateway, control_plane):
    r = decide(gateway, "openai", content=b'{"model":"\xff"}')
    assert error_of(r)[:2] == (400, "invalid_json")
    assert control_plane.methods_called() == ["authenticate"]


def test_body_late_for_the_deadline(control_plane):
    with serving(control_plane, request_timeout_seconds=0.5) as running:
        with socket.create_connection(("127.0.0.1", running.port), timeout=30) as s:
            s.sendall(b"POST /v1/halvorn HTTP/1.1\r\nhost: x\r\ncontent-length: 1000\r\n\r\n{")
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
                if b"}}" in answer:
                    break
    assert answer.startswith(b"HTTP/1.1 503")
    assert b"retry-after: 2\r\n" in answer.lower()
    assert b"provider did not finish the decision response in time" in answer
    assert [m for m in control_plane.methods_called() if m != "close_thread_resources"] == []


def test_undelivered_settlement_withholds_the_answer(gateway, control_plane, provider):
    control_plane.default("admit_decisions", admission(provider.url, "halvorn"))
    control_plane.script("start_attempt", GRANT)
    control_plane.default("settle", ControlPlaneError())
    provider.default(reply("halvorn"))
    r = decide(gateway, "halvorn")
    assert error_of(r)[:2] == (500, "internal_error")
    assert "x-request-id" not in r.headers
