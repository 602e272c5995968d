"""normalize_stream_fixture on OpenAI Responses streams: item identity across output indexes,
refusals, tool calls, hosted tool items, reasoning, usage, the strict readers and the diagnostic
lines written on the way."""

import json

import pytest

import cvn_gateway_native as native

DIALECT = "openai_responses"
MALFORMED = "malformed_response"
OUTPUT_LIMIT = "provider output exceeded the gateway response limit"
UNTERMINATED = {"failure_class": MALFORMED, "safe_message": "provider stream ended without a terminal event"}
COMPLETED = {"kind": "completed"}
INCOMPLETE = {"kind": "incomplete"}
PREFIX = "cvn-gateway-native: "


def run(body):
    chunks = body if isinstance(body, list) else [body]
    return json.loads(native.normalize_stream_fixture(DIALECT, json.dumps(chunks)))


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def sse(*frames):
    """An SSE body: dict frames as JSON data, strings as raw data, (name, dict) pairs with an
    SSE event name."""
    out = []
    for frame in frames:
        if isinstance(frame, tuple):
            name, data = frame
            out.append("event: " + name + "\n")
            frame = data
        out.append("data: " + (frame if isinstance(frame, str) else compact(frame)) + "\n\n")
    return "".join(out)


def latin1(text):
    """A UTF-8 text as the fixture's one-character-per-byte chunk form."""
    return text.encode("utf-8").decode("latin-1")


def malformed(message):
    return {"failure_class": MALFORMED, "safe_message": message}


# Provider events


def added(index, item):
    return {"type": "response.output_item.added", "output_index": index, "item": item}


def done(index, item):
    return {"type": "response.output_item.done", "output_index": index, "item": item}


def message(item_id, **extra):
    return {"type": "message", "id": item_id, **extra}


def text_delta(index, item_id, delta, **extra):
    return {"type": "response.output_text.delta", "output_index": index, "item_id": item_id, "delta": delta, **extra}


def refusal(index, item_id, delta):
    return {"type": "response.refusal.delta", "output_index": index, "item_id": item_id, "delta": delta}


def function_call(call_id="call_1", name="lookup", item_id="fc_1", **extra):
    item = {"type": "function_call", "call_id": call_id, "name": name, **extra}
    if item_id is not None:
        item["id"] = item_id
    return item


def args_delta(index, delta, item_id="fc_1"):
    return {"type": "response.function_call_arguments.delta", "output_index": index, "item_id": item_id,
            "delta": delta}


def args_done(index, arguments, item_id="fc_1"):
    return {"type": "response.function_call_arguments.done", "output_index": index, "item_id": item_id,
            "arguments": arguments}


def summary_delta(index, delta, item_id="rs_1", summary_index=0):
    return {"type": "response.reasoning_summary_text.delta", "output_index": index, "summary_index": summary_index,
            "item_id": item_id, "delta": delta}


def summary_done(index, text, item_id="rs_1", summary_index=0):
    return {"type": "response.reasoning_summary_text.done", "output_index": index, "summary_index": summary_index,
            "item_id": item_id, "text": text}


def completed(**response):
    return {"type": "response.completed", "response": {"status": "completed", **response}}


def incomplete(reason, event_type="response.incomplete", **response):
    return {"type": event_type,
            "response": {"status": "incomplete", "incomplete_details": {"reason": reason}, **response}}


WEB_ITEM = {"type": "web_search_call", "id": "ws_1", "status": "in_progress"}
WEB_DONE_ITEM = {"type": "web_search_call", "id": "ws_1", "status": "completed", "action": {"query": "q"}}


def web_progress(kind, index=0, **extra):
    return {"type": "response.web_search_call." + kind, "output_index": index, "item_id": "ws_1", **extra}


# Event views


def started_view(index, item_type, item_id=None, status=None, phase=None):
    view = {"kind": "provider_output_item_started", "output_index": index, "item_type": item_type}
    for key, value in (("item_id", item_id), ("status", status), ("phase", phase)):
        if value is not None:
            view[key] = value
    return view


def completed_view(index, item_type, item_id=None, status=None, phase=None):
    return {**started_view(index, item_type, item_id, status, phase), "kind": "provider_output_item_completed"}


def text_view(index, item_id, text):
    return {"kind": "provider_text_delta", "output_index": index, "item_id": item_id, "text": text}


def usage_view(inp, out, reasoning=None, cached=None):
    return {"kind": "usage", "input_tokens": inp, "output_tokens": out, "cached_input_tokens": cached,
            "reasoning_tokens": reasoning}


def failed_view(failure_class, message, refusal_reason=None):
    view = {"kind": "failed", "failure_class": failure_class, "safe_message": message}
    if refusal_reason is not None:
        view["refusal_reason"] = refusal_reason
    return view


