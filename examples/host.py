"""A small example host for cvn_gateway_native.

It keeps an in-memory control plane (one gateway key, one model alias routed to a local
OpenAI-compatible provider) and runs `serve` on the main thread until Ctrl-C or SIGTERM.

    python examples/provider.py --port 9100 &
    python examples/host.py --port 8080 --provider-url http://127.0.0.1:9100/v1

Try:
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
    curl http://127.0.0.1:8080/v1/files -H 'Authorization: Bearer sk-example' \
         -F purpose=batch -F file=@requests.jsonl
    curl http://127.0.0.1:8080/v1/batches -H 'Authorization: Bearer sk-example' \
         -d '{"input_file_id": "file-1", "endpoint": "/v1/chat/completions", "completion_window": "24h"}'
    curl http://127.0.0.1:8080/v1/halvorn -H 'Authorization: Bearer sk-example' \
         -d '{"model": "example", "questions": {"tone": {"type": "choice", "criteria": {"calm": "", "tense": ""}}}}'
    curl http://127.0.0.1:8080/v1/decisions -H 'Authorization: Bearer sk-example' \
         -d '{"model": "example", "questions": [{"type": "predicate", "name": "polite"}]}'

The control plane answers the health, metrics, usage and model-catalogue routes, chat
completions, Messages, Responses, image and embedding requests (one rung to the local provider,
which speaks the OpenAI-compatible dialect; the gateway answers Messages clients in their own
dialect), both decision routes (the provider answers them) and a rough token count; it keeps
uploaded files and batches in memory (it runs no batch). Methods it
does not implement raise an error that carries a public error, so a client sees a clear 501
instead of an internal error.
"""

from __future__ import annotations

import argparse
import html
import json
import threading
import time

import cvn_gateway_native as gateway

GATEWAY_KEY = "sk-example"
ALIAS = "example"


class PublicError(Exception):
    """Raised to the gateway; it answers the client with this status and error."""

    def __init__(self, status: int, code: str, message: str, error_type: str = "invalid_request_error"):
        super().__init__(message)
        self.public_error_json = json.dumps(
            {"status_code": status, "code": code, "message": message, "error_type": error_type}
        )


