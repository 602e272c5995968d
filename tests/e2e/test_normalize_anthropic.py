"""normalize_stream_fixture on Anthropic Messages streams: the canonical events and the failure
that ends each recorded body."""

import json

import pytest

import cvn_gateway_native as native

DIALECT = "anthropic_messages"
MALFORMED = "malformed_response"
COMPLETED = {"kind": "completed"}
INCOMPLETE = {"kind": "incomplete"}
PAUSED = {"kind": "paused_turn"}
UNTERMINATED = {"failure_class": MALFORMED, "safe_message": "provider stream ended without a terminal event"}
REFUSED = {"kind": "failed", "failure_class": "refusal", "safe_message": "provider refused the request"}
NO_STOP_REASON = {"kind": "failed", "failure_class": MALFORMED,
                  "safe_message": "Anthropic stream ended without a recognized stop reason"}


def run(body):
    """Text chunks are sent as their UTF-8 bytes, bytes chunks as they are."""
    chunks = body if isinstance(body, list) else [body]
    raw = [(c if isinstance(c, bytes) else c.encode("utf-8")).decode("latin-1") for c in chunks]
    return json.loads(native.normalize_stream_fixture(DIALECT, json.dumps(raw)))


def sse(*frames):
    """Dict frames are sent under their own type as the event name; (name, data) pairs as given."""
    out = []
    for frame in frames:
        if isinstance(frame, tuple):
            name, data = frame
        else:
            name, data = frame.get("type"), frame
        if not isinstance(data, str):
            data = json.dumps(data, separators=(",", ":"), ensure_ascii=False)
        if name is not None:
            out.append("event: " + name + "\n")
        out.append("data: " + data + "\n\n")
    return "".join(out)


def malformed(message):
    return {"failure_class": MALFORMED, "safe_message": message}


def start(**usage):
    return {"type": "message_start", "message": {"id": "msg_1", "usage": usage}}


def message_delta(stop_reason=None, usage=None, **delta):
    if stop_reason is not None:
        delta["stop_reason"] = stop_reason
    return {"type": "message_delta", "delta": delta, "usage": usage if usage is not None else {}}


STOP = {"type": "message_stop"}
PING = {"type": "ping"}


def block_start(index, block):
    return {"type": "content_block_start", "index": index, "content_block": block}


def block_delta(index, delta):
    return {"type": "content_block_delta", "index": index, "delta": delta}


def block_stop(index):
    return {"type": "content_block_stop", "index": index}


def text(index, value):
    return block_delta(index, {"type": "text_delta", "text": value})


def tool(index, call_id="toolu_1", name="lookup", kind="tool_use"):
    return block_start(index, {"type": kind, "id": call_id, "name": name, "input": {}})


def args(index, piece):
    return block_delta(index, {"type": "input_json_delta", "partial_json": piece})


def usage(inp, out, cached=0, creation=None, one_hour=None):
    view = {"kind": "usage", "input_tokens": inp, "output_tokens": out, "cached_input_tokens": cached,
            "reasoning_tokens": None}
    if creation is not None:
        view["cache_creation_input_tokens"] = creation
    if one_hour is not None:
        view["cache_creation_1h_input_tokens"] = one_hour
    return view


def started(index, call_id="toolu_1", name="lookup"):
    return {"kind": "tool_call_started", "index": index, "call_id": call_id, "name": name}


def completed(index, raw, call_id="toolu_1", name="lookup"):
    return {"kind": "tool_call_completed", "index": index, "call_id": call_id, "name": name, "raw_arguments": raw}


def arg_view(index, piece):
    return {"kind": "tool_arguments_delta", "index": index, "text": piece}


U0 = usage(10, 1, creation=0)
TEXT_BLOCK = [block_start(0, {"type": "text", "text": ""}), text(0, "Hi"), block_stop(0)]
TEXT_VIEWS = [{"kind": "text_block_started", "index": 0}, {"kind": "text_delta", "text": "Hi"}]


def ended(reason, out=5):
    return [message_delta(reason, {"output_tokens": out}), STOP]


