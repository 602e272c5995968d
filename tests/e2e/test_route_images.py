"""POST /v1/images/generations end to end with a scripted control plane and a fake provider: the
checked and rebuilt answer with the gateway headers, the request frame it shares with
/v1/embeddings (each row run on both routes), every way out of the direct attempt ladder with
its settle, abandon or neither, and the official openai SDK."""

from __future__ import annotations

import json
import threading
import time

import httpx
import openai
import pytest

from support.fake_control_plane import ControlPlaneError, Raw
from support.fake_provider import Response
from test_audio import endings, gateway, post  # noqa: F401
from test_audio_ladder import control_plane, metric  # noqa: F401  (start_attempt answers exhausted)
from test_route_chat import KEY, wait_for
from test_serve import serving

MALFORMED = "provider returned a malformed response; retry the request"
INTERNAL = ("The gateway request failed. Retry the request; if this persists, ask the gateway operator to inspect "
            "the server logs.")
IMAGES_PAYLOAD = {"model": "img-up", "prompt": "a cat", "n": 1}
EMBEDDINGS_PAYLOAD = {"model": "emb-up", "input": ["a"]}
GRANT = {"attempt_id": "att-1", "route_depth": 0}
OUTPUT_LIMIT = 67_108_864


def rung(provider_url: str, path: str = "/v1/images/generations", payload=None, **extra) -> dict:
    return {"provider": "fakeimg", "deployment_id": "dep-1", "dialect": "openai_compatible", "url": provider_url + path,
            "headers": {"authorization": "Bearer upstream"}, "timeout_seconds": 30, "idempotency_key": "idem-1",
            "upstream_payload": IMAGES_PAYLOAD if payload is None else payload, **extra}


def images_admission(provider_url: str, **overrides) -> dict:
    body = {"request_id": "req-img-1", "alias": "gw-image", "alias_revision_id": "rev-1", "exact_model_id": "img-up",
            "route_reason": "test", "route": [rung(provider_url)], "image_count": 1,
            "maximum_total_attempts": 2, "maximum_same_deployment_attempts": 1}
    body.update(overrides)
    return body


def embeddings_admission(provider_url: str, **overrides) -> dict:
    body = {"request_id": "req-emb-1", "alias": "gw-embed", "alias_revision_id": "rev-2", "exact_model_id": "emb-up",
            "route_reason": "test", "route": [rung(provider_url, "/v1/embeddings", EMBEDDINGS_PAYLOAD)],
            "input_count": 1, "maximum_total_attempts": 2, "maximum_same_deployment_attempts": 1}
    body.update(overrides)
    return body


def image_reply(n: int = 1, **extra) -> Response:
    body = {"created": 1700000000, "data": [{"b64_json": "aW1n", "revised_prompt": "a cat, drawn"}] * n,
            "usage": {"input_tokens": 10, "output_tokens": 20, "total_tokens": 30}, **extra}
    return Response.json(200, json.dumps(body))


def embedding_reply(n: int = 1) -> Response:
    body = {"object": "list", "model": "emb-up", "data": [{"index": i, "embedding": [0.5, float(i)]} for i in range(n)],
            "usage": {"prompt_tokens": 4, "total_tokens": 4}}
    return Response.json(200, json.dumps(body))


# The two routes of one frame: (path, admit method, admission, a passing provider reply).
ROUTES = {
    "images": ("/v1/images/generations", "admit_images", images_admission, image_reply),
    "embeddings": ("/v1/embeddings", "admit_embeddings", embeddings_admission, embedding_reply),
}


def settled_endings(cp, count: int) -> list[tuple[str, dict]]:
    assert wait_for(lambda: len(endings(cp)) >= count)
    time.sleep(0.2)  # a further ending would follow at once
    found = endings(cp)
    assert len(found) == count, found
    return found


def gateway_headers(r: httpx.Response) -> list[tuple[str, str]]:
    return [(k, v) for k, v in r.headers.raw if k.lower().startswith((b"x-gateway", b"x-request", b"x-client"))]


# ---------------------------------------------------------------------------------------------
# The answer

