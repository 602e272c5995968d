"""The example host and provider as a user runs them (each its own process), driven through the
official openai and anthropic SDKs on every route the gateway serves: the README's promise that
any SDK pointed at the example works, checked route by route."""

from __future__ import annotations

import ast
import base64
import io
import os
import pathlib
import re
import shutil
import subprocess
import wave
from collections.abc import Callable, Iterator
from dataclasses import dataclass

import anthropic
import httpx
import openai
import pytest

from support.example_processes import EXAMPLES, ROOT, Host, Provider, example_host, example_provider

KEY = "sk-example"
MODEL = "example"
TRANSCRIPT = "Hello from the example provider."
HELLO = [{"role": "user", "content": "hello there"}]


@dataclass
class Clients:
    host: Host
    openai: openai.OpenAI
    anthropic: anthropic.Anthropic
    http: httpx.Client


@pytest.fixture(scope="module")
def provider() -> Iterator[Provider]:
    with example_provider() as running:
        yield running


@pytest.fixture(scope="module")
def clients(provider: Provider) -> Iterator[Clients]:
    with example_host(provider) as host:
        with httpx.Client(base_url=host.url, headers={"authorization": f"Bearer {KEY}"}, timeout=60) as http:
            yield Clients(host,
                          openai.OpenAI(base_url=host.url + "/v1", api_key=KEY, max_retries=0, timeout=60),
                          anthropic.Anthropic(base_url=host.url, api_key=KEY, max_retries=0, timeout=60), http)


def tone() -> bytes:
    """Half a second of silence as WAV, an upload the gateway can measure."""
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(b"\0\0" * 4000)
    return out.getvalue()


# --- one case per route family; each names the routes it covers -----------------------------------

def models(c: Clients) -> None:
    assert [m.id for m in c.openai.models.list().data] == [MODEL]
    assert c.openai.models.retrieve(MODEL).id == MODEL
    with pytest.raises(openai.NotFoundError):
        c.openai.models.retrieve("other")


def chat(c: Clients) -> None:
    reply = c.openai.chat.completions.create(model=MODEL, messages=HELLO)
    assert reply.choices[0].message.content == "You said: hello there"
    assert reply.id.startswith("chatcmpl_") and reply.usage is not None and reply.usage.total_tokens > 0
    chunks = list(c.openai.chat.completions.create(model=MODEL, messages=HELLO, stream=True,
                                                   stream_options={"include_usage": True}))
    assert "".join(ch.choices[0].delta.content or "" for ch in chunks if ch.choices) == "You said: hello there"
    assert chunks[-1].usage is not None and chunks[-1].usage.completion_tokens > 0
    # The gateway relays one choice, so the host refuses more.
    with pytest.raises(openai.BadRequestError) as refused:
        c.openai.chat.completions.create(model=MODEL, messages=HELLO, n=2)
    assert refused.value.body["param"] == "n"


def chat_replayed(c: Clients) -> None:
    keyed = {"Idempotency-Key": "replay-1"}
    first = c.openai.chat.completions.create(model=MODEL, messages=HELLO, extra_headers=keyed)
    again = c.openai.chat.completions.create(model=MODEL, messages=HELLO, extra_headers=keyed)
    assert again.id == first.id
    with pytest.raises(openai.ConflictError):
        c.openai.chat.completions.create(model=MODEL, messages=[{"role": "user", "content": "other"}],
                                         extra_headers=keyed)


def messages(c: Clients) -> None:
    reply = c.anthropic.messages.create(model=MODEL, max_tokens=64, system="Be brief.",
                                        messages=[{"role": "user", "content": "hi"}])
    assert reply.content[0].type == "text" and reply.content[0].text == "You said: hi"
    assert reply.usage.output_tokens > 0
    with c.anthropic.messages.stream(model=MODEL, max_tokens=64, messages=[{"role": "user", "content": "hi"}]) as s:
        assert "".join(s.text_stream) == "You said: hi"


def count_tokens(c: Clients) -> None:
    counted = c.anthropic.messages.count_tokens(model=MODEL, messages=[{"role": "user", "content": "hi"}])
    assert counted.input_tokens > 0
    # The gateway checks only that the body is UTF-8; the host refuses one that is not JSON.
    refused = c.http.post("/v1/messages/count_tokens", content=b"{not json", headers={"x-api-key": KEY})
    assert refused.status_code == 400
    assert refused.json()["type"] == "error" and refused.json()["error"]["type"] == "invalid_request_error"