STREAM_CASES = [
    ("text and end_turn", sse(start(input_tokens=10, output_tokens=1), *TEXT_BLOCK, *ended("end_turn")),
     [U0, *TEXT_VIEWS, usage(10, 5, creation=0), COMPLETED]),
    ("pings anywhere", sse(PING, start(input_tokens=10, output_tokens=1), PING, *TEXT_BLOCK, PING, *ended("end_turn")),
     [U0, *TEXT_VIEWS, usage(10, 5, creation=0), COMPLETED]),
    ("initial text and empty deltas",
     sse(start(input_tokens=10, output_tokens=1), block_start(0, {"type": "text", "text": "A"}), text(0, ""),
         block_stop(0), *ended("stop_sequence")),
     [U0, {"kind": "text_block_started", "index": 0}, {"kind": "text_delta", "text": "A"}, usage(10, 5, creation=0),
      COMPLETED]),
    ("thinking, signature and redacted thinking",
     sse(start(input_tokens=10, output_tokens=1),
         block_start(0, {"type": "thinking", "thinking": ""}),
         block_delta(0, {"type": "thinking_delta", "thinking": "plan"}),
         block_delta(0, {"type": "thinking_delta", "thinking": ""}),
         block_delta(0, {"type": "signature_delta", "signature": ""}),
         block_delta(0, {"type": "signature_delta", "signature": "sig=="}),
         block_stop(0),
         block_start(1, {"type": "thinking", "thinking": "first"}),
         block_start(2, {"type": "redacted_thinking", "data": ""}),
         block_start(3, {"type": "redacted_thinking", "data": "opaque"}),
         *ended("end_turn")),
     [U0, {"kind": "thinking_delta", "index": 0, "text": "plan"},
      {"kind": "thinking_signature", "index": 0, "signature": "sig=="},
      {"kind": "thinking_delta", "index": 1, "text": "first"},
      {"kind": "redacted_thinking", "index": 2, "data": ""},
      {"kind": "redacted_thinking", "index": 3, "data": "opaque"},
      usage(10, 5, creation=0), COMPLETED]),
    ("unknown block and delta types are skipped",
     sse(start(input_tokens=10, output_tokens=1), block_start(0, {"type": "mystery"}), block_start(1, {"x": 1}),
         block_delta(0, {"type": "mystery_delta"}), block_delta(0, {}), *ended("end_turn")),
     [U0, usage(10, 5, creation=0), COMPLETED]),
    ("tool use with streamed input",
     sse(start(input_tokens=10, output_tokens=1), tool(0), args(0, ""), args(0, "{\"q\":"), args(0, "1}"),
         block_stop(0), *ended("tool_use")),
     [U0, started(0), arg_view(0, ""), arg_view(0, "{\"q\":"), arg_view(0, "1}"), completed(0, "{\"q\":1}"),
      usage(10, 5, creation=0), COMPLETED]),
    ("tool use without input completes at message_stop",
     sse(start(input_tokens=10, output_tokens=1), tool(0), block_stop(0), *ended("tool_use")),
     [U0, started(0), arg_view(0, "{}"), completed(0, "{}"), usage(10, 5, creation=0), COMPLETED]),
    ("tool use without input disappears at max_tokens",
     sse(start(input_tokens=10, output_tokens=1), tool(0), block_stop(0), *ended("max_tokens")),
     [U0, started(0), usage(10, 5, creation=0), INCOMPLETE]),
    ("max_tokens keeps a complete object, drops a cut one",
     sse(start(input_tokens=10, output_tokens=1), tool(0), args(0, "{\"a\":1}"), tool(1, "toolu_2"),
         args(1, "{\"b\":"), *ended("max_tokens")),
     [U0, started(0), arg_view(0, "{\"a\":1}"), started(1, "toolu_2"), arg_view(1, "{\"b\":"),
      completed(0, "{\"a\":1}"), usage(10, 5, creation=0), INCOMPLETE]),
    ("arguments cut inside a string at the block stop end incomplete",
     sse(start(input_tokens=10, output_tokens=1), tool(0), args(0, "{\"a\":\"x"), block_stop(0), *ended("end_turn")),
     [U0, started(0), arg_view(0, "{\"a\":\"x"), usage(10, 5, creation=0), INCOMPLETE]),
    ("a deferred failure is dropped at max_tokens",
     sse(start(input_tokens=10, output_tokens=1), tool(0), args(0, "[1]"), block_stop(0), *ended("max_tokens")),
     [U0, started(0), arg_view(0, "[1]"), usage(10, 5, creation=0), INCOMPLETE]),
    ("server tool use and its result",
     sse(start(input_tokens=10, output_tokens=1), tool(0, "srvtoolu_1", "web_search", "server_tool_use"),
         args(0, "{\"query\":\"x\"}"), block_stop(0),
         block_start(1, {"type": "web_search_tool_result", "tool_use_id": "srvtoolu_1", "content": []}),
         block_start(2, {"type": "_tool_result"}), block_start(3, {"type": "tool_result"}),
         *ended("end_turn")),
     [U0, {"kind": "server_tool_use_started", "index": 0, "call_id": "srvtoolu_1", "name": "web_search"},
      {"kind": "server_tool_arguments_delta", "index": 0, "text": "{\"query\":\"x\"}"},
      {"kind": "server_tool_use_completed", "index": 0, "call_id": "srvtoolu_1", "name": "web_search",
       "raw_arguments": "{\"query\":\"x\"}"},
      {"kind": "server_tool_result", "index": 1,
       "block": "{\"type\":\"web_search_tool_result\",\"tool_use_id\":\"srvtoolu_1\",\"content\":[]}"},
      {"kind": "server_tool_result", "index": 2, "block": "{\"type\":\"_tool_result\"}"},
      usage(10, 5, creation=0), COMPLETED]),
    ("citations",
     sse(start(input_tokens=10, output_tokens=1), block_start(0, {"type": "text", "text": ""}),
         block_delta(0, {"type": "citations_delta",
                         "citation": {"type": "char_location", "cited_text": "é", "start_char_index": 0}}),
         text(0, "Hi"), *ended("end_turn")),
     [U0, {"kind": "text_block_started", "index": 0},
      {"kind": "citation_delta", "index": 0,
       "citation": "{\"type\":\"char_location\",\"cited_text\":\"é\",\"start_char_index\":0}"},
      {"kind": "text_delta", "text": "Hi"}, usage(10, 5, creation=0), COMPLETED]),
    ("refusal stop reason",
     sse(start(input_tokens=10, output_tokens=1), *TEXT_BLOCK, message_delta("refusal", {"output_tokens": 3}),
         message_delta("refusal", {"output_tokens": 4}), STOP),
     [U0, *TEXT_VIEWS, {"kind": "refusal_delta", "text": ""}, usage(10, 4, creation=0), REFUSED]),
    ("refusal block closes the turn as refused whatever the stop reason",
     sse(start(input_tokens=10, output_tokens=1), tool(0), block_stop(0),
         block_start(1, {"type": "refusal", "refusal": ""}),
         block_delta(1, {"type": "refusal_delta", "refusal": "no"}), *ended("end_turn")),
     [U0, started(0), {"kind": "refusal_delta", "text": ""}, {"kind": "refusal_delta", "text": "no"},
      usage(10, 5, creation=0), REFUSED]),
    ("refusal block and no stop reason", sse(start(input_tokens=1), block_start(0, {"type": "refusal"}), STOP),
     [usage(1, None, creation=0), {"kind": "refusal_delta", "text": ""}, usage(1, None, creation=0), REFUSED]),
    ("safeguard results come before the refusal",
     sse(start(input_tokens=10, output_tokens=1), message_delta("refusal", {}, safeguard_results={"flag": [1]}),
         message_delta(None, {}, safeguard_results=None), STOP),
     [U0, {"kind": "safeguard_results", "results": {"flag": [1]}}, {"kind": "refusal_delta", "text": ""},
      {"kind": "safeguard_results", "results": None}, usage(10, 1, creation=0), REFUSED]),
    ("pause_turn", sse(start(input_tokens=10, output_tokens=1), *TEXT_BLOCK, *ended("pause_turn")),
     [U0, *TEXT_VIEWS, usage(10, 5, creation=0), PAUSED]),
    ("model_context_window_exceeded",
     sse(start(input_tokens=10, output_tokens=1), *TEXT_BLOCK, *ended("model_context_window_exceeded")),
     [U0, *TEXT_VIEWS, usage(10, 5, creation=0), INCOMPLETE]),
    ("no stop reason", sse(start(input_tokens=10, output_tokens=1), *TEXT_BLOCK, STOP),
     [U0, *TEXT_VIEWS, U0, NO_STOP_REASON]),
    ("unknown stop reason leaves tools alone",
     sse(start(input_tokens=10, output_tokens=1), tool(0), *ended("compaction")),
     [U0, started(0), usage(10, 5, creation=0), NO_STOP_REASON]),
    ("message_stop recognised by its event name",
     sse(start(input_tokens=10, output_tokens=1), message_delta("end_turn"), ("message_stop", {})),
     [U0, U0, COMPLETED]),
    ("data type ping wins over the event name",
     sse(start(input_tokens=10, output_tokens=1), ("error", {"type": "ping"}), *ended("end_turn")),
     [U0, usage(10, 5, creation=0), COMPLETED]),
    ("terminal ends the fixture before a malformed frame",
     [sse(start(input_tokens=10, output_tokens=1), *ended("end_turn")), "data: {\n\n"],
     [U0, usage(10, 5, creation=0), COMPLETED]),
    # Usage.
    ("cache read and creation",
     sse(start(input_tokens=10, cache_read_input_tokens=5, cache_creation_input_tokens=3, output_tokens=1),
         *ended("end_turn")),
     [usage(18, 1, 5, 3), usage(18, 5, 5, 3), COMPLETED]),
    ("one-hour creation from the breakdown",
     sse(start(input_tokens=10, cache_creation_input_tokens=3,
               cache_creation={"ephemeral_5m_input_tokens": 2, "ephemeral_1h_input_tokens": 1}),
         *ended("end_turn")),
     [usage(13, None, 0, 3, 1), usage(13, 5, 0, 3, 1), COMPLETED]),
    ("breakdown with only the one-hour count gives none",
     sse(start(input_tokens=10, cache_creation_input_tokens=3, cache_creation={"ephemeral_1h_input_tokens": 3}),
         *ended("end_turn")),
     [usage(13, None, 0, 3), usage(13, 5, 0, 3), COMPLETED]),
    ("a new total without a breakdown clears the one-hour count",
     sse(start(input_tokens=10, cache_creation_input_tokens=3,
               cache_creation={"ephemeral_5m_input_tokens": 2, "ephemeral_1h_input_tokens": 1}),
         message_delta("end_turn", {"cache_creation_input_tokens": 4}), STOP),
     [usage(13, None, 0, 3, 1), usage(14, None, 0, 4), COMPLETED]),
    ("the same total without a breakdown keeps it",
     sse(start(input_tokens=10, cache_creation_input_tokens=3,
               cache_creation={"ephemeral_5m_input_tokens": 2, "ephemeral_1h_input_tokens": 1}),
         message_delta("end_turn", {"cache_creation_input_tokens": 3, "output_tokens": 2}), STOP),
     [usage(13, None, 0, 3, 1), usage(13, 2, 0, 3, 1), COMPLETED]),
    ("a breakdown in message_delta",
     sse(start(input_tokens=10),
         message_delta("end_turn", {"cache_creation_input_tokens": 5,
                                    "cache_creation": {"ephemeral_5m_input_tokens": 0,
                                                       "ephemeral_1h_input_tokens": 5}}), STOP),
     [usage(10, None, 0, 0), usage(15, None, 0, 5, 5), COMPLETED]),
    ("counters never go down and a later cache read replaces",
     sse(start(input_tokens=10, output_tokens=8, cache_read_input_tokens=4),
         message_delta(None, {"output_tokens": 3, "input_tokens": 7, "cache_read_input_tokens": 6}),
         message_delta("end_turn", {"output_tokens": 9, "input_tokens": 12}), STOP),
     [usage(14, 8, 4, 0), usage(18, 9, 6, 0), COMPLETED]),
    ("usage without input tokens",
     sse(start(output_tokens=1), message_delta("end_turn", {"output_tokens": 2}), STOP),
     [usage(None, 1), usage(None, 2), COMPLETED]),
    ("null counts read as absent",
     sse(start(input_tokens=None, cache_read_input_tokens=None, cache_creation_input_tokens=None, cache_creation=None),
         message_delta("end_turn", {"output_tokens": None}), STOP),
     [usage(None, None), usage(None, None), COMPLETED]),
]