def tool_started_view(index, call_id="call_1", name="lookup", **extra):
    return {"kind": "tool_call_started", "index": index, "call_id": call_id, "name": name, **extra}


def args_view(index, text):
    return {"kind": "tool_arguments_delta", "index": index, "text": text}


def tool_completed_view(index, raw, call_id="call_1", name="lookup", item_id="fc_1", status=None):
    view = {"kind": "tool_call_completed", "index": index, "call_id": call_id, "name": name, "raw_arguments": raw}
    if item_id is not None:
        view["item_id"] = item_id
    if status is not None:
        view["status"] = status
    return view


def hosted_view(kind, index, item, item_type="web_search_call", item_id="ws_1"):
    return {"kind": "hosted_tool_item_" + kind, "output_index": index, "item_id": item_id, "item_type": item_type,
            "item": compact(item)}


def progress_view(event, index=0):
    return {"kind": "hosted_tool_item_progress", "output_index": index, "item_id": "ws_1",
            "event_type": event["type"], "payload": compact(event)}


def summary_view(index, text, item_id="rs_1", summary_index=0):
    return {"kind": "reasoning_summary_delta", "output_index": index, "summary_index": summary_index,
            "item_id": item_id, "text": text}


MSG_STARTED = started_view(0, "message", "msg_1")
HI = text_view(0, "msg_1", "Hi")
REFUSED = failed_view("refusal", "provider refused the request")


# ---------------------------------------------------------------------------------------------
# Whole streams: (frames, events, failure)