def test_images_answer_is_rebuilt_with_the_gateway_headers(gateway, control_plane, provider):
    control_plane.default("admit_images", images_admission(provider.url))
    control_plane.script("start_attempt", GRANT)
    provider.script("/v1/images/generations", image_reply(quality="high", seed=5))
    body = '{"model":"gw-image","prompt":"a cat"}'
    r = post(gateway, "/v1/images/generations", content=body, headers={"x-client-request-id": b"c\xe9"})
    assert r.status_code == 200, r.text
    assert r.content == (b'{"created":1700000000,"data":[{"b64_json":"aW1n","revised_prompt":"a cat, drawn"}],'
                         b'"quality":"high","usage":{"input_tokens":10,"output_tokens":20,"total_tokens":30}}')
    assert r.headers["content-type"] == "application/json"
    assert gateway_headers(r) == [
        (b"x-request-id", b"req-img-1"), (b"x-gateway-alias", b"gw-image"), (b"x-gateway-alias-revision", b"rev-1"),
        (b"x-gateway-canonical-model", b"img-up"), (b"x-gateway-provider", b"fakeimg"),
        (b"x-gateway-deployment", b"dep-1"), (b"x-gateway-route-depth", b"0"), (b"x-gateway-route-reason", b"test"),
        (b"x-client-request-id", b"c\xe9")]  # the client's byte back as it came (one byte rule)

    [admit] = control_plane.calls_of("admit_images")
    assert list(admit.payload) == ["raw_key", "body", "app_referer", "app_title", "user_agent", "originator"]
    assert (admit.payload["raw_key"], admit.payload["body"]) == (KEY, body)
    [sent] = provider.requests
    assert json.loads(sent.body) == IMAGES_PAYLOAD
    assert (sent.header("idempotency-key"), sent.header("authorization")) == ("idem-1", "Bearer upstream")
    [start] = control_plane.calls_of("start_attempt")
    assert start.payload == {"request_id": "req-img-1", "raw_key": KEY, "attempt_ordinal": 0, "current_depth": None,
                             "failure": None}
    [(method, settled)] = settled_endings(control_plane, 1)
    assert (method, settled["outcome"], settled["finalize"]) == ("settle", "completed", True)
    assert (settled["usage"]["input_tokens"], settled["usage"]["output_tokens"]) == (10, 20)


def test_openai_sdk_generates_an_image(gateway, control_plane, provider):
    def admit(arg: str) -> str:
        request = json.loads(json.loads(arg)["body"])
        payload = {"model": "img-up", "prompt": request["prompt"], "n": request["n"]}
        return json.dumps(images_admission(provider.url, image_count=request["n"], route=[rung(provider.url,
                                                                                           payload=payload)]))
    control_plane.default("admit_images", admit)
    control_plane.script("start_attempt", GRANT)
    provider.script("/v1/images/generations", image_reply(2, size="1024x1024"))
    client = openai.OpenAI(base_url=gateway.url + "/v1", api_key=KEY, max_retries=0)
    result = client.images.generate(model="gw-image", prompt="two cats", n=2)
    assert [d.b64_json for d in result.data] == ["aW1n", "aW1n"]
    assert (result.created, result.size, result.usage.input_tokens) == (1700000000, "1024x1024", 10)
    assert json.loads(provider.requests[0].body)["prompt"] == "two cats"


# ---------------------------------------------------------------------------------------------
# The frame, on both routes

def no_ending(cp) -> bool:
    time.sleep(0.2)
    return endings(cp) == []