FAILURE_CASES = [
    ("not JSON", "data: {\n\n", "provider stream event is not valid JSON: "),
    ("empty type", sse(("x", {"type": ""})), "Anthropic stream emitted an unsupported event (type non-identifier)"),
    ("no type and no name", sse((None, {})), "Anthropic stream emitted an unsupported event (type non-identifier)"),
    ("unknown type", sse({"type": "message_started"}),
     "Anthropic stream emitted an unsupported event (type message_started)"),
    ("message not an object", sse({"type": "message_start", "message": []}),
     "Anthropic message_start.message must be an object"),
    ("message usage missing", sse({"type": "message_start", "message": {}}),
     "Anthropic message_start.usage must be an object"),
    ("input tokens negative", sse(start(input_tokens=-1)), "Anthropic usage.input_tokens must be a non-negative integer"),
    ("output tokens a float", sse(start(output_tokens=2.0)),
     "Anthropic usage.output_tokens must be a non-negative integer"),
    ("cache read text", sse(start(cache_read_input_tokens="5")),
     "Anthropic cache_read_input_tokens must be a non-negative integer"),
    ("cache creation too large", sse(start(cache_creation_input_tokens=2 ** 63)),
     "Anthropic cache_creation_input_tokens.cache_creation_input_tokens must be a non-negative integer"),
    ("breakdown not an object", sse(start(cache_creation_input_tokens=3, cache_creation=[])),
     "Anthropic cache_creation must be an object"),
    ("breakdown count bad", sse(start(cache_creation_input_tokens=3, cache_creation={"ephemeral_5m_input_tokens": -2})),
     "Anthropic cache_creation.ephemeral_5m_input_tokens must be a non-negative integer"),
    ("breakdown differs from total",
     sse(start(input_tokens=1, cache_creation_input_tokens=4,
               cache_creation={"ephemeral_5m_input_tokens": 2, "ephemeral_1h_input_tokens": 1})),
     "Anthropic cache_creation TTL counts differ from total"),
    ("breakdown five over total",
     sse(start(cache_creation_input_tokens=1, cache_creation={"ephemeral_5m_input_tokens": 2})),
     "Anthropic cache_creation TTL count exceeds total"),
    ("breakdown one over total",
     sse(start(cache_creation_input_tokens=1, cache_creation={"ephemeral_5m_input_tokens": 0,
                                                              "ephemeral_1h_input_tokens": 2})),
     "Anthropic cache_creation TTL count exceeds total"),
    ("breakdown lone one-hour over total", sse(start(cache_creation={"ephemeral_1h_input_tokens": 1})),
     "Anthropic cache_creation TTL count exceeds total"),
    ("input total overflows",
     sse(start(input_tokens=2 ** 63 - 1, cache_read_input_tokens=1)),
     "Anthropic input token total overflows a persistable count"),
    ("delta not an object", sse({"type": "message_delta", "delta": 1, "usage": {}}),
     "Anthropic message delta must be an object"),
    ("delta usage missing", sse({"type": "message_delta", "delta": {}}),
     "Anthropic message_delta.usage must be an object"),
    ("delta input bad", sse(message_delta(None, {"input_tokens": "1"})),
     "Anthropic message_delta.input_tokens must be a non-negative integer"),
    ("delta cache read bad", sse(message_delta(None, {"cache_read_input_tokens": -1})),
     "Anthropic message_delta.cache_read_input_tokens must be a non-negative integer"),
    ("safeguard results over 1 MiB",
     sse(message_delta(None, {}, safeguard_results="x" * (1_048_576 - 1))),
     "Anthropic safeguard_results is not JSON"),
    ("content block not an object", sse({"type": "content_block_start", "index": 0, "content_block": "text"}),
     "Anthropic content block must be an object"),
    ("block index missing", sse({"type": "content_block_start", "content_block": {}}),
     "Anthropic content index must be a non-negative integer"),
    ("block index negative", sse(block_stop(-1)), "Anthropic content index must be a non-negative integer"),
    ("initial text a number", sse(block_start(0, {"type": "text", "text": 1})), "Anthropic initial text must be text"),
    ("initial thinking a list", sse(block_start(0, {"type": "thinking", "thinking": []})),
     "Anthropic initial thinking must be text"),
    ("redacted data a number", sse(block_start(0, {"type": "redacted_thinking", "data": 1})),
     "Anthropic redacted thinking must be text"),
    ("refusal a number", sse(block_start(0, {"type": "refusal", "refusal": 1})), "Anthropic refusal must be text"),
    ("tool id missing", sse(block_start(0, {"type": "tool_use", "name": "f"})), "Anthropic tool ID must be text"),
    ("tool name null", sse(block_start(0, {"type": "tool_use", "id": "t", "name": None})),
     "Anthropic tool name must be text"),
    ("server tool id a number", sse(block_start(0, {"type": "server_tool_use", "id": 1})),
     "Anthropic server tool ID must be text"),
    ("server tool name missing", sse(block_start(0, {"type": "server_tool_use", "id": "s"})),
     "Anthropic server tool name must be text"),
    ("repeated tool start", sse(tool(0), tool(0, "toolu_2")), "Anthropic stream repeated a tool-call start"),
    ("repeated tool start after its stop", sse(tool(0), args(0, "{}"), block_stop(0), tool(0, "toolu_2")),
     "Anthropic stream repeated a tool-call start"),
    ("block index wraps to 32 bits", sse(tool(0), tool(4294967296, "toolu_2")),
     "Anthropic stream repeated a tool-call start"),
    ("content delta not an object", sse({"type": "content_block_delta", "index": 0, "delta": None}),
     "Anthropic content delta must be an object"),
    ("text delta a number", sse(block_delta(0, {"type": "text_delta", "text": 1})), "Anthropic text delta must be text"),
    ("thinking delta a number", sse(block_delta(0, {"type": "thinking_delta", "thinking": 1})),
     "Anthropic thinking delta must be text"),
    ("signature a number", sse(block_delta(0, {"type": "signature_delta", "signature": 1})),
     "Anthropic signature delta must be text"),
    ("refusal delta a number", sse(block_delta(0, {"type": "refusal_delta", "refusal": 1})),
     "Anthropic refusal delta must be text"),
    ("citation not an object", sse(block_delta(0, {"type": "citations_delta", "citation": "c"})),
     "Anthropic citations_delta.citation must be an object"),
    ("argument delta a number", sse(tool(0), block_delta(0, {"type": "input_json_delta", "partial_json": 1})),
     "Anthropic argument delta must be text"),
    ("arguments for a text block", sse(block_start(0, {"type": "text"}), args(0, "{}")),
     "provider emitted arguments before a tool start"),
    ("empty arguments without a call", sse(args(3, "")), "provider emitted arguments before a tool start"),
]


