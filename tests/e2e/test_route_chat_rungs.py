"""What a rung's settings do to an answer, end to end through /v1/chat/completions: the rung is
scripted by the fake control plane, the provider by the fake provider, and each case checks what
the client and the control plane were told."""

from __future__ import annotations

import base64
import json
import random
import struct
import time
import zlib

import pytest

from support.fake_provider import Response
from test_route_chat import MESSAGES, TEXT_STREAM, chunk
from test_serve import serving
from test_waterfall_ladder import INSPECTION_UNAVAILABLE, chat, error_body, path_of, rung, streamed_text, wait_for

# The ladder fixture and its helpers live with the ladder tests.
from test_waterfall_ladder import ladder  # noqa: F401  (a fixture)

REFUSAL_TEXT = "I can't help with that."
TOKENS = [{"token": t, "logprob": -0.5, "bytes": list(t.encode()), "top_logprobs": []} for t in ("Hel", "lo")]


def logprobs_chunk(text: str, entry: dict, role: bool = False) -> str:
    delta = {"role": "assistant", "content": text} if role else {"content": text}
    body = {"id": "up-1", "object": "chat.completion.chunk", "created": 1, "model": "up-model",
            "choices": [{"index": 0, "delta": delta, "finish_reason": None, "logprobs": {"content": [entry]}}]}
    return "data: " + json.dumps(body) + "\n\n"


LOGPROBS_STREAM = [logprobs_chunk("Hel", TOKENS[0], role=True), logprobs_chunk("lo", TOKENS[1]), *TEXT_STREAM[2:]]


def png_of_noise(side: int) -> bytes:
    """An RGB PNG of incompressible pixels, so its data URL is a few megabytes."""
    noise = random.Random(7)
    rows = b"".join(b"\x00" + noise.randbytes(side * 3) for _ in range(side))

    def part(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + part(b"IHDR", header) + part(b"IDAT", zlib.compress(rows, 1)) + part(b"IEND", b"")


IMAGE_URL = "data:image/png;base64," + base64.b64encode(png_of_noise(1200)).decode()
IMAGE_STREAM = [chunk({"role": "assistant", "content": "",
                       "images": [{"type": "image_url", "image_url": {"url": IMAGE_URL}}]}), *TEXT_STREAM[2:]]

CACHED_USAGE = {"prompt_tokens": 100, "completion_tokens": 2, "total_tokens": 102,
                "prompt_tokens_details": {"cached_tokens": 60, "cache_write_tokens": 50}}
CACHED_STREAM = [*TEXT_STREAM[:3], chunk(usage=CACHED_USAGE), "data: [DONE]\n\n"]

MODEL_ERROR_STREAM = ["data: " + json.dumps({"error": {"message": "up-model-7b is overloaded", "code": "server_error"}})
                      + "\n\n"]

REFUSAL_STREAM = [chunk({"role": "assistant", "refusal": REFUSAL_TEXT}), chunk({}, "stop"),
                  chunk(usage={"prompt_tokens": 7, "completion_tokens": 6, "total_tokens": 13}), "data: [DONE]\n\n"]
FILTERED_STREAM = [chunk({"role": "assistant"}), chunk({}, "content_filter"),
                   chunk(usage={"prompt_tokens": 7, "completion_tokens": 0, "total_tokens": 7}), "data: [DONE]\n\n"]
EMPTY_STREAM = [chunk({"role": "assistant"}), chunk({}, "stop"),
                chunk(usage={"prompt_tokens": 7, "completion_tokens": 0, "total_tokens": 7}), "data: [DONE]\n\n"]


# Streams that commit on an opening frame and then only keep the connection alive: the first
# token never comes within the rung's allowance of one second.
def sse_event(name: str, data: dict) -> str:
    return f"event: {name}\ndata: {json.dumps(data)}\n\n"


KEEP_ALIVES = [": keep-alive\n\n"] * 12
ANTHROPIC_STALL = [
    sse_event("message_start", {"type": "message_start", "message": {
        "id": "msg_1", "type": "message", "role": "assistant", "model": "up-model", "content": [],
        "stop_reason": None, "usage": {"input_tokens": 5, "output_tokens": 1}}}),
    sse_event("content_block_start", {"type": "content_block_start", "index": 0,
                                      "content_block": {"type": "text", "text": ""}}),
    *KEEP_ALIVES,
    sse_event("content_block_delta", {"type": "content_block_delta", "index": 0,
                                      "delta": {"type": "text_delta", "text": "Hello"}}),
    sse_event("content_block_stop", {"type": "content_block_stop", "index": 0}),
    sse_event("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"},
                                "usage": {"output_tokens": 2}}),
    sse_event("message_stop", {"type": "message_stop"}),
]
MESSAGE_ITEM = {"type": "message", "id": "msg_1", "role": "assistant", "status": "in_progress", "content": []}
RESPONSES_STALL = [
    "data: " + json.dumps({"type": "response.created",
                           "response": {"id": "resp_1", "status": "in_progress", "output": []}}) + "\n\n",
    "data: " + json.dumps({"type": "response.output_item.added", "output_index": 0, "item": MESSAGE_ITEM}) + "\n\n",
    *KEEP_ALIVES,
    "data: " + json.dumps({"type": "response.output_text.delta", "output_index": 0, "item_id": "msg_1",
                           "content_index": 0, "delta": "Hello"}) + "\n\n",
    "data: " + json.dumps({"type": "response.completed", "response": {
        "id": "resp_1", "status": "completed", "usage": {"input_tokens": 5, "output_tokens": 2, "total_tokens": 7}}})
    + "\n\n",
]
ANTHROPIC_PAYLOAD = {"model": "up-model", "max_tokens": 64, "messages": MESSAGES, "stream": True}
RESPONSES_PAYLOAD = {"model": "up-model", "input": MESSAGES, "stream": True}
# (dialect, payload, stream): the two opening frames, the keep-alives, then the rest at once.
STALLS = [
    pytest.param("anthropic_messages", ANTHROPIC_PAYLOAD, ANTHROPIC_STALL, id="anthropic-block-start"),
    pytest.param("openai_responses", RESPONSES_PAYLOAD, RESPONSES_STALL, id="responses-item-start"),
]


