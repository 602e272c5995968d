"""Answers where the transport and a route meet: a refusal given while an HTTP/2 client is still
uploading reaches the SDK and leaves the connection usable; statuses that carry no body go
without one on both transports; admission texts beyond Latin-1 are served on every route that
names them in its headers, as chat serves them."""

from __future__ import annotations

import io
import json

import httpx
import openai
import pytest

from support.fake_provider import FakeProvider
from test_chaos import admission, endings
from test_client_departure import WHOLE_SURFACES
from test_route_chat import KEY, authenticate, wait_for
from test_serve import client_factory, serving  # noqa: F401  (a fixture)


def h2_client(running, **kw) -> httpx.Client:
    return httpx.Client(base_url=running.url, http1=False, http2=True, timeout=20, **kw)


# ---------------------------------------------------------------------------------------------
# Early answers over HTTP/2

def _file_upload(sdk: openai.OpenAI):
    return sdk.files.create(file=("in.jsonl", io.BytesIO(b"x" * (1 << 20))), purpose="batch")


def _transcription(sdk: openai.OpenAI):
    return sdk.audio.transcriptions.create(model="m", file=("a.wav", io.BytesIO(b"x" * (1 << 20))))


def _speech(sdk: openai.OpenAI):
    # Eight times the route's body limit.
    return sdk.audio.speech.create(model="m", voice="alloy", input="x" * (1 << 20))


@pytest.mark.parametrize("call, key, refusal, status", [
    (_file_upload, "sk-wrong", openai.AuthenticationError, 401),
    (_transcription, "sk-wrong", openai.AuthenticationError, 401),
    (_speech, KEY, openai.APIStatusError, 413),
], ids=["file-upload-key", "transcription-key", "speech-too-large"])
def test_a_refusal_before_the_upload_ends_reaches_the_sdk_over_http2(control_plane, call, key, refusal, status):
    """A key checked before the body is read, a body over the route's limit: the SDK still gets
    the refusal, at once, rather than a timeout (retried twice) or a protocol error, and the
    connection then takes a whole upload."""
    control_plane.default("authenticate", authenticate)
    control_plane.default("file_create", {"status": 200, "body": {"id": "file-1", "object": "file", "bytes": 1,
                                                                   "created_at": 1, "filename": "in.jsonl",
                                                                   "purpose": "batch", "status": "processed"}})
    with serving(control_plane) as running, h2_client(running) as http:
        refused = openai.OpenAI(base_url=running.url + "/v1", api_key=key, http_client=http, max_retries=0)
        with pytest.raises(refusal) as raised:
            call(refused)
        assert raised.value.status_code == status
        accepted = openai.OpenAI(base_url=running.url + "/v1", api_key=KEY, http_client=http, max_retries=0)
        assert _file_upload(accepted).id == "file-1"
    assert [c for c in control_plane.methods_called() if c.startswith("admit")] == []


# ---------------------------------------------------------------------------------------------
# Bodiless statuses

@pytest.mark.parametrize("status", [204, 304])
def test_a_bodiless_status_from_the_control_plane_goes_without_a_body(control_plane, client_factory, status):
    control_plane.default("authenticate", authenticate)
    control_plane.default("batch_retrieve", {"status": status, "body": {"id": "b1"}})
    with serving(control_plane) as running, client_factory(running) as client:
        for _ in range(2):  # and the connection serves the next request
            answer = client.get("/v1/batches/b1", headers={"authorization": "Bearer " + KEY})
            assert (answer.status_code, answer.content) == (status, b"")
            assert "content-length" not in answer.headers and "transfer-encoding" not in answer.headers
        assert client.get("/health/live").status_code == 200


# ---------------------------------------------------------------------------------------------
# Admission texts beyond Latin-1

# Speech with an audio reply, transcription, images, embeddings and both decision routes.
DIRECT_SURFACES = WHOLE_SURFACES


def _renamed(record: dict, **texts) -> dict:
    record = {**record, **{k: v for k, v in texts.items() if k in ("alias", "route_reason")}}
    record["route"] = [{**rung, "deployment_id": texts["deployment_id"]} for rung in record["route"]]
    return record


@pytest.mark.parametrize("surface", DIRECT_SURFACES, ids=[s.name for s in DIRECT_SURFACES])
def test_admission_texts_beyond_latin1_are_served_with_question_marks(control_plane, surface):
    """The builders' one header rule: a character beyond U+00FF goes as "?" and Latin-1 as its
    byte; only a control character cannot go at all, and that admission is abandoned unserved."""
    texts = [{"alias": "模型", "route_reason": "primary – cheapest", "deployment_id": "dép-ü"},
             {"alias": "line\nbreak", "route_reason": "r", "deployment_id": "d"}]
    with FakeProvider() as provider:
        provider.default(surface.reply(surface.events()))
        control_plane.default("authenticate", authenticate)
        control_plane.script(surface.admit_method,
                             *[lambda arg, t=t: json.dumps(_renamed(admission(surface, arg, provider.url, 1, 30.0),
                                                                    **t)) for t in texts])
        control_plane.default("start_attempt", {"attempt_id": "att-1", "route_depth": 0})
        control_plane.default("sign_dispatch", {"headers": {}})
        control_plane.default("settle", "{}")
        control_plane.default("abandon", "{}")
        with serving(control_plane) as running:
            served = httpx.post(running.url + surface.path, json=surface.body(False), headers=surface.headers,
                                timeout=30)
            refused = httpx.post(running.url + surface.path, json=surface.body(False), headers=surface.headers,
                                 timeout=30)
            assert wait_for(lambda: len(endings(control_plane)) == 2)
    assert served.status_code == 200, served.text
    raw = {k.lower(): v for k, v in served.headers.raw}
    assert raw[b"x-gateway-alias"] == b"??"
    assert raw[b"x-gateway-route-reason"] == b"primary ? cheapest"
    assert raw[b"x-gateway-deployment"] == "dép-ü".encode("latin-1")
    assert refused.status_code == 500
    assert [(m, p.get("outcome")) for m, p in endings(control_plane)] == [("settle", "completed"), ("abandon", None)]
    assert len(provider.requests) == 1