class TestStreams:
    @pytest.mark.parametrize("name,body,events", STREAM_CASES, ids=[case[0] for case in STREAM_CASES])
    def test_stream(self, name, body, events):
        assert run(body) == {"events": events, "failure": None}

    @pytest.mark.parametrize("name,body,message", FAILURE_CASES, ids=[case[0] for case in FAILURE_CASES])
    def test_malformed_frames_end_with_their_failure(self, name, body, message):
        result = run(body)
        # Frames before the failing one may have produced events; the failing frame adds none.
        assert result["failure"]["failure_class"] == MALFORMED
        if message.endswith(": "):
            assert result["failure"]["safe_message"].startswith(message)
        else:
            assert result["failure"]["safe_message"] == message
        assert all(view["kind"] not in ("completed", "incomplete", "failed") for view in result["events"])

    def test_a_failing_frame_discards_its_own_events(self):
        # The safeguard results come before the usage check that fails.
        body = sse(start(input_tokens=1), {"type": "message_delta", "delta": {"safeguard_results": {"a": 1}}})
        assert run(body) == {"events": [usage(1, None, creation=0)],
                             "failure": malformed("Anthropic message_delta.usage must be an object")}

    def test_a_deferred_tool_failure_fails_the_message_stop(self):
        body = sse(start(input_tokens=10, output_tokens=1), tool(0), args(0, "[1]"), block_stop(0), *ended("end_turn"))
        result = run(body)
        assert result["events"] == [U0, started(0), arg_view(0, "[1]")]
        assert result["failure"]["failure_class"] == MALFORMED
        assert "object" in result["failure"]["safe_message"]


