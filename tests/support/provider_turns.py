"""One model turn, written as a provider would stream it in the upstream dialects that carry
Messages traffic (`anthropic_messages`, `openai_compatible`), and the Messages content a client
should end up with. Tests describe a turn once and check both dialects against the same
expectation.
"""

from __future__ import annotations

import json
from dataclasses import dataclass, field, replace

from support.fake_provider import Response

DIALECTS = ("anthropic_messages", "openai_compatible")

# The provider's stop reason in each dialect.
_COMPATIBLE_FINISH = {"end_turn": "stop", "max_tokens": "length", "tool_use": "tool_calls"}


@dataclass
class ToolUse:
    id: str
    name: str
    # The argument text as the provider sends it, piece by piece; joined it is the exact bytes.
    pieces: list[str]

    @property
    def arguments(self) -> str:
        return "".join(self.pieces)


@dataclass
class Turn:
    text: list[str] = field(default_factory=list)
    # Anthropic thinking pieces and the block's signature; `anthropic_messages` only.
    thinking: list[str] = field(default_factory=list)
    signature: str = ""
    tools: list[ToolUse] = field(default_factory=list)
    stop_reason: str = "end_turn"
    # Counts as the client sees them: input without the cache reads and writes.
    input_tokens: int = 7
    output_tokens: int = 3
    cache_read: int = 0
    cache_creation: int = 0
    # The provider's connection breaks off after the text, before the turn ends.
    cut_short: bool = False

    def content(self) -> list[dict]:
        """The Messages content blocks this turn ends as."""
        blocks: list[dict] = []
        if self.thinking:
            blocks.append({"type": "thinking", "thinking": "".join(self.thinking), "signature": self.signature})
        if self.text:
            blocks.append({"type": "text", "text": "".join(self.text)})
        blocks += [{"type": "tool_use", "id": t.id, "name": t.name, "input": json.loads(t.arguments)}
                   for t in self.tools]
        return blocks

    def response(self, dialect: str, **kw) -> Response:
        render = anthropic_stream if dialect == "anthropic_messages" else compatible_stream
        chunks = render(self)
        if self.cut_short:
            kw["disconnect_after"] = len(chunks)
        return Response.sse(chunks, **kw)


def _event(name: str, data: dict) -> str:
    return f"event: {name}\ndata: {json.dumps(data)}\n\n"


def anthropic_stream(turn: Turn) -> list[str]:
    usage = {"input_tokens": turn.input_tokens, "cache_read_input_tokens": turn.cache_read,
             "cache_creation_input_tokens": turn.cache_creation, "output_tokens": min(1, turn.output_tokens)}
    out = [_event("message_start", {"type": "message_start", "message": {
        "id": "msg_up", "type": "message", "role": "assistant", "model": "up-model", "content": [],
        "stop_reason": None, "stop_sequence": None, "usage": usage}})]
    index = 0

    def block(start: dict, deltas: list[dict]) -> None:
        nonlocal index
        out.append(_event("content_block_start", {"type": "content_block_start", "index": index,
                                                  "content_block": start}))
        out.extend(_event("content_block_delta", {"type": "content_block_delta", "index": index, "delta": d})
                   for d in deltas)
        out.append(_event("content_block_stop", {"type": "content_block_stop", "index": index}))
        index += 1

    if turn.thinking:
        block({"type": "thinking", "thinking": "", "signature": ""},
              [{"type": "thinking_delta", "thinking": t} for t in turn.thinking]
              + [{"type": "signature_delta", "signature": turn.signature}])
    if turn.text:
        block({"type": "text", "text": ""}, [{"type": "text_delta", "text": t} for t in turn.text])
    if turn.cut_short:
        return out
    for tool in turn.tools:
        block({"type": "tool_use", "id": tool.id, "name": tool.name, "input": {}},
              [{"type": "input_json_delta", "partial_json": p} for p in tool.pieces])
    out.append(_event("message_delta", {"type": "message_delta",
                                        "delta": {"stop_reason": turn.stop_reason, "stop_sequence": None},
                                        "usage": {"output_tokens": turn.output_tokens}}))
    out.append(_event("message_stop", {"type": "message_stop"}))
    return out


# One OpenAI-compatible stream chunk of choice 0 (no choices: the usage chunk).
def compatible_chunk(delta: dict | None = None, finish: str | None = None, usage: dict | None = None) -> str:
    body: dict = {"id": "up-1", "object": "chat.completion.chunk", "created": 1, "model": "up-model"}
    body["choices"] = [] if delta is None else [{"index": 0, "delta": delta, "finish_reason": finish}]
    if usage is not None:
        body["usage"] = usage
    return "data: " + json.dumps(body) + "\n\n"


def compatible_stream(turn: Turn) -> list[str]:
    if turn.thinking or turn.cache_creation:
        raise ValueError("only anthropic_messages streams carry thinking or cache writes")
    out = [compatible_chunk({"role": "assistant", "content": ""})]
    out += [compatible_chunk({"content": t}) for t in turn.text]
    if turn.cut_short:
        return out
    for i, tool in enumerate(turn.tools):
        out.append(compatible_chunk({"tool_calls": [{"index": i, "id": tool.id, "type": "function",
                                           "function": {"name": tool.name, "arguments": ""}}]}))
        out += [compatible_chunk({"tool_calls": [{"index": i, "function": {"arguments": p}}]}) for p in tool.pieces]
    out.append(compatible_chunk({}, _COMPATIBLE_FINISH[turn.stop_reason]))
    prompt = turn.input_tokens + turn.cache_read
    usage = {"prompt_tokens": prompt, "completion_tokens": turn.output_tokens,
             "total_tokens": prompt + turn.output_tokens}
    if turn.cache_read:
        usage["prompt_tokens_details"] = {"cached_tokens": turn.cache_read}
    out.append(compatible_chunk(usage=usage))
    out.append("data: [DONE]\n\n")
    return out