STREAMS = {
    "message with phase and status": (
        [added(0, message("msg_1", status="in_progress", phase="final_answer")), text_delta(0, "msg_1", "Hi"),
         done(0, message("msg_1", status="completed", phase="final_answer")), completed()],
        [started_view(0, "message", "msg_1", "in_progress", "final_answer"), HI,
         completed_view(0, "message", "msg_1", "completed", "final_answer"), COMPLETED],
        None),
    "terminal named only by the SSE event": (
        [text_delta(0, "msg_1", "Hi"), ("response.completed", {"response": {"status": "completed"}})],
        [MSG_STARTED, HI, completed_view(0, "message", "msg_1", "completed"), COMPLETED],
        None),
    "ignored types record nothing": (
        [{"type": "response.created", "response": {"service_tier": "bogus"}}, {"type": "response.in_progress"},
         {"type": "response.content_part.added", "output_index": "x"}, {"type": "response.refusal.done"},
         {"type": "response.reasoning_text.delta", "delta": "hidden"}, {"no_type": True}, completed()],
        [COMPLETED],
        None),
    "deltas at two indexes keep their items apart": (
        [text_delta(0, "msg_1", "A"), text_delta(1, "msg_2", "B"), text_delta(0, "msg_1", "C"), completed()],
        [MSG_STARTED, text_view(0, "msg_1", "A"), started_view(1, "message", "msg_2"), text_view(1, "msg_2", "B"),
         text_view(0, "msg_1", "C"), completed_view(0, "message", "msg_1", "completed"),
         completed_view(1, "message", "msg_2", "completed"), COMPLETED],
        None),
    "empty delta registers the item without text": (
        [text_delta(0, "msg_1", ""), text_delta(0, "msg_1", None), completed()],
        [MSG_STARTED, completed_view(0, "message", "msg_1", "completed"), COMPLETED],
        None),
    "annotation for an unseen item starts it": (
        [{"type": "response.output_text.annotation.added", "output_index": 0, "item_id": "msg_1",
          "annotation": {"type": "url_citation", "url": "https://e.x"}}, completed()],
        [MSG_STARTED, {"kind": "provider_text_annotation", "output_index": 0, "item_id": "msg_1",
                       "annotation": '{"type":"url_citation","url":"https://e.x"}'},
         completed_view(0, "message", "msg_1", "completed"), COMPLETED],
        None),
    "refusal delta for an unannounced item, then completed": (
        [refusal(0, "msg_1", "No."), completed()],
        [MSG_STARTED, {"kind": "provider_refusal_delta", "output_index": 0, "item_id": "msg_1", "text": "No."},
         completed_view(0, "message", "msg_1", "completed"), REFUSED],
        None),
    "an empty refusal delta still refuses": (
        [text_delta(0, "msg_1", "Hi"), refusal(0, "msg_1", None), completed()],
        [MSG_STARTED, HI, {"kind": "provider_refusal_delta", "output_index": 0, "item_id": "msg_1", "text": ""},
         completed_view(0, "message", "msg_1", "completed"), REFUSED],
        None),
    "incomplete for max_output_tokens": (
        [text_delta(0, "msg_1", "Hi"), incomplete("max_output_tokens")],
        [MSG_STARTED, HI, completed_view(0, "message", "msg_1", "incomplete"), INCOMPLETE],
        None),
    "incomplete for content_filter is a policy refusal": (
        [text_delta(0, "msg_1", "Hi"), incomplete("content_filter")],
        [MSG_STARTED, HI, completed_view(0, "message", "msg_1", "incomplete"),
         failed_view("refusal", "provider refused the request: content policy", "content_policy")],
        None),
    "incomplete for safety is a policy refusal": (
        [incomplete("safety")],
        [failed_view("refusal", "provider refused the request: content policy", "content_policy")],
        None),
    "incomplete for another reason": (
        [incomplete("other")],
        [failed_view("provider_internal", "provider ended the stream incompletely")],
        None),
    "completed event carrying an incomplete response closes tools at incomplete": (
        [added(0, function_call(arguments='{"a":')), added(1, function_call("call_2", item_id="fc_2")),
         args_delta(1, '{"b":2}', item_id="fc_2"),
         incomplete("max_output_tokens", "response.completed", usage={"input_tokens": 3, "output_tokens": 4})],
        [started_view(0, "function_call", "fc_1"), tool_started_view(0), args_view(0, '{"a":'),
         started_view(1, "function_call", "fc_2"), tool_started_view(1, "call_2"), args_view(1, '{"b":2}'),
         completed_view(0, "function_call", "fc_1", "incomplete"),
         completed_view(1, "function_call", "fc_2", "incomplete"),
         tool_completed_view(1, '{"b":2}', "call_2", item_id="fc_2", status="incomplete"),
         usage_view(3, 4), INCOMPLETE],
        None),
    "failed response reports its usage first": (
        [{"type": "response.failed",
          "response": {"usage": {"input_tokens": 5, "output_tokens": 1},
                       "error": {"code": "server_error", "message": "boom"}}}],
        [usage_view(5, 1), failed_view("provider_internal", "provider stream failed")],
        None),
    "error event never carries usage": (
        [text_delta(0, "msg_1", "Hi"),
         {"type": "error", "error": {"type": "server_error", "message": "boom"},
          "usage": {"input_tokens": 5, "output_tokens": 1}}],
        [MSG_STARTED, HI, failed_view("provider_internal", "provider stream failed")],
        None),
    "frames after the terminal are not read": (
        [completed(), "not json", text_delta(0, "msg_1", "late")],
        [COMPLETED],
        None),
    "DONE before a terminal": (
        [text_delta(0, "msg_1", "Hi"), "[DONE]"],
        [MSG_STARTED, HI],
        malformed("OpenAI Responses stream ended before a terminal event")),
    "a frame that fails after collecting events yields only the failure": (
        [text_delta(0, "msg_1", "Hi"), {"type": "response.incomplete", "response": {"status": "incomplete"}}],
        [MSG_STARTED, HI],
        malformed("OpenAI incomplete details must be an object")),
    "incomplete reason must be text": (
        [{"type": "response.incomplete", "response": {"incomplete_details": {"reason": 3}}}],
        [],
        malformed("OpenAI incomplete reason must be text")),
    "terminal response must be an object": (
        [{"type": "response.completed", "response": "done"}],
        [],
        malformed("OpenAI terminal response must be an object")),
    "usage must be an object": (
        [completed(usage="lots")],
        [],
        malformed("OpenAI usage must be an object")),
    "usage counts are strict": (
        [completed(usage={"input_tokens": 1.0, "output_tokens": 1})],
        [],
        malformed("OpenAI usage.input_tokens must be a non-negative integer")),
}

