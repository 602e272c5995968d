"""Explicit context caches on a Gemini rung over HTTP: the control plane's preparation decides;
the gateway counts, creates or renews the cache at the provider, reports each outcome, and sends
the generation with the cache-bound payload only when the control plane confirmed it."""

from __future__ import annotations

import datetime
import json
import time

import httpx
import pytest

from support.fake_control_plane import ControlPlaneError, script_one_rung_lifecycle
from support.fake_provider import Response
from support.provider_host import ProviderHost
from test_route_chat import ALIAS, KEY, MESSAGES, authenticate
from test_serve import serving

HOST = "generativelanguage.googleapis.com"
GENERATE = "/v1beta/models/gemini-test:streamGenerateContent"
COLLECTION = "/v1beta/cachedContents"
COUNT = "/v1beta/models/gemini-test:countTokens"
CONTENTS = [{"role": "user", "parts": [{"text": "Summarize the manual."}]}]
SYSTEM = {"parts": [{"text": "You are terse."}]}
ACCOUNTING = "explicit cache accounting could not be confirmed; contact the gateway operator"
STREAM = ["data: " + json.dumps({
    "candidates": [{"content": {"role": "model", "parts": [{"text": "Short."}]}, "finishReason": "STOP"}],
    "usageMetadata": {"promptTokenCount": 900, "candidatesTokenCount": 2, "cachedContentTokenCount": 800,
                      "totalTokenCount": 902}}) + "\n\n"]


