"""encode_chat_fixture: the Chat chunk encoder's frames for simplified events, byte for byte,
its refusals of incoherent streams, the events reader's error texts, and the official SDK
reading every chunk."""

import hashlib
import json

import pytest
from openai.types.chat import ChatCompletionChunk

import cvn_gateway_native as native

REQUEST_ID = "req-abc"
MODEL = "gpt-test"
CREATED = 1700000000
CHUNK_ID = "chatcmpl_" + hashlib.sha256(REQUEST_ID.encode()).hexdigest()[:32]
HEAD = (
    'data: {"id":"' + CHUNK_ID + '","object":"chat.completion.chunk","created":' + str(CREATED)
    + ',"model":"' + MODEL + '","choices":['
)
DONE = "data: [DONE]\n\n"


def chunk(delta, finish="null", ignored=""):
    """One chunk frame; `delta` and `ignored` are literal JSON texts."""
    tail = ',"x-corvane-ignored-parameters":' + ignored if ignored else ""
    return (
        HEAD + '{"index":0,"delta":' + delta + ',"finish_reason":' + finish
        + ',"logprobs":null}]' + tail + "}\n\n"
    )


def usage_chunk(usage):
    return HEAD + '],"usage":' + usage + "}\n\n"


def encode(events, include_usage=True, **kwargs):
    return native.encode_chat_fixture(REQUEST_ID, MODEL, CREATED, include_usage, json.dumps(events), **kwargs)


ROLE = chunk('{"role":"assistant"}')
PLAIN_USAGE = (
    '{"prompt_tokens":100,"completion_tokens":20,"total_tokens":120,'
    '"prompt_tokens_details":{"cached_tokens":0},"completion_tokens_details":{"reasoning_tokens":0},'
    '"unreported_token_details":["cached_tokens","cache_write_tokens","reasoning_tokens"]}'
)
TEXT = {"kind": "text_delta", "text": "Hel"}
TEXT2 = {"kind": "text_delta", "text": 'lo "é"\n'}
USAGE = {"kind": "usage", "input_tokens": 100, "output_tokens": 20}
COMPLETED = {"kind": "completed"}
START = {"kind": "tool_call_started", "index": 0, "call_id": "call_1", "name": "get_weather"}
ARGS1 = {"kind": "tool_arguments_delta", "index": 0, "text": '{"city":'}
ARGS2 = {"kind": "tool_arguments_delta", "index": 0, "text": '"Paris"}'}
DONE_CALL = {
    "kind": "tool_call_completed", "index": 0, "call_id": "call_1", "name": "get_weather",
    "raw_arguments": '{"city":"Paris"}',
}
TOOL_START_DELTA = (
    '{"tool_calls":[{"index":0,"id":"call_1","type":"function",'
    '"function":{"name":"get_weather","arguments":""}}]}'
)

