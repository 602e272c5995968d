"""Capture records of chat requests that serve answered: the control plane begins and settles
each capture as a host does, the gateway copies the response the client received into it, and the
per-record sink receives one schema-1 record, compared here byte for byte."""

from __future__ import annotations

import json
import re
import socket
import threading
import time

import httpx
import pytest

import cvn_gateway_native as native
from support.fake_provider import Response
from test_route_chat import ALIAS, KEY, MESSAGES, TEXT_STREAM, TOOL_STREAM, admission_for, authenticate, wait_for
from test_serve import serving
import test_audio as audio
import test_responses_http as responses_route
import test_route_messages as messages_route

SCOPE = {"organization_id": "org-1", "identity_id": "id-1", "application_id": "app-1"}


def compact(value) -> str:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def collector_config(**overrides) -> str:
    config = {"delivery": {"maximum_records": 8, "maximum_bytes": 8 << 20, "maximum_record_bytes": 1 << 20},
              "maximum_pending_records": 16, "maximum_pending_bytes": 8 << 20, "maximum_request_bytes": 1 << 20,
              "maximum_response_bytes": 1 << 20, "ttl_seconds": 60, "settlement_required": True}
    config.update(overrides)
    return json.dumps(config)


def assert_checkpoint_of(checkpoint: str, record: str) -> None:
    """The record a started response sends ahead when settlement is required: the request alone."""
    final = json.loads(record)
    assert json.loads(checkpoint) == {
        "schema_version": 1, "request": final["request"], "response": None, "provider_reasoning": None,
        "provider_reasoning_source_json": None, "provider_tool_calls_json": None, "deployment_id": None,
        "metrics": None, "gemini_thought_parts": [], "gemini_thought_parts_source_json": None,
        "captured_at": final["captured_at"]}


class Sink:
    def __init__(self):
        self.records: list[str] = []
        self.arrived = threading.Event()
        self.changed = threading.Condition()

    def __call__(self, record: str):
        with self.changed:
            self.records.append(record)
            self.changed.notify_all()
        self.arrived.set()

    def arrives(self, count: int, timeout: float = 20) -> bool:
        with self.changed:
            return self.changed.wait_for(lambda: len(self.records) >= count, timeout)

    def one(self) -> str:
        """The record of a request answered without a started stream."""
        assert self.arrives(1), "no capture record arrived"
        [record] = self.records
        return record

    def checkpointed(self, nth: int = 1) -> str:
        """The record of the nth request whose started stream waited for its checkpoint, which went
        first."""
        assert self.arrives(2 * nth), "capture records missing"
        checkpoint, record = self.records[2 * nth - 2:2 * nth]
        assert_checkpoint_of(checkpoint, record)
        return record


class Host:
    """A control plane that opens the capture at admission and settles it with the request."""

    def __init__(self, control_plane, provider, collector, keep=(True, True), protocol="chat_completions",
                 admission_of=None):
        self.collector = collector
        self.begun = {}
        admission_of = admission_of or (lambda arg: admission_for(arg, provider.url))

        def admit(arg: str) -> str:
            admission = admission_of(arg)
            body = json.loads(json.loads(arg)["body"])
            request = {"request_id": admission["request_id"], "scope": SCOPE, "protocol": protocol,
                       "model_id": None, "context": {"schema_version": 1, "request": body}}
            self.begun[admission["request_id"]] = request
            assert collector.begin(json.dumps(request))
            return json.dumps(admission)

        def settle(arg: str) -> str:
            collector.settle(json.loads(arg)["request_id"], *keep)
            return "{}"

        def abandon(arg: str) -> str:
            collector.settle(json.loads(arg)["request_id"], *keep)
            return "{}"

        control_plane.default("authenticate", authenticate)
        control_plane.default("admit", admit)
        control_plane.script("start_attempt", {"attempt_id": "att-1", "route_depth": 0})
        control_plane.default("start_attempt", {"exhausted": True})
        control_plane.default("sign_dispatch", {"headers": {}})
        control_plane.default("settle", settle)
        control_plane.default("abandon", abandon)


