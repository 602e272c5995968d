"""A small example host for cvn_gateway_native.

It keeps an in-memory control plane (one gateway key, one model alias routed to the local
OpenAI-compatible provider of examples/provider.py) and runs `serve` on the main thread until
Ctrl-C or SIGTERM. docs/control-plane.md describes every method it answers.

    python examples/provider.py --port 9100 &
    python examples/host.py --port 8080 --provider-url http://127.0.0.1:9100/v1

Try, from the repository's root:
    curl http://127.0.0.1:8080/health/live
    curl http://127.0.0.1:8080/v1/models -H 'Authorization: Bearer sk-example'
    curl --http2-prior-knowledge http://127.0.0.1:8080/metrics
    curl http://127.0.0.1:8080/v1/chat/completions -H 'Authorization: Bearer sk-example' \
         -d '{"model": "example", "messages": [{"role": "user", "content": "hello there"}], "stream": true}'
    curl http://127.0.0.1:8080/v1/messages -H 'x-api-key: sk-example' \
         -d '{"model": "example", "max_tokens": 64, "messages": [{"role": "user", "content": "hi"}]}'
    curl http://127.0.0.1:8080/v1/messages/count_tokens -H 'x-api-key: sk-example' \
         -d '{"model": "example", "messages": [{"role": "user", "content": "hi"}]}'
    curl http://127.0.0.1:8080/v1/responses -H 'Authorization: Bearer sk-example' \
         -d '{"model": "example", "input": "hello there", "stream": true}'
    curl http://127.0.0.1:8080/v1/images/generations -H 'Authorization: Bearer sk-example' \
         -d '{"model": "example", "prompt": "a lighthouse", "n": 2}'
    curl http://127.0.0.1:8080/v1/embeddings -H 'Authorization: Bearer sk-example' \
         -d '{"model": "example", "input": ["first", "second"]}'
    curl http://127.0.0.1:8080/v1/audio/speech -H 'Authorization: Bearer sk-example' \
         -d '{"model": "example", "voice": "alloy", "input": "hello"}' -o /tmp/speech.wav
    curl http://127.0.0.1:8080/v1/audio/transcriptions -H 'Authorization: Bearer sk-example' \
         -F model=example -F file=@/tmp/speech.wav
    FILE=$(curl http://127.0.0.1:8080/v1/files -H 'Authorization: Bearer sk-example' \
         -F purpose=batch -F file=@examples/requests.jsonl | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')
    curl http://127.0.0.1:8080/v1/files/$FILE/content -H 'Authorization: Bearer sk-example'
    curl http://127.0.0.1:8080/v1/batches -H 'Authorization: Bearer sk-example' \
         -d '{"input_file_id": "'$FILE'", "endpoint": "/v1/chat/completions", "completion_window": "24h"}'
    curl http://127.0.0.1:8080/v1/batches -H 'Authorization: Bearer sk-example'
    curl http://127.0.0.1:8080/v1/halvorn -H 'Authorization: Bearer sk-example' \
         -d '{"model": "example", "questions": {"tone": {"type": "choice", "criteria": {"calm": "", "tense": ""}}}}'
    curl http://127.0.0.1:8080/v1/decisions -H 'Authorization: Bearer sk-example' \
         -d '{"model": "example", "questions": [{"type": "predicate", "name": "polite"}]}'

The control plane answers the health, metrics, usage and model-catalogue routes, and serves
chat completions, Messages, Responses (over HTTP and WebSocket, `previous_response_id` from
what `remember` kept), images, embeddings, speech, transcriptions and both decision routes,
each with one rung to the local provider, which speaks the OpenAI-compatible dialect (the
gateway answers Messages clients in their own dialect). It counts tokens roughly and keeps
uploaded files and batches in memory (it runs no batch). The methods that only admissions this
host never makes would call (guardrails, explicit caches, tool search, reasoning seals) refuse
with 501.
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import html
import json
import threading
import time
import uuid
from collections import OrderedDict
from typing import Any

import cvn_gateway_native as gateway

GATEWAY_KEY = "sk-example"
ALIAS = "example"
ALIAS_REVISION = "rev-1"
UPSTREAM_KEY = "example-upstream-key"
RETAINED_RESPONSES = 1000  # the newest Responses outputs kept for previous_response_id

# The request options a Response object echoes, copied from the request when it gives them.
ENVELOPE_OPTIONS = ("metadata", "parallel_tool_calls", "temperature", "top_p", "reasoning", "tool_choice", "tools",
                    "max_output_tokens", "previous_response_id")

Json = dict[str, Any]


class PublicError(Exception):
    """Raised to the gateway; it answers the client with this status and error."""

    def __init__(self, status: int, code: str, message: str, error_type: str = "invalid_request_error",
                 param: str | None = None) -> None:
        super().__init__(message)
        self.public_error_json = json.dumps({"status_code": status, "code": code, "message": message,
                                             "error_type": error_type, "param": param})


def sha256_hex(text: str) -> str:
    return hashlib.sha256(text.encode()).hexdigest()


def public_id(prefix: str, request_id: str) -> str:
    """The id the gateway shows clients for a request id, as it derives it."""
    return f"{prefix}_{sha256_hex(request_id)[:32]}"


def new_id(prefix: str) -> str:
    """A fresh id, unique across restarts: the gateway derives public ids from request ids."""
    return prefix + uuid.uuid4().hex


def text_of(content: Any) -> str:
    """The text of a message's content: a string, or the text parts of a list."""
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "".join(str(part.get("text", "")) for part in content if isinstance(part, dict))
    return ""


