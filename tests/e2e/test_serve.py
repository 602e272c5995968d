"""serve end to end: argument and configuration errors, start-up failures, the stop handle, the
control-plane routes over HTTP/1.1 and HTTP/2, and the bridge's error mapping.

`serving` (also used by the other serve test files) runs serve on a background thread and
stops it through a ShutdownHandle."""

from __future__ import annotations

import asyncio
import contextlib
import json
import socket
import threading
from dataclasses import dataclass, field

import httpx
import pytest

import cvn_gateway_native as native
from support.fake_control_plane import ControlPlaneError, FakeControlPlane, Raw

INTERNAL_MESSAGE = (
    "The gateway request failed. Retry the request; if this persists, ask the gateway operator to inspect "
    "the server logs."
)
UNKNOWN_ROUTE_BODY = {
    "error": {
        "message": "Unknown route. The gateway serves /v1/models, /v1/chat/completions, /v1/responses, "
        "/v1/messages, /v1/messages/count_tokens, /health/live, /health/ready, /metrics, /metrics.json, "
        "/usage, and /usage.json.",
        "type": "invalid_request_error",
        "param": None,
        "code": "unknown_route",
    }
}
INTERNAL_BODY = {"error": {"message": INTERNAL_MESSAGE, "type": "api_error", "param": None, "code": "internal_error"}}


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@dataclass
class Running:
    port: int
    handle: object
    errors: list = field(default_factory=list)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"


def _start_serving(control_plane, capture, serve_kwargs, config):
    """Starts serve on a free port; returns once it listens or has failed."""
    port = free_port()
    body = {"host": "127.0.0.1", "port": port, "graceful_timeout_seconds": 1.0, **config}
    running = Running(port, native.shutdown_handle())
    listening = threading.Event()

    def run():
        try:
            native.serve(control_plane, json.dumps(body), shutdown=running.handle, on_listening=listening.set,
                         capture=capture, **(serve_kwargs or {}))
        except BaseException as error:  # reported to the test below
            running.errors.append(error)
        finally:
            listening.set()

    thread = threading.Thread(target=run, name="serve")
    thread.start()
    listening.wait(30)
    return running, thread


@contextlib.contextmanager
def serving(control_plane, *, join_timeout: float = 30.0, capture=None, serve_kwargs: dict | None = None,
            **config):
    """Yields once on_listening has run; on exit requests the stop and waits for serve to return.
    `serve_kwargs` are further keyword arguments of serve (guardrail_detectors)."""
    # A free port can be taken by another test's socket before serve binds it: then another one.
    for attempt in range(5):
        running, thread = _start_serving(control_plane, capture, serve_kwargs, config)
        taken = running.errors and "Address already in use" in str(running.errors[0]) and "port" not in config
        if not taken or attempt == 4:
            break
        thread.join(join_timeout)
        # Its bridge workers called close_thread_resources on their way out: not the test's calls.
        if forget := getattr(control_plane, "forget_calls", None):
            forget()
    handle = running.handle
    try:
        if running.errors:
            raise running.errors[0]
        yield running
    finally:
        handle.request_shutdown()
        thread.join(join_timeout)
        assert not thread.is_alive(), "serve did not return after request_shutdown"
    if running.errors:
        raise running.errors[0]


def serve_in_thread(control_plane, config, **kwargs):
    """Starts serve with the given arguments; returns the thread and the list its error lands in."""
    errors = []

    def run():
        try:
            native.serve(control_plane, json.dumps(config) if not isinstance(config, str) else config, **kwargs)
        except BaseException as error:
            errors.append(error)

    thread = threading.Thread(target=run)
    thread.start()
    return thread, errors