def upstream_payload(dialect: str, body: dict) -> dict:
    """What the control plane would send upstream for a Messages request in `dialect`."""
    if dialect == "anthropic_messages":
        return {"model": "up-model", "max_tokens": body.get("max_tokens", 64), "messages": body["messages"],
                "stream": True}
    return {"model": "up-model", "messages": body["messages"], "stream": True,
            "stream_options": {"include_usage": True}}


# ---------------------------------------------------------------------------------------------
# The OpenAI Responses dialect (`openai_responses`), for the Responses route. A turn's `thinking`
# pieces stream here as one reasoning summary (as reasoning_content in `openai_compatible`); its
# tools as function calls.

RESPONSES_DIALECTS = ("openai_responses", "openai_compatible")

_RESPONSES_INCOMPLETE = {"max_tokens": "max_output_tokens"}


def responses_event(data: dict) -> str:
    return _event(data["type"], data)


def responses_stream(turn: Turn) -> list[str]:
    if turn.cache_creation:
        raise ValueError("only anthropic_messages streams carry cache writes")
    out: list[str] = [responses_event({"type": "response.created", "response": {"id": "resp_up", "status": "in_progress"}})]
    index = 0
    if turn.thinking:
        item = {"type": "reasoning", "id": "rs_up", "summary": []}
        out.append(responses_event({"type": "response.output_item.added", "output_index": index, "item": item}))
        out += [responses_event({"type": "response.reasoning_summary_text.delta", "output_index": index,
                                 "summary_index": 0, "item_id": "rs_up", "delta": t}) for t in turn.thinking]
        out.append(responses_event({"type": "response.reasoning_summary_text.done", "output_index": index,
                                    "summary_index": 0, "item_id": "rs_up", "text": "".join(turn.thinking)}))
        out.append(responses_event({"type": "response.output_item.done", "output_index": index, "item": {
            **item, "summary": [{"type": "summary_text", "text": "".join(turn.thinking)}]}}))
        index += 1
    if turn.text:
        item = {"type": "message", "id": "msg_up", "role": "assistant", "status": "in_progress", "content": []}
        out.append(responses_event({"type": "response.output_item.added", "output_index": index, "item": item}))
        out += [responses_event({"type": "response.output_text.delta", "output_index": index, "item_id": "msg_up",
                                 "content_index": 0, "delta": t}) for t in turn.text]
        if turn.cut_short:
            return out
        out.append(responses_event({"type": "response.output_item.done", "output_index": index, "item": {
            **item, "status": "completed",
            "content": [{"type": "output_text", "text": "".join(turn.text), "annotations": []}]}}))
        index += 1
    for tool in turn.tools:
        item_id = "fc_" + tool.id
        item = {"type": "function_call", "id": item_id, "call_id": tool.id, "name": tool.name, "arguments": "",
                "status": "in_progress"}
        out.append(responses_event({"type": "response.output_item.added", "output_index": index, "item": item}))
        out += [responses_event({"type": "response.function_call_arguments.delta", "output_index": index,
                                 "item_id": item_id, "delta": p}) for p in tool.pieces]
        out.append(responses_event({"type": "response.function_call_arguments.done", "output_index": index,
                                    "item_id": item_id, "arguments": tool.arguments}))
        out.append(responses_event({"type": "response.output_item.done", "output_index": index, "item": {
            **item, "arguments": tool.arguments, "status": "completed"}}))
        index += 1
    usage = {"input_tokens": turn.input_tokens + turn.cache_read, "output_tokens": turn.output_tokens,
             "total_tokens": turn.input_tokens + turn.cache_read + turn.output_tokens,
             "input_tokens_details": {"cached_tokens": turn.cache_read},
             "output_tokens_details": {"reasoning_tokens": 0}}
    reason = _RESPONSES_INCOMPLETE.get(turn.stop_reason)
    if reason:
        out.append(responses_event({"type": "response.incomplete", "response": {
            "status": "incomplete", "incomplete_details": {"reason": reason}, "usage": usage}}))
    else:
        out.append(responses_event({"type": "response.completed", "response": {"status": "completed",
                                                                                "usage": usage}}))
    return out


def compatible_reasoning_stream(turn: Turn) -> list[str]:
    """An OpenAI-compatible stream whose `thinking` pieces come first as reasoning_content."""
    rest = compatible_stream(replace(turn, thinking=[]))
    return rest[:1] + [compatible_chunk({"reasoning_content": t}) for t in turn.thinking] + rest[1:]


def responses_response(turn: Turn, dialect: str, **kw) -> Response:
    """The provider's answer to a Responses request in `dialect`."""
    if dialect != "openai_responses":
        if turn.thinking:
            return Response.sse(compatible_reasoning_stream(turn), **kw)
        return turn.response(dialect, **kw)
    chunks = responses_stream(turn)
    if turn.cut_short:
        kw["disconnect_after"] = len(chunks)
    return Response.sse(chunks, **kw)


def responses_upstream_payload(dialect: str, body: dict) -> dict:
    """What the control plane would send upstream for a Responses request in `dialect`."""
    if dialect == "openai_responses":
        return {"model": "up-model", "input": body["input"], "stream": True}
    return {"model": "up-model", "messages": [{"role": "user", "content": body["input"]}], "stream": True,
            "stream_options": {"include_usage": True}}
