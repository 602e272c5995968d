"""normalize_stream_fixture on Bedrock ConverseStream bodies: binary event-stream messages built
here with their CRCs, the events they stand for and the failure that ends each body."""

import json
import struct
import zlib

import pytest

import cvn_gateway_native as native

DIALECT = "bedrock_converse_stream"
MALFORMED = "malformed_response"
COMPLETED = {"kind": "completed"}
INCOMPLETE = {"kind": "incomplete"}
UNTERMINATED = {"failure_class": MALFORMED, "safe_message": "provider stream ended without a terminal event"}
INCOMPLETE_TOOL = {"kind": "failed", "failure_class": MALFORMED,
                   "safe_message": "provider stream ended with an incomplete tool call"}
UNEXPECTED_END = {"kind": "failed", "failure_class": "provider_internal",
                  "safe_message": "provider ended the stream unexpectedly"}


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def header(name, value, kind=7):
    name_bytes = name.encode()
    value_bytes = value if isinstance(value, bytes) else value.encode()
    return bytes([len(name_bytes)]) + name_bytes + bytes([kind]) + struct.pack(">H", len(value_bytes)) + value_bytes


def message(headers, payload=b""):
    """One event-stream message: prelude with its CRC, headers, payload, message CRC."""
    if isinstance(payload, str):
        payload = payload.encode()
    head = b"".join(header(*entry) for entry in headers)
    prelude = struct.pack(">II", 16 + len(head) + len(payload), len(head))
    body = prelude + struct.pack(">I", crc(prelude)) + head + payload
    return body + struct.pack(">I", crc(body))


def event(name, payload=None):
    data = payload if isinstance(payload, (str, bytes)) else json.dumps(payload if payload is not None else {},
                                                                        ensure_ascii=False)
    return message([(":message-type", "event"), (":event-type", name), (":content-type", "application/json")], data)


def exception(name, payload):
    return message([(":message-type", "exception"), (":exception-type", name)], payload)


def run(body):
    chunks = body if isinstance(body, list) else [body]
    return json.loads(native.normalize_stream_fixture(DIALECT, json.dumps([c.decode("latin-1") for c in chunks])))


def malformed(text):
    return {"failure_class": MALFORMED, "safe_message": text}


START = event("messageStart", {"role": "assistant"})


def text(index, value):
    return event("contentBlockDelta", {"contentBlockIndex": index, "delta": {"text": value}})


def tool(index, call_id="tooluse_1", name="lookup"):
    return event("contentBlockStart", {"contentBlockIndex": index,
                                       "start": {"toolUse": {"toolUseId": call_id, "name": name}}})


def args(index, piece):
    return event("contentBlockDelta", {"contentBlockIndex": index, "delta": {"toolUse": {"input": piece}}})


def stop(index):
    return event("contentBlockStop", {"contentBlockIndex": index})


def message_stop(reason):
    return event("messageStop", {"stopReason": reason})


def metadata(**usage):
    return event("metadata", {"usage": usage, "metrics": {"latencyMs": 10}})


def body(*messages):
    return b"".join(messages)


def usage(inp, out, cached=0, creation=None, one_hour=None):
    view = {"kind": "usage", "input_tokens": inp, "output_tokens": out, "cached_input_tokens": cached,
            "reasoning_tokens": None}
    if creation is not None:
        view["cache_creation_input_tokens"] = creation
    if one_hour is not None:
        view["cache_creation_1h_input_tokens"] = one_hour
    return view


def started(index, call_id="tooluse_1", name="lookup"):
    return {"kind": "tool_call_started", "index": index, "call_id": call_id, "name": name}


def arg_view(index, piece):
    return {"kind": "tool_arguments_delta", "index": index, "text": piece}


def completed(index, raw, call_id="tooluse_1", name="lookup"):
    return {"kind": "tool_call_completed", "index": index, "call_id": call_id, "name": name, "raw_arguments": raw}


def td(value):
    return {"kind": "text_delta", "text": value}


U = metadata(inputTokens=10, outputTokens=3)
UV = usage(10, 3)
TEXT = [text(0, "Hi"), stop(0)]


def details(*entries):
    return [{"inputTokens": n, "ttl": ttl} for n, ttl in entries]