def post(running, body: dict, **kw) -> httpx.Response:
    return httpx.post(running.url + "/v1/chat/completions", json=body,
                      headers={"authorization": "Bearer " + KEY}, timeout=30, **kw)


def sse_frames(text: str) -> list:
    frames = []
    for event in text.split("\n\n"):
        data = [line[5:].lstrip(" ") if line.startswith("data: ") else line[5:]
                for line in event.split("\n") if line.startswith("data:")]
        if data:
            joined = "\n".join(data)
            try:
                frames.append(json.loads(joined))
            except ValueError:
                frames.append(joined)
    return frames


def metrics_text(record: str) -> str:
    match = re.search(r',"metrics":(null|\{.*?"usage_complete":(?:true|false)\}),"gemini_thought_parts"', record)
    assert match, record
    return match.group(1)


def captured_at(record: str) -> str:
    match = re.search(r',"captured_at":([0-9.e+-]+)\}$', record)
    assert match, record
    assert abs(float(match.group(1)) - time.time()) < 600
    return match.group(1)


def expected_record(request: dict, response: str, record: str, *, deployment="dep-1", tool_calls=None) -> str:
    return ('{"schema_version":1,"request":' + compact(request) + ',"response":' + response +
            ',"provider_reasoning":null,"provider_reasoning_source_json":null,"provider_tool_calls_json":' +
            (compact(compact(tool_calls)) if tool_calls is not None else "null") + ',"deployment_id":' + compact(deployment) +
            ',"metrics":' + metrics_text(record) + ',"gemini_thought_parts":[],"gemini_thought_parts_source_json":null,'
            '"captured_at":' + captured_at(record) + "}")


@pytest.fixture
def sink():
    return Sink()


@pytest.fixture
def collector(sink):
    collector = native.CaptureCollector(collector_config(), sink)
    yield collector
    collector.close(5)


