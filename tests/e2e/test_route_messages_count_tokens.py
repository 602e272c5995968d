"""/v1/messages/count_tokens: the key rule and the Anthropic error shape around the control
plane's count, with the official anthropic SDK and raw HTTP."""

from __future__ import annotations

import json

import anthropic
import httpx
import pytest

from support import raw_http
from support.fake_control_plane import ControlPlaneError
from test_route_chat import KEY, authenticate
from test_serve import serving

INTERNAL_MESSAGE = ("The gateway request failed. Retry the request; if this persists, ask the gateway operator to "
                    "inspect the server logs.")
NO_KEY_BODY = {"type": "error", "error": {"type": "authentication_error",
                                          "message": "A valid API key is required: send x-api-key or Authorization: "
                                                     "Bearer."}}


@pytest.fixture
def gateway(control_plane):
    control_plane.default("authenticate", authenticate)
    control_plane.default("count_tokens", {"input_tokens": 12})
    with serving(control_plane) as running:
        yield running


def post(running, body: bytes, headers: list[tuple[str, str]]) -> httpx.Response:
    return httpx.post(running.url + "/v1/messages/count_tokens", content=body, headers=headers, timeout=30)


def test_sdk_counts_through_the_control_plane(gateway, control_plane):
    client = anthropic.Anthropic(base_url=gateway.url, api_key=KEY, max_retries=0, timeout=30)
    counted = client.beta.messages.count_tokens(model="gw-alias", messages=[{"role": "user", "content": "hi"}],
                                                betas=["b-one", "b-two"])
    assert counted.input_tokens == 12
    [call] = control_plane.calls_of("count_tokens")
    payload = call.payload
    assert list(payload) == ["raw_key", "body", "anthropic_beta"]
    assert payload["raw_key"] == KEY
    assert json.loads(payload["body"])["messages"] == [{"role": "user", "content": "hi"}]
    # The SDK adds its own beta name after the caller's; the header goes on as sent.
    assert payload["anthropic_beta"].split(",")[:2] == ["b-one", "b-two"]
    assert control_plane.calls_of("authenticate")[0].payload == {"raw_key": KEY}


def test_reply_is_passed_on_and_beta_headers_joined(gateway, control_plane):
    control_plane.script("count_tokens", '{"input_tokens":3,"extra":{"b":1,"a":[true]}}')
    response = post(gateway, b"plain words, no JSON", [("x-api-key", KEY), ("anthropic-beta", "a"),
                                                       ("anthropic-beta", "b")])
    assert (response.status_code, response.headers["content-type"]) == (200, "application/json")
    assert response.content == b'{"input_tokens":3,"extra":{"b":1,"a":[true]}}'
    payload = control_plane.calls_of("count_tokens")[0].payload
    assert (payload["body"], payload["anthropic_beta"]) == ("plain words, no JSON", "a,b")
    post(gateway, b"{}", [("x-api-key", KEY)])
    assert control_plane.calls_of("count_tokens")[1].payload["anthropic_beta"] is None


REFUSALS = [
    pytest.param(b"{}", [], 401, NO_KEY_BODY, 0, id="no-key"),
    pytest.param(b"{}", [(b"x-api-key", b"   ")], 401, NO_KEY_BODY, 0, id="blank-api-key"),
    pytest.param(b"{}", [(b"x-api-key", b"k\xe9")], 401, NO_KEY_BODY, 0, id="non-ascii-api-key"),
    pytest.param(b"{}", [(b"x-api-key", b"sk-wrong")], 401,
                 {"type": "error", "error": {"type": "authentication_error", "message": "Unknown key."}}, 1,
                 id="refused-key"),
    pytest.param(b'{"a": "\xff"}', [(b"x-api-key", KEY.encode())], 400,
                 {"type": "error", "error": {"type": "invalid_request_error",
                                             "message": "Request body must contain valid JSON. Re-encode the payload "
                                                        "and resend."}}, 1, id="not-utf8"),
]


@pytest.mark.parametrize("body,headers,status,expected,authenticated", REFUSALS)
def test_refusals_never_reach_the_count(gateway, control_plane, body, headers, status, expected, authenticated):
    response = raw_http.post(gateway.port, "/v1/messages/count_tokens", headers, body)
    assert (response.status, response.json()) == (status, expected)
    assert response.header("x-gateway-admission-refused") is None
    assert len(control_plane.calls_of("authenticate")) == authenticated
    assert control_plane.calls_of("count_tokens") == []


def test_key_precedence_between_api_key_and_bearer(gateway, control_plane):
    post(gateway, b"{}", [("x-api-key", KEY), ("authorization", "Bearer sk-other")])
    raw_http.post(gateway.port, "/v1/messages/count_tokens",
                  [(b"x-api-key", b"bad\xff"), (b"authorization", b"Bearer " + KEY.encode())], b"{}")
    keys = [c.payload["raw_key"] for c in control_plane.calls_of("authenticate")]
    assert keys == [KEY, KEY]


def test_count_failures_in_the_anthropic_shape(gateway, control_plane):
    control_plane.script("count_tokens",
                         ControlPlaneError({"status_code": 429, "code": "slow", "message": "Later.",
                                            "error_type": "rate_limit_error", "retry_after_seconds": 30,
                                            "known_unbilled": True}),
                         "not json")
    limited = post(gateway, b"{}", [("x-api-key", KEY)])
    assert (limited.status_code, limited.headers["retry-after"]) == (429, "30")
    assert limited.json() == {"type": "error", "error": {"type": "rate_limit_error", "message": "Later."}}
    assert "x-gateway-admission-refused" not in limited.headers
    broken = post(gateway, b"{}", [("x-api-key", KEY)])
    assert (broken.status_code, broken.json()) == (
        500, {"type": "error", "error": {"type": "api_error", "message": INTERNAL_MESSAGE}})
