"""Hosted web-search results on /v1/chat/completions: the admission's sources become url-citation
annotations on the answer and its search count goes into usage, streamed and buffered."""

from __future__ import annotations

import json

import httpx
import pytest

from support.fake_control_plane import script_one_rung_lifecycle
from support.fake_provider import Response
from support.provider_turns import compatible_chunk as chunk
from test_route_chat import ALIAS, KEY, MESSAGES, admission_for, authenticate
from test_serve import serving

SEARCH = {"query": "weather", "requests": 2, "include_sources": True,
          "results": [{"url": "https://a.example/w", "title": "A"}, {"url": "", "title": "none"},
                      {"url": "https://c.example", "title": "C"}]}
ANSWER = ["Sunny ☀ [1", "]; see https://c.example [2][3]."]
STREAM = [chunk({"role": "assistant", "content": ANSWER[0]}), chunk({"content": ANSWER[1]}), chunk({}, "stop"),
          chunk(usage={"prompt_tokens": 7, "completion_tokens": 9, "total_tokens": 16}), "data: [DONE]\n\n"]


def citation(url: str, title: str, start: int, end: int) -> dict:
    return {"type": "url_citation", "url_citation": {"url": url, "title": title, "start_index": start,
                                                     "end_index": end}}


# Characters, not bytes: the sun before the marker counts once.
CITATIONS = [citation("https://a.example/w", "A", 8, 11), citation("https://c.example", "C", 17, 34),
             citation("https://c.example", "C", 38, 41)]


@pytest.mark.parametrize("stream", [False, True], ids=["buffered", "streamed"])
def test_sources_become_annotations_and_usage(control_plane, provider, stream):
    script_one_rung_lifecycle(control_plane, authenticate,
                              lambda arg: admission_for(arg, provider.url, web_search=SEARCH, include_usage=stream),
                              {})
    provider.script("/v1/chat/completions", Response.sse(STREAM))
    body = {"model": ALIAS, "messages": MESSAGES, "stream": stream}
    if stream:
        body["stream_options"] = {"include_usage": True}
    with serving(control_plane) as running:
        response = httpx.post(running.url + "/v1/chat/completions", content=json.dumps(body),
                              headers={"authorization": "Bearer " + KEY}, timeout=30)
    assert response.status_code == 200, response.text

    if not stream:
        message = response.json()["choices"][0]["message"]
        assert message["content"] == "".join(ANSWER)
        assert message["annotations"] == CITATIONS
        usage = response.json()["usage"]
    else:
        chunks = [json.loads(line[6:]) for line in response.text.splitlines() if line.startswith("data: {")]
        annotated = [c["choices"][0]["delta"]["annotations"] for c in chunks
                     if c["choices"] and "annotations" in c["choices"][0]["delta"]]
        assert annotated == [CITATIONS]
        [usage] = [c["usage"] for c in chunks if c.get("usage")]
    assert usage["server_tool_use_details"] == {"web_search_requests": 2}


EMPTY = [chunk({"role": "assistant", "content": ""}), chunk({}, "stop"),
         chunk(usage={"prompt_tokens": 7, "completion_tokens": 0, "total_tokens": 7}), "data: [DONE]\n\n"]


def test_an_empty_answer_the_waterfall_finished_shows_the_search_too(control_plane, provider):
    script_one_rung_lifecycle(control_plane, authenticate,
                              lambda arg: admission_for(arg, provider.url, web_search=SEARCH), {})
    provider.script("/v1/chat/completions", Response.sse(EMPTY))
    body = {"model": ALIAS, "messages": MESSAGES, "stream": False}
    with serving(control_plane) as running:
        response = httpx.post(running.url + "/v1/chat/completions", content=json.dumps(body),
                              headers={"authorization": "Bearer " + KEY}, timeout=30)
    assert response.status_code == 200, response.text
    assert response.json()["choices"][0]["message"]["annotations"] == []
    assert response.json()["usage"]["server_tool_use_details"] == {"web_search_requests": 2}
