"""A tiny stand-alone provider speaking the OpenAI-compatible API: chat completions, images,
embeddings, audio and decisions.

POST /v1/chat/completions answers with one JSON body, or with server-sent events when the
request sets "stream": true (ending with "data: [DONE]"). The reply echoes the last user
message word by word, so a client can see the stream arrive; in a conversation with earlier
turns it says which turn it answers. POST /v1/images/generations answers n one-pixel PNG
images; POST /v1/embeddings one small vector per input, made from its text.

POST /v1/audio/speech answers a short generated tone as WAV audio; POST
/v1/audio/transcriptions reads the uploaded form and answers a fixed text with the upload's
duration.

POST /v1/halvorn and POST /v1/decisions answer the request's "questions" as a decision model
would on the native and the OpenAI-shaped wire, with every category equally likely.

    python examples/provider.py --port 9100
"""

from __future__ import annotations

import argparse
import base64
import email.parser
import email.policy
import hashlib
import io
import json
import math
import struct
import time
import uuid
import wave
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any


PIXEL_PNG = ("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")
TRANSCRIPT = "Hello from the example provider."


def tone_wav(seconds: float = 0.25, hertz: float = 440.0, rate: int = 8000) -> bytes:
    """A sine tone as 16-bit mono WAV."""
    frames = b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * hertz * i / rate)))
                      for i in range(int(seconds * rate)))
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(frames)
    return out.getvalue()


def wav_seconds(audio: bytes) -> float:
    """The duration of WAV audio; this provider reads no other container and reports 0 for them."""
    try:
        with wave.open(io.BytesIO(audio)) as w:
            return w.getnframes() / w.getframerate()
    except (wave.Error, EOFError, ZeroDivisionError):
        return 0.0


def form_parts(content_type: str, raw: bytes) -> dict[str, bytes]:
    """The parts of a multipart/form-data body by name."""
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + raw)
    parts: dict[str, bytes] = {}
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        if isinstance(name, str):
            parts[name] = part.get_payload(decode=True) or b""
    return parts


def full_usage(input_tokens: int, output_tokens: int) -> dict[str, Any]:
    """A Responses-shaped usage object with every detail a client may read."""
    return {"input_tokens": input_tokens, "input_tokens_details": {"cached_tokens": 0, "cache_write_tokens": 0},
            "output_tokens": output_tokens, "output_tokens_details": {"reasoning_tokens": 0},
            "total_tokens": input_tokens + output_tokens}


def embed(text: str, as_text: bool):
    """Four floats from the text's digest, as a list or as base64 of little-endian float32."""
    digest = hashlib.sha256(str(text).encode()).digest()
    vector = [b / 255.0 for b in digest[:4]]
    return base64.b64encode(struct.pack("<4f", *vector)).decode() if as_text else vector


def content_text(content) -> str:
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return " ".join(part.get("text", "") for part in content if isinstance(part, dict))
    return ""


def last_user_text(body: dict) -> str:
    for message in reversed(body.get("messages") or []):
        if message.get("role") == "user":
            return content_text(message.get("content"))
    return "Hello from the example provider."


def answer_for(body: dict) -> str:
    """Echoes the last user message; a conversation's later turns say which turn they answer."""
    answer = f"You said: {last_user_text(body)}"
    turns = sum(1 for m in body.get("messages") or [] if m.get("role") == "user")
    return f"{answer} (turn {turns})" if turns > 1 else answer