@pytest.mark.parametrize("route", ROUTES)
class TestFrame:
    def test_oversize_body_before_the_key(self, gateway, control_plane, route):
        r = httpx.post(gateway.url + ROUTES[route][0], content=b"x" * (OUTPUT_LIMIT + 1), timeout=60)
        assert (r.status_code, r.json()["error"]["code"]) == (413, "request_too_large")
        assert control_plane.calls == []

    def test_missing_key_calls_nobody(self, gateway, control_plane, route):
        r = httpx.post(gateway.url + ROUTES[route][0], content="{}", timeout=60)
        assert (r.status_code, r.json()["error"]["code"]) == (401, "invalid_key")
        assert control_plane.calls == []

    def test_body_not_utf8_after_the_key_check(self, gateway, control_plane, route):
        path, method, _, _ = ROUTES[route]
        r = post(gateway, path, content=b"\xff{}")
        assert (r.status_code, r.json()["error"]["code"]) == (400, "invalid_json")
        assert control_plane.methods_called() == ["authenticate"]

    def test_refused_key_is_answered_unchanged(self, gateway, control_plane, route):
        r = post(gateway, ROUTES[route][0], content="{}", headers={"Authorization": "Bearer other"})
        assert (r.status_code, r.json()["error"]["message"]) == (401, "Unknown key.")

    @pytest.mark.parametrize("reply, abandoned", [
        (Raw("not json"), False),
        (Raw('{"request_id":"r-1"} trailing'), False),
        ({"request_id": "r-1"}, True),  # names a request, lacks the rest
        ([1, 2], False),  # array form, unreadable: names nobody
        (7, False),
    ])
    def test_unreadable_admissions(self, gateway, control_plane, route, reply, abandoned):
        control_plane.default(ROUTES[route][1], reply)
        r = post(gateway, ROUTES[route][0], content="not json either")
        assert (r.status_code, r.json()["error"]["message"]) == (500, INTERNAL)
        assert "x-request-id" not in r.headers
        if abandoned:
            [(method, ending)] = settled_endings(control_plane, 1)
            assert (method, ending["request_id"]) == ("abandon", "r-1")
            assert ending["failure"]["safe_message"] == "gateway admission wire contract failed"
        else:
            assert no_ending(control_plane)
        assert control_plane.calls_of("start_attempt") == []

    @pytest.mark.parametrize("escalate, bucket", [(None, "other"), ("uses a native dialect", "provider_dialect"),
                                                  ("host policy", "host_policy")])
    def test_escalation(self, gateway, control_plane, route, escalate, bucket):
        control_plane.default(ROUTES[route][1], {"escalate": escalate, "request_id": "r-1"})
        before = metric("escalated_requests", bucket)
        r = post(gateway, ROUTES[route][0], content="{}")
        assert r.status_code == 500
        assert r.json()["error"]["message"] == ("The gateway cannot serve this request natively. Ask the gateway "
                                                "operator to inspect the server logs.")
        assert metric("escalated_requests", bucket) == before + 1
        assert no_ending(control_plane)

    def test_admission_in_array_form(self, gateway, control_plane, provider, route):
        path, method, admission, reply = ROUTES[route]
        control_plane.default(method, list(admission(provider.url).values()))
        control_plane.script("start_attempt", GRANT)
        provider.default(reply())
        r = post(gateway, path, content="{}")
        assert r.status_code == 200, r.text
        assert "x-client-request-id" not in r.headers

    def test_undelivered_settlement_discards_the_answer(self, gateway, control_plane, provider, route):
        path, method, admission, reply = ROUTES[route]
        control_plane.default(method, admission(provider.url))
        control_plane.script("start_attempt", GRANT)
        control_plane.default("settle", ControlPlaneError())
        provider.default(reply())
        r = post(gateway, path, content="{}")
        assert (r.status_code, r.json()["error"]["code"]) == (500, "internal_error")
        assert "x-request-id" not in r.headers
        assert len(control_plane.calls_of("settle")) == 4

    def test_header_unsafe_admission_is_refused_before_any_provider(self, gateway, control_plane, provider, route):
        path, method, admission, reply = ROUTES[route]
        control_plane.default(method, admission(provider.url, alias="two\nlines"))
        provider.default(reply())
        r = post(gateway, path, content="{}")
        assert (r.status_code, r.json()["error"]["code"]) == (500, "internal_error")
        [(method_called, ending)] = settled_endings(control_plane, 1)
        assert method_called == "abandon"
        assert provider.requests == [] and control_plane.calls_of("start_attempt") == []


