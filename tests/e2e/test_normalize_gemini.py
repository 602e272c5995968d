"""normalize_stream_fixture on Gemini generateContent streams: the held finish, thought parts,
function calls, the prompt block and the failure rule once output has begun."""

import base64
import json
import struct
import zlib

import pytest

import cvn_gateway_native as native

DIALECT = "gemini_generate_content"
MALFORMED = "malformed_response"
COMPLETED = {"kind": "completed"}
INCOMPLETE = {"kind": "incomplete"}
UNTERMINATED = {"failure_class": MALFORMED, "safe_message": "provider stream ended without a terminal event"}
TRANSPORT = {"failure_class": "transport", "safe_message": "provider transport failed; retry the request"}
UNEXPECTED_END = {"kind": "failed", "failure_class": "provider_internal",
                  "safe_message": "provider ended the stream unexpectedly"}


def run(body):
    chunks = body if isinstance(body, list) else [body]
    raw = [(c if isinstance(c, bytes) else c.encode("utf-8")).decode("latin-1") for c in chunks]
    return json.loads(native.normalize_stream_fixture(DIALECT, json.dumps(raw)))


def sse(*frames):
    return "".join("data: " + (f if isinstance(f, str) else json.dumps(f, ensure_ascii=False)) + "\n\n"
                   for f in frames)


def resp(*parts, finish=None, usage=None, **extra):
    candidate = {}
    if parts:
        candidate["content"] = {"role": "model", "parts": list(parts)}
    if finish is not None:
        candidate["finishReason"] = finish
    body = {"candidates": [candidate]} if candidate else {}
    if usage is not None:
        body["usageMetadata"] = usage
    body.update(extra)
    return body


def meta(prompt=None, candidates=None, thoughts=None, cached=None):
    usage = {}
    for key, value in (("promptTokenCount", prompt), ("candidatesTokenCount", candidates),
                       ("thoughtsTokenCount", thoughts), ("cachedContentTokenCount", cached)):
        if value is not None:
            usage[key] = value
    return usage


def text(value, **more):
    return {"text": value, **more}


def call(name, args=None, call_id=None):
    function_call = {"name": name}
    if args is not None:
        function_call["args"] = args
    if call_id is not None:
        function_call["id"] = call_id
    return {"functionCall": function_call}


def usage(inp, out, cached=0, reasoning=0):
    return {"kind": "usage", "input_tokens": inp, "output_tokens": out, "cached_input_tokens": cached,
            "reasoning_tokens": reasoning}


def tool_events(index, call_id, name, raw):
    return [{"kind": "tool_call_started", "index": index, "call_id": call_id, "name": name},
            {"kind": "tool_arguments_delta", "index": index, "text": raw},
            {"kind": "tool_call_completed", "index": index, "call_id": call_id, "name": name, "raw_arguments": raw}]


def refused(reason, policy):
    return {"kind": "failed", "failure_class": "refusal", "safe_message": "provider refused the request: " + policy,
            "refusal_reason": reason}


def td(value):
    return {"kind": "text_delta", "text": value}


def png_base64():
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"\x00\xff\x00\x00")) + \
        chunk(b"IEND", b"")
    return base64.b64encode(png).decode()


PLAN_SIGNED = {"text": "plan", "thought": True, "thoughtSignature": "c2ln"}
BARE_THOUGHT = {"thought": True, "thoughtSignature": "c2ln"}

