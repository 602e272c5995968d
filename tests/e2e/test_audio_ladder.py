"""The audio attempt ladder and the request shell's own edges, over HTTP: what each start_attempt
reply leads to, failover and retries, the connected-credential wording, the 64 MiB output limit,
the escalation counters and the request deadline."""

from __future__ import annotations

import json
import socket
import time

import cvn_gateway_native as native
import pytest

from support import audio_providers as ap
from support.fake_control_plane import ControlPlaneError, FakeControlPlane
from support.fake_provider import Response
from test_audio import admit_speech, endings, gateway, one_ending, post, rung  # noqa: F401
from test_route_chat import KEY, authenticate
from test_serve import serving

SPEECH = '{"model":"gw-tts","input":"Hello"}'
OUTPUT_LIMIT = 67_108_864


GRANT = {"attempt_id": "att-1", "route_depth": 0}


@pytest.fixture
def control_plane() -> FakeControlPlane:
    """Each test scripts its own start_attempt replies; the ladder ends exhausted after them."""
    cp = FakeControlPlane()
    cp.default("authenticate", authenticate)
    cp.default("start_attempt", {"exhausted": True})
    cp.default("settle", "{}")
    cp.default("abandon", "{}")
    return cp


def metric(name: str, sub: str | None = None) -> int:
    snapshot = json.loads(native.metrics_snapshot_json())
    return snapshot[name][sub] if sub else snapshot[name]


def speech(running):
    return post(running, "/v1/audio/speech", content=SPEECH)


# (id, start_attempt replies, expected status, code, the endings' methods, provider called)
REPLIES = [
    ("exhausted", [{"exhausted": True}], 502, "all_routes_failed", [], False),
    ("no attempt id", [{"route_depth": 0}], 500, "internal_error", ["abandon"], False),
    ("unreadable", ["not json"], 500, "internal_error", ["abandon"], False),
    ("past the route", [{"attempt_id": "a", "route_depth": 1}], 500, "internal_error", ["settle"], False),
]


@pytest.mark.parametrize("replies, status, code, ends, called",
                         [pytest.param(*row[1:], id=row[0]) for row in REPLIES])
def test_start_attempt_replies(gateway, control_plane, provider, replies, status, code, ends, called):
    control_plane.default("admit_speech", admit_speech(provider.url))
    control_plane.script("start_attempt", *replies)
    provider.default(ap.speech_audio(b"audio"))
    r = speech(gateway)
    assert (r.status_code, r.json()["error"]["code"]) == (status, code), r.text
    if ends:
        assert [one_ending(control_plane)[0]] == ends
    else:
        time.sleep(0.2)
        assert endings(control_plane) == []
    assert bool(provider.requests) == called


def test_exhausted_reply_keeps_its_failure_and_unbilled_mark(gateway, control_plane, provider):
    control_plane.default("admit_speech", admit_speech(provider.url))
    control_plane.default("start_attempt", {"exhausted": True, "known_unbilled": True,
                                            "failure": {"failure_class": "throttled", "safe_message": "slow down",
                                                        "retry_after_seconds": 3}})
    r = speech(gateway)
    assert r.status_code == 429, r.text
    assert r.headers["x-gateway-admission-refused"] == "true"
    assert r.json()["error"]["message"] == "slow down"


def test_start_attempt_error_is_answered_unchanged(gateway, control_plane, provider):
    control_plane.default("admit_speech", admit_speech(provider.url))
    control_plane.script("start_attempt", ControlPlaneError({"status_code": 402, "code": "budget", "message": "No.",
                                                             "error_type": "billing_error"}))
    r = speech(gateway)
    assert (r.status_code, r.json()["error"]["code"]) == (402, "budget")


def test_zero_attempt_limit_means_one_attempt(gateway, control_plane, provider):
    control_plane.default("admit_speech", admit_speech(provider.url, maximum_total_attempts=0,
                                                       route=[rung(provider.url, path="/a"), rung(provider.url,
                                                                                                   path="/b")],
                                                       billing_modes=["c", "c"]))
    control_plane.script("start_attempt", GRANT)
    provider.default(ap.speech_audio(b"", None))
    r = speech(gateway)
    assert (r.status_code, r.json()["error"]["code"]) == (502, "all_routes_failed")
    assert len(control_plane.calls_of("start_attempt")) == 1
    _, settled = one_ending(control_plane)
    assert settled["outcome"] == "failed"


def test_same_rung_retry_counts_an_open_retry(gateway, control_plane, provider):
    control_plane.default("admit_speech", admit_speech(provider.url, maximum_same_deployment_attempts=2))
    control_plane.script("start_attempt", GRANT, {"attempt_id": "a2", "route_depth": 0})
    provider.script("/speech", Response(status=200, headers=[("Content-Type", "audio/mpeg")], chunks=[b"a" * 10, b"b"],
                                        framing="length", disconnect_after=1),
                    ap.speech_audio(b"second"))
    before = metric("open_retries")
    r = speech(gateway)
    assert r.status_code == 200, r.text
    assert r.content == b"second"
    assert metric("open_retries") == before + 1
    starts = [c.payload for c in control_plane.calls_of("start_attempt")]
    assert starts[1]["failure"]["failure_class"] == "transport"
    assert starts[1]["failure"]["retryable_same_deployment"] is True
    assert [s.payload["outcome"] for s in control_plane.calls_of("settle")] == ["failed", "completed"]


def test_connected_credential_failure_is_reworded(gateway, control_plane, provider):
    customer = {**rung(provider.url, path="/speech"), "billing_customer_managed": True}
    control_plane.default("admit_speech", admit_speech(provider.url, route=[customer]))
    control_plane.script("start_attempt", GRANT)
    provider.default(Response.json(401, '{"error":{"message":"bad key","type":"invalid_request_error"}}'))
    r = speech(gateway)
    assert r.json()["error"]["message"].startswith("your connected fakeaudio credential was rejected")


@pytest.mark.parametrize("size, status", [(OUTPUT_LIMIT, 200), (OUTPUT_LIMIT + 1, 502)])
def test_output_limit(gateway, control_plane, provider, size, status):
    control_plane.default("admit_speech", admit_speech(provider.url))
    control_plane.script("start_attempt", GRANT)
    provider.default(ap.speech_audio(b"a" * size))
    r = speech(gateway)
    assert r.status_code == status
    if status == 200:
        assert len(r.content) == size
    else:
        assert r.json()["error"]["code"] == "provider_output_too_large"


@pytest.mark.parametrize("escalate, counter", [(5, "other"), ("host policy and project-backed", "project_alias"),
                                               ("multi-deployment", "deployment_pool")])
def test_escalation_counters(gateway, control_plane, escalate, counter):
    control_plane.default("admit_speech", {"escalate": escalate, "request_id": "r"})
    before = metric("escalated_requests", counter)
    r = speech(gateway)
    assert r.status_code == 500
    assert metric("escalated_requests", counter) == before + 1
    time.sleep(0.2)
    assert endings(control_plane) == []


def test_upload_still_arriving_at_the_deadline(control_plane):
    with serving(control_plane, request_timeout_seconds=0.5) as running:
        with socket.create_connection(("127.0.0.1", running.port), timeout=30) as s:
            s.sendall(b"POST /v1/audio/transcriptions HTTP/1.1\r\nhost: x\r\ncontent-length: 1000\r\n"
                      b"authorization: Bearer " + KEY.encode() + b"\r\ncontent-type: application/json\r\n\r\n{")
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
                if b"request_timeout" in answer:
                    break
    assert answer.startswith(b"HTTP/1.1 408")
    assert control_plane.calls_of("admit_transcription") == []