class InMemoryControlPlane:
    def __init__(self, provider_url: str):
        self.provider_url = provider_url
        self.started = time.time()
        self.lock = threading.Lock()
        self.calls: dict[str, int] = {}
        self.requests = 0
        self.files: dict[str, tuple[dict, str]] = {}  # id -> (record, content as Base64)
        self.batches: dict[str, dict] = {}

    def _count(self, method: str) -> None:
        with self.lock:
            self.calls[method] = self.calls.get(method, 0) + 1

    def _check_key(self, arg: str) -> dict:
        request = json.loads(arg)
        if request.get("raw_key") != GATEWAY_KEY:
            raise PublicError(401, "invalid_key", "Unknown gateway key.", "authentication_error")
        return request

    def _model(self) -> dict:
        return {"id": ALIAS, "object": "model", "created": int(self.started), "owned_by": "example",
                "provider_url": self.provider_url}

    # --- the methods the gateway calls -----------------------------------------------------

    def readiness(self, arg: str) -> str:
        self._count("readiness")
        return "true"

    def metrics_json(self, arg: str) -> str:
        self._count("metrics_json")
        with self.lock:
            calls = dict(self.calls)
        native = json.loads(gateway.metrics_snapshot_json())
        return json.dumps({"control_plane_calls": calls, "data_plane": native})

    def metrics_text(self, arg: str) -> str:
        self._count("metrics_text")
        with self.lock:
            lines = [f'example_control_plane_calls_total{{method="{m}"}} {n}' for m, n in sorted(self.calls.items())]
        return json.dumps({"text": "\n".join(lines) + "\n"})

    def usage_json(self, arg: str) -> str:
        self._count("usage_json")
        return json.dumps({"window_seconds": int(time.time() - self.started), "requests": 0})

    def usage_page(self, arg: str) -> str:
        self._count("usage_page")
        uptime = int(time.time() - self.started)
        return json.dumps({"html": f"<h1>Example usage</h1><p>Up for {html.escape(str(uptime))} s.</p>"})

    def models(self, arg: str) -> str:
        self._count("models")
        self._check_key(arg)
        return json.dumps({"object": "list", "data": [self._model()]})

    def model_detail(self, arg: str) -> str:
        self._count("model_detail")
        request = self._check_key(arg)
        if request.get("model_id") != ALIAS:
            raise PublicError(404, "model_not_found", f"The model '{request.get('model_id')}' does not exist.")
        return json.dumps(self._model())

    # --- chat completions: authenticate, admit, one rung, sign, settle ----------------------

    def authenticate(self, arg: str) -> str:
        self._count("authenticate")
        self._check_key(arg)
        return "{}"

    def admit(self, arg: str) -> str:
        self._count("admit")
        request = json.loads(arg)
        try:
            body = json.loads(request["body"])
        except (TypeError, ValueError):
            raise PublicError(400, "invalid_json", "The request body is not JSON.") from None
        if not isinstance(body, dict) or body.get("model") != ALIAS:
            model = body.get("model") if isinstance(body, dict) else None
            raise PublicError(404, "model_not_found", f"The model '{model}' does not exist.")
        stream = body.get("stream", False)
        if not isinstance(stream, bool):
            raise PublicError(400, "invalid_type", "stream must be a boolean.")
        with self.lock:
            self.requests += 1
            request_id = f"req-{self.requests}"
        # The provider always streams to the gateway; the gateway answers the client either way.
        # Messages requests go upstream as chat completions: the provider reads text parts too.
        messages = body.get("messages", [])
        if request.get("surface") == "responses":
            # A Responses request's input: one text, or a list of messages.
            given = body.get("input", "")
            messages = [{"role": "user", "content": given}] if isinstance(given, str) else given
        upstream = {"model": "example-model", "messages": messages, "stream": True,
                    "stream_options": {"include_usage": True}}
        rung = {"provider": "example", "deployment_id": "example-1", "dialect": "openai_compatible",
                "url": self.provider_url + "/chat/completions", "headers": {}, "timeout_seconds": 60,
                "idempotency_key": request_id, "upstream_payload": upstream, "upstream_body": json.dumps(upstream)}
        admission = {
            "request_id": request_id, "alias": ALIAS, "alias_revision_id": "rev-1", "stream": stream,
            "include_usage": bool((body.get("stream_options") or {}).get("include_usage", False)),
            "exact_model_id": "example-model", "route_reason": "example", "route": [rung],
            "ignored_parameters": [], "maximum_total_attempts": 1, "maximum_same_deployment_attempts": 1,
        }
        return json.dumps(admission)

    # --- images and embeddings: the client's body arrives as text; the rung carries the
    # provider's request, and the admission the count the reply must hold --------------------

    def _direct_body(self, arg: str) -> dict:
        try:
            body = json.loads(json.loads(arg)["body"])
        except (TypeError, ValueError):
            raise PublicError(400, "invalid_json", "The request body is not JSON.") from None
        if not isinstance(body, dict) or body.get("model") != ALIAS:
            model = body.get("model") if isinstance(body, dict) else None
            raise PublicError(404, "model_not_found", f"The model '{model}' does not exist.")
        return body

    def _direct_admission(self, path: str, payload: dict, **fields) -> str:
        with self.lock:
            self.requests += 1
            request_id = f"req-{self.requests}"
        rung = {"provider": "example", "deployment_id": "example-1", "dialect": "openai_compatible",
                "url": self.provider_url + path, "headers": {}, "timeout_seconds": 60,
                "idempotency_key": request_id, "upstream_payload": payload}
        return json.dumps({"request_id": request_id, "alias": ALIAS, "alias_revision_id": "rev-1",
                           "exact_model_id": payload["model"], "route_reason": "example", "route": [rung], **fields,
                           "maximum_total_attempts": 1, "maximum_same_deployment_attempts": 1})

    def admit_images(self, arg: str) -> str:
        self._count("admit_images")
        body = self._direct_body(arg)
        n = body.get("n", 1)
        if not isinstance(body.get("prompt"), str) or not isinstance(n, int) or not 1 <= n <= 10:
            raise PublicError(400, "invalid_request", "Send a text prompt and n between 1 and 10.")
        payload = {"model": "example-image-model", "prompt": body["prompt"], "n": n}
        return self._direct_admission("/images/generations", payload, image_count=n)

    def admit_embeddings(self, arg: str) -> str:
        self._count("admit_embeddings")
        body = self._direct_body(arg)
        given = body.get("input")
        inputs = [given] if isinstance(given, str) else given
        if not isinstance(inputs, list) or not all(isinstance(i, str) for i in inputs):
            raise PublicError(400, "invalid_request", "input must be a text or a list of texts.")
        payload = {"model": "example-embedding-model", "input": inputs}
        if body.get("encoding_format") in ("float", "base64"):
            payload["encoding_format"] = body["encoding_format"]
        return self._direct_admission("/embeddings", payload, input_count=len(inputs))

    def count_tokens(self, arg: str) -> str:
        self._count("count_tokens")
        request = self._check_key(arg)
        # A rough count: about four characters a token.
        return json.dumps({"input_tokens": max(1, len(request.get("body") or "") // 4)})

    def start_attempt(self, arg: str) -> str:
        self._count("start_attempt")
        request = json.loads(arg)
        if request.get("failure") is not None:
            return json.dumps({"exhausted": True})
        return json.dumps({"attempt_id": request["request_id"] + "-a1", "route_depth": 0})

    def sign_dispatch(self, arg: str) -> str:
        self._count("sign_dispatch")
        return json.dumps({"headers": {"authorization": "Bearer example-upstream-key"}})

    def settle(self, arg: str) -> str:
        self._count("settle")
        return "{}"

    def abandon(self, arg: str) -> str:
        self._count("abandon")
        return "{}"

    def remember(self, arg: str) -> str:
        # A real control plane keeps the output for `previous_response_id`; this one only counts.
        self._count("remember")
        return "{}"

    # --- batches and files: kept in memory; each reply names the client's status and body ------

    def _owned(self, arg: str) -> dict:
        request = json.loads(arg)
        if request.get("bearer_key") != GATEWAY_KEY:
            raise PublicError(401, "invalid_key", "Unknown gateway key.", "authentication_error")
        return request

    @staticmethod
    def _not_found(kind: str, name: str) -> str:
        return json.dumps({"status": 404, "body": {"error": {"message": f"No {kind} '{name}'.", "type":
                                                              "invalid_request_error", "param": None,
                                                              "code": f"{kind}_not_found"}}})

    def file_create(self, arg: str) -> str:
        self._count("file_create")
        request = self._owned(arg)
        with self.lock:
            file_id = f"file-{len(self.files) + 1}"
            size = len(request["content_b64"]) * 3 // 4 - request["content_b64"][-2:].count("=")
            self.files[file_id] = ({"id": file_id, "object": "file", "bytes": size, "created_at": int(time.time()),
                               "filename": request["filename"], "purpose": request["purpose"],
                               "status": "processed"}, request["content_b64"])
        return json.dumps({"status": 200, "body": self.files[file_id][0]})

    def file_retrieve(self, arg: str) -> str:
        self._count("file_retrieve")
        file_id = self._owned(arg)["file_id"]
        found = self.files.get(file_id)
        return json.dumps({"status": 200, "body": found[0]}) if found else self._not_found("file", file_id)

    def file_content(self, arg: str) -> str:
        self._count("file_content")
        file_id = self._owned(arg)["file_id"]
        found = self.files.get(file_id)
        return json.dumps({"status": 200, "body": {"content_b64": found[1]}}) if found else \
            self._not_found("file", file_id)

    def batch_create(self, arg: str) -> str:
        # This host runs no batches: a batch stays "validating" until cancelled.
        self._count("batch_create")
        request = self._owned(arg)
        if request.get("input_file_id") not in self.files:
            return self._not_found("file", str(request.get("input_file_id")))
        with self.lock:
            batch_id = f"batch_{len(self.batches) + 1}"
            self.batches[batch_id] = {"id": batch_id, "object": "batch", "endpoint": request.get("endpoint"),
                                 "input_file_id": request["input_file_id"], "completion_window": "24h",
                                 "status": "validating", "created_at": int(time.time()),
                                 "metadata": request.get("metadata")}
        return json.dumps({"status": 200, "body": self.batches[batch_id]})

    def batch_retrieve(self, arg: str) -> str:
        self._count("batch_retrieve")
        batch_id = self._owned(arg)["batch_id"]
        found = self.batches.get(batch_id)
        return json.dumps({"status": 200, "body": found}) if found else self._not_found("batch", batch_id)

    def batch_cancel(self, arg: str) -> str:
        self._count("batch_cancel")
        batch_id = self._owned(arg)["batch_id"]
        found = self.batches.get(batch_id)
        if not found:
            return self._not_found("batch", batch_id)
        found["status"] = "cancelled"
        return json.dumps({"status": 200, "body": found})

    def batch_list(self, arg: str) -> str:
        self._count("batch_list")
        request = self._owned(arg)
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

    # --- decisions: the client's questions go to the provider as they are --------------------

    def _admit_decision(self, arg: str, wire: str) -> str:
        questions = self._direct_body(arg).get("questions")
        if not isinstance(questions, dict if wire == "halvorn" else list):
            raise PublicError(400, "invalid_questions", "questions must be an object (halvorn) or a list (decisions).")
        path, dialect = ("/halvorn", "typesafe_halvorn") if wire == "halvorn" else ("/decisions", "openai_responses")
        admission = json.loads(self._direct_admission(
            path, {"model": "example-decision-model", "questions": questions}, wire=wire,
            questions=questions if wire == "halvorn" else {}, openai_questions=questions if wire == "openai" else []))
        admission["route"][0]["dialect"] = dialect
        return json.dumps(admission)

    def admit_decisions(self, arg: str) -> str:
        self._count("admit_decisions")
        return self._admit_decision(arg, "halvorn")

    def admit_openai_decisions(self, arg: str) -> str:
        self._count("admit_openai_decisions")
        return self._admit_decision(arg, "openai")

    def __getattr__(self, method: str):
        if method.startswith("_"):
            raise AttributeError(method)

        def not_implemented(arg: str) -> str:
            self._count(method)
            raise PublicError(501, "not_implemented", f"The example control plane does not implement {method}.",
                              "api_error")

        return not_implemented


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