STREAM_CASES = [
    ("finish waits for the late usage",
     sse(resp(text("Hel")), resp(text("lo"), finish="STOP"), resp(usage=meta(10, 5))),
     [td("Hel"), td("lo"), usage(10, 5), COMPLETED]),
    ("frames after the finish are read for usage only",
     sse(resp(text("a"), finish="STOP", usage=meta(3, 1)), resp(text("ignored"), finish="MAX_TOKENS"),
         {"error": {"status": "INTERNAL", "message": "late"}, "usageMetadata": meta(3, 2)}),
     [td("a"), usage(3, 2), COMPLETED]),
    ("finish without any output", sse(resp(finish="STOP", usage=meta(4, 0))), [usage(4, 0), COMPLETED]),
    ("MAX_TOKENS", sse(resp(text("a"), finish="MAX_TOKENS")), [td("a"), INCOMPLETE]),
    ("FINISH_REASON_UNSPECIFIED", sse(resp(text("a"), finish="FINISH_REASON_UNSPECIFIED")), [td("a"), COMPLETED]),
    ("unknown finish reason", sse(resp(text("a"), finish="MALFORMED_FUNCTION_CALL")), [td("a"), UNEXPECTED_END]),
    ("end after output without a finish", sse(resp(text("a"), usage=meta(2, 1))), [td("a"), usage(2, 1), COMPLETED]),
    ("empty and absent candidates", sse({"candidates": []}, {"candidates": None}, {}, resp(text("a"), finish="STOP")),
     [td("a"), COMPLETED]),
    ("empty and null text parts", sse(resp(text(""), {"text": None}, {}, text("a"), finish="STOP")),
     [td("a"), COMPLETED]),
    ("unspecified block reason reads the candidates",
     sse(resp(text("a"), finish="STOP", promptFeedback={"blockReason": "BLOCK_REASON_UNSPECIFIED"}),
         resp(promptFeedback={"blockReason": None})),
     [td("a"), COMPLETED]),
    # Thought parts.
    ("thought text", sse(resp(text("plan", thought=True), finish="STOP")),
     [{"kind": "reasoning_text_delta", "text": "plan"}, COMPLETED]),
    ("signed thought text is kept whole and as text",
     sse(resp(PLAN_SIGNED, finish="STOP")),
     [{"kind": "gemini_thought_part", "part": PLAN_SIGNED}, {"kind": "reasoning_text_delta", "text": "plan"},
      COMPLETED]),
    ("thought without text", sse(resp(BARE_THOUGHT, {"thought": True, "text": ""}, finish="STOP")),
     [{"kind": "gemini_thought_part", "part": BARE_THOUGHT},
      {"kind": "gemini_thought_part", "part": {"thought": True, "text": ""}}, COMPLETED]),
    ("signed text part", sse(resp(text("hi", thoughtSignature="c2ln"), finish="STOP")),
     [{"kind": "gemini_thought_part", "part": {"text": "hi", "thoughtSignature": "c2ln"}}, td("hi"), COMPLETED]),
    ("thought other than true is plain text", sse(resp(text("hi", thought="true"), finish="STOP")),
     [td("hi"), COMPLETED]),
    # Function calls.
    ("calls without ids are numbered",
     sse(resp(call("a", {"x": 1}), call("b")), resp(call("c", {}, "own"), call("d"), finish="STOP")),
     [*tool_events(0, "gemini-call-0", "a", "{\"x\":1}"), *tool_events(1, "gemini-call-1", "b", "{}"),
      *tool_events(2, "own", "c", "{}"), *tool_events(3, "gemini-call-3", "d", "{}"), COMPLETED]),
    ("empty id is replaced", sse(resp(call("a", {"k": "é"}, ""), finish="STOP")),
     [*tool_events(0, "gemini-call-0", "a", "{\"k\":\"é\"}"), COMPLETED]),
    ("a signed function call is kept whole too",
     sse(resp({**call("a", {}), "thoughtSignature": "c2ln"}, finish="STOP")),
     [{"kind": "gemini_thought_part", "part": {**call("a", {}), "thoughtSignature": "c2ln"}},
      *tool_events(0, "gemini-call-0", "a", "{}"), COMPLETED]),
    # Usage.
    ("prompt count never goes down",
     sse(resp(text("a"), usage=meta(100, 1)), resp(text("b"), usage=meta(80, 2)), resp(finish="STOP")),
     [td("a"), td("b"), usage(100, 2), COMPLETED]),
    ("cached count ahead of the prompt waits",
     sse(resp(text("a"), usage=meta(100, 1)), resp(usage=meta(100, 1, cached=120)),
         resp(finish="STOP", usage=meta(120, 2))),
     [td("a"), usage(120, 2, cached=120), COMPLETED]),
    ("cached count ahead of the prompt is held back", sse(resp(text("a"), usage=meta(100, 1, cached=120))),
     [td("a"), COMPLETED]),
    ("thoughts count inside the output",
     sse(resp(text("a"), usage=meta(10, 3, thoughts=4, cached=6)), resp(finish="STOP", usage=meta(10, None, 2))),
     [td("a"), usage(10, 7, cached=6, reasoning=4), COMPLETED]),
    ("usage reads zero for absent counts", sse(resp(text("a"), finish="STOP", usage={})),
     [td("a"), usage(0, 0), COMPLETED]),
    ("null usage is skipped", sse(resp(text("a"), finish="STOP", usage=None), {"usageMetadata": None}),
     [td("a"), COMPLETED]),
    ("image part", sse(resp({"inlineData": {"mimeType": "image/png", "data": png_base64()}}, finish="STOP")),
     [{"kind": "image", "url": "data:image/png;base64," + png_base64()}, COMPLETED]),
]


class TestStreams:
    @pytest.mark.parametrize("name,body,events", STREAM_CASES, ids=[case[0] for case in STREAM_CASES])
    def test_stream(self, name, body, events):
        assert run(body) == {"events": events, "failure": None}

    @pytest.mark.parametrize("reason,refusal_reason,policy", [
        ("SAFETY", "content_policy", "content policy"),
        ("RECITATION", "recitation", "recitation of copyrighted material"),
        ("SPII", "data_inspection", "data inspection"),
        ("BLOCKLIST", "content_policy", "content policy"),
        ("PROHIBITED_CONTENT", "content_policy", "content policy"),
        ("IMAGE_SAFETY", "content_policy", "content policy"),
    ])
    def test_policy_finish_reasons_hold_a_refusal(self, reason, refusal_reason, policy):
        assert run(sse(resp(text("a"), finish=reason), resp(usage=meta(1, 1)))) == {"events": [
            td("a"), usage(1, 1), refused(refusal_reason, policy)], "failure": None}

    def test_end_after_output_writes_no_line(self, capfd):
        run(sse(resp(text("a"))))
        assert capfd.readouterr().err == ""

    def test_end_before_output(self):
        assert run(sse(resp(usage=meta(3, 0)), {})) == {"events": [], "failure": UNTERMINATED}
        assert run([]) == {"events": [], "failure": UNTERMINATED}


