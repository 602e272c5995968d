"""Hosted web-search results on /v1/messages and /v1/responses: the admission's search is shown
in the client's own shape (Messages server tool blocks, the Responses web_search_call item with
url-citation annotations on the answer) and counted in usage, buffered and streamed. Chat is
covered in test_route_chat_web_search."""

from __future__ import annotations

import json

import httpx
import pytest

from support.fake_provider import Response
from support.provider_turns import compatible_chunk as chunk
from test_route_chat import ALIAS, KEY, MESSAGES, authenticate
from test_serve import serving
from test_waterfall_tool_search import SURFACES, body_for, rung, sse_data

SEARCH = {"query": "weather", "requests": 2, "include_sources": True,
          "results": [{"url": "https://a.example/w", "title": "A"}, {"url": "https://b.example", "title": "B"}]}
ANSWER = "Sunny [1], mild [2]."
STREAM = [chunk({"role": "assistant", "content": ANSWER}), chunk({}, "stop"),
          chunk(usage={"prompt_tokens": 30, "completion_tokens": 6, "total_tokens": 36}), "data: [DONE]\n\n"]
RESULTS = [{"type": "web_search_result", "url": "https://a.example/w", "title": "A", "encrypted_content": "",
            "page_age": None},
           {"type": "web_search_result", "url": "https://b.example", "title": "B", "encrypted_content": "",
            "page_age": None}]


def ask(control_plane, provider, surface: str, stream: bool) -> httpx.Response:
    admission = {"request_id": "req-ws", "alias": ALIAS, "alias_revision_id": "rev-1", "stream": stream,
                 "include_usage": stream, "exact_model_id": "up-model", "route_reason": "test",
                 "route": [rung(provider.url, "/v1/up", {"model": "m", "messages": MESSAGES, "stream": True})],
                 "ignored_parameters": [], "maximum_total_attempts": 1, "maximum_same_deployment_attempts": 1,
                 "web_search": SEARCH}
    control_plane.default("authenticate", authenticate)
    control_plane.default("admit", json.dumps(admission))
    control_plane.script("start_attempt", {"attempt_id": "att-1", "route_depth": 0})
    control_plane.default("start_attempt", {"exhausted": True})
    control_plane.default("settle", "{}")
    control_plane.default("remember", "{}")
    provider.script("/v1/up", Response.sse(STREAM))
    with serving(control_plane) as running:
        return httpx.post(running.url + SURFACES[surface], content=json.dumps(body_for(surface, stream)),
                          headers={"authorization": "Bearer " + KEY, "x-api-key": KEY}, timeout=30)


@pytest.mark.parametrize("stream", [False, True], ids=["buffered", "streamed"])
def test_messages_shows_the_search_as_server_tool_blocks(control_plane, provider, stream):
    response = ask(control_plane, provider, "messages", stream)
    assert response.status_code == 200, response.text
    if stream:
        events = sse_data(response.text)
        blocks = [e["content_block"] for e in events if e["type"] == "content_block_start"]
        inputs = [e["delta"]["partial_json"] for e in events
                  if e["type"] == "content_block_delta" and e["delta"]["type"] == "input_json_delta"]
        text = "".join(e["delta"]["text"] for e in events
                       if e["type"] == "content_block_delta" and e["delta"]["type"] == "text_delta")
        usage = [e["usage"] for e in events if e["type"] == "message_delta"][-1]
        assert inputs == ['{"query":"weather"}']
    else:
        blocks, usage = response.json()["content"], response.json()["usage"]
        text = blocks[2]["text"]
        assert blocks[0]["input"] == {"query": "weather"}
    use, result = blocks[0], blocks[1]
    assert (use["type"], use["name"], result["type"]) == ("server_tool_use", "web_search", "web_search_tool_result")
    assert result["tool_use_id"] == use["id"] and use["id"].startswith("srvtoolu_")
    assert result["content"] == RESULTS
    assert text == ANSWER
    assert usage["server_tool_use"] == {"web_search_requests": 2}


@pytest.mark.parametrize("stream", [False, True], ids=["buffered", "streamed"])
def test_responses_shows_the_search_item_and_cites_its_sources(control_plane, provider, stream):
    response = ask(control_plane, provider, "responses", stream)
    assert response.status_code == 200, response.text
    if stream:
        events = sse_data(response.text)
        [done] = [e["response"] for e in events if e["type"] == "response.completed"]
        added = [e["item"]["type"] for e in events if e["type"] == "response.output_item.added"]
        assert added == ["web_search_call", "message"]
    else:
        done = response.json()
    search, message = done["output"]
    assert search["type"] == "web_search_call" and search["status"] == "completed"
    assert search["action"] == {"type": "search", "query": "weather",
                                "sources": [{"type": "url", "url": "https://a.example/w"},
                                            {"type": "url", "url": "https://b.example"}]}
    [part] = message["content"]
    assert part["text"] == ANSWER
    assert part["annotations"] == [
        {"type": "url_citation", "url": "https://a.example/w", "title": "A", "start_index": 6, "end_index": 9},
        {"type": "url_citation", "url": "https://b.example", "title": "B", "start_index": 16, "end_index": 19}]
    assert done["usage"]["server_tool_use_details"] == {"web_search_requests": 2}
