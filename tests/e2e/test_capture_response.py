"""CaptureResponse: a captured body decoded and projected into its protocol's final response."""

from __future__ import annotations

import json

import pytest

from cvn_gateway_native import CaptureResponse


def sse(*events) -> bytes:
    return b"".join(b"data: " + (e if isinstance(e, bytes) else json.dumps(e).encode()) + b"\n\n" for e in events)


def view(protocol, body, stream):
    r = CaptureResponse(protocol, body, stream)
    return json.loads(r.body_json), r.completed, r.events_json


class TestArguments:
    def test_protocol_names(self):
        with pytest.raises(ValueError, match="^unknown capture protocol$"):
            CaptureResponse("chat_completions", b"{}", False)
        assert CaptureResponse("chat", b"{}", False).body_json == "{}"

    def test_conversion_comes_before_the_protocol_check(self):
        with pytest.raises(TypeError):
            CaptureResponse("nope", "text", False)
        with pytest.raises(TypeError):
            CaptureResponse("chat", bytearray(b"{}"), False)
        with pytest.raises(TypeError):
            CaptureResponse("chat", b"{}", 1)


class TestJsonBodies:
    @pytest.mark.parametrize("body", [b"[1]", b"null", b"plain words", b"\xff{}"])
    def test_unparsed_marker(self, body):
        r = CaptureResponse("responses", body, False)
        assert (r.body_json, r.completed, r.events_json) == ('{"capture_unparsed_response":true}', False, None)

    def test_body_text_is_kept_byte_for_byte(self):
        body = b'{\n  "status": "completed",\n  "n": 18446744073709551616\n}'
        r = CaptureResponse("responses", body, False)
        assert r.body_json == body.decode() and r.completed

    @pytest.mark.parametrize("protocol, body, completed", [
        ("responses", {"status": "incomplete"}, False),
        ("messages", {"type": "message", "content": [], "stop_reason": ""}, False),
        ("messages", {"type": "message", "content": [], "stop_reason": "end_turn"}, True),
        ("chat", {"choices": [{"finish_reason": "stop"}, {"finish_reason": ""}]}, False),
        ("chat", {"choices": [{"finish_reason": "stop"}]}, True),
    ])
    def test_completed(self, protocol, body, completed):
        assert CaptureResponse(protocol, json.dumps(body).encode(), False).completed is completed


class TestStreams:
    def test_empty_streams(self):
        assert view("responses", b"", True) == ({"capture_incomplete": True}, False, "[]")
        chat = CaptureResponse("chat", b"", True)
        assert chat.body_json == '{"id":null,"object":"chat.completion","model":null,"created":null,"choices":[]}'
        assert view("messages", b"", True) == ({"usage": {}, "content": []}, False, None)

    def test_responses_takes_the_last_terminal(self):
        done = {"type": "response.completed", "response": {"id": "r", "status": "completed"}}
        late = {"type": "response.incomplete", "response": {"id": "r", "status": "incomplete"}}
        assert view("responses", sse({"type": "response.created"}, done), True) == (
            {"id": "r", "status": "completed"}, True, None)
        assert view("responses", sse(done, late), True) == ({"id": "r", "status": "incomplete"}, False, None)
        assert view("responses", sse({"type": "response.completed"}), True)[:2] == ({"capture_incomplete": True}, True)

    def test_responses_keeps_wide_integers_in_the_events(self):
        data = b'{"type":"response.completed","response":{"n":18446744073709551616}}'
        r = CaptureResponse("responses", b"data: " + data + b"\n\n", True)
        assert r.completed and r.events_json == "[" + data.decode() + "]"

    def test_responses_without_terminal_lists_its_events(self):
        r = CaptureResponse("responses", sse({"type": "response.output_text.delta", "delta": "x"}) + b"data: cut", True)
        assert (json.loads(r.body_json), r.completed) == ({"capture_incomplete": True}, False)
        assert json.loads(r.events_json) == [{"type": "response.output_text.delta", "delta": "x"}]

    def test_chat_folds_choices_and_tool_calls_in_index_order(self):
        chunks = sse(
            {"id": "c1", "model": "m", "created": 7,
             "choices": [{"index": 1, "delta": {"role": "assistant", "content": "B"}}]},
            {"choices": [{"index": 0, "delta": {"content": "A", "tool_calls": [
                {"index": 0, "id": "t1", "function": {"name": "lo", "arguments": "{\"a\""}}]}}]},
            {"choices": [{"index": 0, "delta": {"content": None, "tool_calls": [
                {"index": 0, "function": {"name": "ok", "arguments": ":1}"}}]}, "finish_reason": "tool_calls"}]},
            {"choices": [{"index": 1, "delta": {}, "finish_reason": "stop"}], "usage": {"total_tokens": 3}},
            b"[DONE]")
        body, completed, events = view("chat", chunks, True)
        assert completed and events is None
        assert json.dumps(body, separators=(",", ":")) == (
            '{"id":"c1","object":"chat.completion","model":"m","created":7,"usage":{"total_tokens":3},"choices":['
            '{"index":0,"message":{"role":"assistant","content":"A","tool_calls":[{"type":"function",'
            '"function":{"name":"look","arguments":"{\\"a\\":1}"},"id":"t1"}]},"finish_reason":"tool_calls"},'
            '{"index":1,"message":{"role":"assistant","content":"B"},"finish_reason":"stop"}]}')

    def test_chat_marker_before_the_end_and_error_chunks(self):
        body, completed, _ = view("chat", sse({"choices": [{"index": 0, "delta": {"content": "x"}}]}, b"[DONE]",
                                               {"error": {"message": "late"}}), True)
        assert completed and body["error"] == {"message": "late"}

    def test_messages_folds_blocks_and_tool_input(self):
        events = sse(
            {"type": "message_start", "message": {"type": "message", "id": "m1", "content": [], "usage": {"in": 1}}},
            {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
            {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "Hi"}},
            {"type": "content_block_stop", "index": 0},
            {"type": "content_block_start", "index": 1, "content_block": {"type": "tool_use", "input": {}}},
            {"type": "content_block_delta", "index": 1,
             "delta": {"type": "input_json_delta", "partial_json": "{\"n\": 18446744073709551616"}},
            {"type": "content_block_delta", "index": 1, "delta": {"type": "input_json_delta", "partial_json": "}"}},
            {"type": "content_block_stop", "index": 1},
            {"type": "message_delta", "delta": {"stop_reason": "tool_use"}, "usage": {"out": 2}},
            {"type": "message_stop"})
        r = CaptureResponse("messages", events, True)
        assert r.completed and r.events_json is None
        assert r.body_json == (
            '{"usage":{"in":1,"out":2},"type":"message","id":"m1","content":[{"type":"text","text":"Hi"},'
            '{"type":"tool_use","input":{"n":1.8446744073709552e19},'
            '"capture_input_source_json":"{\\"n\\": 18446744073709551616}"}],"stop_reason":"tool_use"}')

    def test_messages_unfinished_input_and_stream_errors(self):
        events = sse(
            {"type": "message_start", "message": {"type": "message", "content": []}},
            {"type": "content_block_start", "index": 0, "content_block": {"type": "tool_use"}},
            {"type": "content_block_delta", "index": 0, "delta": {"type": "input_json_delta", "partial_json": "{\"a\""}},
            {"type": "error"})
        body, completed, _ = view("messages", events, True)
        assert not completed
        assert body["content"] == [{"type": "tool_use", "capture_partial_input": "{\"a\""}]
        assert body["error"] == "provider stream error"