def raw_exchange(port: int, request: bytes) -> tuple[int, bytes]:
    """Sends bytes on a fresh connection and reads until the server closes it."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), body


@pytest.fixture(params=["http1", "http2"])
def client_factory(request):
    """HTTP/1.1 and HTTP/2 with prior knowledge: every route answers the same over both."""

    def options(running):
        if request.param == "http2":
            return {"base_url": running.url, "http1": False, "http2": True, "timeout": 10}
        return {"base_url": running.url, "timeout": 10}

    def make(running):
        return httpx.Client(**options(running))

    # httpcore's synchronous HTTP/2 connection is not safe to share between threads (it can send
    # two streams the same id, or drop a stream's HEADERS frame): concurrent requests on one
    # connection take the asynchronous client on one event loop.
    make.concurrent = lambda running: httpx.AsyncClient(**options(running))
    make.protocol = request.param
    return make


# --- arguments and configuration ---------------------------------------------------------------


class TestArguments:
    def test_signature_and_doc(self):
        assert native.serve.__text_signature__ == (
            "(control_plane, config_json, shutdown=None, on_listening=None, guardrail_detectors=None, capture=None)"
        )
        paragraphs = [" ".join(p.split()) for p in native.serve.__doc__.split("\n\n")]
        assert paragraphs[0] == (
            "Serve the gateway data plane until shutdown (SIGINT, SIGTERM, or an optional embedder-owned "
            "`ShutdownHandle`)."
        )
        assert paragraphs[1].startswith("`control_plane` is a Python object exposing `authenticate`, `admit`,")
        assert paragraphs[1].endswith("runs entirely in the data plane instead of calling `enforce_output`.")

    def test_binding_and_conversion_errors(self):
        cases = [
            ((), {}, "serve() missing 2 required positional arguments: 'control_plane' and 'config_json'", None),
            ((1, "{}", None, None, None, None, None), {},
             "serve() takes from 2 to 6 positional arguments but 7 were given", None),
            ((object(), 5), {}, "'int' object is not an instance of 'str'", "while processing 'config_json'"),
            ((object(), "{}"), {"shutdown": 5}, "'int' object is not an instance of 'ShutdownHandle'",
             "while processing 'shutdown'"),
            ((object(), "{}"), {"guardrail_detectors": []}, "'list' object is not an instance of 'dict'",
             "while processing 'guardrail_detectors'"),
        ]
        for args, kwargs, message, note in cases:
            with pytest.raises(TypeError) as caught:
                native.serve(*args, **kwargs)
            assert str(caught.value) == message
            if note is not None:
                assert note in getattr(caught.value, "__notes__", [])

    @pytest.mark.parametrize(
        "config, fragment",
        [
            ("{}", "missing field `host`"),
            ('{"host": "127.0.0.1"}', "missing field `port`"),
            ('["127.0.0.1"]', "invalid length 1, expected struct ServeConfig with 13 elements"),
            (json.dumps(["127.0.0.1", 1] + [None] * 12), None),
            ('{"host": "127.0.0.1", "port": 1, "port": 2}', "duplicate field `port`"),
            ('{"host": "127.0.0.1", "port": 70000}', None),
            ('{"host": "127.0.0.1", "port": -1}', None),
            ('{"host": "127.0.0.1", "port": 1, "callback_permits": 2.5}', None),
            ('{"host": "127.0.0.1", "port": 1, "graceful_timeout_seconds": null}', None),
            ('{"host": "127.0.0.1", "port": 1} x', None),
            ('"127.0.0.1"', None),
            ('{"host": "127.0.0.1", "port": 1, "request_timeout_seconds": -1}', "request_timeout_seconds"),
            ('{"host": "127.0.0.1", "port": 1, "graceful_timeout_seconds": 1e300}', "graceful_timeout_seconds"),
            ('{"host": "127.0.0.1", "port": 1, "callback_permits": 100000}', "callback_permits"),
            ('{"host": "127.0.0.1", "port": 1, "max_active_requests": 2305843009213693952}', "max_active_requests"),
        ],
    )
    def test_invalid_config_raises_before_anything_starts(self, control_plane, config, fragment):
        with pytest.raises(ValueError) as caught:
            native.serve(control_plane, config)
        assert str(caught.value).startswith("invalid serve config: ")
        if fragment is not None:
            assert fragment in str(caught.value)
        assert control_plane.calls == []  # no bridge worker ever ran

    def test_unknown_keys_are_ignored_and_the_short_array_form_is_accepted(self, control_plane):
        for config in (
            {"host": "127.0.0.1", "extra": {"nested": [1, {"x": None}]}},
            ["127.0.0.1"],
        ):
            port = free_port()
            if isinstance(config, dict):
                config["port"] = port
            else:
                config.append(port)
            handle = native.shutdown_handle()
            handle.request_shutdown()
            native.serve(control_plane, json.dumps(config), shutdown=handle)

    def test_detector_map_errors(self, control_plane):
        detector = native.RegexDetector(json.dumps({"patterns": ["a"], "replacement": "#"}))
        cases = [
            ({1: detector}, "'int' object is not an instance of 'str'"),
            ({"a": detector, "b": 1}, "'int' object is not an instance of 'RegexDetector'"),
            ({"a": "not a detector"}, "'str' object is not an instance of 'RegexDetector'"),
        ]
        config = json.dumps({"host": "127.0.0.1", "port": free_port()})
        for mapping, message in cases:
            with pytest.raises(TypeError) as caught:
                native.serve(control_plane, config, guardrail_detectors=mapping)
            assert str(caught.value) == message
        assert control_plane.calls == []

    def test_empty_and_absent_detector_maps_serve(self, control_plane):
        class Detectors(dict):
            pass

        detector = native.RegexDetector(json.dumps({"patterns": ["a"], "replacement": "#"}))
        for mapping in (None, {}, Detectors(policy=detector)):
            handle = native.shutdown_handle()
            handle.request_shutdown()
            config = json.dumps({"host": "127.0.0.1", "port": free_port()})
            assert native.serve(control_plane, config, shutdown=handle, guardrail_detectors=mapping) is None
        assert detector.redact("cat") == "c#t"  # still usable by the host after serve shared it


# --- start-up and stop -------------------------------------------------------------------------


class TestStartAndStop:
    def test_stop_requested_before_serve_binds_calls_on_listening_and_returns(self, control_plane):
        handle = native.shutdown_handle()
        handle.request_shutdown()
        seen = []
        config = json.dumps({"host": "127.0.0.1", "port": free_port()})
        assert native.serve(control_plane, config, shutdown=handle, on_listening=lambda: seen.append(1)) is None
        assert seen == [1]

    def test_a_taken_port_is_tried_again_without_the_failed_serves_calls(self, control_plane, monkeypatch):
        # The first port offered is held open, so the first serve fails to bind and its bridge
        # workers close their thread resources on the way out.
        with socket.socket() as held:
            held.bind(("127.0.0.1", 0))
            held.listen()
            ports = [held.getsockname()[1]]
            real_free_port = free_port
            monkeypatch.setitem(globals(), "free_port", lambda: ports.pop() if ports else real_free_port())
            with serving(control_plane) as running:
                assert running.port != held.getsockname()[1]
                assert httpx.get(f"{running.url}/health/live").status_code == 200
                assert control_plane.methods_called() == []

    def test_handle_from_a_failed_call_still_stops_the_next_call(self, control_plane):
        handle = native.shutdown_handle()
        with pytest.raises(ValueError):
            native.serve(control_plane, "{}", shutdown=handle)
        with serving(control_plane) as first:
            pass
        listening = threading.Event()
        port = free_port()
        thread, errors = serve_in_thread(
            control_plane, {"host": "127.0.0.1", "port": port}, shutdown=handle, on_listening=listening.set
        )
        assert listening.wait(30)
        handle.request_shutdown()
        thread.join(30)
        assert not thread.is_alive() and errors == []
        assert first.errors == []

    def test_on_listening_failure_closes_the_listener(self, control_plane):
        class Boom(Exception):
            pass

        class Unprintable(Exception):
            def __str__(self):
                raise RuntimeError("no")

        def raise_boom():
            raise Boom("boom")

        def raise_unprintable():
            raise Unprintable()

        cases = [
            (raise_boom, "on_listening callback failed: TestStartAndStop.test_on_listening_failure_closes_the_"
                         "listener.<locals>.Boom: boom"),
            (raise_unprintable, "on_listening callback failed: TestStartAndStop.test_on_listening_failure_closes_"
                                "the_listener.<locals>.Unprintable: <exception str() failed>"),
            (42, "on_listening callback failed: TypeError: 'int' object is not callable"),
        ]
        for callback, message in cases:
            port = free_port()
            config = json.dumps({"host": "127.0.0.1", "port": port})
            with pytest.raises(RuntimeError) as caught:
                native.serve(control_plane, config, on_listening=callback)
            assert str(caught.value) == message
            with socket.socket() as probe:  # the port is free again
                probe.bind(("127.0.0.1", port))

    def test_bind_failures(self, control_plane):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            with pytest.raises(RuntimeError) as caught:
                native.serve(control_plane, json.dumps({"host": "127.0.0.1", "port": port}))
            assert str(caught.value).startswith(f"failed to bind 127.0.0.1:{port}: ")
            assert len(str(caught.value)) > len(f"failed to bind 127.0.0.1:{port}: ")
        with pytest.raises(RuntimeError) as caught:
            native.serve(control_plane, json.dumps({"host": "no-such-host.invalid", "port": 1}))
        assert str(caught.value) == "failed to bind no-such-host.invalid:1: could not resolve to any address"

    @pytest.mark.parametrize("permits, workers", [(0, 1), (1, 1), (4, 4)])
    def test_bridge_workers_each_close_their_thread_resources_once(self, permits, workers):
        closed_by = []

        def record_thread(arg):
            assert arg == "{}"
            tid = threading.get_native_id()
            with open(f"/proc/self/task/{tid}/comm") as comm:
                closed_by.append((tid, comm.read().strip()))
            return "{}"

        control_plane = FakeControlPlane({"close_thread_resources": record_thread, "readiness": "true"})
        with serving(control_plane, callback_permits=permits) as running:
            with httpx.Client(base_url=running.url, timeout=10) as client:
                assert client.get("/health/ready").status_code == 200
        # "gateway-bridge-{n}" as the kernel keeps it (15 bytes); one call per distinct worker.
        assert [name for _, name in closed_by] == ["gateway-bridge-"] * workers
        assert len({tid for tid, _ in closed_by}) == workers

    def test_a_second_concurrent_serve_stops_on_its_handle_alone(self, control_plane, capfd):
        with serving(control_plane) as first, serving(control_plane) as second:
            for running in (first, second):
                assert httpx.get(running.url + "/health/live", timeout=10).status_code == 200
        lines = [line for line in capfd.readouterr().err.splitlines() if "shutdown_signals_unavailable" in line]
        assert len(lines) == 1
        assert lines[0].startswith('cvn-gateway-native: {"event":"shutdown_signals_unavailable"')

    def test_serve_returns_and_serves_again_in_the_same_process(self, control_plane):
        for _ in range(2):
            with serving(control_plane) as running:
                assert httpx.get(running.url + "/health/live", timeout=10).json() == {"status": "live"}


# --- routes --------------------------------------------------------------------------------------


class TestRoutes:
    def test_liveness_never_asks_the_control_plane(self, control_plane, client_factory):
        with serving(control_plane) as running, client_factory(running) as client:
            response = client.get("/health/live")
            assert (response.status_code, response.json()) == (200, {"status": "live"})
            assert response.headers["content-type"] == "application/json"
            if client_factory.protocol == "http2":
                assert response.http_version == "HTTP/2"
        assert set(control_plane.methods_called()) <= {"close_thread_resources"}

    def test_readiness(self, control_plane, client_factory):
        replies = ["true", "false", "True", '"true"', " true", ValueError("down"),
                   ControlPlaneError({"status_code": 200, "code": "x", "message": "y"})]
        control_plane.script("readiness", *replies)
        expected = [(200, {"status": "ready"})] + [(503, {"status": "not_ready"})] * (len(replies) - 1)
        with serving(control_plane) as running, client_factory(running) as client:
            seen = [(r.status_code, r.json()) for r in (client.get("/health/ready") for _ in replies)]
        assert seen == expected
        assert [c.arg for c in control_plane.calls_of("readiness")] == ["{}"] * len(replies)

    def test_metrics_json_relays_compact_json_and_errors(self, control_plane, client_factory):
        control_plane.script(
            "metrics_json",
            '  {"b" : [1, 2.5, "x"],\n "a": {"n": null}}\n',
            "not json",
            ControlPlaneError({"status_code": 429, "code": "slow_down", "message": "later",
                               "error_type": "rate_limit_error", "retry_after_seconds": 3}),
            ValueError("no public error"),
            ControlPlaneError('{"status_code": 429}'),  # unreadable public error
            ControlPlaneError({"status_code": 101, "code": "odd", "message": "interim"}),
            Raw(5),  # not a str
            "[" * 128 + "]" * 128,
            "[" * 127 + "]" * 127,
        )
        with serving(control_plane) as running, client_factory(running) as client:
            ok = client.get("/metrics.json")
            assert (ok.status_code, ok.content) == (200, b'{"b":[1,2.5,"x"],"a":{"n":null}}')
            assert ok.headers["content-type"] == "application/json"
            bad = client.get("/metrics.json")
            assert (bad.status_code, bad.json()) == (500, INTERNAL_BODY)
            limited = client.get("/metrics.json")
            assert limited.status_code == 429
            assert limited.headers["retry-after"] == "3"
            assert limited.json() == {"error": {"message": "later", "type": "rate_limit_error", "param": None,
                                                "code": "slow_down"}}
            for _ in range(2):
                plain = client.get("/metrics.json")
                assert (plain.status_code, plain.json()) == (500, INTERNAL_BODY)
            interim = client.get("/metrics.json")  # a 1xx status would leave the client waiting
            assert (interim.status_code, interim.json()["error"]["code"]) == (500, "odd")
            plain = client.get("/metrics.json")
            assert (plain.status_code, plain.json()) == (500, INTERNAL_BODY)
            too_deep = client.get("/metrics.json")
            assert (too_deep.status_code, too_deep.json()) == (500, INTERNAL_BODY)
            deep = client.get("/metrics.json")
            assert (deep.status_code, deep.content) == (200, ("[" * 127 + "]" * 127).encode())

    def test_metrics_text_and_usage_page_relay_one_string_member(self, control_plane, client_factory):
        control_plane.script("metrics_text", {"text": "gateway_up 1\n", "other": 1}, "gateway_up 1\n", {"text": 5})
        control_plane.script("usage_page", {"html": "<p>usage é</p>"}, {"text": "x"}, ["<p>"])
        with serving(control_plane) as running, client_factory(running) as client:
            text = client.get("/metrics")
            assert (text.status_code, text.content) == (200, b"gateway_up 1\n")
            assert text.headers["content-type"] == "text/plain; version=0.0.4; charset=utf-8"
            for _ in range(2):
                assert client.get("/metrics").json() == INTERNAL_BODY
            page = client.get("/usage")
            assert (page.status_code, page.content) == (200, "<p>usage é</p>".encode())
            assert page.headers["content-type"] == "text/html; charset=utf-8"
            for _ in range(2):
                failed = client.get("/usage")
                assert (failed.status_code, failed.json()) == (500, INTERNAL_BODY)

    def test_usage_json_key_handling(self, control_plane, client_factory):
        control_plane.default("usage_json", {"days": []})
        with serving(control_plane) as running, client_factory(running) as client:
            anonymous = client.get("/usage.json")
            assert (anonymous.status_code, anonymous.json()) == (200, {"days": []})
            # HTTP client libraries refuse to send a value ending in spaces; write it by hand.
            status, body = raw_exchange(running.port, b"GET /usage.json HTTP/1.1\r\nHost: x\r\n"
                                                      b"Authorization: Bearer    \r\nConnection: close\r\n\r\n")
            assert status == 401
            assert json.loads(body)["error"]["code"] == "invalid_key"
            keyed = client.get("/usage.json", headers={"Authorization": "Bearer sk-one"})
            assert keyed.status_code == 200
        args = [c.arg for c in control_plane.calls_of("usage_json")]
        assert len(args) == 2 and args[0] == "{}"
        assert "sk-one" in args[1]

    def test_usage_routes_only_when_enabled(self, control_plane, client_factory):
        with serving(control_plane, native_usage_enabled=False) as running, client_factory(running) as client:
            for path in ("/usage", "/usage.json"):
                response = client.get(path)
                assert (response.status_code, response.json()) == (404, UNKNOWN_ROUTE_BODY)
        assert not control_plane.calls_of("usage_json") and not control_plane.calls_of("usage_page")

    def test_models_and_model_detail(self, control_plane, client_factory):
        control_plane.default("models", {"object": "list", "data": [{"id": "m"}]})
        control_plane.default("model_detail", {"id": "m"})
        auth = {"Authorization": "Bearer sk-test"}
        with serving(control_plane) as running, client_factory(running) as client:
            assert client.get("/v1/models").status_code == 401
            assert client.get("/v1/models/m").status_code == 401
            listed = client.get("/v1/models", headers=auth)
            assert (listed.status_code, listed.json()) == (200, {"object": "list", "data": [{"id": "m"}]})
            assert client.get("/v1/models/gpt-4o", headers=auth).json() == {"id": "m"}
            assert client.get("/v1/models/org%2Fmodel", headers=auth).status_code == 200
            nested = client.get("/v1/models/a/b", headers=auth)
            assert (nested.status_code, nested.json()) == (404, UNKNOWN_ROUTE_BODY)
        assert [c.arg for c in control_plane.calls_of("models")] == ['{"raw_key":"sk-test"}']
        assert [c.arg for c in control_plane.calls_of("model_detail")] == [
            '{"raw_key":"sk-test","model_id":"gpt-4o"}',
            '{"raw_key":"sk-test","model_id":"org/model"}',
        ]

    def test_unknown_routes(self, control_plane, client_factory):
        with serving(control_plane) as running, client_factory(running) as client:
            for method, path in [("GET", "/"), ("POST", "/v1/nothing"), ("HEAD", "/v1/nothing"),
                                 ("GET", "/v1/models/"), ("GET", "/health/live/")]:
                response = client.request(method, path)
                assert response.status_code == 404, (method, path)
                if method != "HEAD":
                    assert response.json() == UNKNOWN_ROUTE_BODY, (method, path)
                assert response.headers["content-type"] == "application/json"
        assert set(control_plane.methods_called()) <= {"close_thread_resources"}

    def test_head_answers_as_get_and_another_method_on_a_served_path_is_405(self, control_plane, client_factory):
        control_plane.default("readiness", "true")
        control_plane.default("models", {"object": "list", "data": []})
        auth = {"Authorization": "Bearer sk-test"}
        with serving(control_plane) as running, client_factory(running) as client:
            for path in ("/health/live", "/health/ready", "/v1/models"):
                got, head = client.get(path, headers=auth), client.head(path, headers=auth)
                assert (head.status_code, head.content) == (got.status_code, b""), path
                assert head.headers["content-type"] == got.headers["content-type"]
                if client_factory.protocol == "http1":
                    assert head.headers["content-length"] == str(len(got.content))
            for method, path, allow in [("DELETE", "/health/live", "GET, HEAD"), ("POST", "/v1/models", "GET, HEAD"),
                                        ("GET", "/v1/chat/completions", "POST"),
                                        ("PUT", "/v1/batches", "GET, HEAD, POST")]:
                refused = client.request(method, path, headers=auth)
                assert refused.status_code == 405, (method, path)
                assert refused.headers["allow"] == allow
                assert refused.json()["error"]["code"] == "method_not_allowed"
        # Only the GETs and their HEADs asked the control plane; the refusals asked nothing.
        assert len(control_plane.calls_of("readiness")) == 2
        assert len(control_plane.calls_of("models")) == 2

    def test_concurrent_requests_share_the_bridge(self, control_plane, client_factory):
        control_plane.default("readiness", "true")

        async def probe_all(running):
            async with client_factory.concurrent(running) as client:
                answers = await asyncio.gather(*(client.get("/health/ready") for _ in range(16)))
            return [answer.status_code for answer in answers]

        with serving(control_plane, callback_permits=2) as running:
            assert asyncio.run(probe_all(running)) == [200] * 16
