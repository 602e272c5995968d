"""encode_responses_fixture and completed_responses_fixture: canonical events through the
Responses encoder, compared byte for byte with the frames a client must receive, and read back
with the official openai SDK's Responses types."""

import hashlib
import json

import pytest
from openai.types.responses import Response, ResponseStreamEvent
from pydantic import TypeAdapter

import cvn_gateway_native as native

REQUEST_ID = "req_responses_fixture"
MODEL = "gpt-test"
CREATED = 1760000000

STREAM_EVENT = TypeAdapter(ResponseStreamEvent)


def prefixed(prefix, seed):
    return prefix + "_" + hashlib.sha256(seed.encode()).hexdigest()[:32]


RESP = prefixed("resp", REQUEST_ID)
MSG = prefixed("msg", REQUEST_ID)


def dumps(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def encode(events, envelope=None):
    return native.encode_responses_fixture(
        REQUEST_ID, MODEL, CREATED, dumps(envelope or {}), dumps(events)
    )


def complete(events, envelope=None):
    return native.completed_responses_fixture(
        REQUEST_ID, MODEL, CREATED, dumps(envelope or {}), dumps(events)
    )


def parse_frame(frame):
    head, data = frame.split("\n", 1)
    assert head.startswith("event: ") and data.startswith("data: ") and data.endswith("\n\n")
    value = json.loads(data[len("data: "):])
    assert head[len("event: "):] == value["type"]
    return value


def public_error(excinfo):
    return json.loads(str(excinfo.value))


# ------------------------------------------------------------------------------------------
# Expected output, built from the documented shapes

ECHO_DEFAULTS = {
    "metadata": None,
    "parallel_tool_calls": True,
    "temperature": None,
    "top_p": None,
    "reasoning": {"effort": None, "summary": None},
    "tool_choice": "auto",
    "tools": [],
    "max_output_tokens": None,
    "previous_response_id": None,
}


def response(status, output, usage=None, error=None, echo=None, ignored=None):
    echo = echo or ECHO_DEFAULTS
    obj = {
        "id": RESP,
        "object": "response",
        "created_at": CREATED,
        "completed_at": CREATED if status == "completed" else None,
        "status": status,
        "error": {"code": "server_error", "message": error} if status == "failed" else None,
        "incomplete_details": {"reason": "max_output_tokens"} if status == "incomplete" else None,
        "instructions": None,
        "metadata": echo["metadata"],
        "model": MODEL,
        "output": output,
        "parallel_tool_calls": echo["parallel_tool_calls"],
        "temperature": echo["temperature"],
        "top_p": echo["top_p"],
        "reasoning": echo["reasoning"],
        "tool_choice": echo["tool_choice"],
        "tools": echo["tools"],
        "max_output_tokens": echo["max_output_tokens"],
        "previous_response_id": echo["previous_response_id"],
        "usage": usage,
    }
    if ignored:
        obj["x-corvane-ignored-parameters"] = ignored
    return obj


class Expect:
    """The frames of one stream, numbered as they are added."""

    def __init__(self, echo=None, ignored=None):
        self.frames = []
        self.add("response.created", response=response("in_progress", [], echo=echo, ignored=ignored))
        self.add("response.in_progress", response=response("in_progress", [], echo=echo, ignored=ignored))

    def add(self, event_type, **members):
        self.add_members(event_type, members)

    def add_members(self, event_type, members):
        body = {"type": event_type, "sequence_number": len(self.frames), **members}
        self.frames.append(f"event: {event_type}\ndata: {dumps(body)}\n\n")


TEXT_PART = {"type": "output_text", "text": "", "annotations": []}


def message(item_id, status, content, phase=None):
    item = {"id": item_id, "type": "message", "role": "assistant", "status": status, "content": content}
    if phase:
        item["phase"] = phase
    return item


def text_content(text, annotations=()):
    return {"type": "output_text", "text": text, "annotations": list(annotations)}


def add_message_close(exp, item_id, position, text, status="completed", phase=None):
    exp.add("response.output_text.done", item_id=item_id, output_index=position, content_index=0, text=text, logprobs=[])
    exp.add("response.content_part.done", item_id=item_id, output_index=position, content_index=0, part=text_content(text))
    item = message(item_id, status, [text_content(text)], phase)
    exp.add("response.output_item.done", output_index=position, item=item)
    return item


# ------------------------------------------------------------------------------------------
# Byte-for-byte cases


def case_opening_only():
    return [], Expect().frames


def case_text_with_full_usage():
    events = [
        {"kind": "text_delta", "text": "Hel"},
        {"kind": "usage", "input_tokens": 10, "output_tokens": 5, "cached_input_tokens": 3,
         "cache_creation_input_tokens": 2, "cache_creation_1h_input_tokens": 0, "reasoning_tokens": 1},
        {"kind": "text_delta", "text": "lo \"é\"\n"},
        {"kind": "completed"},
    ]
    exp = Expect()
    exp.add("response.output_item.added", output_index=0, item=message(MSG, "in_progress", []))
    exp.add("response.content_part.added", item_id=MSG, output_index=0, content_index=0, part=TEXT_PART)
    exp.add("response.output_text.delta", item_id=MSG, output_index=0, content_index=0, delta="Hel", logprobs=[])
    exp.add("response.output_text.delta", item_id=MSG, output_index=0, content_index=0, delta="lo \"é\"\n", logprobs=[])
    item = add_message_close(exp, MSG, 0, "Hello \"é\"\n")
    usage = {
        "input_tokens": 10,
        "input_tokens_details": {"cached_tokens": 3, "cache_write_tokens": 2, "cache_write_1h_tokens": 0},
        "output_tokens": 5,
        "output_tokens_details": {"reasoning_tokens": 1},
        "total_tokens": 15,
    }
    exp.add("response.completed", response=response("completed", [item], usage))
    return events, exp.frames


def case_text_with_unreported_counters():
    # The later report lacks output tokens, so the earlier one stays.
    events = [
        {"kind": "usage", "input_tokens": 7, "output_tokens": 2},
        {"kind": "usage", "input_tokens": 99},
        {"kind": "text_delta", "text": "ok"},
        {"kind": "completed"},
    ]
    exp = Expect()
    exp.add("response.output_item.added", output_index=0, item=message(MSG, "in_progress", []))
    exp.add("response.content_part.added", item_id=MSG, output_index=0, content_index=0, part=TEXT_PART)
    exp.add("response.output_text.delta", item_id=MSG, output_index=0, content_index=0, delta="ok", logprobs=[])
    item = add_message_close(exp, MSG, 0, "ok")
    usage = {
        "input_tokens": 7,
        "input_tokens_details": {"cached_tokens": 0, "cache_write_tokens": 0},
        "output_tokens": 2,
        "output_tokens_details": {"reasoning_tokens": 0},
        "total_tokens": 9,
        "unreported_token_details": ["cached_tokens", "cache_write_tokens", "reasoning_tokens"],
    }
    exp.add("response.completed", response=response("completed", [item], usage))
    return events, exp.frames


def case_failed_after_text():
    events = [{"kind": "text_delta", "text": "par"}, {"kind": "failed", "text": "upstream broke"}]
    exp = Expect()
    exp.add("response.output_item.added", output_index=0, item=message(MSG, "in_progress", []))
    exp.add("response.content_part.added", item_id=MSG, output_index=0, content_index=0, part=TEXT_PART)
    exp.add("response.output_text.delta", item_id=MSG, output_index=0, content_index=0, delta="par", logprobs=[])
    # The gateway message closes as completed even when the response fails.
    item = add_message_close(exp, MSG, 0, "par")
    exp.add("response.failed", response=response("failed", [item], error="upstream broke"))
    return events, exp.frames


def case_failed_without_text():
    events = [{"kind": "failed"}]
    exp = Expect()
    exp.add("response.failed", response=response("failed", [], error="provider stream failed"))
    return events, exp.frames


def case_incomplete_provider_message():
    events = [
        {"kind": "provider_output_item_started", "output_index": 4, "item_id": "msg_p", "item_type": "message"},
        {"kind": "provider_text_delta", "output_index": 4, "item_id": "msg_p", "text": "cut"},
        {"kind": "usage", "input_tokens": 1, "output_tokens": 1},
        {"kind": "incomplete"},
    ]
    exp = Expect()
    exp.add("response.output_item.added", output_index=0, item=message("msg_p", "in_progress", []))
    exp.add("response.content_part.added", item_id="msg_p", output_index=0, content_index=0, part=TEXT_PART)
    exp.add("response.output_text.delta", item_id="msg_p", output_index=0, content_index=0, delta="cut", logprobs=[])
    item = add_message_close(exp, "msg_p", 0, "cut", status="incomplete")
    usage = {
        "input_tokens": 1,
        "input_tokens_details": {"cached_tokens": 0, "cache_write_tokens": 0},
        "output_tokens": 1,
        "output_tokens_details": {"reasoning_tokens": 0},
        "total_tokens": 2,
        "unreported_token_details": ["cached_tokens", "cache_write_tokens", "reasoning_tokens"],
    }
    exp.add("response.incomplete", response=response("incomplete", [item], usage))
    return events, exp.frames


def case_refusal():
    events = [{"kind": "refusal_delta", "text": "I can't"}, {"kind": "refusal_delta", "text": " help."},
              {"kind": "completed"}]
    exp = Expect()
    exp.add("response.output_item.added", output_index=0, item=message(MSG, "in_progress", []))
    exp.add("response.content_part.added", item_id=MSG, output_index=0, content_index=0,
            part={"type": "refusal", "refusal": ""})
    exp.add("response.refusal.delta", item_id=MSG, output_index=0, content_index=0, delta="I can't")
    exp.add("response.refusal.delta", item_id=MSG, output_index=0, content_index=0, delta=" help.")
    exp.add("response.refusal.done", item_id=MSG, output_index=0, content_index=0, refusal="I can't help.")
    exp.add("response.content_part.done", item_id=MSG, output_index=0, content_index=0,
            part={"type": "refusal", "refusal": "I can't help."})
    item = message(MSG, "completed", [{"type": "refusal", "refusal": "I can't help."}])
    exp.add("response.output_item.done", output_index=0, item=item)
    exp.add("response.completed", response=response("completed", [item]))
    return events, exp.frames


def case_function_calls():
    events = [
        {"kind": "text_delta", "text": "Checking."},
        {"kind": "tool_call_started", "index": 0, "call_id": "call_a", "name": "get_weather"},
        {"kind": "tool_arguments_delta", "index": 0, "text": "{\"city\":"},
        {"kind": "tool_arguments_delta", "index": 0, "text": "\"Oslo\"}"},
        {"kind": "tool_call_completed", "index": 0, "call_id": "call_a", "name": "get_weather",
         "raw_arguments": "{\"city\":\"Oslo\"}"},
        {"kind": "tool_call_started", "index": 1, "call_id": "call_b", "name": "get_time",
         "namespace": "clock", "caller": {"caller_id": "prog_1", "type": "program"}},
        {"kind": "tool_arguments_delta", "index": 1, "text": "{}"},
        {"kind": "completed"},
    ]
    fc_a = prefixed("fc", RESP + ":call_a")
    fc_b = prefixed("fc", RESP + ":call_b")
    exp = Expect()
    exp.add("response.output_item.added", output_index=0, item=message(MSG, "in_progress", []))
    exp.add("response.content_part.added", item_id=MSG, output_index=0, content_index=0, part=TEXT_PART)
    exp.add("response.output_text.delta", item_id=MSG, output_index=0, content_index=0, delta="Checking.", logprobs=[])

    def call_a(arguments, status):
        return {"id": fc_a, "type": "function_call", "call_id": "call_a", "name": "get_weather",
                "arguments": arguments, "status": status}

    def call_b(arguments, status):
        return {"id": fc_b, "type": "function_call", "call_id": "call_b", "name": "get_time", "namespace": "clock",
                "caller": {"caller_id": "prog_1", "type": "program"}, "arguments": arguments, "status": status}

    exp.add("response.output_item.added", output_index=1, item=call_a("", "in_progress"))
    exp.add("response.function_call_arguments.delta", item_id=fc_a, output_index=1, delta="{\"city\":")
    exp.add("response.function_call_arguments.delta", item_id=fc_a, output_index=1, delta="\"Oslo\"}")
    exp.add("response.function_call_arguments.done", item_id=fc_a, output_index=1, arguments="{\"city\":\"Oslo\"}")
    exp.add("response.output_item.done", output_index=1, item=call_a("{\"city\":\"Oslo\"}", "completed"))
    exp.add("response.output_item.added", output_index=2, item=call_b("", "in_progress"))
    exp.add("response.function_call_arguments.delta", item_id=fc_b, output_index=2, delta="{}")
    # The terminal closes what is still open, in output order.
    text_item = add_message_close(exp, MSG, 0, "Checking.")
    exp.add("response.function_call_arguments.done", item_id=fc_b, output_index=2, arguments="{}")
    exp.add("response.output_item.done", output_index=2, item=call_b("{}", "completed"))
    output = [text_item, call_a("{\"city\":\"Oslo\"}", "completed"), call_b("{}", "completed")]
    exp.add("response.completed", response=response("completed", output))
    return events, exp.frames


WS_ITEM = {"id": "ws_1", "type": "web_search_call", "status": "in_progress", "action": {"type": "search", "query": "q"}}
WS_DONE = {**WS_ITEM, "status": "completed"}
FS_ITEM = {"id": "fs_1", "type": "file_search_call", "status": "in_progress", "queries": ["a"]}


def case_hosted_tool_items():
    # Provider indexes 5 and 2 become positions 0 and 1; the payload loses "type" (its last
    # member takes that place) and "sequence_number", and gets the position as output_index.
    events = [
        {"kind": "hosted_tool_item_started", "output_index": 5, "item_id": "ws_1", "item_type": "web_search_call",
         "item": dumps(WS_ITEM)},
        {"kind": "hosted_tool_item_started", "output_index": 2, "item_id": "fs_1", "item_type": "file_search_call",
         "item": dumps(FS_ITEM)},
        {"kind": "hosted_tool_item_progress", "output_index": 5, "item_id": "ws_1",
         "event_type": "response.web_search_call.searching",
         "payload": dumps({"type": "x", "item_id": "ws_1", "b": 2, "sequence_number": 9, "c": 3})},
        {"kind": "hosted_tool_item_progress", "output_index": 2, "item_id": "fs_1",
         "event_type": "response.file_search_call.searching",
         "payload": dumps({"output_index": 2, "item_id": "fs_1"})},
        {"kind": "hosted_tool_item_completed", "output_index": 5, "item_id": "ws_1", "item_type": "web_search_call",
         "item": dumps(WS_DONE)},
        {"kind": "completed"},
    ]
    exp = Expect()
    exp.add("response.output_item.added", output_index=0, item=WS_ITEM)
    exp.add("response.output_item.added", output_index=1, item=FS_ITEM)
    exp.add("response.web_search_call.searching", c=3, item_id="ws_1", b=2, output_index=0)
    exp.add("response.file_search_call.searching", output_index=1, item_id="fs_1")
    exp.add("response.output_item.done", output_index=0, item=WS_DONE)
    # Still open at the terminal: closed with the item as last received.
    exp.add("response.output_item.done", output_index=1, item=FS_ITEM)
    exp.add("response.completed", response=response("completed", [WS_DONE, FS_ITEM]))
    return events, exp.frames


def case_provider_messages_remapped():
    events = [
        {"kind": "provider_output_item_started", "output_index": 7, "item_id": "msg_a", "item_type": "message",
         "phase": "commentary"},
        {"kind": "provider_output_item_started", "output_index": 3, "item_id": "msg_b", "item_type": "message"},
        {"kind": "provider_text_delta", "output_index": 3, "item_id": "msg_b", "text": "B"},
        {"kind": "provider_text_delta", "output_index": 7, "item_id": "msg_a", "text": "A"},
        {"kind": "provider_output_item_completed", "output_index": 3, "item_id": "msg_b", "item_type": "message",
         "phase": "final_answer"},
        {"kind": "provider_output_item_completed", "output_index": 7, "item_id": "msg_a", "item_type": "message",
         "status": "incomplete"},
        {"kind": "completed"},
    ]
    exp = Expect()
    exp.add("response.output_item.added", output_index=0, item=message("msg_a", "in_progress", [], "commentary"))
    exp.add("response.output_item.added", output_index=1, item=message("msg_b", "in_progress", []))
    exp.add("response.content_part.added", item_id="msg_b", output_index=1, content_index=0, part=TEXT_PART)
    exp.add("response.output_text.delta", item_id="msg_b", output_index=1, content_index=0, delta="B", logprobs=[])
    exp.add("response.content_part.added", item_id="msg_a", output_index=0, content_index=0, part=TEXT_PART)
    exp.add("response.output_text.delta", item_id="msg_a", output_index=0, content_index=0, delta="A", logprobs=[])
    b = add_message_close(exp, "msg_b", 1, "B", phase="final_answer")
    a = add_message_close(exp, "msg_a", 0, "A", status="incomplete", phase="commentary")
    exp.add("response.completed", response=response("completed", [a, b]))
    return events, exp.frames


def case_reasoning_summaries_out_of_order():
    events = [
        {"kind": "reasoning_summary_delta", "output_index": 0, "summary_index": 1, "item_id": "rs_1", "text": "B"},
        {"kind": "reasoning_summary_delta", "output_index": 0, "summary_index": 0, "item_id": "rs_1", "text": "A"},
        {"kind": "reasoning_summary_delta", "output_index": 0, "summary_index": 1, "item_id": "rs_1", "text": "b"},
        {"kind": "completed"},
    ]
    empty = {"type": "summary_text", "text": ""}
    exp = Expect()
    exp.add("response.output_item.added", output_index=0,
            item={"id": "rs_1", "type": "reasoning", "summary": [], "status": "in_progress"})
    exp.add("response.reasoning_summary_part.added", item_id="rs_1", output_index=0, summary_index=1, part=empty)
    exp.add("response.reasoning_summary_text.delta", item_id="rs_1", output_index=0, summary_index=1, delta="B")
    exp.add("response.reasoning_summary_part.added", item_id="rs_1", output_index=0, summary_index=0, part=empty)
    exp.add("response.reasoning_summary_text.delta", item_id="rs_1", output_index=0, summary_index=0, delta="A")
    exp.add("response.reasoning_summary_text.delta", item_id="rs_1", output_index=0, summary_index=1, delta="b")
    for index, text in ((0, "A"), (1, "Bb")):
        exp.add("response.reasoning_summary_text.done", item_id="rs_1", output_index=0, summary_index=index, text=text)
        exp.add("response.reasoning_summary_part.done", item_id="rs_1", output_index=0, summary_index=index,
                part={"type": "summary_text", "text": text})
    item = {"id": "rs_1", "type": "reasoning",
            "summary": [{"type": "summary_text", "text": "A"}, {"type": "summary_text", "text": "Bb"}],
            "status": "completed"}
    exp.add("response.output_item.done", output_index=0, item=item)
    exp.add("response.completed", response=response("completed", [item]))
    return events, exp.frames


def case_plain_reasoning_hidden():
    # An envelope read from JSON has every reasoning switch off: plain reasoning shows nothing.
    events = [{"kind": "reasoning_text_delta", "text": "secret"}, {"kind": "text_delta", "text": "hi"},
              {"kind": "reasoning_text_delta", "text": "more"}, {"kind": "completed"}]
    exp = Expect()
    exp.add("response.output_item.added", output_index=0, item=message(MSG, "in_progress", []))
    exp.add("response.content_part.added", item_id=MSG, output_index=0, content_index=0, part=TEXT_PART)
    exp.add("response.output_text.delta", item_id=MSG, output_index=0, content_index=0, delta="hi", logprobs=[])
    item = add_message_close(exp, MSG, 0, "hi")
    exp.add("response.completed", response=response("completed", [item]))
    return events, exp.frames


def encrypted_case(include):
    def build():
        events = [
            {"kind": "provider_output_item_started", "output_index": 0, "item_id": "rs_9", "item_type": "reasoning"},
            {"kind": "encrypted_reasoning", "output_index": 0, "item_id": "rs_9", "encrypted_content": "ENC1"},
            {"kind": "encrypted_reasoning", "output_index": 0, "item_id": "rs_9", "encrypted_content": "ENC2"},
            {"kind": "provider_output_item_completed", "output_index": 0, "item_id": "rs_9", "item_type": "reasoning"},
            {"kind": "completed"},
        ]
        exp = Expect()
        exp.add("response.output_item.added", output_index=0,
                item={"id": "rs_9", "type": "reasoning", "summary": [], "status": "in_progress"})
        item = {"id": "rs_9", "type": "reasoning", "summary": [], "status": "completed"}
        if include:
            item["encrypted_content"] = "ENC2"
        exp.add("response.output_item.done", output_index=0, item=item)
        exp.add("response.completed", response=response("completed", [item]))
        return events, exp.frames, {"include_encrypted_reasoning": include}

    return build


ENVELOPE = {
    "tools": [{"type": "function", "name": "f", "parameters": {"type": "object"}, "strict": True}],
    "metadata": {"zeta": "1", "alpha": "2"},
    "temperature": 0.5,
    "top_p": 1,
    "parallel_tool_calls": False,
    "reasoning": {"summary": "auto", "effort": "low"},
    "tool_choice": "required",
    "max_output_tokens": 256,
    "previous_response_id": "resp_prev",
    "ignored_parameters": ["top_k", "seed"],
    "unknown_member": [1, 2],
}


def case_envelope_echo():
    echo = {key: ENVELOPE[key] for key in ECHO_DEFAULTS}
    exp = Expect(echo=echo, ignored=["top_k", "seed"])
    exp.add("response.completed", response=response("completed", [], echo=echo, ignored=["top_k", "seed"]))
    return [{"kind": "completed"}], exp.frames, ENVELOPE


CASES = {
    "opening only": case_opening_only,
    "text with full usage": case_text_with_full_usage,
    "text with unreported counters": case_text_with_unreported_counters,
    "failed after text": case_failed_after_text,
    "failed without text": case_failed_without_text,
    "incomplete provider message": case_incomplete_provider_message,
    "refusal": case_refusal,
    "function calls": case_function_calls,
    "hosted tool items": case_hosted_tool_items,
    "provider messages remapped": case_provider_messages_remapped,
    "reasoning summaries out of order": case_reasoning_summaries_out_of_order,
    "plain reasoning hidden": case_plain_reasoning_hidden,
    "encrypted reasoning left out": encrypted_case(False),
    "encrypted reasoning included": encrypted_case(True),
    "envelope echo": case_envelope_echo,
}


def build_case(name):
    built = CASES[name]()
    events, frames = built[0], built[1]
    envelope = built[2] if len(built) > 2 else {}
    return events, frames, envelope


@pytest.mark.parametrize("name", list(CASES))
def test_frames_byte_for_byte(name):
    events, expected, envelope = build_case(name)
    assert encode(events, envelope) == expected


@pytest.mark.parametrize("name", list(CASES))
def test_frames_parse_with_the_sdk_stream_events(name):
    events, _, envelope = build_case(name)
    for frame in encode(events, envelope):
        data = frame.split("\n", 1)[1][len("data: "):]
        parsed = STREAM_EVENT.validate_json(data)
        assert parsed.type == json.loads(data)["type"]
        assert parsed.sequence_number == json.loads(data)["sequence_number"]


@pytest.mark.parametrize("name", [n for n in CASES if n != "opening only"])
def test_completed_body_is_the_terminal_frames_response(name):
    events, _, envelope = build_case(name)
    body = complete(events, envelope)
    last = parse_frame(encode(events, envelope)[-1])
    if last["type"] == "response.failed" and events[-1]["kind"] == "failed":
        # A list that ends failed is not encoded: the failure goes to settlement instead.
        assert body == "null"
        return
    assert body == dumps(last["response"])
    Response.model_validate_json(body)


# ------------------------------------------------------------------------------------------
# Refusals


def invalid_stream(message):
    return {"status_code": 502, "code": "invalid_provider_stream", "message": message,
            "error_type": "api_error", "param": None, "retry_after_seconds": None}


REFUSED = {
    "event after terminal": (
        [{"kind": "completed"}, {"kind": "usage", "input_tokens": 1, "output_tokens": 1}],
        "Responses stream received an event after its terminal.",
    ),
    "refusal after text": (
        [{"kind": "text_delta", "text": "a"}, {"kind": "refusal_delta", "text": "b"}],
        "Responses output cannot mix text and refusal deltas.",
    ),
    "text after refusal": (
        [{"kind": "refusal_delta", "text": "a"}, {"kind": "text_delta", "text": "b"}],
        "Responses output cannot mix text and refusal deltas.",
    ),
    "tool completion changes bytes": (
        [{"kind": "tool_call_started", "index": 0, "call_id": "c", "name": "f"},
         {"kind": "tool_arguments_delta", "index": 0, "text": "{}"},
         {"kind": "tool_call_completed", "index": 0, "call_id": "c", "name": "f", "raw_arguments": "{ }"}],
        "Responses tool completion changed streamed identity or bytes.",
    ),
    "tool completion changes name": (
        [{"kind": "tool_call_started", "index": 0, "call_id": "c", "name": "f"},
         {"kind": "tool_call_completed", "index": 0, "call_id": "c", "name": "g", "raw_arguments": ""}],
        "Responses tool completion changed streamed identity or bytes.",
    ),
    "tool delta before start": (
        [{"kind": "tool_arguments_delta", "index": 3, "text": "x"}],
        "Responses tool event arrived before tool-call start.",
    ),
    "provider message changes id": (
        [{"kind": "provider_text_delta", "output_index": 7, "item_id": "b", "text": "x"},
         {"kind": "provider_text_delta", "output_index": 7, "item_id": "a", "text": "y"}],
        "Responses message item changed provider identity.",
    ),
    "provider start after its text": (
        [{"kind": "provider_text_delta", "output_index": 1, "item_id": "m", "text": "x"},
         {"kind": "provider_output_item_started", "output_index": 1, "item_id": "m", "item_type": "message"}],
        "Responses provider output-item index was started twice.",
    ),
    "completion before start": (
        [{"kind": "provider_output_item_completed", "output_index": 1, "item_id": "m", "item_type": "message"}],
        "Responses output item completed before its start.",
    ),
    "completion with other kind": (
        [{"kind": "provider_output_item_started", "output_index": 1, "item_id": "m", "item_type": "message"},
         {"kind": "provider_output_item_completed", "output_index": 1, "item_id": "m", "item_type": "reasoning"}],
        "Responses output item changed provider identity at completion.",
    ),
    "message phase changes": (
        [{"kind": "provider_output_item_started", "output_index": 1, "item_id": "m", "item_type": "message",
          "phase": "commentary"},
         {"kind": "provider_output_item_completed", "output_index": 1, "item_id": "m", "item_type": "message",
          "phase": "final_answer"}],
        "Responses assistant message changed phase at completion.",
    ),
    "reasoning id changes": (
        [{"kind": "reasoning_summary_delta", "output_index": 0, "item_id": "r1", "text": "a"},
         {"kind": "encrypted_reasoning", "output_index": 0, "item_id": "r2", "encrypted_content": "e"}],
        "Responses reasoning item changed provider identity.",
    ),
    "hosted progress before item": (
        [{"kind": "hosted_tool_item_progress", "output_index": 0, "event_type": "e", "payload": "{}"}],
        "Responses hosted tool event arrived before its item.",
    ),
    "hosted completion changes id": (
        [{"kind": "hosted_tool_item_started", "output_index": 0, "item": dumps(WS_ITEM)},
         {"kind": "hosted_tool_item_completed", "output_index": 0, "item": dumps({**WS_ITEM, "id": "ws_2"})}],
        "Responses hosted tool item changed provider identity.",
    ),
    "hosted event name breaks the frame": (
        [{"kind": "hosted_tool_item_started", "output_index": 0, "item": dumps(WS_ITEM)},
         {"kind": "hosted_tool_item_progress", "output_index": 0, "event_type": "x\n\ndata: {}", "payload": "{}"}],
        "Responses hosted tool event type is not a valid event name.",
    ),
}


@pytest.mark.parametrize("name", list(REFUSED))
def test_incoherent_streams_are_refused(name):
    events, message = REFUSED[name]
    with pytest.raises(ValueError) as excinfo:
        encode(events)
    assert public_error(excinfo) == invalid_stream(message)
    if name != "event after terminal":
        with pytest.raises(ValueError) as excinfo:
            complete(events + [{"kind": "completed"}])
        assert public_error(excinfo) == invalid_stream(message)


def test_event_after_terminal_in_the_completed_body_is_ignored():
    # The body stops at the terminal event, as the stream would.
    body = complete([{"kind": "completed"}, {"kind": "text_delta", "text": "late"}])
    assert json.loads(body)["output"] == []


def test_completed_body_needs_a_terminal():
    for events in ([], [{"kind": "text_delta", "text": "x"}]):
        with pytest.raises(ValueError) as excinfo:
            complete(events)
        assert public_error(excinfo) == {
            "status_code": 502, "code": "all_routes_failed",
            "message": "Provider stream ended without a terminal result.",
            "error_type": "api_error", "param": None, "retry_after_seconds": None,
        }


def test_readers_report_the_envelope_first():
    with pytest.raises(ValueError, match=r"^invalid envelope: ") as excinfo:
        native.encode_responses_fixture(REQUEST_ID, MODEL, CREATED, "[1", "not json")
    assert "invalid events" not in str(excinfo.value)
    with pytest.raises(ValueError, match=r"^invalid envelope: "):
        native.completed_responses_fixture(REQUEST_ID, MODEL, CREATED, '{"parallel_tool_calls": 1}', "[]")
    with pytest.raises(ValueError, match=r"^unknown event kind: paused_turn$"):
        native.encode_responses_fixture(REQUEST_ID, MODEL, CREATED, "{}", '[{"kind": "paused_turn"}]')


def test_arguments_by_keyword_and_type_errors():
    frames = native.encode_responses_fixture(
        events_json="[]", envelope_json="{}", created_at=-5, model="m", request_id="r"
    )
    assert json.loads(frames[0].split("data: ", 1)[1])["response"]["created_at"] == -5
    with pytest.raises(TypeError):
        native.completed_responses_fixture("r", "m", "1", "{}", "[]")
    with pytest.raises(TypeError):
        native.encode_responses_fixture("r", "m", 1, "{}")


def test_identifiers_follow_the_request_id():
    first = parse_frame(native.encode_responses_fixture("a", "m", 0, "{}", "[]")[0])
    again = parse_frame(native.encode_responses_fixture("a", "m", 0, "{}", "[]")[0])
    other = parse_frame(native.encode_responses_fixture("b", "m", 0, "{}", "[]")[0])
    assert first == again
    assert first["response"]["id"] == prefixed("resp", "a") != other["response"]["id"]