# Item identity and the output-item registry: (frames, events before the failure, message)
IDENTITY = {
    "another item at a held index": (
        [text_delta(0, "msg_1", "A"), text_delta(0, "msg_2", "B")],
        [MSG_STARTED, text_view(0, "msg_1", "A")],
        "OpenAI output item changed identity or type during streaming"),
    "message done with another id": (
        [added(0, message("msg_1")), done(0, message("msg_2"))],
        [MSG_STARTED],
        "OpenAI output item changed identity or type during streaming"),
    "another kind at a held index": (
        [added(0, message("msg_1")), added(0, {"type": "reasoning", "id": "msg_1"})],
        [MSG_STARTED],
        "OpenAI output item changed identity or type during streaming"),
    "added after a refusal delta announced it": (
        [refusal(0, "msg_1", "No."), added(0, message("msg_1"))],
        [MSG_STARTED, {"kind": "provider_refusal_delta", "output_index": 0, "item_id": "msg_1", "text": "No."}],
        "OpenAI stream repeated an output-item start"),
    "second done at an index": (
        [added(0, message("msg_1")), done(0, message("msg_1")), done(0, message("msg_1"))],
        [MSG_STARTED, completed_view(0, "message", "msg_1")],
        "OpenAI stream repeated an output-item completion"),
    "text at a hosted item's index": (
        [added(0, WEB_ITEM), text_delta(0, "ws_1", "x")],
        [hosted_view("started", 0, WEB_ITEM)],
        "OpenAI output item changed identity or type during streaming"),
    "hosted item at a message's index": (
        [added(0, message("msg_1")), added(0, WEB_ITEM)],
        [MSG_STARTED],
        "OpenAI stream repeated an output-item start"),
    "added item not an object": (
        [added(0, "message")], [], "OpenAI output item must be an object"),
    "done item not an object": (
        [done(0, None)], [], "OpenAI completed output item must be an object"),
    "unsupported added type": (
        [added(0, {"type": "audio_call", "id": "a"})], [],
        "OpenAI stream emitted an unsupported output item (type audio_call)"),
    "added type that is not an identifier": (
        [added(0, {"type": "bad type", "id": "a"})], [],
        "OpenAI stream emitted an unsupported output item (type non-identifier)"),
    "added item without a string type": (
        [added(0, {"id": "a"})], [], "OpenAI stream emitted an unsupported output item (type non-identifier)"),
    "unsupported done type": (
        [done(0, {"type": "audio_call", "id": "a"})], [],
        "OpenAI stream emitted an unsupported completed output item (type audio_call)"),
    "bad status before the kind is looked at": (
        [added(0, {"type": "audio_call", "status": "busy"})], [], "OpenAI output item status is invalid"),
    "status that is not text": (
        [added(0, message("msg_1", status=1))], [], "OpenAI output item status must be text"),
    "unknown phase": (
        [added(0, message("msg_1", phase="draft"))], [], "OpenAI assistant message phase is invalid"),
    "phase that is not text": (
        [added(0, message("msg_1", phase=[]))], [], "OpenAI assistant message phase must be text"),
    "text delta that is not text": (
        [text_delta(0, "msg_1", 5)], [], "OpenAI text delta must be text"),
    "annotation that is not an object": (
        [{"type": "response.output_text.annotation.added", "output_index": 0, "item_id": "msg_1",
          "annotation": "cite"}],
        [], "OpenAI text annotation must be an object"),
}


@pytest.mark.parametrize("frames, events, failure", STREAMS.values(), ids=STREAMS.keys())
def test_streams(frames, events, failure):
    assert run(sse(*frames)) == {"events": events, "failure": failure}


@pytest.mark.parametrize("frames, events, message", IDENTITY.values(), ids=IDENTITY.keys())
def test_item_identity(frames, events, message):
    assert run(sse(*frames)) == {"events": events, "failure": malformed(message)}


# ---------------------------------------------------------------------------------------------
# The strict readers: output indexes and provider item ids

FOUR_BYTE = "\U0001F600"


@pytest.mark.parametrize("index, message", [
    (4294967295, None),
    (4294967296, "OpenAI output_index exceeds the supported range"),
    (9223372036854775807, "OpenAI output_index exceeds the supported range"),
    (9223372036854775808, "OpenAI output_index must be a non-negative integer"),
    (-1, "OpenAI output_index must be a non-negative integer"),
    (1.5, "OpenAI output_index must be a non-negative integer"),
    (1.0, "OpenAI output_index must be a non-negative integer"),
    ("0", "OpenAI output_index must be a non-negative integer"),
    (None, "OpenAI output_index must be a non-negative integer"),
])
def test_output_index_range(index, message):
    result = run(sse(text_delta(index, "msg_1", "Hi"), completed()))
    if message is None:
        assert result["failure"] is None
        assert result["events"][:2] == [started_view(index, "message", "msg_1"), text_view(index, "msg_1", "Hi")]
    else:
        assert result == {"events": [], "failure": malformed(message)}


@pytest.mark.parametrize("item_id, message", [
    (FOUR_BYTE * 256, None),
    ("a" * 256, None),
    (FOUR_BYTE * 257, "OpenAI message item ID must contain between 1 and 256 characters"),
    ("", "OpenAI message item ID must contain between 1 and 256 characters"),
    (None, "OpenAI message item ID must be text"),
    (7, "OpenAI message item ID must be text"),
])
def test_message_item_id_length(item_id, message):
    result = run(latin1(sse(text_delta(0, item_id, "Hi"), completed())))
    if message is None:
        assert result["failure"] is None
        assert result["events"][0] == started_view(0, "message", item_id)
    else:
        assert result == {"events": [], "failure": malformed(message)}