def stall_delays(events: list[str]) -> list[float]:
    return [0.0, 0.0] + [0.4] * len(KEEP_ALIVES) + [0.0] * (len(events) - 2 - len(KEEP_ALIVES))


def settles(control_plane) -> list[dict]:
    return [c.payload for c in control_plane.calls_of("settle")]


def one_rung(control_plane, ladder, answer: Response, stream: bool = False, admission: dict | None = None,
             **rung_extra):
    """One rung answered by `answer`; returns the client's response once the request is settled."""
    ladder.admit([rung(ladder.url(0), 0, **rung_extra)], **(admission or {}))
    ladder.steer(0)
    ladder.provider.script(path_of(0), answer)
    with serving(control_plane) as running:
        response = chat(running, stream)
        wait_for(lambda: settles(control_plane) or control_plane.calls_of("abandon"))
    return response


def verdict_after_first_chunk(ladder, verdict: dict):
    """Answers once the provider has sent its first chunk and the attempt has had time to commit
    on it, so the waterfall ends while this call is still under way."""
    def reply(_arg):
        wait_for(lambda: ladder.provider.requests and ladder.provider.requests[0].chunks_written > 0)
        time.sleep(1.0)
        return verdict
    return reply


class TestRungSettings:
    @pytest.mark.parametrize("stream", [False, True])
    def test_forced_logprobs_reach_the_client(self, control_plane, ladder, stream):
        payload = {"model": "up-model", "messages": MESSAGES, "stream": True, "logprobs": True}
        response = one_rung(control_plane, ladder, Response.sse(LOGPROBS_STREAM), stream, upstream_payload=payload)
        assert response.status_code == 200
        if stream:
            tokens = []
            for line in response.text.splitlines():
                if line.startswith("data: {"):
                    for choice in json.loads(line[6:]).get("choices", []):
                        tokens += [e["token"] for e in ((choice.get("logprobs") or {}).get("content") or [])]
            assert streamed_text(response) == "Hello"
        else:
            choice = response.json()["choices"][0]
            assert choice["message"]["content"] == "Hello"
            tokens = [e["token"] for e in choice["logprobs"]["content"]]
        assert tokens == ["Hel", "lo"]

    def test_cache_writes_counted_within_reads(self, control_plane, ladder):
        response = one_rung(control_plane, ladder, Response.sse(CACHED_STREAM), cache_writes_within_reads=True)
        assert response.status_code == 200
        assert response.json()["choices"][0]["message"]["content"] == "Hello"
        [settle] = settles(control_plane)
        usage = settle["usage"]
        assert (settle["outcome"], usage["input_tokens"]) == ("completed", 100)
        assert (usage["cached_input_tokens"], usage["cache_creation_input_tokens"]) == (10, 50)

    def test_generated_image_of_megabytes_is_relayed(self, control_plane, ladder):
        assert len(IMAGE_URL) > 4_000_000
        response = one_rung(control_plane, ladder, Response.sse(IMAGE_STREAM), image_output=True)
        assert response.status_code == 200
        assert IMAGE_URL in response.text
        [settle] = settles(control_plane)
        assert settle["outcome"] == "completed"

    def test_model_name_stays_readable_in_provider_details(self, control_plane, ladder):
        response = one_rung(control_plane, ladder, Response.sse(MODEL_ERROR_STREAM), model_id="up-model-7b")
        assert response.status_code != 200
        [settle] = settles(control_plane)
        assert "up-model-7b is overloaded" in settle["failure"]["provider_detail"]

    @pytest.mark.parametrize("stream", [False, True])
    @pytest.mark.parametrize("dialect,payload,events", STALLS)
    def test_stall_after_an_opening_frame_meets_the_first_token_deadline(self, control_plane, ladder, stream,
                                                                           dialect, payload, events):
        response = one_rung(control_plane, ladder, Response.sse(events, delay=stall_delays(events)), stream,
                            dialect=dialect, upstream_payload=payload, time_to_first_token_base_seconds=1.0)
        assert "Hello" not in response.text
        [settle] = settles(control_plane)
        assert (settle["outcome"], settle["failure"]["safe_message"]) == (
            "failed", "provider did not send the first token in time")


