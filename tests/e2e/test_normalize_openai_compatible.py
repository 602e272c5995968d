"""normalize_stream_fixture on OpenAI-compatible Chat Completions streams: the canonical events and
the failure that ends each recorded body."""

import base64
import json
import struct
import zlib

import pytest

import cvn_gateway_native as native

DIALECT = "openai_compatible"


def run(body, dialect=DIALECT):
    chunks = body if isinstance(body, list) else [body]
    return json.loads(native.normalize_stream_fixture(dialect, json.dumps(chunks)))


def sse(*frames):
    """An SSE body: dict frames as JSON data, strings as raw data."""
    out = []
    for frame in frames:
        data = frame if isinstance(frame, str) else json.dumps(frame, separators=(",", ":"))
        out.append("data: " + data + "\n\n")
    return "".join(out)


def chunk(delta=None, finish=None, **extra):
    choice = {"index": 0}
    if delta is not None:
        choice["delta"] = delta
    if finish is not None:
        choice["finish_reason"] = finish
    return {"id": "c", "choices": [choice], **extra}


def usage_view(inp, out, cached=None, reasoning=None, **more):
    view = {"kind": "usage", "input_tokens": inp, "output_tokens": out,
            "cached_input_tokens": cached, "reasoning_tokens": reasoning}
    view.update(more)
    return view


MALFORMED = "malformed_response"
DONE = "[DONE]"
COMPLETED = {"kind": "completed"}
INCOMPLETE = {"kind": "incomplete"}
UNTERMINATED = {"failure_class": MALFORMED, "safe_message": "provider stream ended without a terminal event"}


def malformed(message):
    return {"failure_class": MALFORMED, "safe_message": message}


def refusal_failed(reason, message):
    return {"kind": "failed", "failure_class": "refusal", "safe_message": message, "refusal_reason": reason}


def tool_delta(index, function, call_id=None):
    call = {"index": index, "function": function}
    if call_id is not None:
        call["id"] = call_id
    return {"tool_calls": [call]}


# ---------------------------------------------------------------------------------------------
# Images, built here so that each is a real, tiny file of its format.