class TestPromptBlock:
    def test_block_reason_ends_at_once_with_the_usage(self):
        body = sse(resp(usage=meta(4)), {"promptFeedback": {"blockReason": "SAFETY"}, "usageMetadata": meta(5)},
                   resp(text("never")))
        assert run(body) == {"events": [usage(5, 0), refused("content_policy", "content policy")], "failure": None}

    def test_block_reason_without_usage(self):
        events = run(sse({"promptFeedback": {"blockReason": "OTHER"}}))["events"]
        assert [view["kind"] for view in events] == ["failed"]
        assert events[0]["failure_class"] == "refusal"


class TestErrorObject:
    def test_error_object_fails_the_stream(self, capfd):
        body = sse(resp(text("a")), {"error": {"code": 500, "status": "INTERNAL", "message": "Internal error"}})
        failed = {"kind": "failed", "failure_class": "provider_internal", "safe_message": "provider stream failed"}
        assert run(body) == {"events": [td("a"), failed], "failure": None}
        assert ('cvn-gateway-native: {"event":"provider_declared_failure","dialect":"gemini_generate_content",'
                '"detail":"INTERNAL: Internal error"}\n') in capfd.readouterr().err

    def test_error_that_is_not_an_object(self, capfd):
        events = run(sse({"error": "boom"}))["events"]
        assert [view["kind"] for view in events] == ["failed"]
        assert "provider_declared_failure" not in capfd.readouterr().err


class TestFailureRule:
    # Failover-eligible malformed frames: after output the stream closes as incomplete, before
    # output the failure becomes a retryable transport failure.
    BAD_FRAMES = [
        ("candidates not an array", {"candidates": {}}),
        ("two candidates", {"candidates": [{}, {}]}),
        ("finish reason a number", resp(text("x"), finish=3)),
        ("text a number", resp({"text": 3})),
        ("usage negative", {"usageMetadata": {"promptTokenCount": -1}}),
        ("not JSON", "{"),
    ]

    @pytest.mark.parametrize("name,frame", BAD_FRAMES, ids=[case[0] for case in BAD_FRAMES])
    def test_after_output(self, name, frame):
        body = sse(resp(text("a"), usage=meta(2, 1)), frame)
        assert run(body) == {"events": [td("a"), usage(2, 1), INCOMPLETE], "failure": None}

    @pytest.mark.parametrize("name,frame", BAD_FRAMES, ids=[case[0] for case in BAD_FRAMES])
    def test_before_output(self, name, frame):
        assert run(sse(resp(text("", thought=True)), frame)) == {
            "events": [{"kind": "gemini_thought_part", "part": {"text": "", "thought": True}}], "failure": TRANSPORT}

    def test_a_held_finish_is_released_by_a_failure(self):
        body = sse(resp(text("a"), finish="MAX_TOKENS", usage=meta(2, 1)), "{")
        assert run(body) == {"events": [td("a"), usage(2, 1), INCOMPLETE], "failure": None}

    @pytest.mark.parametrize("part,message", [
        ({"inlineData": {"data": "AA=="}}, "Gemini image requires a media type"),
        ({"inlineData": 5}, "Gemini image requires a media type"),
        ({"inlineData": {"mimeType": "image/png", "data": None}}, "Gemini image requires base64 data"),
    ])
    def test_image_failures_pass_unchanged(self, part, message):
        for prefix in ([], [resp(text("a"))]):
            result = run(sse(*prefix, resp(part)))
            assert result["failure"] == {"failure_class": MALFORMED, "safe_message": message}

    def test_decoder_error_after_output(self):
        body = [sse(resp(text("a"))).encode("utf-8"), b"data: \xff\n\n"]
        assert run(body) == {"events": [td("a"), INCOMPLETE], "failure": None}
        assert run(body[1:]) == {"events": [], "failure": TRANSPORT}


class TestFraming:
    def test_every_split_gives_the_same_result(self):
        raw = sse(resp(text("hé"), call("f", {"q": "ü"})), resp(PLAN_SIGNED, finish="STOP"),
                  resp(usage=meta(5, 3, 1))).encode("utf-8")
        whole = run(raw)
        assert whole["failure"] is None and whole["events"][-1] == COMPLETED
        for cut in range(len(raw) + 1):
            assert run([raw[:cut], raw[cut:]]) == whole, cut