def test_missing_output_index_is_not_a_default():
    event = text_delta(0, "msg_1", "Hi")
    del event["output_index"]
    assert run(sse(event)) == {"events": [], "failure": malformed("OpenAI output_index must be a non-negative integer")}


# ---------------------------------------------------------------------------------------------
# Tool calls

TOOLS = {
    "arguments on the added item, completed by the terminal": (
        [added(0, function_call(arguments="{")), args_delta(0, "}"), completed()],
        [started_view(0, "function_call", "fc_1"), tool_started_view(0), args_view(0, "{"), args_view(0, "}"),
         completed_view(0, "function_call", "fc_1", "completed"),
         tool_completed_view(0, "{}", status="completed"), COMPLETED],
        None),
    "namespace and caller travel with the call": (
        [added(0, function_call(namespace="crm", caller={"type": "program"}, status="in_progress")),
         done(0, function_call(namespace="crm", caller={"type": "program"}, arguments='{"q":1}', status="completed")),
         completed()],
        [started_view(0, "function_call", "fc_1", "in_progress"),
         tool_started_view(0, namespace="crm", caller={"type": "program"}),
         args_view(0, '{"q":1}'), completed_view(0, "function_call", "fc_1", "completed"),
         {**tool_completed_view(0, '{"q":1}', status="completed"), "namespace": "crm", "caller": {"type": "program"},
          "item_id": "fc_1", "status": "completed"},
         COMPLETED],
        None),
    "arguments done equal to the fragments adds nothing": (
        [added(0, function_call()), args_delta(0, '{"a":1}'), args_done(0, '{"a":1}'), completed()],
        [started_view(0, "function_call", "fc_1"), tool_started_view(0), args_view(0, '{"a":1}'),
         completed_view(0, "function_call", "fc_1", "completed"),
         tool_completed_view(0, '{"a":1}', status="completed"), COMPLETED],
        None),
    "arguments done without fragments sends the whole text": (
        [added(0, function_call()), args_done(0, '{"a":1}'), completed()],
        [started_view(0, "function_call", "fc_1"), tool_started_view(0), args_view(0, '{"a":1}'),
         completed_view(0, "function_call", "fc_1", "completed"),
         tool_completed_view(0, '{"a":1}', status="completed"), COMPLETED],
        None),
    "an empty argument delta is still an event": (
        [added(0, function_call()), args_delta(0, ""), done(0, function_call(arguments="{}")), completed()],
        [started_view(0, "function_call", "fc_1"), tool_started_view(0), args_view(0, ""), args_view(0, "{}"),
         completed_view(0, "function_call", "fc_1"), tool_completed_view(0, "{}"), COMPLETED],
        None),
    "custom tool call input": (
        [added(0, {"type": "custom_tool_call", "call_id": "call_1", "name": "shell", "id": "ct_1"}),
         {"type": "response.custom_tool_call_input.delta", "output_index": 0, "item_id": "ct_1", "delta": "ls"},
         {"type": "response.custom_tool_call_input.done", "output_index": 0, "item_id": "ct_1", "input": "ls"},
         done(0, {"type": "custom_tool_call", "call_id": "call_1", "name": "shell", "id": "ct_1", "input": "ls",
                  "status": "incomplete"}),
         completed()],
        [started_view(0, "custom_tool_call", "ct_1"), tool_started_view(0, name="shell", custom=True),
         args_view(0, "ls"), completed_view(0, "custom_tool_call", "ct_1", "incomplete"),
         tool_completed_view(0, "ls", name="shell", item_id="ct_1", status="incomplete"), COMPLETED],
        None),
    "a done item cut inside its arguments ends incomplete": (
        [added(0, function_call()), done(0, function_call(arguments='{"a":"x')), completed()],
        [started_view(0, "function_call", "fc_1"), tool_started_view(0), args_view(0, '{"a":"x'),
         completed_view(0, "function_call", "fc_1"), INCOMPLETE],
        None),
}