STREAM_CASES = [
    ("text and end_turn", body(START, *TEXT, message_stop("end_turn"), U), [td("Hi"), UV, COMPLETED]),
    ("messageStart payload is not read", body(event("messageStart", "not json"), *TEXT, message_stop("end_turn"), U),
     [td("Hi"), UV, COMPLETED]),
    ("stop_sequence", body(*TEXT, message_stop("stop_sequence"), U), [td("Hi"), UV, COMPLETED]),
    ("max_tokens", body(*TEXT, message_stop("max_tokens"), U), [td("Hi"), UV, INCOMPLETE]),
    ("unknown stop reason", body(*TEXT, message_stop("something_new"), U), [td("Hi"), UV, UNEXPECTED_END]),
    ("empty text, starts without a tool",
     body(text(0, ""), event("contentBlockStart", {"contentBlockIndex": 0}),
          event("contentBlockStart", {"contentBlockIndex": 1, "start": {}}),
          event("contentBlockStart", {"contentBlockIndex": 2, "start": {"reasoningContent": {}}}),
          text(0, "a"), stop(0), stop(1), message_stop("end_turn"), U),
     [td("a"), UV, COMPLETED]),
    ("text wins over toolUse in one delta",
     body(event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"text": "a", "toolUse": {"input": "{"}}}),
          message_stop("end_turn"), U),
     [td("a"), UV, COMPLETED]),
    ("reasoning text only",
     body(event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"reasoningContent": {"text": "think"}}}),
          event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"reasoningContent": {"text": ""}}}),
          event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"reasoningContent": {"signature": "s"}}}),
          event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"reasoningContent": "x"}}),
          stop(0), *TEXT, message_stop("end_turn"), U),
     [{"kind": "reasoning_text_delta", "text": "think"}, td("Hi"), UV, COMPLETED]),
    ("tool call with streamed input",
     body(tool(1), args(1, ""), args(1, "{\"q\":"), args(1, "\"é\"}"), stop(1), message_stop("tool_use"), U),
     [started(1), arg_view(1, "{\"q\":"), arg_view(1, "\"é\"}"), completed(1, "{\"q\":\"é\"}"), UV, COMPLETED]),
    ("tool call without input completes at metadata",
     body(tool(0), stop(0), message_stop("tool_use"), U),
     [started(0), UV, arg_view(0, "{}"), completed(0, "{}"), COMPLETED]),
    ("tool call without input dropped by a guardrail",
     body(tool(0), stop(0), message_stop("guardrail_intervened"), U), [started(0), UV, "refusal"]),
    ("tool call never stopped at end_turn", body(tool(0), args(0, "{}"), message_stop("end_turn"), U),
     [started(0), arg_view(0, "{}"), UV, INCOMPLETE_TOOL]),
    ("max_tokens keeps a complete call, drops a cut one",
     body(tool(0), args(0, "{\"a\":1}"), tool(1, "tooluse_2"), args(1, "{\"b\":"), message_stop("max_tokens"), U),
     [started(0), arg_view(0, "{\"a\":1}"), started(1, "tooluse_2"), arg_view(1, "{\"b\":"), UV,
      completed(0, "{\"a\":1}"), INCOMPLETE]),
    ("arguments cut at the block stop",
     body(tool(0), args(0, "{\"a\":\"x"), stop(0), message_stop("end_turn"), U),
     [started(0), arg_view(0, "{\"a\":\"x"), UV, INCOMPLETE]),
    ("a failed block-stop completion ends at metadata",
     body(tool(0), args(0, "[1]"), stop(0), message_stop("end_turn"), U),
     [started(0), arg_view(0, "[1]"), UV, "malformed"]),
    # Usage.
    ("input total with cache reads and writes",
     body(*TEXT, message_stop("end_turn"),
          metadata(inputTokens=10, cacheReadInputTokens=5, cacheWriteInputTokens=3, outputTokens=7)),
     [td("Hi"), usage(18, 7, 5, 3), COMPLETED]),
    ("one-hour writes from cacheDetails",
     body(*TEXT, message_stop("end_turn"),
          metadata(inputTokens=1, cacheWriteInputTokens=3, cacheDetails=details((2, "5m"), (1, "1h")))),
     [td("Hi"), usage(4, None, 0, 3, 1), COMPLETED]),
    ("cacheDetails short of the writes",
     body(*TEXT, message_stop("end_turn"),
          metadata(inputTokens=1, cacheWriteInputTokens=4, cacheDetails=details((2, "5m"), (1, "1h")))),
     [td("Hi"), usage(5, None, 0, 4), COMPLETED]),
    ("cacheDetails with another ttl",
     body(*TEXT, message_stop("end_turn"),
          metadata(cacheWriteInputTokens=3, cacheDetails=details((2, "1h"), (1, "24h")))),
     [td("Hi"), usage(None, None, 0, 3), COMPLETED]),
    ("cacheDetails ignored without writes",
     body(*TEXT, message_stop("end_turn"), metadata(cacheWriteInputTokens=0, cacheDetails=[5])),
     [td("Hi"), usage(None, None, 0, 0), COMPLETED]),
    ("null counts", body(*TEXT, message_stop("end_turn"),
                         metadata(inputTokens=None, cacheReadInputTokens=None, cacheWriteInputTokens=None,
                                  cacheDetails=None)),
     [td("Hi"), usage(None, None), COMPLETED]),
    ("metadata before messageStop only reports usage", body(U, message_stop("end_turn"), U),
     [UV, UV, COMPLETED]),
    ("the terminal ends the fixture before a bad message", [body(*TEXT, message_stop("end_turn"), U), b"\x00" * 20],
     [td("Hi"), UV, COMPLETED]),
]