def usage_for(body: dict, answer: str) -> dict:
    prompt = " ".join(content_text(m.get("content")) for m in body.get("messages") or [])
    prompt_tokens, completion_tokens = len(prompt.split()), len(answer.split())
    return {"prompt_tokens": prompt_tokens, "completion_tokens": completion_tokens,
            "total_tokens": prompt_tokens + completion_tokens}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "example-provider/1"

    def log_message(self, fmt, *args):  # one short line per request
        print(f"provider: {self.command} {self.path} -> {fmt % args}", flush=True)

    def send_json(self, status: int, payload: dict) -> None:
        data = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/v1/models":
            self.send_json(200, {"object": "list", "data": [{"id": "example-model", "object": "model"}]})
        else:
            self.send_json(404, {"error": {"message": "not found", "type": "invalid_request_error"}})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length)
        if self.path in ("/v1/halvorn", "/v1/decisions"):
            self.decide(raw)
            return
        if self.path == "/v1/audio/transcriptions":
            self.transcribe(raw)
            return
        if self.path not in ("/v1/chat/completions", "/v1/images/generations", "/v1/embeddings", "/v1/audio/speech"):
            self.send_json(404, {"error": {"message": "not found", "type": "invalid_request_error"}})
            return
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            self.send_json(400, {"error": {"message": "body is not JSON", "type": "invalid_request_error"}})
            return
        if self.path == "/v1/audio/speech":
            self.send_bytes(200, "audio/wav", tone_wav())
            return
        if self.path == "/v1/images/generations":
            prompt_tokens = max(1, len(str(body.get("prompt", ""))) // 4)
            count = int(body.get("n", 1))
            self.send_json(200, {"created": int(time.time()), "data": [{"b64_json": PIXEL_PNG}] * count,
                                 "usage": {"total_tokens": prompt_tokens + 272 * count, "input_tokens": prompt_tokens,
                                           "output_tokens": 272 * count,
                                           "input_tokens_details": {"text_tokens": prompt_tokens, "image_tokens": 0}}})
            return
        if self.path == "/v1/embeddings":
            inputs = body.get("input") or []
            as_text = body.get("encoding_format") == "base64"
            data = [{"object": "embedding", "index": i, "embedding": embed(text, as_text)} for i, text in enumerate(inputs)]
            self.send_json(200, {"object": "list", "data": data, "model": body.get("model"),
                                 "usage": {"prompt_tokens": sum(max(1, len(t) // 4) for t in inputs),
                                           "total_tokens": sum(max(1, len(t) // 4) for t in inputs)}})
            return
        model = body.get("model") or "example-model"
        answer = answer_for(body)
        completion_id = "chatcmpl-" + uuid.uuid4().hex[:24]
        created = int(time.time())
        if body.get("stream"):
            self.stream(completion_id, created, model, answer, body)
            return
        self.send_json(200, {
            "id": completion_id,
            "object": "chat.completion",
            "created": created,
            "model": model,
            "choices": [{"index": 0, "message": {"role": "assistant", "content": answer},
                         "finish_reason": "stop"}],
            "usage": usage_for(body, answer),
        })

    def send_bytes(self, status: int, content_type: str, data: bytes) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def transcribe(self, raw: bytes) -> None:
        parts = form_parts(self.headers.get("Content-Type") or "", raw)
        if "file" not in parts:
            self.send_json(400, {"error": {"message": "the form has no file part", "type": "invalid_request_error"}})
            return
        self.send_json(200, {"text": TRANSCRIPT, "duration": wav_seconds(parts["file"])})

    def stream(self, completion_id, created, model, answer, body) -> None:
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()

        def chunk(delta: dict, finish: str | None = None, usage: dict | None = None) -> None:
            event = {"id": completion_id, "object": "chat.completion.chunk", "created": created, "model": model,
                     "choices": [{"index": 0, "delta": delta, "finish_reason": finish}] if usage is None else []}
            if usage is not None:
                event["usage"] = usage
            self.wfile.write(b"data: " + json.dumps(event).encode() + b"\n\n")
            self.wfile.flush()

        chunk({"role": "assistant", "content": ""})
        words = answer.split(" ")
        for i, word in enumerate(words):
            chunk({"content": word if i == 0 else " " + word})
            time.sleep(0.02)
        chunk({}, finish="stop")
        if (body.get("stream_options") or {}).get("include_usage"):
            chunk({}, usage=usage_for(body, answer))
        self.wfile.write(b"data: [DONE]\n\n")
        self.wfile.flush()
        self.close_connection = True


    def decide(self, raw: bytes) -> None:
        try:
            questions = json.loads(raw or b"{}").get("questions")
        except (ValueError, AttributeError):
            questions = None
        if self.path == "/v1/halvorn" and isinstance(questions, dict):
            answers = {qid: native_answer(q) for qid, q in questions.items()}
        elif self.path == "/v1/decisions" and isinstance(questions, list):
            answers = [openai_answer(q) for q in questions]
        else:
            self.send_json(400, {"error": {"message": "questions missing", "type": "invalid_request_error"}})
            return
        self.send_json(200, {"answers": answers, "usage": full_usage(max(1, len(raw) // 4), len(questions))})


# Decision answers that hold every category equally likely: the first is a highest one, and the
# score is the middle of the scale.
def native_answer(question: dict) -> dict:
    kind = question.get("type")
    criteria = question.get("criteria")
    if kind == "choice" and isinstance(criteria, dict) and criteria:
        p = 1 / len(criteria)
        return {"type": "choice", "probabilities": {name: p for name in criteria}, "choice": next(iter(criteria)),
                "confidence": p}
    if kind == "score" and isinstance(criteria, list) and criteria:
        p = 1 / len(criteria)
        return {"type": "score", "legend": {str(k): level for k, level in enumerate(criteria)},
                "probabilities": {str(k): p for k in range(len(criteria))}, "confidence": p,
                "score": (len(criteria) - 1) / 2}
    return {"type": "noul", "noul": 0.5}


def openai_answer(question: dict) -> dict:
    kind = question.get("type")
    answer = {"type": kind, "name": question.get("name")}
    levels = question.get("levels")
    choices = question.get("choices")
    if kind == "score" and isinstance(levels, list) and levels:
        p = 1 / len(levels)
        answer.update(score=(len(levels) - 1) / 2, confidence=p,
                      probabilities=[{"label": level.get("label"), "value": k, "probability": p}
                                     for k, level in enumerate(levels)])
    elif kind == "choice" and isinstance(choices, list) and choices:
        p = 1 / len(choices)
        answer.update(choice=choices[0].get("value"), confidence=p,
                      probabilities=[{"value": c.get("value"), "probability": p} for c in choices])
    elif kind == "predicate":
        answer.update(probability=0.5)
    else:
        answer = {"type": "refusal", "name": question.get("name")}
    return answer


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=9100)
    args = parser.parse_args()
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    print(f"provider listening on http://{args.host}:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