# name: (events, include_usage, ignored_parameters or None, expected frames)
STREAMS = {
    "text with usage": (
        [TEXT, TEXT2, USAGE, COMPLETED], True, None,
        [ROLE, chunk('{"content":"Hel"}'), chunk('{"content":"lo \\"é\\"\\n"}'),
         chunk("{}", '"stop"'), usage_chunk(PLAIN_USAGE), DONE],
    ),
    "text without include_usage": (
        [TEXT, USAGE, COMPLETED], False, None,
        [ROLE, chunk('{"content":"Hel"}'), chunk("{}", '"stop"'), DONE],
    ),
    "usage lacking output tokens is not shown": (
        [TEXT, {"kind": "usage", "input_tokens": 5}, COMPLETED], True, None,
        [ROLE, chunk('{"content":"Hel"}'), chunk("{}", '"stop"'), DONE],
    ),
    "later complete usage wins": (
        [{"kind": "usage", "input_tokens": 1, "output_tokens": 1}, USAGE,
         {"kind": "usage", "input_tokens": 7}, COMPLETED], True, None,
        [ROLE, chunk("{}", '"stop"'), usage_chunk(PLAIN_USAGE), DONE],
    ),
    "usage with cache details": (
        [{"kind": "usage", "input_tokens": 10, "output_tokens": 2, "cached_input_tokens": 4,
          "cache_creation_input_tokens": 3, "cache_creation_1h_input_tokens": 1, "reasoning_tokens": 0},
         COMPLETED], True, None,
        [ROLE, chunk("{}", '"stop"'),
         usage_chunk('{"prompt_tokens":10,"completion_tokens":2,"total_tokens":12,'
                     '"prompt_tokens_details":{"cached_tokens":4,"cache_write_tokens":3,"cache_write_1h_tokens":1},'
                     '"completion_tokens_details":{"reasoning_tokens":0}}'),
         DONE],
    ),
    "provider text deltas are content": (
        [{"kind": "provider_text_delta", "output_index": 0, "item_id": "msg_1", "text": "x"}, COMPLETED], True, None,
        [ROLE, chunk('{"content":"x"}'), chunk("{}", '"stop"'), DONE],
    ),
    "hidden reasoning sends nothing": (
        [{"kind": "reasoning_summary_delta", "text": "think"}, {"kind": "reasoning_text_delta", "text": "more"},
         {"kind": "encrypted_reasoning", "encrypted_content": "opaque"}, TEXT, COMPLETED], True, None,
        [ROLE, chunk('{"content":"Hel"}'), chunk("{}", '"stop"'), DONE],
    ),
    "tool call": (
        [START, ARGS1, ARGS2, DONE_CALL, COMPLETED], True, None,
        [ROLE, chunk(TOOL_START_DELTA),
         chunk('{"tool_calls":[{"index":0,"function":{"arguments":"{\\"city\\":"}}]}'),
         chunk('{"tool_calls":[{"index":0,"function":{"arguments":"\\"Paris\\"}"}}]}'),
         chunk("{}", '"tool_calls"'), DONE],
    ),
    "started tool call makes tool_calls even without completion": (
        [START, COMPLETED], True, None,
        [ROLE, chunk(TOOL_START_DELTA), chunk("{}", '"tool_calls"'), DONE],
    ),
    "incomplete with a tool call is length": (
        [START, ARGS1, {"kind": "incomplete"}], True, None,
        [ROLE, chunk(TOOL_START_DELTA),
         chunk('{"tool_calls":[{"index":0,"function":{"arguments":"{\\"city\\":"}}]}'),
         chunk("{}", '"length"'), DONE],
    ),
    "refusal": (
        [{"kind": "refusal_delta", "text": "I can't."}, COMPLETED], True, None,
        [ROLE, chunk('{"refusal":"I can\'t."}'), chunk("{}", '"stop"'), DONE],
    ),
    "ignored parameters on every chunk but usage": (
        [TEXT, USAGE, COMPLETED], True, ["temperature", "top_k"],
        [chunk('{"role":"assistant"}', ignored='["temperature","top_k"]'),
         chunk('{"content":"Hel"}', ignored='["temperature","top_k"]'),
         chunk("{}", '"stop"', ignored='["temperature","top_k"]'),
         usage_chunk(PLAIN_USAGE), DONE],
    ),
    "failed terminal": (
        [TEXT, USAGE, {"kind": "failed", "text": "upstream broke"}], True, None,
        [ROLE, chunk('{"content":"Hel"}'),
         'data: {"error":{"message":"upstream broke","type":"api_error","param":null,'
         '"code":"all_routes_failed"}}\n\n', DONE],
    ),
    "failed without text": (
        [{"kind": "failed"}], True, None,
        [ROLE, 'data: {"error":{"message":"provider stream failed","type":"api_error","param":null,'
               '"code":"all_routes_failed"}}\n\n', DONE],
    ),
    "ignored kinds send nothing": (
        [{"kind": "provider_output_item_started", "item_type": "message", "status": "in_progress"},
         {"kind": "provider_text_annotation", "annotation": "{}"},
         {"kind": "provider_output_item_completed", "item_type": "message", "phase": "final_answer"}, COMPLETED],
        True, None,
        [ROLE, chunk("{}", '"stop"'), DONE],
    ),
    "no events": ([], True, None, [ROLE]),
    "no terminal": ([TEXT], True, None, [ROLE, chunk('{"content":"Hel"}')]),
}


@pytest.mark.parametrize("name", list(STREAMS))
def test_streams_byte_for_byte(name):
    events, include_usage, ignored, expected = STREAMS[name]
    kwargs = {} if ignored is None else {"ignored_parameters": ignored}
    frames = encode(events, include_usage, **kwargs)
    assert frames == expected


@pytest.mark.parametrize("name", list(STREAMS))
def test_every_chunk_reads_with_the_official_sdk(name):
    events, include_usage, ignored, _ = STREAMS[name]
    kwargs = {} if ignored is None else {"ignored_parameters": ignored}
    for frame in encode(events, include_usage, **kwargs):
        assert frame.startswith("data: ") and frame.endswith("\n\n") and frame.count("\n") == 2
        data = frame[len("data: "):-2]
        if data == "[DONE]" or data.startswith('{"error"'):
            continue
        parsed = ChatCompletionChunk.model_validate_json(data)
        assert parsed.id == CHUNK_ID and parsed.model == MODEL and parsed.created == CREATED


def refusal_message(events):
    with pytest.raises(ValueError) as caught:
        encode(events)
    error = json.loads(str(caught.value))
    assert (error["status_code"], error["code"], error["error_type"]) == (502, "invalid_provider_stream", "api_error")
    assert error["param"] is None and error["retry_after_seconds"] is None
    return error["message"]