FAILURE_CASES = [
    ("unknown event", body(event("fooEvent")), "Bedrock stream emitted an unsupported event (type fooEvent)"),
    ("no event name", body(message([(":message-type", "event")], "{}")),
     "Bedrock stream emitted an unsupported event (type non-identifier)"),
    ("event name as bytes is skipped",
     body(message([(":message-type", "event"), (":event-type", b"contentBlockStop", 6)], "{}")),
     "Bedrock stream emitted an unsupported event (type non-identifier)"),
    ("payload not JSON", body(event("contentBlockDelta", "{")), "provider stream event is not valid JSON: "),
    ("index missing", body(event("contentBlockStop", {})), "Bedrock contentBlockIndex must be a non-negative integer"),
    ("index negative", body(stop(-1)), "Bedrock contentBlockIndex must be a non-negative integer"),
    ("index a float", body(stop(1.0)), "Bedrock contentBlockIndex must be a non-negative integer"),
    ("start not an object", body(event("contentBlockStart", {"contentBlockIndex": 0, "start": None})),
     "Bedrock contentBlockStart.start must be an object"),
    ("start with a null toolUse", body(event("contentBlockStart", {"contentBlockIndex": 0, "start": {"toolUse": None}})),
     "Bedrock content block start is unsupported (key toolUse)"),
    ("start with an unknown key", body(event("contentBlockStart", {"contentBlockIndex": 0, "start": {"image": {}}})),
     "Bedrock content block start is unsupported (key image)"),
    ("toolUse start not an object", body(event("contentBlockStart", {"contentBlockIndex": 0, "start": {"toolUse": 1}})),
     "Bedrock toolUse start must be an object"),
    ("repeated tool start", body(tool(0), tool(4294967296, "tooluse_2")), "Bedrock stream repeated a tool-call start"),
    ("toolUseId missing", body(event("contentBlockStart", {"contentBlockIndex": 0, "start": {"toolUse": {"name": "f"}}})),
     "Bedrock toolUseId must be text"),
    ("tool name a number", body(event("contentBlockStart",
                                      {"contentBlockIndex": 0, "start": {"toolUse": {"toolUseId": "t", "name": 1}}})),
     "Bedrock tool name must be text"),
    ("delta not an object", body(event("contentBlockDelta", {"contentBlockIndex": 0, "delta": []})),
     "Bedrock contentBlockDelta.delta must be an object"),
    ("empty arguments before a start", body(args(0, "")), "Bedrock emitted arguments before a tool start"),
    ("arguments after the call completed", body(tool(0), args(0, "{}"), stop(0), args(0, "x")),
     "Bedrock emitted arguments before a tool start"),
    ("toolUse delta not an object",
     body(tool(0), event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"toolUse": "x"}})),
     "Bedrock toolUse delta must be an object"),
    ("tool input not text", body(tool(0), event("contentBlockDelta",
                                                {"contentBlockIndex": 0, "delta": {"toolUse": {"input": {}}}})),
     "Bedrock tool input delta must be text"),
    ("text a number", body(event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"text": 5}})),
     "Bedrock content block delta is unsupported (key text)"),
    ("empty delta", body(event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {}})),
     "Bedrock content block delta is unsupported (key non-identifier)"),
    ("stopReason not text", body(event("messageStop", {"stopReason": None})), "Bedrock stopReason must be text"),
    ("usage not an object", body(event("metadata", {"usage": 1})), "Bedrock metadata.usage must be an object"),
    ("inputTokens negative", body(metadata(inputTokens=-1)), "Bedrock usage.inputTokens must be a non-negative integer"),
    ("outputTokens a float", body(metadata(outputTokens=1.5)),
     "Bedrock usage.outputTokens must be a non-negative integer"),
    ("cacheReadInputTokens text", body(metadata(cacheReadInputTokens="1")),
     "Bedrock cacheReadInputTokens must be a non-negative integer"),
    ("cacheWriteInputTokens too large", body(metadata(cacheWriteInputTokens=2 ** 63)),
     "Bedrock cacheWriteInputTokens must be a non-negative integer"),
    ("input total overflows", body(metadata(inputTokens=2 ** 63 - 1, cacheReadInputTokens=1)),
     "Bedrock input token total overflows a persistable count"),
    ("cacheDetails not an array", body(metadata(cacheWriteInputTokens=0, cacheDetails={})),
     "Bedrock cacheDetails must be an array"),
    ("cacheDetails entry not an object", body(metadata(cacheWriteInputTokens=1, cacheDetails=[1])),
     "Bedrock cacheDetails entry must be an object"),
    ("cacheDetails count bad", body(metadata(cacheWriteInputTokens=1, cacheDetails=[{"ttl": "5m"}])),
     "Bedrock cacheDetails inputTokens must be a non-negative integer"),
    ("cacheDetails over the writes", body(metadata(cacheWriteInputTokens=2, cacheDetails=details((2, "5m"), (1, "1h")))),
     "Bedrock cacheDetails TTL counts exceed cacheWriteInputTokens"),
    ("cacheDetails sum overflows",
     body(metadata(cacheWriteInputTokens=1, cacheDetails=details((2 ** 63 - 1, "1h"), (1, "1h")))),
     "Bedrock cacheDetails token total overflows a persistable count"),
]