TOOL_ERRORS = {
    "second start at a tool index": (
        [added(0, function_call()), added(0, function_call())], "OpenAI stream repeated a tool-call start"),
    "call id not text": (
        [added(0, function_call(call_id=5))], "OpenAI function call ID must be text"),
    "empty call id": (
        [added(0, function_call(call_id=""))], "OpenAI function call ID must contain between 1 and 256 characters"),
    "call id of 257 characters": (
        [added(0, function_call(call_id=FOUR_BYTE * 257))],
        "OpenAI function call ID must contain between 1 and 256 characters"),
    "custom call id not text": (
        [added(0, {"type": "custom_tool_call", "name": "shell"})], "OpenAI custom tool call ID must be text"),
    "name missing": (
        [added(0, {"type": "function_call", "call_id": "c"})], "OpenAI function call name must be text"),
    "caller not an object": (
        [added(0, function_call(caller="me"))], "OpenAI function call caller must be an object"),
    "arguments before a start": (
        [args_delta(0, "{")], "provider emitted arguments before a tool start"),
    "input before a start": (
        [{"type": "response.custom_tool_call_input.delta", "output_index": 0, "item_id": "ct_1", "delta": "x"}],
        "provider emitted input before a tool start"),
    "delta for a call that had no item id": (
        [added(0, function_call(item_id=None)), args_delta(0, "{")],
        "OpenAI function call changed identity during arguments"),
    "delta with another item id": (
        [added(0, function_call()), args_delta(0, "{", item_id="fc_9")],
        "OpenAI function call changed identity during arguments"),
    "input delta on a function call": (
        [added(0, function_call()),
         {"type": "response.custom_tool_call_input.delta", "output_index": 0, "item_id": "fc_1", "delta": "x"}],
        "OpenAI custom tool call changed identity during input"),
    "arguments done before a start": (
        [args_done(0, "{}")], "OpenAI function call completed before its start"),
    "arguments done with another item id": (
        [added(0, function_call()), args_done(0, "{}", item_id="fc_9")],
        "OpenAI function call changed identity at arguments done"),
    "arguments done that differ from the fragments": (
        [added(0, function_call()), args_delta(0, '{"a":1}'), args_done(0, '{"a":2}')],
        "OpenAI tool argument fragments changed at done"),
    "arguments done without text": (
        [added(0, function_call()), args_done(0, None)], "OpenAI function call arguments must be text"),
    "done item before a start": (
        [done(0, function_call(arguments="{}"))], "OpenAI function call completed before its start"),
    "done item with another name": (
        [added(0, function_call()), done(0, function_call(name="other", arguments="{}"))],
        "OpenAI function call changed identity at completion"),
    "done item with another caller": (
        [added(0, function_call(caller={"a": 1})), done(0, function_call(caller={"a": 2}, arguments="{}"))],
        "OpenAI function call changed identity at completion"),
    "done item whose arguments are not an object": (
        [added(0, function_call()), done(0, function_call(arguments="[1]"))],
        "streamed tool arguments must decode to an object (3 bytes)"),
}


@pytest.mark.parametrize("frames, events, failure", TOOLS.values(), ids=TOOLS.keys())
def test_tool_calls(frames, events, failure):
    assert run(sse(*frames)) == {"events": events, "failure": failure}


@pytest.mark.parametrize("frames, message", TOOL_ERRORS.values(), ids=TOOL_ERRORS.keys())
def test_tool_call_errors(frames, message):
    assert run(latin1(sse(*frames)))["failure"] == malformed(message)


def test_call_id_of_256_multibyte_characters():
    result = run(latin1(sse(added(0, function_call(call_id=FOUR_BYTE * 256)), args_delta(0, "{}"), completed())))
    assert result["failure"] is None
    assert result["events"][1] == tool_started_view(0, FOUR_BYTE * 256)


# ---------------------------------------------------------------------------------------------
# Hosted tool items

HOSTED = {
    "added, progress, done": (
        [added(0, WEB_ITEM), web_progress("in_progress", sequence_number=3), web_progress("searching"),
         done(0, WEB_DONE_ITEM), web_progress("completed"), completed()],
        [hosted_view("started", 0, WEB_ITEM), progress_view(web_progress("in_progress", sequence_number=3)),
         progress_view(web_progress("searching")), hosted_view("completed", 0, WEB_DONE_ITEM), COMPLETED],
        None),
    "an open hosted item is completed after the open messages": (
        [added(0, WEB_ITEM), text_delta(1, "msg_1", "Hi"), completed()],
        [hosted_view("started", 0, WEB_ITEM), started_view(1, "message", "msg_1"), text_view(1, "msg_1", "Hi"),
         completed_view(1, "message", "msg_1", "completed"), hosted_view("completed", 0, WEB_ITEM), COMPLETED],
        None),
    "progress without an item id is accepted": (
        [added(0, WEB_ITEM), {"type": "response.web_search_call.searching", "output_index": 0}, completed()],
        [hosted_view("started", 0, WEB_ITEM),
         progress_view({"type": "response.web_search_call.searching", "output_index": 0}),
         hosted_view("completed", 0, WEB_ITEM), COMPLETED],
        None),
    "progress before its item": (
        [web_progress("searching")], [],
        malformed("OpenAI hosted tool event arrived before its output item (response.web_search_call.searching)")),
    "progress with another item id": (
        [added(0, WEB_ITEM), {**web_progress("searching"), "item_id": "ws_2"}],
        [hosted_view("started", 0, WEB_ITEM)],
        malformed("OpenAI hosted tool event changed item identity (response.web_search_call.searching)")),
    "done with another type": (
        [added(0, WEB_ITEM), done(0, {**WEB_ITEM, "type": "file_search_call"})],
        [hosted_view("started", 0, WEB_ITEM)],
        malformed("OpenAI hosted tool item changed identity at completion")),
    "done with another id": (
        [added(0, WEB_ITEM), done(0, {**WEB_ITEM, "id": "ws_2"})],
        [hosted_view("started", 0, WEB_ITEM)],
        malformed("OpenAI hosted tool item changed identity at completion")),
    "done without a start": (
        [done(0, WEB_ITEM)], [], malformed("OpenAI hosted tool item completed before its start")),
    "added twice": (
        [added(0, WEB_ITEM), added(0, WEB_ITEM)], [hosted_view("started", 0, WEB_ITEM)],
        malformed("OpenAI stream repeated an output-item start")),
    "item without an id": (
        [added(0, {"type": "mcp_call"})], [], malformed("OpenAI hosted tool item ID must be text")),
}