class TestServedChat:
    def test_streamed_record_holds_the_frames_the_client_received(self, control_plane, provider, collector, sink):
        host = Host(control_plane, provider, collector)
        provider.default(Response.sse(TEXT_STREAM))
        with serving(control_plane, capture=collector) as running:
            answer = post(running, {"model": ALIAS, "messages": MESSAGES, "stream": True})
            assert answer.status_code == 200
            record = sink.checkpointed()
        frames = sse_frames(answer.text)
        assert frames[-1] == "[DONE]"
        response = ('{"kind":"sse","status":200,"frames":[' + ",".join(compact(f) for f in frames) +
                    '],"truncated":false,"client_disconnected":false,"source_json":null}')
        assert record == expected_record(host.begun["req-1"], response, record)
        metrics = json.loads(metrics_text(record))
        assert list(metrics) == ["started_at", "first_token_at", "terminal_at", "duration_ms", "usage", "usage_complete"]
        assert (metrics["usage"]["input_tokens"], metrics["usage"]["output_tokens"]) == (7, 2)
        assert metrics["usage_complete"] is True
        assert metrics["started_at"] <= metrics["first_token_at"] <= metrics["terminal_at"]
        assert collector.counts() == (0, 0, 2, 0, 0, 0)

    def test_buffered_record_holds_the_body_and_the_tool_calls(self, control_plane, provider, collector, sink):
        host = Host(control_plane, provider, collector)
        provider.default(Response.sse(TOOL_STREAM))
        with serving(control_plane, capture=collector) as running:
            answer = post(running, {"model": ALIAS, "messages": MESSAGES})
            assert answer.status_code == 200
            record = sink.checkpointed()
        response = '{"kind":"json","status":200,"body":' + compact(answer.json()) + ',"source_json":null}'
        calls = [{"call_id": "call_1", "name": "lookup", "raw_arguments": '{"q":"x"}', "namespace": None,
                  "caller": None, "custom": False, "provider_item_id": None, "provider_status": None}]
        assert record == expected_record(host.begun["req-1"], response, record, tool_calls=calls)

    # An error answer carries no request id, so the host sends no caller-facing metadata for it:
    # with relay metadata on, its capture must not wait for any.
    @pytest.mark.parametrize("relay_metadata", [False, True])
    def test_failed_request_keeps_the_error_body(self, control_plane, provider, sink, relay_metadata):
        collector = native.CaptureCollector(collector_config(relay_metadata=relay_metadata), sink)
        host = Host(control_plane, provider, collector)
        provider.default(Response.json(500, '{"error":{"message":"boom"}}'))
        try:
            with serving(control_plane, capture=collector) as running:
                answer = post(running, {"model": ALIAS, "messages": MESSAGES, "stream": True})
                assert answer.status_code >= 400 and "x-request-id" not in answer.headers
                record = sink.one()
        finally:
            assert collector.close(5)
        response = ('{"kind":"json","status":' + str(answer.status_code) + ',"body":' + compact(answer.json()) +
                    ',"source_json":null}')
        assert record == expected_record(host.begun["req-1"], response, record, deployment=None)
        assert json.loads(record)["metrics"] is None
        assert collector.counts() == (0, 0, 1, 0, 0, 0)

    @pytest.mark.parametrize("stream", [False, True])
    def test_an_answer_whose_capture_ran_out_of_time_passes_whole(self, control_plane, provider, stream):
        # A slow sink holds the worker, so its own sweep does not remove the capture whose time ran
        # out while the provider answered: the tee must leave that answer alone, not claim the
        # capture and cut the answer when it is swept at the body's end.
        sink = GatedSink(refuse_first=False)
        collector = native.CaptureCollector(
            collector_config(ttl_seconds=1, settlement_required=False, asynchronous_delivery=True), sink)
        assert collector.begin(json.dumps({"request_id": "held", "scope": SCOPE, "protocol": "chat_completions",
                                           "context": {"schema_version": 1, "request": {}}}))
        collector.settle("held", True, False)
        assert sink.arrives(1)
        Host(control_plane, provider, collector)
        # Nothing to settle without required settlement; a settle before the answer would sweep.
        control_plane.default("settle", lambda arg: "{}")
        provider.default(Response.sse(TEXT_STREAM, delay=[2.0, 0.0, 0.0, 0.0, 0.0]))
        try:
            with serving(control_plane, capture=collector) as running:
                answer = post(running, {"model": ALIAS, "messages": MESSAGES, "stream": stream})
                assert answer.status_code == 200
                if stream:
                    assert sse_frames(answer.text)[-1] == "[DONE]"
                else:
                    assert answer.json()["choices"][0]["message"]["content"] == "Hello"
        finally:
            sink.gate.set()
            assert collector.close(5)
        # The held record went out; the capture that ran out of time is a skip.
        assert collector.counts() == (0, 0, 1, 0, 0, 1)
        assert [json.loads(r)["request"]["request_id"] for r in sink.records] == ["held"]

    def test_client_leaving_mid_stream_is_recorded(self, control_plane, provider, collector, sink):
        host = Host(control_plane, provider, collector)
        provider.default(Response.sse(TEXT_STREAM, delay=[0.0, 5.0, 0.0, 0.0, 0.0]))
        with serving(control_plane, capture=collector) as running:
            body = json.dumps({"model": ALIAS, "messages": MESSAGES, "stream": True}).encode()
            sock = socket.create_connection(("127.0.0.1", running.port))
            sock.sendall((f"POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer {KEY}\r\n"
                          f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body)
            received = b""
            while b"Hel" not in received:
                received += sock.recv(65536)
            sock.close()
            record = sink.checkpointed()
        parsed = json.loads(record)
        response = parsed["response"]
        assert (response["kind"], response["status"], response["client_disconnected"]) == ("sse", 200, True)
        texts = [c["delta"].get("content") for f in response["frames"] if isinstance(f, dict)
                 for c in f.get("choices", [])]
        assert "Hel" in texts and "lo" not in texts
        assert "[DONE]" not in response["frames"]
        assert parsed["request"] == host.begun["req-1"]

    def test_client_leaving_before_the_answer_hands_the_capture_on(self, control_plane, provider, collector, sink):
        host = Host(control_plane, provider, collector)
        provider.default(Response.sse(TEXT_STREAM, delay=[0.0, 5.0, 0.0, 0.0, 0.0]))
        with serving(control_plane, capture=collector) as running:
            body = json.dumps({"model": ALIAS, "messages": MESSAGES}).encode()
            sock = socket.create_connection(("127.0.0.1", running.port))
            sock.sendall((f"POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer {KEY}\r\n"
                          f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body)
            assert wait_for(lambda: provider.requests)
            sock.close()
            record = sink.checkpointed()
        parsed = json.loads(record)
        assert parsed["request"] == host.begun["req-1"]
        assert (parsed["response"], parsed["metrics"], parsed["deployment_id"]) == (None, None, None)

    def test_prompt_only_settlement_drops_the_response(self, control_plane, provider, sink):
        collector = native.CaptureCollector(collector_config(), sink)
        host = Host(control_plane, provider, collector, keep=(True, False))
        provider.default(Response.sse(TEXT_STREAM))
        with serving(control_plane, capture=collector) as running:
            assert post(running, {"model": ALIAS, "messages": MESSAGES, "stream": True}).status_code == 200
            record = sink.checkpointed()
        parsed = json.loads(record)
        assert (parsed["response"], parsed["metrics"], parsed["deployment_id"]) == (None, None, None)
        assert parsed["request"] == host.begun["req-1"]
        assert collector.close(5)

    def test_relay_metadata_completes_the_record_with_redacted_credentials(self, control_plane, provider, sink):
        collector = native.CaptureCollector(collector_config(relay_metadata=True), sink)
        Host(control_plane, provider, collector)
        provider.default(Response.sse(TEXT_STREAM))
        with serving(control_plane, capture=collector) as running:
            assert post(running, {"model": ALIAS, "messages": MESSAGES}).status_code == 200
            # The checkpoint went ahead of the answer; the record waits for the relay metadata.
            assert len(sink.records) == 1 and not sink.arrives(2, 0.2)
            assert collector.claim_relay("req-1")
            metadata = {"wire_request": {"url": "/v1/chat/completions?alt=sse&key=AIza-1",
                                         "headers": {"Authorization": "Bearer sk-caller", "accept": "*/*",
                                                     "xi-api-key": "el-1"}},
                        "headers": [["X-Api-Key", "sk-1"], ["Set-Cookie", "s=1"], ["content-type", "text/plain"],
                                    ["X-Amz-Security-Token", "tok"]],
                        "timing": {"ms": 3}, "relay_completed": True, "client_disconnected": False}
            assert collector.finish_relay("req-1", json.dumps(metadata), b'{"ok":1}')
            record = sink.checkpointed()
        transport = json.loads(record)["transport"]
        assert transport == {
            "wire_request": {"url": "/v1/chat/completions?alt=sse&key=[redacted]",
                             "headers": {"Authorization": "[redacted]", "accept": "*/*", "xi-api-key": "[redacted]"},
                             "body_kind": "json", "body": {"ok": 1}},
            "headers": [["X-Api-Key", "[redacted]"], ["Set-Cookie", "[redacted]"], ["content-type", "text/plain"],
                        ["X-Amz-Security-Token", "[redacted]"]],
            "timing": {"ms": 3}, "relay_completed": True, "client_disconnected": False}
        assert collector.close(5)

    def test_shutdown_drains_the_collector(self, control_plane, provider, sink, capfd):
        collector = native.CaptureCollector(collector_config(), sink)
        Host(control_plane, provider, collector)
        provider.default(Response.sse(TEXT_STREAM))
        with serving(control_plane, capture=collector) as running:
            assert post(running, {"model": ALIAS, "messages": MESSAGES}).status_code == 200
        assert len(sink.records) == 2
        assert_checkpoint_of(*sink.records)
        assert "capture delivery" not in capfd.readouterr().err
        # The server's drain closed intake.
        assert not collector.begin(json.dumps({"request_id": "late", "scope": SCOPE, "protocol": "chat_completions",
                                               "context": {"schema_version": 1, "request": {}}}))
        assert collector.counts()[5] == 1

    def test_messages_stream_is_captured_with_its_events(self, control_plane, provider, collector, sink):
        dialect = "anthropic_messages"
        host = Host(control_plane, provider, collector, protocol="messages",
                    admission_of=lambda arg: messages_route.admission_for(arg, provider.url, dialect))
        provider.default(messages_route.TEXT.response(dialect))
        with serving(control_plane, capture=collector) as running:
            answer = httpx.post(running.url + "/v1/messages", headers={"x-api-key": KEY}, timeout=30,
                                json={"model": ALIAS, "max_tokens": 16, "messages": MESSAGES, "stream": True})
            assert answer.status_code == 200
            record = sink.checkpointed()
        parsed = json.loads(record)
        assert parsed["request"] == host.begun["req-1"]
        assert parsed["response"]["frames"] == sse_frames(answer.text)
        assert [f["type"] for f in parsed["response"]["frames"]][-1] == "message_stop"
        projected = native.CaptureResponse("messages", answer.content, True)
        assert projected.completed and json.loads(projected.body_json)["content"] == [{"type": "text", "text": "Hello"}]


    def test_shutdown_reports_a_drain_past_its_deadline(self, control_plane, capfd):
        collector = native.CaptureCollector(collector_config(), Sink())
        # A capture that nothing settles keeps the drain from finishing.
        assert collector.begin(json.dumps({"request_id": "stuck", "scope": SCOPE, "protocol": "chat_completions",
                                           "context": {"schema_version": 1, "request": {}}}))
        with serving(control_plane, capture=collector, graceful_timeout_seconds=0.1):
            pass
        assert capfd.readouterr().err.count("capture delivery exceeded the graceful shutdown deadline\n") == 1
        collector.settle("stuck", False, False)
        assert collector.close(5)


class TestAnswersBeforeTheWaterfall:
    """An answer a route gives before its waterfall runs is not the request's to capture: the
    capture is handed on without a response."""

    @pytest.mark.parametrize("route", ["chat", "responses"])
    def test_a_changed_alias_revision_is_not_teed(self, control_plane, provider, collector, sink, route):
        if route == "chat":
            host = Host(control_plane, provider, collector)
            path, body, request_id = "/v1/chat/completions", {"model": ALIAS, "messages": MESSAGES}, "req-1"
        else:
            host = Host(control_plane, provider, collector, protocol="responses",
                        admission_of=lambda arg: responses_route.admission_for(arg, provider.url, "openai_compatible"))
            path, body, request_id = "/v1/responses", {"model": ALIAS, "input": "hi"}, responses_route.REQUEST_ID
        # The key was claimed under another revision of the alias than the one admitted.
        control_plane.default("claim_scope", {
            "organization_id": "org", "identity_id": "id", "alias_revision_id": "rev-0", "surface": route,
            "caller_operation_sha256": "op", "canonical_request_sha256": "body", "guardrail_revision": "g-1"})
        with serving(control_plane, capture=collector) as running:
            answer = httpx.post(running.url + path, json=body, timeout=30,
                                headers={"authorization": "Bearer " + KEY, "idempotency-key": "op-1"})
            assert answer.status_code == 409, answer.text
            record = sink.one()
        parsed = json.loads(record)
        assert parsed["request"] == host.begun[request_id]
        assert (parsed["response"], parsed["deployment_id"]) == (None, None)
        assert provider.requests == []


class GatedSink(Sink):
    """Holds the worker inside its first call until `gate` is set, then refuses (raises) or takes
    that record; every later record is taken."""

    def __init__(self, refuse_first: bool):
        super().__init__()
        self.gate = threading.Event()
        self.refuse_first = refuse_first

    def __call__(self, record: str):
        first = not self.records
        super().__call__(record)
        if first:
            self.gate.wait(30)
            if self.refuse_first:
                raise RuntimeError("destination down")


class TestCaptureCheckpoint:
    """With settlement required, a started answer goes out only once the destination took its
    prompt; otherwise the client gets an error and the provider stream is given up."""

    def test_the_answer_waits_for_the_destination_to_take_the_prompt(self, control_plane, provider):
        sink = GatedSink(refuse_first=False)
        collector = native.CaptureCollector(collector_config(), sink)
        Host(control_plane, provider, collector)
        provider.default(Response.sse(TEXT_STREAM))
        answers = []
        with serving(control_plane, capture=collector) as running:
            client = threading.Thread(target=lambda: answers.append(
                post(running, {"model": ALIAS, "messages": MESSAGES, "stream": True})))
            client.start()
            assert sink.arrives(1)
            # The provider answered, but nothing goes to the client while the destination holds it.
            assert provider.requests and not answers
            sink.gate.set()
            client.join(30)
            [answer] = answers
            assert answer.status_code == 200 and sse_frames(answer.text)[-1] == "[DONE]"
            record = sink.checkpointed()
        assert json.loads(record)["response"]["frames"] == sse_frames(answer.text)
        assert [c.payload["outcome"] for c in control_plane.calls_of("settle")] == ["completed"]
        assert collector.close(5)

    @pytest.mark.parametrize("refuse, config, status, code, message", [
        (True, {}, 500, "internal_error",
         "The gateway request failed. Retry the request; if this persists, ask the gateway operator to inspect the "
         "server logs."),
        (False, {"request_timeout_seconds": 0.5}, 503, "deadline_exceeded", "capture checkpoint deadline exceeded"),
    ], ids=["refused", "past the deadline"])
    def test_a_checkpoint_not_taken_fails_the_request(self, control_plane, provider, refuse, config, status, code,
                                                       message):
        sink = GatedSink(refuse_first=refuse)
        collector = native.CaptureCollector(collector_config(), sink)
        host = Host(control_plane, provider, collector)
        provider.default(Response.sse(TEXT_STREAM, delay=[0.0, 30.0, 0.0, 0.0, 0.0]))
        with serving(control_plane, capture=collector, **config) as running:
            if refuse:
                sink.gate.set()
            answer = post(running, {"model": ALIAS, "messages": MESSAGES, "stream": True})
            sink.gate.set()
            assert (answer.status_code, answer.json()["error"]["code"]) == (status, code)
            assert answer.json()["error"]["message"] == message
            # The stream that waited is given up: the provider sees its connection closed.
            assert wait_for(lambda: provider.requests[0].client_closed)
            [settled] = [c.payload for c in control_plane.calls_of("settle")]
            assert control_plane.calls_of("abandon") == []
            if refuse:
                assert settled["outcome"] == "failed"
                assert settled["failure"]["failure_class"] == "internal"
                assert settled["failure"]["safe_message"] == "capture checkpoint failed"
            # The capture is handed on without a response once the host settled it.
            assert sink.arrives(2)
            checkpoint, record = sink.records
        assert json.loads(record)["request"] == host.begun["req-1"]
        assert json.loads(record)["response"] is None
        assert_checkpoint_of(checkpoint, record)
        assert collector.counts()[2:4] == ((1, 1) if refuse else (2, 0))
        assert collector.close(5)


class TestIntakeBounds:
    def test_a_message_list_over_the_envelope_cap_is_cut_to_the_placeholder(self):
        sink = Sink()
        collector = native.CaptureCollector(collector_config(
            truncate_request=True, maximum_request_bytes=8_388_608, maximum_pending_bytes=64 << 20,
            delivery={"maximum_records": 8, "maximum_bytes": 6 * (16 << 20) + 256, "maximum_record_bytes": 16 << 20}),
            sink)
        messages = [{"role": "user", "content": "x" * 4000} for _ in range(1100)]
        request = {"request_id": "big", "scope": SCOPE, "protocol": "chat_completions",
                   "context": {"schema_version": 1, "request": {"messages": messages}}}
        assert collector.begin(json.dumps(request))
        collector.settle("big", True, False)
        context = json.loads(sink.one())["request"]["context"]
        size = len(compact(messages))
        assert context["request"]["messages"] == [{
            "role": "system", "truncated": True,
            "content": f"[1100 messages ({size} bytes) not captured: over the 4 MiB cap even with every string "
                       "truncated]"}]
        assert context["capture_limits"] == {"messages_truncated": True, "messages_bytes": size,
                                             "messages_truncated_strings": 0, "messages_dropped": 1100}
        assert collector.close(5)

    def test_a_request_still_over_its_limit_after_every_cut_is_not_captured(self):
        collector = native.CaptureCollector(collector_config(truncate_request=True, maximum_request_bytes=600),
                                            Sink())
        messages = [{"role": "user", "content": "m" * 100} for _ in range(40)]
        request = {"request_id": "r", "scope": SCOPE, "protocol": "chat_completions",
                   "context": {"schema_version": 1, "request": {"messages": messages, "x": "y" * 5000}}}
        assert collector.begin(json.dumps(request))  # cut to the final placeholder, within 600 bytes
        tiny = native.CaptureCollector(collector_config(truncate_request=True, maximum_request_bytes=200), Sink())
        assert not tiny.begin(json.dumps({**request, "request_id": "s"}))
        assert tiny.counts()[5] == 1


class TestServedAudio:
    """The audio routes hand their answer to the capture of the admitted request id, as the model
    routes do; they have no relay, so the record holds the body the client received."""

    def host(self, control_plane, collector, method, admit):
        def admitted(arg: str) -> str:
            reply = admit(arg)
            request = {"request_id": json.loads(reply)["request_id"], "scope": SCOPE,
                       "protocol": "chat_completions", "context": {"schema_version": 1, "request": {}}}
            assert collector.begin(json.dumps(request))
            return reply

        def settle(arg: str) -> str:
            collector.settle(json.loads(arg)["request_id"], True, True)
            return "{}"

        control_plane.default(method, admitted)
        control_plane.default("settle", settle)
        control_plane.default("abandon", settle)

    @pytest.fixture
    def audio_plane(self, control_plane):
        control_plane.default("authenticate", authenticate)
        control_plane.script("start_attempt", {"attempt_id": "att-1", "route_depth": 0})
        control_plane.default("start_attempt", {"exhausted": True})
        return control_plane

    @pytest.mark.skipif(not audio.ap.have_tools(), reason="sox makes the sample file")
    def test_a_transcription_is_recorded_with_its_body(self, audio_plane, provider, collector, sink, tmp_path):
        self.host(audio_plane, collector, "admit_transcription", audio.admit_transcription(provider.url))
        provider.script("/v1/audio/transcriptions", audio.ap.openai_transcription(duration=1.0))
        wav = audio.ap.sox_tone(tmp_path, "t.wav", 1.0)
        with serving(audio_plane, capture=collector) as running:
            answer = audio.post(running, "/v1/audio/transcriptions", files={"file": ("t.wav", wav)},
                                data={"model": "gw-audio"})
            assert answer.status_code == 200, answer.text
            record = json.loads(sink.one())
        assert record["request"]["request_id"] == "req-9f3-A"
        assert record["response"] == {"kind": "json", "status": 200, "body": answer.json(), "source_json": None}
        assert collector.counts()[2] == 1

    def test_speech_audio_is_no_json_response(self, audio_plane, provider, collector, sink):
        self.host(audio_plane, collector, "admit_speech", audio.admit_speech(provider.url))
        provider.script("/speech", audio.ap.speech_audio(b"ID3-audio", "audio/mpeg"))
        with serving(audio_plane, capture=collector) as running:
            answer = audio.post(running, "/v1/audio/speech", content='{"model":"gw-tts","input":"Hello"}',
                                headers={"content-type": "application/json"})
            assert answer.status_code == 200 and answer.content == b"ID3-audio"
            record = json.loads(sink.one())
        assert (record["request"]["request_id"], record["response"]) == ("req-9f3-A", None)


class TestResponseMemory:
    """The collector's response memory: a body whose capture cannot be kept never reaches the
    client whole, and a body waits for memory that another one holds."""

    @pytest.mark.parametrize("stream", [True, False])
    def test_a_capture_that_cannot_keep_the_answer_cuts_the_client_body(self, control_plane, provider, stream):
        # The pending bound holds the request, but never the request and a body's buffer as well;
        # nor does the delivery limit, should the host settle before the body ends.
        sink = Sink()
        collector = native.CaptureCollector(collector_config(
            delivery={"maximum_records": 8, "maximum_bytes": 6 * 4096 + 256, "maximum_record_bytes": 4096},
            maximum_pending_bytes=4096, maximum_response_bytes=4096, maximum_request_bytes=4096,
            settlement_required=False), sink)
        Host(control_plane, provider, collector)
        provider.default(Response.sse(TEXT_STREAM))
        try:
            with serving(control_plane, capture=collector) as running:
                received = b""
                with pytest.raises(httpx.RemoteProtocolError):
                    with httpx.stream("POST", running.url + "/v1/chat/completions",
                                      json={"model": ALIAS, "messages": MESSAGES, "stream": stream},
                                      headers={"authorization": "Bearer " + KEY}, timeout=30) as answer:
                        assert answer.status_code == 200
                        for piece in answer.iter_raw():
                            received += piece
                if stream:
                    # Every event the client was sent, then the body breaks off.
                    assert received.endswith(b"data: [DONE]\n\n")
                else:
                    assert received == b""
        finally:
            collector.close(5)
        assert sink.records == []
        overloads, skips = collector.counts()[4:]
        assert overloads + skips == 1

    def test_a_body_waits_for_memory_that_another_still_holds(self, control_plane, provider):
        # One streaming body at a time; a finished body keeps its buffer's memory until it is
        # delivered, which waits here for the host's settle of the first request. The memory is
        # one whole body and 1,024 bytes more, fewer than the first body's buffer keeps (its bytes
        # and 4,095 of growth room), so the second finds no whole body's memory beside it. The
        # prompt checkpoints count against the pending bytes, not against this memory.
        sink = Sink()
        collector = native.CaptureCollector(collector_config(
            maximum_response_bytes=1 << 16, maximum_pending_bytes=(1 << 16) + 1024, maximum_request_bytes=4096), sink)
        ids = iter(["req-1", "req-2"])
        host = Host(control_plane, provider, collector,
                    admission_of=lambda arg: admission_for(arg, provider.url, request_id=next(ids)))
        control_plane.script("start_attempt", {"attempt_id": "att-2", "route_depth": 0})
        settled = []

        def settle(arg: str) -> str:
            request_id = json.loads(arg)["request_id"]
            settled.append(request_id)
            if request_id != "req-1":
                collector.settle(request_id, True, True)
            return "{}"

        control_plane.default("settle", settle)
        provider.default(Response.sse(TEXT_STREAM))
        second = {}
        try:
            with serving(control_plane, capture=collector) as running:
                first = post(running, {"model": ALIAS, "messages": MESSAGES, "stream": True})
                assert first.status_code == 200
                assert wait_for(lambda: settled == ["req-1"])
                thread = threading.Thread(target=lambda: second.setdefault(
                    "answer", post(running, {"model": ALIAS, "messages": MESSAGES, "stream": True})))
                thread.start()
                assert wait_for(lambda: len(provider.requests) == 2)
                assert provider.requests[1].wait_answered()
                # The provider has answered; the client's body still waits for the memory (only
                # the prompt checkpoints have gone out).
                finals = lambda: [json.loads(r) for r in sink.records if json.loads(r)["response"] is not None]
                assert thread.is_alive() and finals() == []
                collector.settle("req-1", True, True)
                thread.join(30)
                assert not thread.is_alive()
                assert wait_for(lambda: len(finals()) == 2)
        finally:
            collector.close(5)
        assert second["answer"].status_code == 200
        assert second["answer"].text.endswith("data: [DONE]\n\n")
        assert [r["request"]["request_id"] for r in finals()] == ["req-1", "req-2"]
        frames = sse_frames(second["answer"].text)
        assert finals()[1]["response"]["frames"] == frames
        assert host.begun.keys() == {"req-1", "req-2"}