def png_bytes(width=1, height=1, truncate=False):
    def chunk_bytes(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + b"\xff\x00\x00" * width for _ in range(height))
    idat = zlib.compress(raw)
    if truncate:
        idat = idat[: len(idat) // 2]
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk_bytes(b"IHDR", ihdr) + chunk_bytes(b"IDAT", idat) + chunk_bytes(b"IEND", b"")


GIF_1X1 = (b"GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00"
           b",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")
# 2x2 images written by libjpeg-turbo and libwebp (lossless and lossy).
JPEG_2X2 = base64.b64decode(
    "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAMCAgMCAgMDAwMEAwMEBQgFBQQEBQoHBwYIDAoMDAsKCwsNDhIQDQ4RDgsLEBYQERMUFRUVDA8XGBYU"
    "GBIUFRT/2wBDAQMEBAUEBQkFBQkUDQsNFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBT/wAARCAACAAID"
    "ASIAAhEBAxEB/8QAHwAAAQUBAQEBAQEAAAAAAAAAAAECAwQFBgcICQoL/8QAtRAAAgEDAwIEAwUFBAQAAAF9AQIDAAQRBRIhMUEGE1FhByJxFDKB"
    "kaEII0KxwRVS0fAkM2JyggkKFhcYGRolJicoKSo0NTY3ODk6Q0RFRkdISUpTVFVWV1hZWmNkZWZnaGlqc3R1dnd4eXqDhIWGh4iJipKTlJWWl5iZ"
    "mqKjpKWmp6ipqrKztLW2t7i5usLDxMXGx8jJytLT1NXW19jZ2uHi4+Tl5ufo6erx8vP09fb3+Pn6/8QAHwEAAwEBAQEBAQEBAQAAAAAAAAECAwQF"
    "BgcICQoL/8QAtREAAgECBAQDBAcFBAQAAQJ3AAECAxEEBSExBhJBUQdhcRMiMoEIFEKRobHBCSMzUvAVYnLRChYkNOEl8RcYGRomJygpKjU2Nzg5"
    "OkNERUZHSElKU1RVVldYWVpjZGVmZ2hpanN0dXZ3eHl6goOEhYaHiImKkpOUlZaXmJmaoqOkpaanqKmqsrO0tba3uLm6wsPExcbHyMnK0tPU1dbX"
    "2Nna4uPk5ebn6Onq8vP09fb3+Pn6/9oADAMBAAIRAxEAPwD7r/Zv8B+GtS/Z4+F13d+HdJuru48LaXLNPPYxPJI7WkRZmYrkkkkknrmiiivx3H/7"
    "3W/xS/Nn4Fmf+/V/8cvzZ//Z")
WEBP_LOSSLESS_2X2 = base64.b64decode("UklGRiwAAABXRUJQVlA4TB8AAAAvAUAAAB8gEEjeHzqN+RcQFPwf3fxHZA/gBgwR/Q8BAA==")
WEBP_LOSSY_2X2 = base64.b64decode("UklGRjoAAABXRUJQVlA4IC4AAACQAQCdASoCAAIAAUAmJaQAAudZtgAA/vZ//5wOIS38q//7Rj88te91eiYeAAAA")


def data_url(media_type, data):
    return "data:" + media_type + ";base64," + base64.b64encode(data).decode()


def image_entry(url):
    return {"type": "image_url", "image_url": {"url": url}}


INVALID_IMAGE = malformed("provider returned an invalid generated image")
IMAGE_LIMITS = malformed("provider generated image exceeds validation limits")

VALID_IMAGES = [
    data_url("image/png", png_bytes()),
    data_url("image/png", png_bytes(3, 2)),
    data_url("image/jpeg", JPEG_2X2),
    data_url("image/gif", GIF_1X1),
    data_url("image/webp", WEBP_LOSSLESS_2X2),
    data_url("image/webp", WEBP_LOSSY_2X2),
]


def webp_with_riff_size(delta):
    data = bytearray(WEBP_LOSSLESS_2X2)
    struct.pack_into("<I", data, 4, len(data) - 8 + delta)
    return bytes(data)


def webp_vp8x(width, height, extra=b""):
    payload = b"\x00\x00\x00\x00" + (width - 1).to_bytes(3, "little") + (height - 1).to_bytes(3, "little")
    body = b"WEBP" + b"VP8X" + struct.pack("<I", len(payload)) + payload + extra
    return b"RIFF" + struct.pack("<I", len(body)) + body


def padded_png_url():
    url = next(u for u in (data_url("image/png", png_bytes(w)) for w in range(1, 9)) if u.endswith("="))
    assert run(sse(chunk({"images": [image_entry(url)]}), DONE))["failure"] is None
    return url


INVALID_IMAGES = [
    ("web address", "https://example.com/cat.png", INVALID_IMAGE),
    ("nothing after base64", "data:image/png;base64,", INVALID_IMAGE),
    ("media type with parameter", "data:image/png;charset=utf-8;base64," + base64.b64encode(png_bytes()).decode(),
     INVALID_IMAGE),
    ("image/jpg", data_url("image/jpg", JPEG_2X2), INVALID_IMAGE),
    ("upper-case media type", data_url("IMAGE/PNG", png_bytes()), INVALID_IMAGE),
    ("missing padding", padded_png_url().rstrip("="), INVALID_IMAGE),
    ("base64 in lines", "data:image/png;base64," + base64.encodebytes(png_bytes() * 8).decode(), INVALID_IMAGE),
    ("truncated png", data_url("image/png", png_bytes(64, 64, truncate=True)), INVALID_IMAGE),
    ("png bytes labelled gif", data_url("image/gif", png_bytes()), INVALID_IMAGE),
    ("riff size one short", data_url("image/webp", webp_with_riff_size(-1)), INVALID_IMAGE),
    ("riff size one long", data_url("image/webp", webp_with_riff_size(1)), INVALID_IMAGE),
    ("webp canvas too wide", data_url("image/webp", webp_vp8x(16385, 1)), IMAGE_LIMITS),
    ("webp canvas too many pixels", data_url("image/webp", webp_vp8x(16384, 1025)), IMAGE_LIMITS),
    ("webp canvas without a bitstream", data_url("image/webp", webp_vp8x(16384, 1024)), INVALID_IMAGE),
]


class TestImages:
    def test_valid_images_keep_their_data_url(self):
        body = sse(chunk({"images": [image_entry(url) for url in VALID_IMAGES]}, "stop"), DONE)
        result = run(body)
        assert result == {"events": [{"kind": "image", "url": url} for url in VALID_IMAGES] + [COMPLETED],
                          "failure": None}

    @pytest.mark.parametrize("name,url,failure", INVALID_IMAGES, ids=[case[0] for case in INVALID_IMAGES])
    def test_invalid_images_end_the_stream(self, name, url, failure):
        body = sse(chunk({"content": "before"}), chunk({"images": [image_entry(url)]}), DONE)
        assert run(body) == {"events": [{"kind": "text_delta", "text": "before"}], "failure": failure}

    def test_url_that_is_a_number_and_images_that_are_not_a_list(self):
        assert run(sse(chunk({"images": [{"image_url": {"url": 5}}]})))["failure"] == INVALID_IMAGE
        assert run(sse(chunk({"images": {"url": "x"}})))["failure"] == malformed("Chat images must be an array")


# ---------------------------------------------------------------------------------------------
# Whole streams: events and failure exactly.

FILTER_FAILURE = refusal_failed("content_policy", "provider refused the request: content policy")

STREAM_CASES = [
    ("text, usage chunk, done",
     sse(chunk({"role": "assistant", "content": ""}), chunk({"content": "Hel"}), chunk({"content": "lo"}, "stop"),
         {"id": "c", "choices": [], "usage": {"prompt_tokens": 3, "completion_tokens": 2, "total_tokens": 5}}, DONE),
     [{"kind": "text_delta", "text": "Hel"}, {"kind": "text_delta", "text": "lo"}, usage_view(3, 2), COMPLETED],
     None),
    ("usage in the last chunk, length",
     sse(chunk({"content": "a"}), chunk({}, "length", usage={"prompt_tokens": 1, "completion_tokens": 1}), DONE),
     [{"kind": "text_delta", "text": "a"}, usage_view(1, 1), INCOMPLETE], None),
    ("content filter appends one empty refusal",
     sse(chunk({"content": "a"}), chunk({}, "content_filter"), {"choices": [], "usage": {"prompt_tokens": 1}}, DONE),
     [{"kind": "text_delta", "text": "a"}, {"kind": "refusal_delta", "text": ""},
      usage_view(1, None), FILTER_FAILURE], None),
    ("safety finish without text",
     sse(chunk({}, "safety"), DONE),
     [{"kind": "refusal_delta", "text": ""}, FILTER_FAILURE], None),
    ("refusal text then stop",
     sse(chunk({"refusal": "I can't"}), chunk({}, "stop"), DONE),
     [{"kind": "refusal_delta", "text": "I can't"},
      {"kind": "failed", "failure_class": "refusal", "safe_message": "provider refused the request",
       "refusal_reason": "unspecified"}], None),
    ("reasoning falls back to the reasoning member",
     sse(chunk({"reasoning_content": None, "reasoning": "x"}), chunk({"reasoning_content": "y", "reasoning": "z"}),
         chunk({"reasoning_content": 5}), chunk({}, "stop"), DONE),
     [{"kind": "reasoning_text_delta", "text": "x"}, {"kind": "reasoning_text_delta", "text": "y"}, COMPLETED], None),
    ("content parts and thinking parts",
     sse(chunk({"content": [{"type": "text", "text": "t"}, {"type": "image"}, {"type": "thinking", "thinking": "r"},
                            {"type": "thinking", "thinking": [{"type": "text", "text": "s"}, {"type": "other"}]}]}),
         chunk({}, "stop"), DONE),
     [{"kind": "text_delta", "text": "t"}, {"kind": "reasoning_text_delta", "text": "r"},
      {"kind": "reasoning_text_delta", "text": "s"}, COMPLETED], None),
    ("tool call in pieces",
     sse(chunk(tool_delta(0, {"name": "get", "arguments": ""}, "call_1")),
         chunk(tool_delta(0, {"arguments": "{\"a\":"})), chunk(tool_delta(0, {"arguments": "1}"})),
         chunk({}, "tool_calls"), DONE),
     [{"kind": "tool_call_started", "index": 0, "call_id": "call_1", "name": "get"},
      {"kind": "tool_arguments_delta", "index": 0, "text": ""},
      {"kind": "tool_arguments_delta", "index": 0, "text": "{\"a\":"},
      {"kind": "tool_arguments_delta", "index": 0, "text": "1}"},
      {"kind": "tool_call_completed", "index": 0, "call_id": "call_1", "name": "get", "raw_arguments": "{\"a\":1}"},
      COMPLETED], None),
    ("interleaved tool calls complete in index order",
     sse(chunk(tool_delta(1, {"name": "b", "arguments": "{\"y\""}, "id_b")),
         chunk(tool_delta(0, {"name": "a", "arguments": "{}"}, "id_a")),
         chunk(tool_delta(1, {"arguments": ":2}"})), chunk({}, "tool_calls"), DONE),
     [{"kind": "tool_call_started", "index": 1, "call_id": "id_b", "name": "b"},
      {"kind": "tool_arguments_delta", "index": 1, "text": "{\"y\""},
      {"kind": "tool_call_started", "index": 0, "call_id": "id_a", "name": "a"},
      {"kind": "tool_arguments_delta", "index": 0, "text": "{}"},
      {"kind": "tool_arguments_delta", "index": 1, "text": ":2}"},
      {"kind": "tool_call_completed", "index": 0, "call_id": "id_a", "name": "a", "raw_arguments": "{}"},
      {"kind": "tool_call_completed", "index": 1, "call_id": "id_b", "name": "b", "raw_arguments": "{\"y\":2}"},
      COMPLETED], None),
    ("a repeated argument object stays out of the call",
     sse(chunk(tool_delta(0, {"name": "f", "arguments": "{\"a\":1}"}, "c1")),
         chunk(tool_delta(0, {"arguments": "  {\"a\":1}"})), chunk({}, "stop"), DONE),
     [{"kind": "tool_call_started", "index": 0, "call_id": "c1", "name": "f"},
      {"kind": "tool_arguments_delta", "index": 0, "text": "{\"a\":1}"},
      {"kind": "tool_arguments_delta", "index": 0, "text": "  "},
      {"kind": "tool_call_completed", "index": 0, "call_id": "c1", "name": "f", "raw_arguments": "{\"a\":1}  "},
      COMPLETED], None),
    ("a started call without arguments completes as an empty object",
     sse(chunk(tool_delta(0, {"name": "f"}, "c1")), chunk({}, "tool_calls"), DONE),
     [{"kind": "tool_call_started", "index": 0, "call_id": "c1", "name": "f"},
      {"kind": "tool_arguments_delta", "index": 0, "text": "{}"},
      {"kind": "tool_call_completed", "index": 0, "call_id": "c1", "name": "f", "raw_arguments": "{}"},
      COMPLETED], None),
    ("arguments cut mid fragment are dropped",
     sse(chunk(tool_delta(0, {"name": "f", "arguments": "{\"q\":\"unfinis"}, "c1")), chunk({}, "stop"), DONE),
     [{"kind": "tool_call_started", "index": 0, "call_id": "c1", "name": "f"},
      {"kind": "tool_arguments_delta", "index": 0, "text": "{\"q\":\"unfinis"}, INCOMPLETE], None),
    ("length drops arguments that are not an object",
     sse(chunk(tool_delta(0, {"name": "f", "arguments": "{\"q\":"}, "c1")), chunk({}, "length"), DONE),
     [{"kind": "tool_call_started", "index": 0, "call_id": "c1", "name": "f"},
      {"kind": "tool_arguments_delta", "index": 0, "text": "{\"q\":"}, INCOMPLETE], None),
    ("arguments that decode to an array fail at the end",
     sse(chunk(tool_delta(0, {"name": "f", "arguments": "[1]"}, "c1")), chunk({}, "stop"), DONE),
     [{"kind": "tool_call_started", "index": 0, "call_id": "c1", "name": "f"},
      {"kind": "tool_arguments_delta", "index": 0, "text": "[1]"}],
     malformed("streamed tool arguments must decode to an object (3 bytes)")),
    ("provider error inside a 200 stream",
     sse(chunk({"content": "a"}), {"error": {"message": "Rate limit reached for requests", "code": "rate_limit_exceeded"}},
         chunk({"content": "ignored"})),
     [{"kind": "text_delta", "text": "a"},
      {"kind": "failed", "failure_class": "throttled",
       "safe_message": "provider throttled the request; retry after the delay in the Retry-After header"}], None),
    ("provider error with a plain message",
     sse({"error": {"message": "Internal error"}}),
     [{"kind": "failed", "failure_class": "provider_internal", "safe_message": "provider stream failed"}], None),
    ("metadata-only chunk records usage without events",
     sse({"id": "c", "usage": {"prompt_tokens": 4, "completion_tokens": 1}}, chunk({"content": "a"}, "stop"), DONE),
     [{"kind": "text_delta", "text": "a"}, usage_view(4, 1), COMPLETED], None),
    ("usage details: cached and reasoning tokens",
     sse(chunk({"content": "a"}, "stop", usage={
         "prompt_tokens": 100, "completion_tokens": 10, "prompt_tokens_details": {"cached_tokens": 40},
         "completion_tokens_details": {"reasoning_tokens": 20}}), DONE),
     [{"kind": "text_delta", "text": "a"}, usage_view(100, 30, cached=40, reasoning=20), COMPLETED], None),
    ("usage never decreases across reports",
     sse(chunk({"content": "a"}, usage={"prompt_tokens": 10, "completion_tokens": 5}),
         chunk({}, "stop", usage={"prompt_tokens": 8, "completion_tokens": 6}), DONE),
     [{"kind": "text_delta", "text": "a"}, usage_view(10, 6), COMPLETED], None),
    ("an invalid usage count fails the stream",
     sse(chunk({"content": "a"}, usage={"prompt_tokens": -1})),
     [], malformed("OpenAI usage.prompt_tokens must be a non-negative integer")),
    ("usage that is not an object",
     sse({"choices": [], "usage": 5}), [], malformed("OpenAI-compatible usage must be an object")),
    ("logprobs are ignored without a logprobs request",
     sse({"choices": [{"index": 3, "delta": {"content": "a"}, "logprobs": 7}]}, chunk({}, "stop"), DONE),
     [{"kind": "text_delta", "text": "a"}, COMPLETED], None),
    ("nothing after [DONE]",
     sse(chunk({"content": "a"}, "stop"), DONE, "{not json", DONE),
     [{"kind": "text_delta", "text": "a"}, COMPLETED], None),
    ("[DONE] without a finish reason completes",
     sse(chunk({"content": "a"}), DONE), [{"kind": "text_delta", "text": "a"}, COMPLETED], None),
    ("body ends after a declared finish",
     sse(chunk({"content": "a"}, "stop"), {"choices": [], "usage": {"prompt_tokens": 2, "completion_tokens": 1}}),
     [{"kind": "text_delta", "text": "a"}, usage_view(2, 1), COMPLETED], None),
    ("body ends after output without any finish",
     sse(chunk({"content": "a"}), {"choices": [], "usage": {"prompt_tokens": 2, "completion_tokens": 1}}),
     [{"kind": "text_delta", "text": "a"}, usage_view(2, 1), INCOMPLETE], None),
    ("body ends before any output", sse(chunk({"role": "assistant"})), [], UNTERMINATED),
    ("reasoning alone is not output", sse(chunk({"reasoning_content": "r"})),
     [{"kind": "reasoning_text_delta", "text": "r"}], UNTERMINATED),
    ("empty body", [], [], UNTERMINATED),
    ("last event without its blank line is flushed",
     "data: " + json.dumps(chunk({"content": "a"}, "stop")) + "\n\ndata: [DONE]",
     [{"kind": "text_delta", "text": "a"}, COMPLETED], None),
    ("null choices without content keys yield nothing",
     sse({"id": "x", "choices": None, "model": "m"}, chunk({"content": "a"}, "stop"), DONE),
     [{"kind": "text_delta", "text": "a"}, COMPLETED], None),
    ("empty choices yield nothing", sse({"choices": []}, chunk({"content": "a"}, "stop"), DONE),
     [{"kind": "text_delta", "text": "a"}, COMPLETED], None),
    ("changed tool-call id",
     sse(chunk(tool_delta(0, {"name": "f"}, "c1")), chunk(tool_delta(0, {"arguments": "{}"}, "c2"))),
     [{"kind": "tool_call_started", "index": 0, "call_id": "c1", "name": "f"}],
     malformed("OpenAI-compatible stream changed a tool-call ID")),
    ("changed tool-call name",
     sse(chunk(tool_delta(0, {"name": "f"}, "c1")), chunk(tool_delta(0, {"name": "g"}))),
     [{"kind": "tool_call_started", "index": 0, "call_id": "c1", "name": "f"}],
     malformed("OpenAI-compatible stream changed a tool-call name")),
    ("the same id and name again are accepted",
     sse(chunk(tool_delta(0, {"name": "f"}, "c1")), chunk(tool_delta(0, {"name": "f", "arguments": "{}"}, "c1")),
         chunk({}, "tool_calls"), DONE),
     [{"kind": "tool_call_started", "index": 0, "call_id": "c1", "name": "f"},
      {"kind": "tool_arguments_delta", "index": 0, "text": "{}"},
      {"kind": "tool_call_completed", "index": 0, "call_id": "c1", "name": "f", "raw_arguments": "{}"},
      COMPLETED], None),
    ("a decoder error keeps the events of earlier frames",
     "data: " + json.dumps(chunk({"content": "a"})) + "\n\nevent: x",
     [{"kind": "text_delta", "text": "a"}], malformed("provider stream ended with an incomplete SSE field")),
]

FAILURE_CASES = [
    ("invalid JSON", sse("{"),
     "provider stream event is not valid JSON: EOF while parsing an object at line 1 column 1 (1 bytes)"),
    ("JSON array", sse("[1]"), "provider stream event must be a JSON object"),
    ("two choices", sse({"choices": [{"delta": {}}, {"delta": {}}]}), "OpenAI-compatible stream must contain one choice"),
    ("only a message member", sse({"message": "hi"}), "OpenAI-compatible choices must be an array (frame keys: message)"),
    ("ten keys",
     sse({"message": 1, **{k: 1 for k in ["k9", "k8", "k7", "k6", "k5", "k4", "k3", "k2", "bad key"]}}),
     "OpenAI-compatible choices must be an array (frame keys: k2, k3, k4, k5, k6, k7, k8, k9, \u2026)"),
    ("choices not a list", sse({"model": "m", "choices": {}}),
     "OpenAI-compatible choices must be an array (frame keys: choices, model)"),
    ("null choices beside content keys", sse({"id": "x", "choices": None, "message": "hi"}),
     "OpenAI-compatible choices must be an array (frame keys: choices, id, message)"),
    ("choice not an object", sse({"choices": [1]}), "OpenAI-compatible choice must be an object"),
    ("finish without a delta", sse({"choices": [{"index": 0, "finish_reason": "stop"}]}),
     "OpenAI-compatible delta must be an object"),
    ("tool_calls not a list", sse(chunk({"tool_calls": {}})), "OpenAI-compatible tool_calls must be an array"),
    ("tool call not an object", sse(chunk({"tool_calls": [1]})), "OpenAI-compatible tool call must be an object"),
    ("tool index negative", sse(chunk({"tool_calls": [{"index": -1, "function": {}}]})),
     "OpenAI-compatible tool index must be a non-negative integer"),
    ("tool function missing", sse(chunk({"tool_calls": [{"index": 0}]})),
     "OpenAI-compatible tool function must be an object"),
    ("tool id a number", sse(chunk(tool_delta(0, {}, 5))), "OpenAI-compatible tool ID must be text"),
    ("tool name a number", sse(chunk(tool_delta(0, {"name": 5}))), "OpenAI-compatible tool name must be text"),
    ("argument delta a number", sse(chunk(tool_delta(0, {"name": "f", "arguments": 5}, "c"))),
     "OpenAI-compatible argument delta must be text"),
    ("content part not an object", sse(chunk({"content": [1]})), "OpenAI-compatible content part must be an object"),
    ("text part a number", sse(chunk({"content": [{"type": "text", "text": 1}]})),
     "OpenAI-compatible text part must be text"),
    ("thinking a number", sse(chunk({"content": [{"type": "thinking", "thinking": 1}]})),
     "OpenAI-compatible thinking part must be text or an array"),
    ("thinking element not an object", sse(chunk({"content": [{"type": "thinking", "thinking": [1]}]})),
     "OpenAI-compatible thinking part must be an object"),
    ("thinking text a number", sse(chunk({"content": [{"type": "thinking", "thinking": [{"type": "text", "text": 1}]}]})),
     "OpenAI-compatible thinking text must be text"),
    ("invalid UTF-8", "data: \xff\n\n", "provider stream contains invalid UTF-8"),
]


class TestStreams:
    @pytest.mark.parametrize("name,body,events,failure", STREAM_CASES, ids=[case[0] for case in STREAM_CASES])
    def test_stream(self, name, body, events, failure):
        assert run(body) == {"events": events, "failure": failure}

    @pytest.mark.parametrize("name,body,message", FAILURE_CASES, ids=[case[0] for case in FAILURE_CASES])
    def test_malformed_frames_end_with_their_failure(self, name, body, message):
        assert run(body) == {"events": [], "failure": malformed(message)}

    def test_buffered_arguments_leave_with_the_start_under_a_gateway_id(self):
        body = sse(chunk(tool_delta(0, {"arguments": "{\"q\""})),
                   chunk(tool_delta(0, {"name": "f", "arguments": ":1}"}, "provider_id")), chunk({}, "stop"), DONE)
        events = run(body)["events"]
        call_id = events[0]["call_id"]
        assert call_id.startswith("call_gw0_") and len(call_id.split("_")) == 5
        assert events == [
            {"kind": "tool_call_started", "index": 0, "call_id": call_id, "name": "f"},
            {"kind": "tool_arguments_delta", "index": 0, "text": "{\"q\""},
            {"kind": "tool_arguments_delta", "index": 0, "text": ":1}"},
            {"kind": "tool_call_completed", "index": 0, "call_id": call_id, "name": "f", "raw_arguments": "{\"q\":1}"},
            COMPLETED,
        ]

    def test_malformed_tool_arguments_report_their_size(self):
        body = sse(chunk(tool_delta(0, {"name": "f", "arguments": "{\"a\":1}x"}, "c")), chunk({}, "stop"), DONE)
        failure = run(body)["failure"]
        assert failure["failure_class"] == MALFORMED
        assert failure["safe_message"].startswith("streamed tool arguments are not valid JSON: trailing characters")
        assert failure["safe_message"].endswith(" (8 bytes)")


class TestFraming:
    BODY = sse(chunk({"content": "h\u00e9"}), chunk(tool_delta(0, {"name": "f", "arguments": "{\"a\": 1}"}, "c")),
               chunk({}, "tool_calls", usage={"prompt_tokens": 1, "completion_tokens": 2}), DONE)

    @staticmethod
    def latin1(text):
        return text.encode("utf-8").decode("latin-1")

    def test_every_split_gives_the_same_result(self):
        raw = self.latin1(self.BODY)
        whole = run(raw)
        assert whole["failure"] is None and whole["events"][-1] == COMPLETED
        for cut in range(len(raw) + 1):
            assert run([raw[:cut], raw[cut:]]) == whole, cut

    @pytest.mark.parametrize("line_end", ["\n", "\r\n"])
    def test_line_ends(self, line_end):
        raw = self.latin1(self.BODY).replace("\n", line_end)
        assert run(raw) == run(self.latin1(self.BODY))

    def test_a_lone_carriage_return_does_not_end_a_line(self):
        raw = self.latin1(self.BODY).replace("\n", "\r")
        result = run(raw)
        assert result["events"] == []
        assert result["failure"]["safe_message"].startswith(
            "provider stream event is not valid JSON: trailing characters")

    def test_comments_and_other_fields_are_ignored(self):
        body = ": keepalive\n\nid: 1\nretry: 5\nevent: chunk\ndata: " + json.dumps(chunk({"content": "a"}, "stop")) + \
            "\n\ndata: [DONE]\n\n"
        assert run(body) == {"events": [{"kind": "text_delta", "text": "a"}, COMPLETED], "failure": None}

    def test_an_event_over_four_million_bytes(self):
        padding = "x" * (4_000_000 - len("data: {\"p\":\"\"}\n\n"))
        exact = "data: {\"p\":\"" + padding + "\"}\n\n"
        assert len(exact) == 4_000_000
        assert run([exact])["failure"] == UNTERMINATED
        over = "data: {\"p\":\"" + padding + "x\"}\n\n"
        assert run([over])["failure"] == malformed("provider stream event exceeds the size limit")

    def test_characters_above_latin1_become_question_marks(self):
        assert run("data: \u20ac\n\n")["failure"]["safe_message"].startswith(
            "provider stream event is not valid JSON: expected value")


class TestArguments:
    def test_other_dialects_and_decision_models(self):
        assert run([], "typesafe_halvorn") == {"events": [], "failure": malformed("decision models do not stream")}
        assert run(["data: {}\n\n"], "typesafe_halvorn")["failure"] == malformed("decision models do not stream")

    @pytest.mark.parametrize("dialect,chunks,message", [
        ("openai", "[]", "unknown dialect: openai"),
        ("OpenAI_Compatible", "[]", "unknown dialect: OpenAI_Compatible"),
        ("nope", "{", "unknown dialect: nope"),
        (DIALECT, "{\"a\": 1}", "invalid chunks: "),
        (DIALECT, "[1]", "invalid chunks: "),
        (DIALECT, "[\"a\"] x", "invalid chunks: "),
    ])
    def test_value_errors(self, dialect, chunks, message):
        with pytest.raises(ValueError) as raised:
            native.normalize_stream_fixture(dialect, chunks)
        assert str(raised.value).startswith(message)

    def test_keywords_and_types(self):
        result = native.normalize_stream_fixture(chunks_json="[]", dialect=DIALECT)
        assert json.loads(result) == {"events": [], "failure": UNTERMINATED}
        assert result == json.dumps(json.loads(result), separators=(",", ":"))
        with pytest.raises(TypeError):
            native.normalize_stream_fixture(DIALECT, [])
        with pytest.raises(TypeError):
            native.normalize_stream_fixture(1, "[]")