class TestErrorFrames:
    def test_error_frame_ends_with_the_provider_failure(self, capfd):
        body = sse(start(input_tokens=1), {"type": "error",
                                           "error": {"type": "overloaded_error", "message": "Overloaded now"}})
        failed = {"kind": "failed", "failure_class": "throttled",
                  "safe_message": "provider throttled the request; retry after the delay in the Retry-After header"}
        assert run(body) == {"events": [usage(1, None, creation=0), failed], "failure": None}
        err = capfd.readouterr().err
        assert ('cvn-gateway-native: {"event":"provider_declared_failure","dialect":"anthropic_messages",'
                '"detail":"overloaded_error: Overloaded now"}\n') in err

    def test_error_frame_without_usable_fields_still_fails(self, capfd):
        result = run(sse({"type": "error", "error": {"type": 5, "message": None}}))
        assert [view["kind"] for view in result["events"]] == ["failed"]
        assert result["failure"] is None
        assert "provider_declared_failure" not in capfd.readouterr().err


class TestDiagnostics:
    def test_a_frame_that_is_not_json(self, capfd):
        assert run("event: ping\ndata: {\n\n")["failure"]["safe_message"].endswith(" (1 bytes)")
        err = capfd.readouterr().err
        assert err.startswith('cvn-gateway-native: {"event":"malformed_stream_frame","bytes":1,"reason":"')
        assert err.count("\n") == 1

    def test_arguments_cut_at_the_block_stop(self, capfd):
        run(sse(tool(0), args(0, "{\"a\":\"x"), block_stop(0)))
        assert capfd.readouterr().err.startswith(
            'cvn-gateway-native: {"event":"tool_arguments_cut_mid_fragment","name":"lookup","bytes":7,'
            '"declared":"block_stop"}\n')