INCOHERENT = {
    "event after terminal": ([COMPLETED, TEXT], "Chat stream received an event after its terminal."),
    "second terminal": ([COMPLETED, {"kind": "failed"}], "Chat stream received an event after its terminal."),
    "arguments before start": ([ARGS1], "Chat tool arguments arrived before tool-call start."),
    "changed bytes": (
        [START, ARGS1, ARGS2, dict(DONE_CALL, raw_arguments='{"city":"Paris" }')],
        "Chat tool completion changed streamed identity or bytes.",
    ),
    "completion without streamed arguments": (
        [START, DONE_CALL], "Chat tool completion changed streamed identity or bytes.",
    ),
    "custom start completed as function": (
        [dict(START, custom=True), DONE_CALL], "Chat tool completion changed its custom tool kind.",
    ),
    "completion before start": ([DONE_CALL], "Chat tool completion changed or duplicated its identity."),
    "changed name": (
        [START, ARGS1, ARGS2, dict(DONE_CALL, name="other")],
        "Chat tool completion changed or duplicated its identity.",
    ),
    "second completion": (
        [START, ARGS1, ARGS2, DONE_CALL, DONE_CALL], "Chat tool completion changed or duplicated its identity.",
    ),
    "call id started twice": ([START, dict(START, index=1)], "A Chat tool-call ID was started twice."),
    "hosted tool item": (
        [{"kind": "hosted_tool_item_started", "item_type": "web_search_call", "item": "{}"}],
        "Chat cannot represent a provider-hosted Responses tool item.",
    ),
}


@pytest.mark.parametrize("name", list(INCOHERENT))
def test_incoherent_streams_are_refused(name):
    events, message = INCOHERENT[name]
    assert refusal_message(events) == message


READER_ERRORS = {
    "": "invalid events: ",
    "{}": "invalid events: ",
    '[{"kind":"text_delta"}] x': "invalid events: ",
    '["text_delta"]': "event must be an object",
    '[{"text":"a"}]': "event requires kind",
    '[{"kind":"text_delta","status":"done"}]': "unknown provider output item status: done",
    '[{"kind":"text_delta","status":7}]': "provider output item status must be text",
    '[{"kind":"text_delta","phase":"final"}]': "unknown provider message phase: final",
    '[{"kind":"text_delta","phase":[]}]': "provider message phase must be text",
    '[{"kind":"TEXT_DELTA"}]': "unknown event kind: TEXT_DELTA",
    '[{"kind":"choice_logprobs_delta"}]': "unknown event kind: choice_logprobs_delta",
    '[{"kind":"paused_turn"}]': "unknown event kind: paused_turn",
    '[{"kind":"provider_text_delta","text":"a"}]': "provider text delta requires item_id",
    '[{"kind":"provider_output_item_started"}]': "provider output item requires item_type",
    '[{"kind":"provider_output_item_started","item_type":"custom_tool_call"}]':
        "unknown provider output item kind: custom_tool_call",
}


@pytest.mark.parametrize("text", list(READER_ERRORS))
def test_reader_errors_reach_python_unchanged(text):
    with pytest.raises(ValueError) as caught:
        native.encode_chat_fixture(REQUEST_ID, MODEL, CREATED, True, text)
    message = str(caught.value)
    expected = READER_ERRORS[text]
    if expected == "invalid events: ":
        assert message.startswith(expected) and len(message) > len(expected)
    else:
        assert message == expected


class TestArguments:
    def test_ignored_parameters_omitted_equals_empty_and_accepts_any_sequence(self):
        events = [TEXT, COMPLETED]
        assert encode(events) == encode(events, ignored_parameters=[])
        assert encode(events, ignored_parameters=("a",)) == encode(events, ignored_parameters=["a"])

    @pytest.mark.parametrize(
        "value, text",
        [
            (None, "'None' is not an instance of 'Sequence'"),
            ("abc", "'str' object is not an instance of 'Sequence'"),
            (5, "'int' object is not an instance of 'Sequence'"),
            (["a", 1], "'int' object is not an instance of 'str'"),
        ],
    )
    def test_ignored_parameters_must_be_a_sequence_of_str(self, value, text):
        with pytest.raises(TypeError) as caught:
            encode([], ignored_parameters=value)
        assert str(caught.value) == text
        assert caught.value.__notes__ == ["while processing 'ignored_parameters'"]

    @pytest.mark.parametrize(
        "args, parameter",
        [
            ((1, MODEL, CREATED, True, "[]"), "request_id"),
            ((REQUEST_ID, MODEL, 1.5, True, "[]"), "created_at"),
            ((REQUEST_ID, MODEL, CREATED, 1, "[]"), "include_usage"),
            ((REQUEST_ID, MODEL, CREATED, True, b"[]"), "events_json"),
        ],
    )
    def test_wrong_types_name_the_argument(self, args, parameter):
        with pytest.raises(TypeError) as caught:
            native.encode_chat_fixture(*args)
        assert caught.value.__notes__ == [f"while processing '{parameter}'"]

    def test_created_at_out_of_range(self):
        with pytest.raises(OverflowError):
            native.encode_chat_fixture(REQUEST_ID, MODEL, 2**63, True, "[]")

    def test_keywords_and_negative_created(self):
        frames = native.encode_chat_fixture(
            events_json="[]", include_usage=False, created_at=-5, model="m", request_id=""
        )
        assert frames == [
            'data: {"id":"chatcmpl_e3b0c44298fc1c149afbf4c8996fb924","object":"chat.completion.chunk",'
            '"created":-5,"model":"m","choices":[{"index":0,"delta":{"role":"assistant"},'
            '"finish_reason":null,"logprobs":null}]}\n\n'
        ]

    def test_signature(self):
        assert native.encode_chat_fixture.__text_signature__.endswith("ignored_parameters=...)")
