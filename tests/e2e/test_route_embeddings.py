"""POST /v1/embeddings end to end: vectors leave in input order under the alias, the provider's
own members stay behind, a reply that breaks the contract fails over, and the official openai
SDK's embeddings.create works unchanged. The request frame's rows run on this route in
test_route_images.py."""

from __future__ import annotations

import base64
import json
import struct

import openai

from support.fake_provider import Response
from test_audio import gateway, post  # noqa: F401
from test_audio_ladder import control_plane  # noqa: F401
from test_route_chat import KEY
from test_route_images import GRANT, embeddings_admission, rung, settled_endings


def reply(data: list[dict], prompt_tokens: int = 12, **extra) -> Response:
    body = {"object": "list", "model": "provider-model", "data": data,
            "usage": {"prompt_tokens": prompt_tokens, "total_tokens": 99}, **extra}
    return Response.json(200, json.dumps(body))


def test_vectors_in_input_order_under_the_alias(gateway, control_plane, provider):
    control_plane.default("admit_embeddings", embeddings_admission(provider.url, input_count=3))
    control_plane.script("start_attempt", GRANT)
    provider.script("/v1/embeddings", reply([{"index": 2, "embedding": [0.2], "object": "embedding"},
                                             {"index": 0, "embedding": "AAAAAA=="},
                                             {"index": 1, "embedding": []}], id="emb-xyz"))
    r = post(gateway, "/v1/embeddings", content='{"input":["a","b","c"]}')
    assert r.status_code == 200, r.text
    assert r.content == (b'{"object":"list","data":[{"object":"embedding","index":0,"embedding":"AAAAAA=="},'
                         b'{"object":"embedding","index":1,"embedding":[]},'
                         b'{"object":"embedding","index":2,"embedding":[0.2]}],'
                         b'"model":"gw-embed","usage":{"prompt_tokens":12,"total_tokens":12}}')
    assert r.headers["x-request-id"] == "req-emb-1"
    [(_, settled)] = settled_endings(control_plane, 1)
    assert (settled["outcome"], settled["usage"]["input_tokens"], settled["usage"]["output_tokens"]) == \
        ("completed", 12, 0)


def test_a_repeated_index_fails_over_to_the_next_rung(gateway, control_plane, provider):
    second = rung(provider.url, "/second", {"model": "emb-2", "input": ["a", "b"]}, deployment_id="dep-2")
    control_plane.default("admit_embeddings", embeddings_admission(
        provider.url, input_count=2, route=[embeddings_admission(provider.url)["route"][0], second]))
    control_plane.script("start_attempt", GRANT, {"attempt_id": "att-2", "route_depth": 1})
    provider.script("/v1/embeddings", reply([{"index": 0, "embedding": [1]}, {"index": 0, "embedding": [2]}]))
    provider.script("/second", reply([{"embedding": [1]}, {"embedding": [2]}], prompt_tokens=3))
    r = post(gateway, "/v1/embeddings", content="{}")
    assert r.status_code == 200, r.text
    assert [d["embedding"] for d in r.json()["data"]] == [[1], [2]]
    assert r.headers["x-gateway-deployment"] == "dep-2"
    assert json.loads(provider.requests[1].body) == {"model": "emb-2", "input": ["a", "b"]}
    [_, second_start] = control_plane.calls_of("start_attempt")
    assert second_start.payload["failure"]["safe_message"] == "embeddings response indexes are not unique input indexes"


def test_openai_sdk_creates_embeddings(gateway, control_plane, provider):
    vectors = [[0.25, -1.5], [3.0, 0.125]]

    def admit(arg: str) -> str:
        request = json.loads(json.loads(arg)["body"])
        payload = {"model": "emb-up", "input": request["input"]}
        if "encoding_format" in request:
            payload["encoding_format"] = request["encoding_format"]
        return json.dumps(embeddings_admission(provider.url, input_count=len(request["input"]),
                                               route=[rung(provider.url, "/v1/embeddings", payload)]))

    def answer(request) -> Response:
        sent = json.loads(request.body)
        as_text = sent.get("encoding_format") == "base64"
        data = [{"index": i, "embedding": base64.b64encode(struct.pack(f"<{len(v)}f", *v)).decode() if as_text else v}
                for i, v in enumerate(vectors)]
        return reply(data, prompt_tokens=5)

    control_plane.default("admit_embeddings", admit)
    control_plane.script("start_attempt", GRANT)
    provider.script("/v1/embeddings", answer)
    client = openai.OpenAI(base_url=gateway.url + "/v1", api_key=KEY, max_retries=0)
    result = client.embeddings.create(model="gw-embed", input=["first", "second"])
    assert [d.embedding for d in result.data] == vectors
    assert (result.model, result.usage.prompt_tokens, result.usage.total_tokens) == ("gw-embed", 5, 5)
    assert json.loads(provider.requests[0].body)["input"] == ["first", "second"]
