"""A small example host for cvn_gateway_native.

It keeps an in-memory control plane (one gateway key, one model alias routed to a local
OpenAI-compatible provider) and runs `serve` on the main thread until Ctrl-C or SIGTERM.

    python examples/provider.py --port 9100 &
    python examples/host.py --port 8080 --provider-url http://127.0.0.1:9100/v1

Try:
    curl http://127.0.0.1:8080/health/live
    curl http://127.0.0.1:8080/v1/models -H 'Authorization: Bearer sk-example'
    curl --http2-prior-knowledge http://127.0.0.1:8080/metrics

The control plane answers the health, metrics, usage and model-catalogue routes. Methods it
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

    def close_thread_resources(self, arg: str) -> str:
        return "{}"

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