class TestStreams:
    @pytest.mark.parametrize("name,data,events", STREAM_CASES, ids=[case[0] for case in STREAM_CASES])
    def test_stream(self, name, data, events):
        result = run(data)
        assert result["failure"] is None
        if isinstance(events[-1], str):
            assert result["events"][:-1] == events[:-1]
            assert result["events"][-1]["kind"] == "failed"
            assert result["events"][-1]["failure_class"] == {"refusal": "refusal", "malformed": MALFORMED}[events[-1]]
        else:
            assert result["events"] == events

    @pytest.mark.parametrize("name,data,text", FAILURE_CASES, ids=[case[0] for case in FAILURE_CASES])
    def test_malformed_messages_end_with_their_failure(self, name, data, text):
        result = run(data)
        assert result["failure"]["failure_class"] == MALFORMED
        if text.endswith(": "):
            assert result["failure"]["safe_message"].startswith(text)
        else:
            assert result["failure"]["safe_message"] == text
        assert all(view["kind"] != "failed" for view in result["events"])

    def test_a_refusal_carries_its_reason(self):
        events = run(body(*TEXT, message_stop("content_filtered"), U))["events"]
        assert events[:-1] == [td("Hi"), UV]
        assert events[-1]["kind"] == "failed" and events[-1]["failure_class"] == "refusal"
        assert "refusal_reason" in events[-1]