@pytest.mark.parametrize("frames, events, failure", HOSTED.values(), ids=HOSTED.keys())
def test_hosted_items(frames, events, failure):
    assert run(sse(*frames)) == {"events": events, "failure": failure}


# ---------------------------------------------------------------------------------------------
# Reasoning

REASONING_ITEM = {"type": "reasoning", "id": "rs_1", "summary": []}

REASONING = {
    "summary streamed, encrypted content at done": (
        [added(0, REASONING_ITEM), summary_delta(0, "Thin"), summary_delta(0, "k"), summary_done(0, "Think"),
         done(0, {**REASONING_ITEM, "encrypted_content": "gAAAA", "status": "completed"}), completed()],
        [started_view(0, "reasoning", "rs_1"), summary_view(0, "Thin"), summary_view(0, "k"),
         {"kind": "encrypted_reasoning", "output_index": 0, "item_id": "rs_1", "encrypted_content": "gAAAA"},
         completed_view(0, "reasoning", "rs_1", "completed"), COMPLETED],
        None),
    "summary done without deltas sends the whole text": (
        [summary_done(0, "Plan", summary_index=1), completed()],
        [started_view(0, "reasoning", "rs_1"), summary_view(0, "Plan", summary_index=1),
         completed_view(0, "reasoning", "rs_1", "completed"), COMPLETED],
        None),
    "empty encrypted content emits only the completion": (
        [added(0, REASONING_ITEM), done(0, {**REASONING_ITEM, "encrypted_content": ""}), completed()],
        [started_view(0, "reasoning", "rs_1"), completed_view(0, "reasoning", "rs_1"), COMPLETED],
        None),
    "reasoning done without its added event starts the item": (
        [done(0, {**REASONING_ITEM, "encrypted_content": None}), completed()],
        [started_view(0, "reasoning", "rs_1"), completed_view(0, "reasoning", "rs_1"), COMPLETED],
        None),
    "an empty summary delta for an unclaimed index records nothing": (
        [summary_delta(3, ""), text_delta(3, "msg_1", "Hi"), completed()],
        [started_view(3, "message", "msg_1"), text_view(3, "msg_1", "Hi"),
         completed_view(3, "message", "msg_1", "completed"), COMPLETED],
        None),
    "encrypted content that is not text": (
        [added(0, REASONING_ITEM), done(0, {**REASONING_ITEM, "encrypted_content": 5})],
        [started_view(0, "reasoning", "rs_1")],
        malformed("OpenAI encrypted reasoning content must be text")),
    "an empty summary delta for another item": (
        [added(0, message("msg_1")), summary_delta(0, "")],
        [MSG_STARTED],
        malformed("OpenAI output item changed identity or type during streaming")),
    "summary delta for a reasoning item with another id": (
        [added(0, REASONING_ITEM), summary_delta(0, "x", item_id="rs_2")],
        [started_view(0, "reasoning", "rs_1")],
        malformed("OpenAI output item changed identity or type during streaming")),
    "reasoning added twice": (
        [added(0, REASONING_ITEM), added(0, REASONING_ITEM)],
        [started_view(0, "reasoning", "rs_1")],
        malformed("OpenAI stream repeated an output-item start")),
    "summary index out of range": (
        [summary_delta(0, "x", summary_index=4294967296)], [],
        malformed("OpenAI reasoning summary_index exceeds the supported range")),
    "summary done without text": (
        [summary_done(0, None)], [], malformed("OpenAI reasoning summary text must be text")),
}