def test_no_execution_slot_before_the_deadline(control_plane, provider):
    # One execution slot, held by a request whose start_attempt is slow; the second waits past
    # its deadline for it.
    control_plane.default("admit_images", images_admission(provider.url))

    def slow_exhausted(arg: str) -> str:
        time.sleep(2.0)
        return '{"exhausted":true}'
    control_plane.script("start_attempt", slow_exhausted)
    with serving(control_plane, max_active_requests=1, callback_permits=4, request_timeout_seconds=1.0) as running:
        first = threading.Thread(target=post, args=(running, "/v1/images/generations"), kwargs={"content": "{}"})
        first.start()
        assert wait_for(lambda: control_plane.calls_of("start_attempt"))
        r = post(running, "/v1/images/generations", content="{}")
        first.join()
    assert (r.status_code, r.json()["error"]["code"]) == (503, "deadline_exceeded")
    assert r.json()["error"]["message"] == "gateway execution queue deadline exceeded"
    assert r.headers["retry-after"] == "2"
    [abandon] = control_plane.calls_of("abandon")
    assert abandon.payload["failure"] == {"failure_class": "timeout",
                                          "safe_message": "gateway execution queue deadline exceeded"}


# ---------------------------------------------------------------------------------------------
# The ladder's exits

# On two rungs, so that a failover-eligible failure may go on. (id, start_attempt replies,
# provider replies, status, code, the endings' methods and finalize flags)
EXITS = [
    ("exhausted at once", [{"exhausted": True}], [], 502, "all_routes_failed", []),
    ("no attempt id", [{"route_depth": 0}], [], 500, "internal_error", [("abandon", None)]),
    ("unreadable grant", ["not json"], [], 500, "internal_error", [("abandon", None)]),
    ("past the route", [{"attempt_id": "a", "route_depth": 2}], [], 500, "internal_error", [("settle", True)]),
    ("start_attempt refused", [ControlPlaneError({"status_code": 402, "code": "budget", "message": "No.",
                                                  "error_type": "billing_error"})], [], 402, "budget", []),
    ("refused after a failed attempt", [GRANT, ControlPlaneError()], [image_reply(2)], 500, "internal_error",
     [("settle", False), ("abandon", None)]),
    ("final failed attempt", [GRANT], [Response.json(400, '{"error":{"message":"bad size","param":"size"}}')],
     400, "invalid_request", [("settle", True)]),
    ("failed then exhausted", [GRANT, {"exhausted": True}], [image_reply(2)], 502, "all_routes_failed",
     [("settle", False)]),
]


@pytest.mark.parametrize("grants, replies, status, code, ends", [pytest.param(*row[1:], id=row[0]) for row in EXITS])
def test_ladder_exits(gateway, control_plane, provider, grants, replies, status, code, ends):
    route = [rung(provider.url), rung(provider.url, "/second")]
    control_plane.default("admit_images", images_admission(provider.url, route=route))
    control_plane.script("start_attempt", *grants)
    provider.script("/v1/images/generations", *replies)
    r = post(gateway, "/v1/images/generations", content="{}")
    assert (r.status_code, r.json()["error"]["code"]) == (status, code), r.text
    if ends:
        assert [(m, p.get("finalize")) for m, p in settled_endings(control_plane, len(ends))] == ends
    else:
        assert no_ending(control_plane)
    assert len(provider.requests) == len(replies)


def test_failover_tells_the_control_plane_what_failed(gateway, control_plane, provider):
    second = rung(provider.url, "/second", deployment_id="dep-2", provider="other")
    control_plane.default("admit_images", images_admission(provider.url, route=[rung(provider.url), second]))
    control_plane.script("start_attempt", GRANT, {"attempt_id": "att-2", "route_depth": 1})
    provider.script("/v1/images/generations", image_reply(2))
    provider.script("/second", image_reply(1))
    r = post(gateway, "/v1/images/generations", content="{}")
    assert r.status_code == 200, r.text
    assert (r.headers["x-gateway-route-depth"], r.headers["x-gateway-provider"]) == ("1", "other")
    assert r.headers["x-gateway-deployment"] == "dep-2"
    starts = [c.payload for c in control_plane.calls_of("start_attempt")]
    assert (starts[1]["attempt_ordinal"], starts[1]["current_depth"]) == (1, 0)
    assert starts[1]["failure"] == {"failure_class": "malformed_response",
                                    "safe_message": "images response count does not match the requested n",
                                    "retryable_same_deployment": False, "failover_eligible": True,
                                    "rejected_parameter": None, "provider_detail": None}
    (_, failed), (_, completed) = settled_endings(control_plane, 2)
    assert (failed["attempt_id"], failed["outcome"], failed["finalize"]) == ("att-1", "failed", False)
    assert failed["opened"] is True and failed["dispatched"] is True
    assert failed["failure"]["safe_message"] == MALFORMED
    assert failed["failure"]["provider_detail"] == "images response count does not match the requested n"
    assert (completed["attempt_id"], completed["outcome"]) == ("att-2", "completed")


