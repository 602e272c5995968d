"""Replayed encrypted reasoning through /v1/chat/completions on a Responses upstream: a provider
that cannot verify the replayed content gets the rung repeated once without it, and a later
request of the same caller scope has it stripped before it is sent."""

from __future__ import annotations

import json
import uuid

from support.fake_provider import Response
from support.provider_turns import Turn, responses_stream
from test_serve import serving
from test_waterfall_ladder import chat, ladder, path_of, rung  # noqa: F401  (ladder is a fixture)

REFUSED = json.dumps({"error": {"message": "The encrypted content gAAA...-one could not be verified.",
                                "type": "invalid_request_error", "param": None, "code": None}})
INPUT = [
    {"type": "message", "role": "user", "content": "hi"},
    {"type": "reasoning", "id": "rs_1", "encrypted_content": "gAAA-first-one", "summary": []},
    {"type": "message", "role": "assistant", "id": "msg_1", "content": "earlier"},
    {"type": "reasoning", "id": "rs_2", "encrypted_content": "gAAA-second-two", "summary": []},
    {"type": "message", "role": "user", "content": "again"},
]
REPAIRED = [
    {"type": "message", "role": "user", "content": "hi"},
    {"type": "message", "role": "assistant", "content": "earlier"},
    {"type": "message", "role": "user", "content": "again"},
]
# A later request drops only the content the provider named; the other loses its id, being in
# the same assistant turn as the dropped one.
STRIPPED_AHEAD = [
    {"type": "message", "role": "user", "content": "hi"},
    {"type": "message", "role": "assistant", "content": "earlier"},
    {"type": "reasoning", "encrypted_content": "gAAA-second-two", "summary": []},
    {"type": "message", "role": "user", "content": "again"},
]


def stripped_lines(err: str) -> list[dict]:
    prefix = "cvn-gateway-native: "
    lines = [json.loads(line[len(prefix):]) for line in err.splitlines() if line.startswith(prefix)]
    return [line for line in lines if line.get("event") == "encrypted_reasoning_stripped"]


def test_refused_reasoning_is_repaired_then_stripped_ahead(control_plane, ladder, capfd):  # noqa: F811
    payload = {"model": "up-model", "input": INPUT, "stream": True}
    ladder.admit([rung(ladder.url(0), 0, dialect="openai_responses", upstream_payload=payload)],
                 caller_scope="scope-" + uuid.uuid4().hex)
    ladder.steer(0, 0, 0)
    answer = Response.sse(responses_stream(Turn(text=["Hel", "lo"])))
    ladder.provider.script(path_of(0), Response.json(400, REFUSED), answer, answer)

    with serving(control_plane) as running:
        capfd.readouterr()
        repaired = chat(running)
        first_err = capfd.readouterr().err
        stripped = chat(running, stream=True)
        second_err = capfd.readouterr().err

    assert repaired.status_code == 200, repaired.text
    assert repaired.json()["choices"][0]["message"]["content"] == "Hello"
    assert repaired.headers["x-gateway-replay-repair"] == "encrypted_reasoning_stripped"
    sent = [json.loads(r.body) for r in ladder.provider.requests]
    assert [body["input"] for body in sent] == [INPUT, REPAIRED, STRIPPED_AHEAD]

    first, repeat, later = ladder.starts()
    assert (first["reasoning_repair"], repeat["reasoning_repair"], later["reasoning_repair"]) == (False, True, False)
    refused, repaired_settle = ladder.settles()[:2]
    assert (refused["outcome"], refused["finalize"], refused["failure"]["failure_class"]) == (
        "failed", False, "invalid_request")
    assert (repaired_settle["outcome"], repaired_settle["finalize"]) == ("completed", True)
    [line] = stripped_lines(first_err)
    assert line == {"event": "encrypted_reasoning_stripped", "mode": "reactive", "proactive_strips": 0,
                    "reactive_strips": 2, "request_id": "req-1", "provider": "fake-0", "deployment_id": "dep-0"}

    assert stripped.status_code == 200
    assert stripped.headers["x-gateway-replay-repair"] == "encrypted_reasoning_stripped"
    [line] = stripped_lines(second_err)
    assert (line["mode"], line["proactive_strips"], line["reactive_strips"]) == ("proactive", 1, 0)