def responses(c: Clients) -> None:
    first = c.openai.responses.create(model=MODEL, input="hello there", temperature=0.25, top_p=0.5,
                                      max_output_tokens=64, metadata={"topic": "greeting"},
                                      parallel_tool_calls=False)
    assert first.output_text == "You said: hello there"
    # The request's options, echoed by the Response object.
    assert (first.temperature, first.top_p, first.max_output_tokens, first.metadata, first.parallel_tool_calls) == (
        0.25, 0.5, 64, {"topic": "greeting"}, False)
    follow_up = c.openai.responses.create(model=MODEL, input="and again", previous_response_id=first.id)
    assert follow_up.previous_response_id == first.id
    assert follow_up.output_text == "You said: and again (turn 2)"
    with pytest.raises(openai.NotFoundError) as unknown:
        c.openai.responses.create(model=MODEL, input="x", previous_response_id="resp_" + "0" * 32)
    assert unknown.value.code == "previous_response_not_found"
    events = list(c.openai.responses.create(model=MODEL, input="streamed", stream=True,
                                            previous_response_id=follow_up.id))
    assert events[-1].type == "response.completed"
    assert events[-1].response.output_text == "You said: streamed (turn 3)"


def responses_websocket(c: Clients) -> None:
    with c.openai.responses.connect() as connection:
        connection.response.create(model=MODEL, input="over a socket")
        for event in connection:
            if event.type in ("response.completed", "response.failed", "error"):
                break
    assert event.type == "response.completed" and event.response.output_text == "You said: over a socket"


def images(c: Clients) -> None:
    generated = c.openai.images.generate(model=MODEL, prompt="a lighthouse", n=2)
    assert generated.data is not None and len(generated.data) == 2
    assert all(base64.b64decode(image.b64_json or "").startswith(b"\x89PNG") for image in generated.data)
    usage = generated.usage
    assert usage is not None and usage.total_tokens == usage.input_tokens + usage.output_tokens
    assert usage.input_tokens_details.text_tokens == usage.input_tokens


def embeddings(c: Clients) -> None:
    vectors = c.openai.embeddings.create(model=MODEL, input=["first", "second"])
    assert [len(item.embedding) for item in vectors.data] == [4, 4]
    assert vectors.data[0].embedding != vectors.data[1].embedding and vectors.usage.prompt_tokens > 0


def speech(c: Clients) -> None:
    spoken = c.openai.audio.speech.create(model=MODEL, voice="alloy", input="hello")
    assert spoken.response.headers["content-type"] == "audio/wav"
    with wave.open(io.BytesIO(spoken.content)) as w:
        assert w.getnframes() > 0


def transcription(c: Clients) -> None:
    upload = ("hello.wav", tone(), "audio/wav")
    assert c.openai.audio.transcriptions.create(model=MODEL, file=upload).text == TRANSCRIPT
    assert c.openai.audio.transcriptions.create(model=MODEL, file=upload, response_format="text") == TRANSCRIPT


def files_and_batches(c: Clients) -> None:
    content = (EXAMPLES / "requests.jsonl").read_bytes()
    uploaded = c.openai.files.create(file=("requests.jsonl", content), purpose="batch")
    assert c.openai.files.retrieve(uploaded.id).bytes == len(content)
    assert c.openai.files.content(uploaded.id).content == content
    batch = c.openai.batches.create(input_file_id=uploaded.id, endpoint="/v1/chat/completions",
                                    completion_window="24h")
    assert c.openai.batches.retrieve(batch.id).status == "validating"
    assert batch.id in [b.id for b in c.openai.batches.list(limit=100).data]
    assert c.openai.batches.cancel(batch.id).status == "cancelled"
    for missing in (lambda: c.openai.files.retrieve("file-missing"), lambda: c.openai.batches.retrieve("batch_x")):
        with pytest.raises(openai.NotFoundError):
            missing()


def decisions(c: Clients) -> None:
    native = c.http.post("/v1/halvorn", json={"model": MODEL, "questions": {
        "tone": {"type": "choice", "criteria": {"calm": "", "tense": ""}}}})
    assert native.status_code == 200 and native.json()["answers"]["tone"]["choice"] == "calm"
    shaped = c.openai.post("/decisions", cast_to=httpx.Response, body={
        "model": MODEL, "questions": [{"type": "predicate", "name": "polite"}]})
    body = shaped.json()
    assert body["answers"] == [{"type": "predicate", "name": "polite", "probability": 0.5}]
    assert body["usage"]["total_tokens"] == body["usage"]["input_tokens"] + body["usage"]["output_tokens"]