def test_undelivered_settlement_of_a_failed_attempt_ends_the_ladder(gateway, control_plane, provider):
    route = [rung(provider.url), rung(provider.url, "/second")]
    control_plane.default("admit_images", images_admission(provider.url, route=route))
    control_plane.script("start_attempt", GRANT, {"attempt_id": "att-2", "route_depth": 1})
    control_plane.default("settle", ControlPlaneError())
    provider.script("/v1/images/generations", image_reply(2))
    r = post(gateway, "/v1/images/generations", content="{}")
    assert (r.status_code, r.json()["error"]["code"]) == (500, "internal_error")
    # A later rung would have taken the failure, but nobody is asked again.
    assert len(control_plane.calls_of("start_attempt")) == 1 and len(provider.requests) == 1
    # The four tries of the provisional settlement (the guard's release may send it again later).
    settles = [c.payload for c in control_plane.calls_of("settle")][:4]
    assert [(s["attempt_id"], s["finalize"]) for s in settles] == [("att-1", False)] * 4


def test_exhausted_reply_keeps_its_unbilled_mark(gateway, control_plane, provider):
    control_plane.default("admit_images", images_admission(provider.url))
    control_plane.default("start_attempt", {"exhausted": True, "known_unbilled": True,
                                            "failure": {"failure_class": "throttled", "safe_message": "slow down"}})
    r = post(gateway, "/v1/images/generations", content="{}")
    assert r.status_code == 429
    assert r.headers["x-gateway-admission-refused"] == "true"


def test_throttled_provider_is_retried_at_once_on_the_next_rung(gateway, control_plane, provider):
    second = rung(provider.url, "/second")
    control_plane.default("admit_images", images_admission(provider.url, route=[rung(provider.url), second]))
    control_plane.script("start_attempt", GRANT, {"attempt_id": "att-2", "route_depth": 1})
    provider.script("/v1/images/generations", Response.json(429, '{"error":{"message":"slow"}}',
                                                            [("Retry-After", "3600")]))
    provider.script("/second", image_reply())
    r = post(gateway, "/v1/images/generations", content="{}")
    assert r.status_code == 200, r.text
    assert control_plane.calls_of("start_attempt")[1].payload["failure"]["failure_class"] == "throttled"


@pytest.mark.parametrize("size, status", [(OUTPUT_LIMIT, 502), (OUTPUT_LIMIT + 1, 502)])
def test_output_limit(gateway, control_plane, provider, size, status):
    # At the limit the body is read (and is no JSON); past it the declared length is refused unread.
    control_plane.default("admit_images", images_admission(provider.url, maximum_total_attempts=1))
    control_plane.script("start_attempt", GRANT)
    provider.default(Response(status=200, headers=[("Content-Type", "application/json")], chunks=[b" " * size],
                              framing="length"))
    r = post(gateway, "/v1/images/generations", content="{}")
    assert r.status_code == status
    [(_, settled)] = settled_endings(control_plane, 1)
    if size == OUTPUT_LIMIT:
        assert r.json()["error"]["code"] == "all_routes_failed"
        assert settled["failure"]["provider_detail"] == "images response is not JSON"
    else:
        assert r.json()["error"]["code"] == "provider_output_too_large"
        assert settled["failure"]["provider_detail"] == "provider output exceeded the gateway response limit"


def test_stalled_body_is_the_images_timeout(gateway, control_plane, provider):
    control_plane.default("admit_images", images_admission(provider.url, maximum_total_attempts=1,
                                                           route=[rung(provider.url, timeout_seconds=0.3)]))
    control_plane.script("start_attempt", GRANT)
    provider.default(Response(status=200, headers=[("Content-Type", "application/json")], chunks=[b"{", b"}"],
                              delay=[0.0, 2.0], framing="chunked"))
    r = post(gateway, "/v1/images/generations", content="{}")
    assert (r.status_code, r.json()["error"]["code"]) == (503, "deadline_exceeded")
    assert r.json()["error"]["message"] == "provider did not finish the images response in time"
