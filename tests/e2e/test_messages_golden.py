"""The Messages encoder's golden outputs (written and checked by the C++ unit test
tests/unit/encode_messages_test.cpp) read back through the official anthropic SDK: every stream
frame validates as a stream event, every stream reassembles with the SDK's own accumulator, and
every body validates as a Message."""

import json
from pathlib import Path

import pytest
from anthropic.lib.streaming._messages import accumulate_event
from anthropic.types import ErrorResponse, Message, RawMessageStreamEvent
from pydantic import TypeAdapter

GOLDEN = Path(__file__).parent / "golden" / "messages"
STREAMS = sorted(GOLDEN.glob("*.sse"))
BODIES = sorted(GOLDEN.glob("*.json"))
EVENT = TypeAdapter(RawMessageStreamEvent)


def split_frames(text):
    assert text.endswith("\n\n")
    frames = []
    for frame in text[:-2].split("\n\n"):
        head, _, data = frame.partition("\n")
        assert head.startswith("event: ") and data.startswith("data: "), frame
        assert "\n" not in data
        frames.append((head[len("event: "):], json.loads(data[len("data: "):])))
    return frames


def sdk_view(data):
    """The SDK's models require a web_fetch_requests count beside any server tool count; the
    gateway reports only the tools it ran (the SDK's own client reads without validating, so
    real clients accept it). Validation sees the count filled in; everything else is as sent."""
    data = json.loads(json.dumps(data))
    for holder in (data, data.get("message")):
        usage = holder.get("usage") if isinstance(holder, dict) else None
        if isinstance(usage, dict) and isinstance(usage.get("server_tool_use"), dict):
            usage["server_tool_use"].setdefault("web_fetch_requests", 0)
    return data


def test_golden_files_are_present():
    names = {p.name for p in GOLDEN.iterdir()}
    for required in ("plain_text.sse", "thinking_then_tool_call.sse", "interleaved_tool_calls.sse",
                     "text_held_behind_tool.sse", "citation_first.sse", "redacted_thinking.sse",
                     "merged_reasoning.sse", "hosted_web_and_tool_search.sse", "refusal.sse",
                     "sealed_reasoning.sse", "text_tool_text.json", "hosted_web_and_tool_search.json"):
        assert required in names


@pytest.mark.parametrize("path", STREAMS, ids=lambda p: p.stem)
def test_stream_frames_are_sdk_events(path):
    frames = split_frames(path.read_text(encoding="utf-8"))
    assert [name for name, _ in frames[:2]] == ["message_start", "ping"]
    snapshot = None
    json_bufs = {}
    open_index = None
    next_index = 0
    for position, (name, data) in enumerate(frames):
        assert data["type"] == name
        if name == "error":
            ErrorResponse.model_validate(data)
            assert position == len(frames) - 1, "an error event ends the stream"
            return
        if name == "ping":
            assert data == {"type": "ping"} and position == 1
            continue
        event = EVENT.validate_python(sdk_view(data))
        # One block at a time, indexed in opening order.
        if name == "content_block_start":
            assert open_index is None and data["index"] == next_index
            open_index, next_index = next_index, next_index + 1
        elif name in ("content_block_delta", "content_block_stop"):
            assert data["index"] == open_index
            if name == "content_block_stop":
                open_index = None
        elif name == "message_delta":
            assert open_index is None
        snapshot = accumulate_event(event=event, current_snapshot=snapshot, json_bufs=json_bufs)
    assert [name for name, _ in frames[-2:]] == ["message_delta", "message_stop"]
    message = Message.model_validate(snapshot.model_dump())
    assert len(message.content) == next_index
    assert message.stop_reason == frames[-2][1]["delta"]["stop_reason"]


@pytest.mark.parametrize("path", BODIES, ids=lambda p: p.stem)
def test_bodies_are_sdk_messages(path):
    text = path.read_text(encoding="utf-8")
    message = Message.model_validate(sdk_view(json.loads(text)))
    assert message.type == "message" and message.role == "assistant"
    assert message.id.startswith("msg_") and len(message.id) == 36
    # Nothing the SDK knows was dropped or reshaped on the way.
    dumped = message.model_dump(mode="json", exclude_unset=True)
    body = json.loads(text)
    for key in ("content", "stop_reason", "stop_sequence"):
        assert dumped[key] == body[key]