class TestExceptions:
    CASES = [
        ("throttlingException", "throttled", "provider throttled the request", True),
        ("modelTimeoutException", "timeout", "provider request timed out", True),
        ("internalServerException", "provider_internal", "provider stream failed", True),
        ("modelStreamErrorException", "provider_internal", "provider stream failed", True),
        ("serviceUnavailableException", "provider_internal", "provider stream failed", True),
        ("validationException", "invalid_request", "provider rejected the request", False),
    ]

    @pytest.mark.parametrize("name,failure_class,safe_message,detail", CASES, ids=[case[0] for case in CASES])
    def test_exception_inside_a_200_stream(self, capfd, name, failure_class, safe_message, detail):
        failed = {"kind": "failed", "failure_class": failure_class, "safe_message": safe_message}
        result = run(body(*TEXT, exception(name, json.dumps({"message": "Too many requests, slow down"}))))
        assert result == {"events": [td("Hi"), failed], "failure": None}
        line = ('cvn-gateway-native: {"event":"provider_declared_failure","dialect":"bedrock_converse_stream",'
                '"detail":"Too many requests, slow down"}\n')
        assert capfd.readouterr().err == (line if detail else "")
        # A payload without a usable message still fails the stream, without a line.
        for payload in ("not json", "[1]", "{\"message\": 5}"):
            assert run(body(exception(name, payload)))["events"] == [failed]
        assert capfd.readouterr().err == ""

    def test_exception_type_wins_over_the_event_type(self):
        data = message([(":message-type", "exception"), (":event-type", "contentBlockDelta"),
                        (":exception-type", "throttlingException")], "{}")
        assert run(data)["events"][0]["failure_class"] == "throttled"

    def test_an_error_message_without_names(self):
        data = message([(":message-type", "error"), (":error-code", "x")], "{}")
        assert run(data)["failure"] == malformed("Bedrock stream emitted an unsupported event (type non-identifier)")


class TestStreamEnd:
    def test_metadata_without_stop_reason_then_end(self, capfd):
        result = run(body(*TEXT, U))
        assert result == {"events": [td("Hi"), UV, UV, INCOMPLETE], "failure": None}
        assert capfd.readouterr().err == (
            'cvn-gateway-native: {"event":"stream_ended_without_terminal_after_output",'
            '"dialect":"bedrock_converse_stream","open_tools":0,"verdict":"incomplete"}\n')

    @pytest.mark.parametrize("reason,closing", [
        ("tool_use", [arg_view(0, "{}"), completed(0, "{}")]),
        ("max_tokens", []),
    ])
    def test_a_stopped_call_without_arguments_at_the_end(self, reason, closing):
        result = run(body(tool(0), stop(0), message_stop(reason)))
        assert result == {"events": [started(0), *closing, INCOMPLETE], "failure": None}

    def test_end_before_output(self):
        assert run(body(START, U)) == {"events": [UV], "failure": UNTERMINATED}
        assert run([]) == {"events": [], "failure": UNTERMINATED}


class TestFraming:
    BODY = body(START, text(0, "hé"), stop(0), tool(1), args(1, "{\"a\":"), args(1, "[1,2]}"), stop(1),
                message_stop("tool_use"), metadata(inputTokens=4, outputTokens=2))

    def test_split_at_every_byte(self):
        whole = run(self.BODY)
        assert whole["failure"] is None and whole["events"][-1] == COMPLETED
        assert completed(1, "{\"a\":[1,2]}") in whole["events"]
        for cut in range(len(self.BODY) + 1):
            assert run([self.BODY[:cut], self.BODY[cut:]]) == whole, cut
        assert run([self.BODY[i:i + 1] for i in range(len(self.BODY))]) == whole

    def flipped(self, at):
        data = bytearray(event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"text": "a"}}))
        data[at] ^= 0x01
        return bytes(data)

    @pytest.mark.parametrize("name,data,text", [
        ("prelude checksum", lambda self: self.flipped(9), "provider event-stream prelude checksum failed"),
        ("message checksum in the payload", lambda self: self.flipped(-6), "provider event-stream message checksum failed"),
        ("message checksum itself", lambda self: self.flipped(-1), "provider event-stream message checksum failed"),
        ("length below 16", lambda self: struct.pack(">I", 15), "provider event-stream message length is invalid"),
        ("length above the limit", lambda self: struct.pack(">I", 16_781_313),
         "provider event-stream message length is invalid"),
        ("truncated body", lambda self: text(0, "a")[:-1], "provider stream ended inside an event-stream message"),
        ("headers overflow", lambda self: self.prelude_only(16, 8), "provider event-stream headers overflow the message"),
        ("payload not UTF-8", lambda self: message([(":event-type", "contentBlockDelta")], b"\xff"),
         "provider event-stream payload is not UTF-8"),
    ])
    def test_framing_errors(self, name, data, text):
        # The same error whether it comes first or after a complete message of output.
        for prefix in (b"", text_message()):
            result = run([prefix + data(self)])
            assert result["failure"] == malformed(text), name

    @staticmethod
    def prelude_only(total, headers_length):
        prelude = struct.pack(">II", total, headers_length)
        rest = prelude + struct.pack(">I", crc(prelude))
        return rest + struct.pack(">I", crc(rest))


def text_message():
    return text(0, "a")