@pytest.mark.parametrize("frames, events, failure", REASONING.values(), ids=REASONING.keys())
def test_reasoning(frames, events, failure):
    assert run(sse(*frames)) == {"events": events, "failure": failure}


# ---------------------------------------------------------------------------------------------
# Usage: the output count always includes the reasoning tokens


@pytest.mark.parametrize("usage, expected", [
    ({"input_tokens": 100, "output_tokens": 50, "output_tokens_details": {"reasoning_tokens": 20},
      "total_tokens": 150}, usage_view(100, 50, 20)),
    ({"input_tokens": 100, "output_tokens": 50, "output_tokens_details": {"reasoning_tokens": 20},
      "total_tokens": 170}, usage_view(100, 70, 20)),
    ({"input_tokens": 100, "output_tokens": 10, "output_tokens_details": {"reasoning_tokens": 20}},
     usage_view(100, 30, 20)),
    ({"input_tokens": 100, "output_tokens": 50, "output_tokens_details": {"reasoning_tokens": 20}},
     usage_view(100, 50, 20)),
    ({"input_tokens": 100, "output_tokens": 50, "input_tokens_details": {"cached_tokens": 40}},
     usage_view(100, 50, cached=40)),
], ids=["inside output", "apart from output", "unknown, output below reasoning", "unknown, output above",
        "cached input"])
def test_terminal_usage(usage, expected):
    assert run(sse(text_delta(0, "msg_1", "Hi"), completed(usage=usage)))["events"][-2:] == [expected, COMPLETED]


# ---------------------------------------------------------------------------------------------
# The stream ends without a terminal event, and the diagnostic lines


def stderr_events(capfd):
    lines = [line for line in capfd.readouterr().err.splitlines() if line.startswith(PREFIX)]
    return [json.loads(line[len(PREFIX):]) for line in lines]


def test_end_after_output_reconciles_open_items(capfd):
    capfd.readouterr()
    result = run(sse(added(0, REASONING_ITEM), summary_delta(0, "Hm"), added(1, function_call()),
                     args_delta(1, '{"a":1}'), added(2, function_call("call_2", item_id="fc_2"))))
    assert result == {"events": [
        started_view(0, "reasoning", "rs_1"), summary_view(0, "Hm"), started_view(1, "function_call", "fc_1"),
        tool_started_view(1), args_view(1, '{"a":1}'), started_view(2, "function_call", "fc_2"),
        tool_started_view(2, "call_2"),
        completed_view(0, "reasoning", "rs_1", "incomplete"), completed_view(1, "function_call", "fc_1", "incomplete"),
        completed_view(2, "function_call", "fc_2", "incomplete"),
        tool_completed_view(1, '{"a":1}', status="incomplete"), INCOMPLETE], "failure": None}
    assert stderr_events(capfd) == [{"event": "stream_ended_without_terminal_after_output",
                                     "dialect": "openai_responses", "open_tools": 2, "verdict": "incomplete"}]


def test_end_before_output_reports_the_unterminated_stream(capfd):
    capfd.readouterr()
    result = run(sse(added(0, message("msg_1")), text_delta(0, "msg_1", "")))
    assert result == {"events": [MSG_STARTED], "failure": UNTERMINATED}
    assert stderr_events(capfd) == []


@pytest.mark.parametrize("final, lines", [
    ("Think", []),
    ("Thought", [{"event": "reasoning_summary_changed_at_done", "streamed_bytes": 5, "final_bytes": 7}]),
])
def test_summary_changed_at_done_line(capfd, final, lines):
    capfd.readouterr()
    result = run(sse(summary_delta(0, "Think"), summary_done(0, final), completed()))
    assert result["events"][:2] == [started_view(0, "reasoning", "rs_1"), summary_view(0, "Think")]
    assert stderr_events(capfd) == lines


def test_declared_failure_line(capfd):
    capfd.readouterr()
    run(sse({"type": "error", "code": 429, "message": "slow\ndown"}))
    run(sse({"type": "response.failed", "response": {"error": {"code": "server_error", "message": "  boom  now "}}}))
    assert stderr_events(capfd) == [
        {"event": "provider_declared_failure", "dialect": "openai_responses", "detail": "429: slow"},
        {"event": "provider_declared_failure", "dialect": "openai_responses", "detail": "server_error: boom now"},
    ]


def test_stream_split_anywhere_gives_the_same_result():
    body = sse(added(0, REASONING_ITEM), summary_delta(0, "Hm"), text_delta(1, "msg_1", "Hi"),
               completed(usage={"input_tokens": 2, "output_tokens": 3}))
    whole = run(body)
    assert whole["failure"] is None
    for cut in range(1, len(body), 7):
        assert run([body[:cut], body[cut:]]) == whole