def stamp(seconds_ahead: int) -> tuple[str, int]:
    at = int(time.time()) + seconds_ahead
    text = datetime.datetime.fromtimestamp(at, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    return text, at


@pytest.fixture
def gemini(tmp_path, monkeypatch):
    host = ProviderHost(tmp_path, HOST)
    for name, value in host.environment().items():
        monkeypatch.setenv(name, value)
    monkeypatch.delenv("NO_PROXY", raising=False)
    monkeypatch.delenv("no_proxy", raising=False)
    yield host
    host.close()


def admission(arg: str, automatic_cache: bool = False) -> dict:
    rung = {"provider": "google", "deployment_id": "dep-g", "dialect": "gemini_generate_content",
            "url": f"https://{HOST}{GENERATE}?alt=sse&key=SECRET", "headers": {"x-goog-api-key": "SECRET"},
            "timeout_seconds": 30, "idempotency_key": "",
            "upstream_payload": {"systemInstruction": SYSTEM, "contents": CONTENTS},
            "explicit_cache": True, "automatic_cache": automatic_cache}
    return {"request_id": "req-g", "alias": ALIAS, "alias_revision_id": "rev-1", "stream": False,
            "include_usage": False, "exact_model_id": "gemini-test", "route_reason": "test", "route": [rung],
            "ignored_parameters": [], "maximum_total_attempts": 1, "maximum_same_deployment_attempts": 1}


def ask(control_plane, *, automatic_cache: bool = False) -> httpx.Response:
    script_one_rung_lifecycle(control_plane, authenticate,
                              lambda arg: admission(arg, automatic_cache), {})
    with serving(control_plane) as running:
        return httpx.post(running.url + "/v1/chat/completions",
                          content=json.dumps({"model": ALIAS, "messages": MESSAGES}),
                          headers={"authorization": "Bearer " + KEY}, timeout=30)


def calls(control_plane, method: str) -> list[dict]:
    return [json.loads(c.arg) for c in control_plane.calls_of(method)]


def generation_body(provider) -> dict:
    [generation] = [r for r in provider.requests if r.path.startswith(GENERATE)]
    return json.loads(generation.body)


def test_a_created_cache_is_counted_created_reported_and_used(control_plane, gemini, capfd):
    expire_text, expires_at = stamp(240)
    created_text, _ = stamp(-1)
    control_plane.default("prepare_explicit_cache", {
        "state": "create", "operation_id": "op-1", "resource_prefix": "cachedContents/",
        "url": f"https://{HOST}{COLLECTION}?key=SECRET",
        "payload": {"model": "models/gemini-test", "systemInstruction": SYSTEM, "contents": CONTENTS,
                    "expireTime": expire_text},
        "expires_at": expires_at, "measure_tokens": True, "minimum_tokens": 512})
    bound = {"cachedContent": "cachedContents/c1", "contents": [{"role": "user", "parts": [{"text": "Go."}]}]}
    control_plane.default("finish_explicit_cache", {"state": "ready", "payload": bound, "expires_at": expires_at})
    provider = gemini.provider
    provider.script(COUNT, Response.json(200, '{"totalTokens": 812}'))
    provider.script(COLLECTION, Response.json(200, json.dumps({
        "name": "cachedContents/c1", "expireTime": expire_text, "createTime": created_text,
        "usageMetadata": {"totalTokenCount": 812}})))
    provider.script(GENERATE, Response.sse(STREAM))

    response = ask(control_plane, automatic_cache=True)
    assert response.status_code == 200, response.text
    assert response.json()["choices"][0]["message"]["content"] == "Short."

    assert calls(control_plane, "prepare_explicit_cache") == [{"request_id": "req-g", "deployment_id": "dep-g"}]
    [finish] = calls(control_plane, "finish_explicit_cache")
    assert finish == {"request_id": "req-g", "deployment_id": "dep-g", "operation_id": "op-1", "outcome": "ready",
                      "http_status": 200, "name": "cachedContents/c1", "expire_time": expire_text,
                      "create_time": created_text, "total_tokens": 812}
    assert [r.path for r in provider.requests] == [COUNT, f"{COLLECTION}?key=SECRET", f"{GENERATE}?alt=sse&key=SECRET"]
    count, create, _ = provider.requests
    assert json.loads(count.body) == {"systemInstruction": SYSTEM, "contents": CONTENTS}
    assert create.header("x-goog-api-key") == "SECRET" and create.header("idempotency-key") is None
    assert generation_body(provider) == bound
    # The tokens written to the new cache are billed as cache creation.
    [settle] = calls(control_plane, "settle")
    assert settle["usage"]["cache_creation_input_tokens"] == 800
    assert gemini.proxy.targets and set(gemini.proxy.targets) == {f"{HOST}:443"}
    assert "SECRET" not in capfd.readouterr().err


def test_a_ready_cache_is_renewed_under_its_grant_and_used(control_plane, gemini):
    old_text, old_at = stamp(60)
    new_text, new_at = stamp(900)
    payload = {"cachedContent": "cachedContents/live", "contents": CONTENTS}
    control_plane.default("prepare_explicit_cache", {
        "state": "ready", "resource_name": "cachedContents/live", "resource_prefix": "cachedContents/",
        "payload": payload, "expires_at": old_at,
        "renew": {"operation_id": "op-r", "expires_at": new_at, "expire_time": new_text}})
    control_plane.default("renew_explicit_cache", "{}")
    provider = gemini.provider
    provider.script("/v1beta/cachedContents/live", Response.json(200, json.dumps({"expireTime": new_text})))
    provider.script(GENERATE, Response.sse(STREAM))

    response = ask(control_plane)
    assert response.status_code == 200, response.text
    patch = provider.requests[0]
    assert (patch.method, patch.path) == ("PATCH", "/v1beta/cachedContents/live?key=SECRET&updateMask=expireTime")
    assert json.loads(patch.body) == {"expireTime": new_text}
    assert calls(control_plane, "renew_explicit_cache") == [
        {"request_id": "req-g", "deployment_id": "dep-g", "operation_id": "op-r", "outcome": "renewed",
         "expire_time": new_text}]
    assert generation_body(provider) == payload


@pytest.mark.parametrize("completion", [{"state": "unavailable"}, {"state": "ready", "payload": {}, "expires_at": 0}],
                         ids=["unavailable", "ready-without-a-cache"])
def test_a_refused_create_is_reported_and_the_rung_runs_uncached(control_plane, gemini, completion):
    expire_text, expires_at = stamp(240)
    control_plane.default("prepare_explicit_cache", {
        "state": "create", "operation_id": "op-1", "resource_prefix": "cachedContents/",
        "url": f"https://{HOST}{COLLECTION}?key=SECRET",
        "payload": {"model": "models/gemini-test", "contents": CONTENTS, "expireTime": expire_text},
        "expires_at": expires_at, "measure_tokens": False, "minimum_tokens": 0})
    control_plane.default("finish_explicit_cache", completion)
    provider = gemini.provider
    provider.script(COLLECTION, Response.json(400, '{"error":{"message":"too small"}}'))
    provider.script(GENERATE, Response.sse(STREAM))

    # A confirmed cache that the gateway never created is an accounting failure, which a rung
    # with automatic caching rides out without the cache.
    response = ask(control_plane, automatic_cache=True)
    assert response.status_code == 200, response.text
    [finish] = calls(control_plane, "finish_explicit_cache")
    assert finish == {"request_id": "req-g", "deployment_id": "dep-g", "operation_id": "op-1", "outcome": "unknown",
                      "http_status": 400}
    assert generation_body(provider) == {"systemInstruction": SYSTEM, "contents": CONTENTS}


def test_an_unconfirmed_cache_fails_a_rung_without_automatic_caching(control_plane, gemini, capfd):
    control_plane.default("prepare_explicit_cache", ControlPlaneError({
        "status_code": 503, "code": "busy", "message": "Busy.", "error_type": "api_error"}))
    response = ask(control_plane)
    assert response.status_code == 502, response.text
    assert response.json()["error"]["message"] == ACCOUNTING
    assert not [r for r in gemini.provider.requests if r.path.startswith(GENERATE)]
    # The request is settled as failed with the accounting failure.
    settled = calls(control_plane, "settle") + calls(control_plane, "abandon")
    assert settled and all(ACCOUNTING in json.dumps(s) for s in settled)
    # No diagnostic line shows the cache URL or its key.
    assert "SECRET" not in capfd.readouterr().err