def small_routes(c: Clients) -> None:
    assert c.http.get("/health/live").json() == {"status": "live"}
    assert c.http.get("/health/ready").json() == {"status": "ready"}
    assert "data_plane" in c.http.get("/metrics.json").json()
    with httpx.Client(http1=False, http2=True, timeout=30) as prior_knowledge:
        metrics = prior_knowledge.get(c.host.url + "/metrics")
    assert metrics.http_version == "HTTP/2" and "example_control_plane_calls_total" in metrics.text
    assert c.http.get("/usage.json").json()["requests"] >= 0
    assert c.http.get("/usage").text.startswith("<h1>Example usage</h1>")


CASES: list[tuple[Callable[[Clients], None], list[str]]] = [
    (models, ["GET /v1/models", "GET /v1/models/{model_id}"]),
    (chat, ["POST /v1/chat/completions"]),
    (chat_replayed, ["POST /v1/chat/completions"]),
    (messages, ["POST /v1/messages"]),
    (count_tokens, ["POST /v1/messages/count_tokens"]),
    (responses, ["POST /v1/responses"]),
    (responses_websocket, ["GET /v1/responses"]),
    (images, ["POST /v1/images/generations"]),
    (embeddings, ["POST /v1/embeddings"]),
    (speech, ["POST /v1/audio/speech"]),
    (transcription, ["POST /v1/audio/transcriptions"]),
    (files_and_batches, ["POST /v1/files", "GET /v1/files/{file_id}", "GET /v1/files/{file_id}/content",
                         "POST /v1/batches", "GET /v1/batches/{batch_id}", "GET /v1/batches",
                         "POST /v1/batches/{batch_id}/cancel"]),
    (decisions, ["POST /v1/halvorn", "POST /v1/decisions"]),
    (small_routes, ["GET /health/live", "GET /health/ready", "GET /metrics.json", "GET /metrics", "GET /usage.json",
                    "GET /usage"]),
]
# The one route the SDKs cannot reach: the WebSocket over HTTP/2 (extended CONNECT).
NOT_REACHED = {"CONNECT /v1/responses"}


@pytest.mark.parametrize("case", [pytest.param(case, id=case.__name__) for case, _ in CASES])
def test_route(clients: Clients, case: Callable[[Clients], None]) -> None:
    case(clients)


def test_the_cases_cover_every_route_of_the_gateway() -> None:
    table = (ROOT / "src/server/routes.cpp").read_text()
    routes = {f"{method} {path}" for method, path in re.findall(r'\{"([A-Z]+)", "(/[^"]*)", &', table)}
    assert len(routes) > 20
    assert {route for _, covered in CASES for route in covered} | NOT_REACHED == routes


def test_ids_stay_unique_across_a_restart(provider: Provider) -> None:
    """Public ids derive from request ids: a host that counted from 1 again would hand the
    second run's clients the first run's ids. Each run also stops cleanly on SIGTERM."""
    ids = []
    for _ in range(2):
        with example_host(provider) as host:
            client = openai.OpenAI(base_url=host.url + "/v1", api_key=KEY, max_retries=0, timeout=60)
            ids.append(client.chat.completions.create(model=MODEL, messages=HELLO).id)
            ids.append(client.responses.create(model=MODEL, input="hi").id)
    assert len(set(ids)) == len(ids)


@pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")
def test_the_docstring_commands_run_as_written(clients: Clients, tmp_path: pathlib.Path) -> None:
    doc = ast.get_docstring(ast.parse((EXAMPLES / "host.py").read_text())) or ""
    commands = doc.split("Try, from the repository's root:\n", 1)[1].split("\n\n", 1)[0]
    assert "/v1/files" in commands and "/v1/batches" in commands
    script = tmp_path / "try.sh"
    # Each command as written, on the test's port and with its scratch file in the test's own
    # directory; any HTTP error fails it.
    commands = commands.replace("127.0.0.1:8080", f"127.0.0.1:{clients.host.port}").replace("/tmp/", f"{tmp_path}/")
    script.write_text("set -e -o pipefail\ncurl() { command curl -sS --fail-with-body \"$@\"; }\n" + commands + "\n")
    # curl is not the module under test: it runs without the sanitizer runtimes an ASan run preloads.
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    done = subprocess.run(["bash", str(script)], cwd=ROOT, env=env, capture_output=True, text=True, timeout=300,
                          check=False)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "You said: hello there" in done.stdout and TRANSCRIPT in done.stdout
    assert '"input_file_id":"file-' in done.stdout  # the batch names the file uploaded just before