class TestStreamEnd:
    def test_end_without_message_stop_after_output(self, capfd):
        body = sse(start(input_tokens=10, output_tokens=1), *TEXT_BLOCK, message_delta("end_turn", {"output_tokens": 5}))
        assert run(body) == {"events": [U0, *TEXT_VIEWS, usage(10, 5, creation=0), INCOMPLETE], "failure": None}
        assert capfd.readouterr().err == (
            'cvn-gateway-native: {"event":"stream_ended_without_terminal_after_output",'
            '"dialect":"anthropic_messages","open_tools":0,"verdict":"incomplete"}\n')

    def test_end_before_output(self, capfd):
        assert run(sse(start(input_tokens=10), PING)) == {"events": [usage(10, None, creation=0)],
                                                          "failure": UNTERMINATED}
        assert run([]) == {"events": [], "failure": UNTERMINATED}
        assert capfd.readouterr().err == ""

    @pytest.mark.parametrize("stopped,reason,closing", [
        (True, "tool_use", [arg_view(0, "{}"), completed(0, "{}")]),
        (True, "end_turn", [arg_view(0, "{}"), completed(0, "{}")]),
        (False, "tool_use", []),
        (True, "max_tokens", []),
        (True, None, []),
    ])
    def test_a_call_without_arguments_at_the_stream_end(self, capfd, stopped, reason, closing):
        frames = [start(input_tokens=10, output_tokens=1), tool(0)]
        if stopped:
            frames.append(block_stop(0))
        if reason is not None:
            frames.append(message_delta(reason, {"output_tokens": 2}))
        final = usage(10, 2 if reason else 1, creation=0)
        assert run(sse(*frames)) == {"events": [U0, started(0), *closing, final, INCOMPLETE], "failure": None}
        assert '"open_tools":1,"verdict":"incomplete"' in capfd.readouterr().err

    def test_refusal_seen_drops_a_stopped_call(self):
        body = sse(start(input_tokens=1), tool(0), block_stop(0), block_start(1, {"type": "refusal", "refusal": "no"}),
                   message_delta("tool_use"))
        assert run(body)["events"][-2:] == [usage(1, None, creation=0), INCOMPLETE]
        assert completed(0, "{}") not in run(body)["events"]


class TestFraming:
    BODY = sse(start(input_tokens=10, output_tokens=1), *TEXT_BLOCK, tool(1), args(1, "{\"é\":"), args(1, "2}"),
               block_stop(1), *ended("tool_use"))

    def test_every_split_gives_the_same_result(self):
        raw = self.BODY.encode("utf-8")
        whole = run(raw)
        assert whole["failure"] is None and whole["events"][-1] == COMPLETED
        assert completed(1, "{\"é\":2}") in whole["events"]
        for cut in range(len(raw) + 1):
            assert run([raw[:cut], raw[cut:]]) == whole, cut
