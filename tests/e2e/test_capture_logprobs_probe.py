"""The capture's log-probability probe over HTTP: with a collector that records log probabilities,
a chat request to a probe-capable rung asks the provider for them; a provider that rejects the
parameter is asked again without it and remembered, one that accepts keeps being probed."""

from __future__ import annotations

import json

import httpx
import pytest

import cvn_gateway_native as native
from support.fake_provider import Response
from test_capture_served import Host, Sink, collector_config
from test_route_chat import ALIAS, KEY, MESSAGES, TEXT_STREAM
from test_route_chat_rungs import LOGPROBS_STREAM, TOKENS
from test_serve import serving

REJECTED = Response.json(400, json.dumps({"error": {"message": "logprobs is not supported by this model",
                                                    "type": "invalid_request_error", "param": "logprobs"}}))


def admission_of(provider_url: str, deployment_id: str):
    def admission(arg: str) -> dict:
        upstream = {"model": "up-model", "messages": MESSAGES, "stream": True,
                    "stream_options": {"include_usage": True}}
        rung = {"provider": "fake", "deployment_id": deployment_id, "dialect": "openai_compatible",
                "url": provider_url + "/v1/chat/completions", "headers": {"authorization": "Bearer up"},
                "timeout_seconds": 30, "idempotency_key": "idem-1", "upstream_payload": upstream,
                "capture_logprobs": True}
        return {"request_id": "req-1", "alias": ALIAS, "alias_revision_id": "rev-1", "stream": False,
                "include_usage": False, "exact_model_id": "up-model", "route_reason": "test", "route": [rung],
                "ignored_parameters": [], "maximum_total_attempts": 1, "maximum_same_deployment_attempts": 1}
    return admission


@pytest.fixture
def sink():
    return Sink()


@pytest.fixture
def collector(sink):
    collector = native.CaptureCollector(collector_config(capture_logprobs=True, maximum_response_bytes=1 << 18), sink)
    yield collector
    collector.close(5)


def ask_twice(control_plane, provider, collector, sink, deployment_id: str) -> list[dict]:
    """Two requests in turn; the capture record of each."""
    Host(control_plane, provider, collector, admission_of=admission_of(provider.url, deployment_id))
    control_plane.script("start_attempt", {"attempt_id": "att-2", "route_depth": 0})
    control_plane.script("start_attempt", {"exhausted": True})
    records = []
    with serving(control_plane, capture=collector) as running:
        for nth in (1, 2):
            answer = httpx.post(running.url + "/v1/chat/completions", json={"model": ALIAS, "messages": MESSAGES},
                                headers={"authorization": "Bearer " + KEY}, timeout=30)
            assert answer.status_code == 200, answer.text
            assert answer.json()["choices"][0]["message"]["content"] == "Hello"
            records.append(json.loads(sink.checkpointed(nth)))
    return records


def probed(request) -> bool:
    return json.loads(request.body).get("logprobs") is True


def test_an_accepted_probe_is_captured_and_asked_again(control_plane, provider, collector, sink):
    provider.default(Response.sse(LOGPROBS_STREAM))
    records = ask_twice(control_plane, provider, collector, sink, "dep-probe-accepts")
    assert [probed(r) for r in provider.requests] == [True, True]
    assert [r.header("idempotency-key") for r in provider.requests] == ["idem-1.logprobs"] * 2
    for record in records:
        captured = record["provider_logprobs"]
        assert (captured["logprobs_injected"], captured["truncated"]) == (True, False)
        assert [t["token"] for t in captured["content"]] == [t["token"] for t in TOKENS]
    # The client did not ask for log probabilities and is not shown them.
    assert [c["logprobs"] for r in records for c in r["response"]["body"]["choices"]] == [None, None]


def test_a_rejected_probe_is_resent_without_it_and_remembered(control_plane, provider, collector, sink):
    provider.script("/v1/chat/completions", REJECTED)
    provider.default(Response.sse(TEXT_STREAM))
    records = ask_twice(control_plane, provider, collector, sink, "dep-probe-rejects")
    # The rejection, its re-send without the probe, then the next request without any probe.
    assert [probed(r) for r in provider.requests] == [True, False, False]
    assert [r.header("idempotency-key") for r in provider.requests] == ["idem-1.logprobs", "idem-1", "idem-1"]
    assert all("provider_logprobs" not in record for record in records)
    [first_settle, second_settle] = [c.payload for c in control_plane.calls_of("settle")]
    assert first_settle["outcome"] == second_settle["outcome"] == "completed"