def not_found(kind: str, name: str) -> str:
    """A batch or file reply naming a 404 for the client."""
    return json.dumps({"status": 404, "body": {"error": {"message": f"No {kind} '{name}'.",
                                                         "type": "invalid_request_error", "param": None,
                                                         "code": f"{kind}_not_found"}}})


class InMemoryControlPlane:
    def __init__(self, provider_url: str) -> None:
        self.provider_url = provider_url
        self.started = time.time()
        self.lock = threading.Lock()  # the bridge calls from several threads at once
        self.calls: dict[str, int] = {}
        self.files: dict[str, tuple[Json, str]] = {}  # id -> (record, content as Base64)
        self.batches: dict[str, Json] = {}
        # Responses: the conversation each admitted request sent upstream, until remembered, and
        # the remembered conversations by public response id.
        self.pending: dict[str, list[Json]] = {}
        self.retained: OrderedDict[str, list[Json]] = OrderedDict()

    # --- helpers ------------------------------------------------------------------------------

    def _count(self, method: str) -> None:
        with self.lock:
            self.calls[method] = self.calls.get(method, 0) + 1

    def _check_key(self, key: object) -> None:
        if key != GATEWAY_KEY:
            raise PublicError(401, "invalid_key", "Unknown gateway key.", "authentication_error")

    def _model(self) -> Json:
        return {"id": ALIAS, "object": "model", "created": int(self.started), "owned_by": "example"}

    @staticmethod
    def _body(request: Json) -> Json:
        """The client's body, which must be a JSON object naming the example model."""
        try:
            body = json.loads(request["body"])
        except ValueError:
            raise PublicError(400, "invalid_json", "The request body is not JSON.") from None
        if not isinstance(body, dict):
            raise PublicError(400, "invalid_json", "The request body must be a JSON object.")
        if body.get("model") != ALIAS:
            raise PublicError(404, "model_not_found", f"The model '{body.get('model')}' does not exist.", param="model")
        return body

    def _rung(self, path: str, request_id: str, payload: Json, dialect: str = "openai_compatible",
              signed_body: bool = False) -> Json:
        rung: Json = {"provider": "example", "deployment_id": "example-1", "dialect": dialect,
                      "url": self.provider_url + path, "headers": {}, "timeout_seconds": 60,
                      "idempotency_key": request_id, "upstream_payload": payload}
        if signed_body:
            # The text sign_dispatch signs and the gateway sends byte for byte.
            rung["upstream_body"] = json.dumps(payload)
        else:
            # No sign_dispatch on these routes: the rung carries the provider's credentials.
            rung["headers"] = {"authorization": f"Bearer {UPSTREAM_KEY}"}
        return rung

    def _direct_admission(self, path: str, payload: Json, dialect: str = "openai_compatible", **fields: Any) -> str:
        request_id = new_id("req_")
        return json.dumps({"request_id": request_id, "alias": ALIAS, "alias_revision_id": ALIAS_REVISION,
                           "exact_model_id": payload["model"], "route_reason": "example",
                           "route": [self._rung(path, request_id, payload, dialect)], **fields,
                           "maximum_total_attempts": 1, "maximum_same_deployment_attempts": 1})

    def _conversation(self, body: Json, surface: str | None) -> list[Json]:
        """The chat messages for the provider, from a chat, Messages or Responses body."""
        messages: list[Json] = []
        if surface == "responses":
            previous = body.get("previous_response_id")
            if previous is not None:
                with self.lock:
                    earlier = self.retained.get(str(previous))
                if earlier is None:
                    raise PublicError(404, "previous_response_not_found",
                                      f"Previous response with id '{previous}' not found.", param="previous_response_id")
                messages.extend(earlier)
            if isinstance(body.get("instructions"), str):
                messages.insert(0, {"role": "system", "content": body["instructions"]})
            given = body.get("input", "")
            items = [{"role": "user", "content": given}] if isinstance(given, str) else given
            if not isinstance(items, list):
                raise PublicError(400, "invalid_request", "input must be a text or a list of items.", param="input")
            messages.extend({"role": str(item.get("role", "user")), "content": text_of(item.get("content"))}
                            for item in items if isinstance(item, dict))
            return messages
        if surface == "messages" and body.get("system") is not None:
            messages.append({"role": "system", "content": text_of(body["system"])})
        given = body.get("messages")
        if not isinstance(given, list) or not given:
            raise PublicError(400, "invalid_request", "messages must be a non-empty list.", param="messages")
        messages.extend({"role": str(m.get("role", "user")), "content": text_of(m.get("content"))}
                        for m in given if isinstance(m, dict))
        return messages

    # --- every model route --------------------------------------------------------------------

    def authenticate(self, arg: str) -> str:
        self._count("authenticate")
        self._check_key(json.loads(arg)["raw_key"])
        return "{}"

    def claim_scope(self, arg: str) -> str:
        # A keyed request: the same key and Idempotency-Key replay the stored answer; the same
        # pair with another body is refused by the gateway.
        self._count("claim_scope")
        request = json.loads(arg)
        return json.dumps({
            "organization_id": "example", "identity_id": sha256_hex(request["raw_key"])[:16],
            "alias_revision_id": ALIAS_REVISION, "surface": request.get("surface") or "chat_completions",
            "caller_operation_sha256": sha256_hex(request["raw_key"] + "\n" + str(request["idempotency_key"])),
            "canonical_request_sha256": sha256_hex(request["body"]), "guardrail_revision": None})

    def admit(self, arg: str) -> str:
        self._count("admit")
        request = json.loads(arg)
        surface = request.get("surface")
        body = self._body(request)
        stream = body.get("stream", False)
        if not isinstance(stream, bool):
            raise PublicError(400, "invalid_type", "stream must be a boolean.", param="stream")
        n = body.get("n", 1)
        if n != 1:
            # The gateway relays one choice: several would run together into one answer.
            raise PublicError(400, "unsupported_parameter", "Only n = 1 is supported.", param="n")
        messages = self._conversation(body, surface)
        request_id = new_id("req_")
        # The provider always streams to the gateway, which answers the client either way.
        upstream: Json = {"model": "example-model", "messages": messages, "stream": True,
                          "stream_options": {"include_usage": True}}
        admission: Json = {
            "request_id": request_id, "alias": ALIAS, "alias_revision_id": ALIAS_REVISION, "stream": stream,
            "include_usage": bool((body.get("stream_options") or {}).get("include_usage", False)),
            "exact_model_id": "example-model", "route_reason": "example",
            "route": [self._rung("/chat/completions", request_id, upstream, signed_body=True)],
            "ignored_parameters": [], "maximum_total_attempts": 1, "maximum_same_deployment_attempts": 1,
        }
        if surface == "responses":
            admission["envelope"] = {name: body[name] for name in ENVELOPE_OPTIONS if name in body}
            with self.lock:
                self.pending[request_id] = messages
        return json.dumps(admission)

    def admit_images(self, arg: str) -> str:
        self._count("admit_images")
        body = self._body(json.loads(arg))
        n = body.get("n", 1)
        if not isinstance(body.get("prompt"), str) or not isinstance(n, int) or not 1 <= n <= 10:
            raise PublicError(400, "invalid_request", "Send a text prompt and n between 1 and 10.")
        payload = {"model": "example-image-model", "prompt": body["prompt"], "n": n}
        return self._direct_admission("/images/generations", payload, image_count=n)

    def admit_embeddings(self, arg: str) -> str:
        self._count("admit_embeddings")
        body = self._body(json.loads(arg))
        given = body.get("input")
        inputs = [given] if isinstance(given, str) else given
        if not isinstance(inputs, list) or not inputs or not all(isinstance(i, str) for i in inputs):
            raise PublicError(400, "invalid_request", "input must be a text or a list of texts.", param="input")
        payload: Json = {"model": "example-embedding-model", "input": inputs}
        if body.get("encoding_format") in ("float", "base64"):
            payload["encoding_format"] = body["encoding_format"]
        return self._direct_admission("/embeddings", payload, input_count=len(inputs))

    def admit_transcription(self, arg: str) -> str:
        self._count("admit_transcription")
        request = json.loads(arg)
        upload = json.loads(request["upload"])
        if upload.get("model") != ALIAS:
            raise PublicError(404, "model_not_found", f"The model '{upload.get('model')}' does not exist.",
                              param="model")
        response_format = upload.get("response_format", "json")
        if response_format not in ("json", "text"):
            raise PublicError(400, "invalid_request", "response_format must be json or text.",
                              param="response_format")
        payload = {"model": "example-transcription-model", "response_format": "json"}
        # Billed by the duration the provider reports, which may round up but not exceed the
        # upload's measured duration by more than a second.
        return self._direct_admission("/audio/transcriptions", payload, billing_modes=["duration"],
                                      response_format=response_format,
                                      maximum_audio_milli=int(upload["file"]["duration_milli"]) + 1000)

    def admit_speech(self, arg: str) -> str:
        self._count("admit_speech")
        body = self._body(json.loads(arg))
        text = body.get("input")
        if not isinstance(text, str) or not text:
            raise PublicError(400, "invalid_request", "input must be a non-empty text.", param="input")
        response_format = body.get("response_format", "wav")
        if response_format != "wav":
            raise PublicError(400, "invalid_request", "The example provider speaks wav only.", param="response_format")
        payload = {"model": "example-speech-model", "input": text, "voice": body.get("voice", "alloy"),
                   "response_format": "wav"}
        # Billed by the characters spoken.
        return self._direct_admission("/audio/speech", payload, billing_modes=["characters"],
                                      input_characters=len(text))

    def _admit_decision(self, arg: str, wire: str) -> str:
        body = self._body(json.loads(arg))
        questions = body.get("questions")
        if wire == "halvorn" and not isinstance(questions, dict):
            raise PublicError(400, "invalid_questions", "questions must be an object.", param="questions")
        if wire == "openai" and not isinstance(questions, list):
            raise PublicError(400, "invalid_questions", "questions must be a list.", param="questions")
        path, dialect = ("/halvorn", "typesafe_halvorn") if wire == "halvorn" else ("/decisions", "openai_responses")
        return self._direct_admission(path, {"model": "example-decision-model", "questions": questions}, dialect,
                                      wire=wire, questions=questions if wire == "halvorn" else {},
                                      openai_questions=questions if wire == "openai" else [])

    def admit_decisions(self, arg: str) -> str:
        self._count("admit_decisions")
        return self._admit_decision(arg, "halvorn")

    def admit_openai_decisions(self, arg: str) -> str:
        self._count("admit_openai_decisions")
        return self._admit_decision(arg, "openai")

    def count_tokens(self, arg: str) -> str:
        self._count("count_tokens")
        body = self._body(json.loads(arg))  # the gateway checked the body is UTF-8, not that it is JSON
        # A rough count: about four characters a token.
        return json.dumps({"input_tokens": max(1, len(json.dumps(body.get("messages", []))) // 4)})

    # --- the attempts ---------------------------------------------------------------------------

    def start_attempt(self, arg: str) -> str:
        self._count("start_attempt")
        request = json.loads(arg)
        if request["failure"] is not None:
            return json.dumps({"exhausted": True})  # one rung: the client hears its failure
        return json.dumps({"attempt_id": f"{request['request_id']}:{request['attempt_ordinal'] + 1}",
                           "route_depth": 0})

    def sign_dispatch(self, arg: str) -> str:
        self._count("sign_dispatch")
        return json.dumps({"headers": {"authorization": f"Bearer {UPSTREAM_KEY}"}})

    def _unused(self, method: str) -> str:
        # Called only for admissions that ask for them, which this host never makes.
        self._count(method)
        raise PublicError(501, "not_implemented", f"The example control plane does not implement {method}.",
                          "api_error")

    def guardrail_input_status(self, arg: str) -> str:
        return self._unused("guardrail_input_status")

    def prepare_explicit_cache(self, arg: str) -> str:
        return self._unused("prepare_explicit_cache")

    def renew_explicit_cache(self, arg: str) -> str:
        return self._unused("renew_explicit_cache")

    def finish_explicit_cache(self, arg: str) -> str:
        return self._unused("finish_explicit_cache")

    def tool_search_round(self, arg: str) -> str:
        return self._unused("tool_search_round")

    def seal_reasoning_content(self, arg: str) -> str:
        return self._unused("seal_reasoning_content")

    def enforce_output(self, arg: str) -> str:
        return self._unused("enforce_output")

    def enforce_output_segment(self, arg: str) -> str:
        return self._unused("enforce_output_segment")

    def remember(self, arg: str) -> str:
        # The conversation so far, kept for a later request's previous_response_id.
        self._count("remember")
        output = json.loads(arg)
        with self.lock:
            messages = self.pending.pop(output["request_id"], [])
            response_id = public_id("resp", output["request_id"])
            self.retained[response_id] = messages + [{"role": "assistant", "content": output["text"]}]
            while len(self.retained) > RETAINED_RESPONSES:
                self.retained.popitem(last=False)
        return "{}"

    # --- the end of a request -------------------------------------------------------------------

    def settle(self, arg: str) -> str:
        # Idempotent: a settle that raised is delivered again.
        self._count("settle")
        settlement = json.loads(arg)
        if settlement["finalize"]:
            with self.lock:
                self.pending.pop(settlement["request_id"], None)
        return "{}"

    def abandon(self, arg: str) -> str:
        self._count("abandon")
        with self.lock:
            self.pending.pop(json.loads(arg)["request_id"], None)
        return "{}"

    # --- the small routes -----------------------------------------------------------------------

    def readiness(self, arg: str) -> str:
        self._count("readiness")
        return "true"

    def metrics_json(self, arg: str) -> str:
        self._count("metrics_json")
        with self.lock:
            calls = dict(self.calls)
        return json.dumps({"control_plane_calls": calls, "data_plane": json.loads(gateway.metrics_snapshot_json())})

    def metrics_text(self, arg: str) -> str:
        self._count("metrics_text")
        with self.lock:
            lines = [f'example_control_plane_calls_total{{method="{m}"}} {n}' for m, n in sorted(self.calls.items())]
        return json.dumps({"text": "\n".join(lines) + "\n"})

    def usage_json(self, arg: str) -> str:
        self._count("usage_json")
        with self.lock:
            admitted = sum(n for method, n in self.calls.items() if method.startswith("admit"))
        return json.dumps({"window_seconds": int(time.time() - self.started), "requests": admitted})

    def usage_page(self, arg: str) -> str:
        self._count("usage_page")
        uptime = int(time.time() - self.started)
        return json.dumps({"html": f"<h1>Example usage</h1><p>Up for {html.escape(str(uptime))} s.</p>"})

    def models(self, arg: str) -> str:
        self._count("models")
        self._check_key(json.loads(arg)["raw_key"])
        return json.dumps({"object": "list", "data": [self._model()]})

    def model_detail(self, arg: str) -> str:
        self._count("model_detail")
        request = json.loads(arg)
        self._check_key(request["raw_key"])
        if request["model_id"] != ALIAS:
            raise PublicError(404, "model_not_found", f"The model '{request['model_id']}' does not exist.",
                              param="model")
        return json.dumps(self._model())

    # --- files and batches: kept in memory; ids are opaque map keys, never paths ----------------

    def _owned(self, arg: str) -> Json:
        request: Json = json.loads(arg)
        self._check_key(request["bearer_key"])
        return request

    def file_create(self, arg: str) -> str:
        self._count("file_create")
        request = self._owned(arg)
        file_id = new_id("file-")
        content = request["content_b64"]
        record = {"id": file_id, "object": "file", "bytes": len(base64.b64decode(content)),
                  "created_at": int(time.time()), "filename": request["filename"], "purpose": request["purpose"],
                  "status": "processed"}
        with self.lock:
            self.files[file_id] = (record, content)
        return json.dumps({"status": 200, "body": record})

    def file_retrieve(self, arg: str) -> str:
        self._count("file_retrieve")
        file_id = self._owned(arg)["file_id"]
        with self.lock:
            found = self.files.get(file_id)
        return json.dumps({"status": 200, "body": found[0]}) if found else not_found("file", file_id)

    def file_content(self, arg: str) -> str:
        self._count("file_content")
        file_id = self._owned(arg)["file_id"]
        with self.lock:
            found = self.files.get(file_id)
        return json.dumps({"status": 200, "body": {"content_b64": found[1]}}) if found else not_found("file", file_id)

    def batch_create(self, arg: str) -> str:
        # This host runs no batches: a batch stays "validating" until cancelled.
        self._count("batch_create")
        request = self._owned(arg)
        input_file_id = str(request.get("input_file_id"))
        with self.lock:
            if input_file_id not in self.files:
                return not_found("file", input_file_id)
            batch_id = new_id("batch_")
            batch = {"id": batch_id, "object": "batch", "endpoint": request.get("endpoint"),
                     "input_file_id": input_file_id, "completion_window": "24h", "status": "validating",
                     "created_at": int(time.time()), "metadata": request.get("metadata"),
                     "request_counts": {"total": 0, "completed": 0, "failed": 0}}
            self.batches[batch_id] = batch
        return json.dumps({"status": 200, "body": batch})

    def batch_retrieve(self, arg: str) -> str:
        self._count("batch_retrieve")
        batch_id = self._owned(arg)["batch_id"]
        with self.lock:
            found = self.batches.get(batch_id)
        return json.dumps({"status": 200, "body": found}) if found else not_found("batch", batch_id)

    def batch_cancel(self, arg: str) -> str:
        self._count("batch_cancel")
        batch_id = self._owned(arg)["batch_id"]
        with self.lock:
            found = self.batches.get(batch_id)
            if found:
                found["status"] = "cancelled"
        return json.dumps({"status": 200, "body": found}) if found else not_found("batch", batch_id)

    def batch_list(self, arg: str) -> str:
        self._count("batch_list")
        request = self._owned(arg)
        with self.lock:
            data = list(self.batches.values())
        if "after" in request:
            ids = [b["id"] for b in data]
            data = data[ids.index(request["after"]) + 1:] if request["after"] in ids else []
        limit = request.get("limit", 20)
        page = data[:limit]
        return json.dumps({"status": 200, "body": {"object": "list", "data": page, "has_more": len(data) > limit,
                                                   "first_id": page[0]["id"] if page else None,
                                                   "last_id": page[-1]["id"] if page else None}})

    def close_thread_resources(self, arg: str) -> str:
        return "{}"


def main() -> None:
    parser = argparse.ArgumentParser(description="Run the gateway with an in-memory control plane.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--provider-url", default="http://127.0.0.1:9100/v1")
    args = parser.parse_args()

    control_plane = InMemoryControlPlane(args.provider_url)
    config = {"host": args.host, "port": args.port, "graceful_timeout_seconds": 5.0}

    def on_listening() -> None:
        print(f"cvn_gateway_native {gateway.__version__} listening on http://{args.host}:{args.port}", flush=True)
        print(f"  key {GATEWAY_KEY!r}, model {ALIAS!r} -> {args.provider_url}; Ctrl-C stops", flush=True)

    gateway.serve(control_plane, json.dumps(config), on_listening=on_listening)
    print("gateway stopped", flush=True)


if __name__ == "__main__":
    main()