class TestRefusals:
    def test_refusal_without_a_rung_to_take_it_is_relayed(self, control_plane, ladder):
        ladder.admit([rung(ladder.url(0), 0), rung(ladder.url(1), 1)], refusal_failover=False)
        ladder.steer(0, 1)
        ladder.provider.script(path_of(0), Response.sse(REFUSAL_STREAM))
        ladder.provider.script(path_of(1), Response.sse(TEXT_STREAM))
        with serving(control_plane) as running:
            response = chat(running)
        assert response.status_code == 200
        message = response.json()["choices"][0]["message"]
        assert (message["refusal"], message["content"]) == (REFUSAL_TEXT, None)
        assert (ladder.hits(0), ladder.hits(1)) == (1, 0)
        [settle] = settles(control_plane)
        assert (settle["outcome"], settle["failure"]["failure_class"]) == ("failed", "refusal")

    @pytest.mark.parametrize("stream", [False, True])
    def test_filtered_finish_without_text_is_a_refusal(self, control_plane, ladder, stream):
        response = one_rung(control_plane, ladder, Response.sse(FILTERED_STREAM), stream)
        assert '"finish_reason":"stop"' not in response.text.replace(" ", "")
        if stream:
            frames = [f for f in response.text.split("\n\n") if f]
            assert frames[-1] == "data: [DONE]"
            assert json.loads(frames[-2][len("data: "):])["error"]["code"] == "refusal"
        else:
            assert response.status_code == 400
            assert response.json()["error"]["code"] == "refusal"
        [settle] = settles(control_plane)
        assert (settle["outcome"], settle["failure"]["failure_class"]) == ("failed", "refusal")


class TestLadderEnds:
    def test_no_attempt_after_the_verdict_made_the_settlement_final(self, control_plane, ladder):
        ladder.admit([rung(ladder.url(0), 0), rung(ladder.url(1), 1)], guardrail_input_pending=True)
        ladder.steer(0, 1)
        ladder.provider.script(path_of(0), Response.json(503, "down"))
        ladder.provider.script(path_of(1), Response.sse(TEXT_STREAM))
        control_plane.default("guardrail_input_status", {"action": "closed"})
        with serving(control_plane) as running:
            response = chat(running)
        assert (response.status_code, response.json()) == (
            503, error_body(INSPECTION_UNAVAILABLE, "api_error", "gateway_unavailable"))
        assert len(ladder.starts()) == 1
        assert (ladder.hits(0), ladder.hits(1)) == (1, 0)
        [settle] = settles(control_plane)
        assert (settle["outcome"], settle["finalize"]) == ("failed", True)

    @pytest.mark.parametrize("stream", [False, True])
    def test_verdict_is_asked_once_when_output_comes_first(self, control_plane, ladder, stream):
        control_plane.default("guardrail_input_status", verdict_after_first_chunk(ladder, {"action": "allow"}))
        response = one_rung(control_plane, ladder, Response.sse(TEXT_STREAM), stream,
                            admission={"guardrail_input_pending": True})
        assert response.status_code == 200
        assert (streamed_text(response) if stream else response.json()["choices"][0]["message"]["content"]) == "Hello"
        assert len(control_plane.calls_of("guardrail_input_status")) == 1

    @pytest.mark.parametrize("stream", [False, True])
    def test_empty_answer_is_settled_as_answered(self, control_plane, ladder, stream, capfd):
        response = one_rung(control_plane, ladder, Response.sse(EMPTY_STREAM), stream)
        assert response.status_code == 200
        [settle] = settles(control_plane)
        assert (settle["outcome"], settle["finalize"], settle["failure"]) == ("completed", True, None)
        assert settle["usage"]["output_tokens"] == 0
        assert "handler_cancelled" not in capfd.readouterr().err
