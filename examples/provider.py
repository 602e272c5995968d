"""A tiny stand-alone provider speaking OpenAI-compatible chat completions, images and embeddings.

POST /v1/chat/completions answers with one JSON body, or with server-sent events when the
request sets "stream": true (ending with "data: [DONE]"). The reply echoes the last user
message word by word, so a client can see the stream arrive. POST /v1/images/generations
answers n one-pixel PNG images; POST /v1/embeddings one small vector per input, made from its
text.

POST /v1/halvorn and POST /v1/decisions answer the request's "questions" as a decision model
would on the native and the OpenAI-shaped wire, with every category equally likely.

    python examples/provider.py --port 9100
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import json
import struct
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


PIXEL_PNG = ("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")


def embed(text: str, as_text: bool):
    """Four floats from the text's digest, as a list or as base64 of little-endian float32."""
    digest = hashlib.sha256(str(text).encode()).digest()
    vector = [b / 255.0 for b in digest[:4]]
    return base64.b64encode(struct.pack("<4f", *vector)).decode() if as_text else vector


def last_user_text(body: dict) -> str:
    for message in reversed(body.get("messages") or []):
        if message.get("role") == "user":
            content = message.get("content")
            if isinstance(content, str):
                return content
            if isinstance(content, list):
                return " ".join(part.get("text", "") for part in content if isinstance(part, dict))
    return "Hello from the example provider."


def usage_for(prompt: str, answer: str) -> dict:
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
        if self.path not in ("/v1/chat/completions", "/v1/images/generations", "/v1/embeddings"):
            self.send_json(404, {"error": {"message": "not found", "type": "invalid_request_error"}})
            return
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            self.send_json(400, {"error": {"message": "body is not JSON", "type": "invalid_request_error"}})
            return
        if self.path == "/v1/images/generations":
            prompt = str(body.get("prompt", ""))
            self.send_json(200, {"created": int(time.time()), "data": [{"b64_json": PIXEL_PNG}] * int(body.get("n", 1)),
                                 "usage": {"input_tokens": max(1, len(prompt) // 4), "output_tokens": 272}})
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
        prompt = last_user_text(body)
        answer = f"You said: {prompt}"
        completion_id = "chatcmpl-" + uuid.uuid4().hex[:24]
        created = int(time.time())
        if body.get("stream"):
            self.stream(completion_id, created, model, prompt, answer, body)
            return
        self.send_json(200, {
            "id": completion_id,
            "object": "chat.completion",
            "created": created,
            "model": model,
            "choices": [{"index": 0, "message": {"role": "assistant", "content": answer},
                         "finish_reason": "stop"}],
            "usage": usage_for(prompt, answer),
        })

    def stream(self, completion_id, created, model, prompt, answer, body) -> None:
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
            chunk({}, usage=usage_for(prompt, answer))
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
        self.send_json(200, {"answers": answers,
                             "usage": {"input_tokens": max(1, len(raw) // 4), "output_tokens": len(questions)}})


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
