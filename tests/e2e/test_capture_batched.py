"""CaptureCollector.batched: its bounds and spill directory, groups of updates with one
acknowledgement each, updates offered again after a refusal, records that can never be written,
back-pressure, bytes output and split records with their part files."""

from __future__ import annotations

import json
import os
import stat
import threading

import pytest

import cvn_gateway_native as native

SCOPE = {"organization_id": "org", "identity_id": "who", "application_id": "app"}
R = 65536
PREP = 10_502_144


def config(spill=None, **overrides) -> dict:
    base = {"delivery": {"maximum_records": 128, "maximum_bytes": 6 * R + PREP, "maximum_record_bytes": R},
            "maximum_pending_records": 256, "maximum_pending_bytes": 8 << 20, "maximum_request_bytes": 1 << 16,
            "maximum_response_bytes": 1 << 16, "ttl_seconds": 60, "settlement_required": True,
            "asynchronous_delivery": True}
    for key, value in overrides.items():
        (base["delivery"] if key in base["delivery"] else base)[key] = value
    if spill is not None:
        base["spill"] = spill
    return base


def spill(path, **overrides) -> dict:
    return {"directory": str(path), "maximum_bytes": 1 << 24, "maximum_queued_bytes": 1 << 20,
            "maximum_inflight_bytes": 1 << 20, "part_threshold_bytes": 4096, **overrides}


def request(request_id="r1", request_body=None) -> str:
    return json.dumps({"request_id": request_id, "scope": SCOPE, "protocol": "chat_completions", "model_id": None,
                       "context": {"schema_version": 1,
                                   "request": request_body if request_body is not None else {"n": 1}}})


class Sink:
    """Answers each call from `answers` (a callable of the tuple), recording every tuple."""

    def __init__(self, answer=None, gate: threading.Event | None = None):
        self.calls: list[tuple] = []
        self.answer = answer or (lambda updates: [True] * len(updates))
        self.gate = gate
        self.called = threading.Condition()
        self.entered = threading.Event()  # a call has begun (before the gate)

    def __call__(self, updates):
        self.entered.set()
        if self.gate is not None:
            assert self.gate.wait(30)
        with self.called:
            self.calls.append(updates)
            self.called.notify_all()
        return self.answer(updates)

    def wait_calls(self, n: int):
        with self.called:
            assert self.called.wait_for(lambda: len(self.calls) >= n, 30)

    def ids(self, call) -> list[str]:
        return [json.loads(u)["request"]["request_id"] for u in call]


def settle_all(collector, ids, body=None):
    for request_id in ids:
        assert collector.begin(request(request_id, body))
        collector.settle(request_id, True, False)


def settle_together(collector, sink, ids):
    """Settles `ids` while the worker waits at the sink's closed gate with a first record, "r0",
    so that they reach the sink together in its next call; then opens the gate."""
    settle_all(collector, ["r0"])
    assert sink.entered.wait(30)
    settle_all(collector, ids)
    sink.gate.set()


def batched(sink, **overrides):
    return native.CaptureCollector.batched(json.dumps(config(**overrides)), sink)


class TestConstruction:
    @pytest.mark.parametrize("edit, message", [
        ({"directory": " \t"}, "invalid capture spill bounds"),
        ({"maximum_bytes": (1 << 20) - 1}, "invalid capture spill bounds"),
        ({"maximum_queued_bytes": 65_535}, "invalid capture spill bounds"),
        ({"maximum_queued_bytes": 1_073_741_825}, "invalid capture spill bounds"),
        ({"maximum_inflight_bytes": 1_073_741_825}, "invalid capture spill bounds"),
        ({"part_threshold_bytes": 4095}, "invalid capture spill bounds"),
        ({"part_threshold_bytes": 67_108_865}, "invalid capture spill bounds"),
    ])
    def test_spill_bounds_refused_before_anything_is_created(self, tmp_path, edit, message):
        directory = tmp_path / "spill"
        with pytest.raises(ValueError, match=f"^{message}$"):
            native.CaptureCollector.batched(json.dumps(config(spill(directory, **edit))), print)
        assert not directory.exists()

    @pytest.mark.parametrize("spilled, overrides, message", [
        (False, {"maximum_bytes": 6 * R + PREP - 1}, "capture byte budget must fit destination preparation and one record"),
        (False, {"maximum_record_bytes": 1, "maximum_bytes": 10_502_149},
         "capture byte budget must fit destination preparation and one record"),
        (False, {"maximum_request_bytes": 8_388_609, "maximum_pending_bytes": 16 << 20}, "invalid capture collector bounds"),
        (True, {"maximum_request_bytes": 134_217_729}, "invalid capture collector bounds"),
        (True, {"maximum_records": 0}, "invalid capture delivery bounds"),
        (False, {"ttl_seconds": 3601}, "invalid capture collector bounds"),
    ])
    def test_bounds_refused(self, tmp_path, spilled, overrides, message):
        settings = spill(tmp_path / "spill") if spilled else None
        with pytest.raises(ValueError, match=f"^{message}$"):
            native.CaptureCollector.batched(json.dumps(config(settings, **overrides)), print)

    @pytest.mark.parametrize("spilled, overrides", [
        (False, {"maximum_record_bytes": 1, "maximum_bytes": 10_502_150}),
        (False, {"maximum_record_bytes": 16_777_216, "maximum_bytes": 111_165_440}),
        (True, {"maximum_request_bytes": 134_217_728, "maximum_pending_bytes": 1 << 20,
                "maximum_response_bytes": 1 << 20}),
        (True, {"part_threshold_bytes": 67_108_864}),
        (False, {"ttl_seconds": 1}),
    ])
    def test_bounds_at_their_edges_accepted(self, tmp_path, spilled, overrides):
        settings = spill(tmp_path / "spill", **{k: v for k, v in overrides.items() if k == "part_threshold_bytes"}) \
            if spilled else None
        rest = {k: v for k, v in overrides.items() if k != "part_threshold_bytes"}
        collector = native.CaptureCollector.batched(json.dumps(config(settings, **rest)), print)
        assert collector.close(10)

    def test_arguments(self):
        with pytest.raises(ValueError, match="^capture batch sink must be callable$"):
            native.CaptureCollector.batched("{}", 5)
        with pytest.raises(ValueError, match="^invalid capture configuration$"):
            native.CaptureCollector.batched("{}", print)
        with pytest.raises(TypeError):
            native.CaptureCollector.batched(json.dumps(config()), print, True)
        with pytest.raises(TypeError):
            native.CaptureCollector.batched(json.dumps(config()), print, bytes_output=1)
        # The flags are converted before the sink is checked.
        with pytest.raises(TypeError):
            native.CaptureCollector.batched("{}", 5, completion_references=1)

    def test_spill_directory_is_owner_only_and_only_a_lone_collector_purges_it(self, tmp_path):
        directory = tmp_path / "a" / "spill"
        first = native.CaptureCollector.batched(json.dumps(config(spill(directory))), print)
        assert stat.S_IMODE(os.stat(directory).st_mode) == 0o700
        assert stat.S_IMODE(os.stat(tmp_path / "a").st_mode) == 0o700
        live = directory / "cvn-capture-77-1"
        live.write_text("x")
        second = native.CaptureCollector.batched(json.dumps(config(spill(directory))), print)
        assert live.exists(), "a live collector's files survive a second collector on the directory"
        for collector in (first, second):
            assert collector.close(10)
        del first, second, collector
        (directory / "keep.txt").write_text("y")
        (directory / "cvn-capture-sub").mkdir()
        third = native.CaptureCollector.batched(json.dumps(config(spill(directory))), print)
        assert not live.exists()
        assert (directory / "keep.txt").exists() and (directory / "cvn-capture-sub").is_dir()
        assert third.close(10)


class TestAcknowledgements:
    def test_every_true_commits_and_a_false_is_offered_again_with_the_same_object(self):
        answers = iter([[True], [True, False]])
        sink = Sink(lambda updates: next(answers, [True] * len(updates)), threading.Event())
        collector = batched(sink)
        settle_together(collector, sink, ["r1", "r2"])
        assert collector.close(30)
        first, second = sink.calls[1], sink.calls[2]
        assert sink.ids(first) == ["r1", "r2"] and sink.ids(second) == ["r2"]
        assert second[0] is first[1], "a retained update is passed again unchanged"
        assert collector.counts() == (0, 0, 3, 1, 0, 0)

    @pytest.mark.parametrize("answer", ["ab", None, 1, [True], [1, 1], [True, True, True], [True, "yes"]],
                             ids=["str", "none", "int", "short", "ints", "long", "not-bool"])
    def test_an_unusable_answer_delivers_nothing_of_the_call(self, answer):
        answers = iter([[True], answer])
        sink = Sink(lambda updates: next(answers, [True] * len(updates)), threading.Event())
        collector = batched(sink)
        settle_together(collector, sink, ["r1", "r2"])
        assert collector.close(30)
        assert [sink.ids(c) for c in sink.calls] == [["r0"], ["r1", "r2"], ["r1", "r2"]]
        assert collector.counts() == (0, 0, 3, 2, 0, 0)

    def test_a_raising_sink_keeps_its_updates(self):
        raised = []

        def answer(updates):
            if not raised:
                raised.append(1)
                raise RuntimeError("sink down")
            return (True,) * len(updates)

        gate = threading.Event()
        sink = Sink(answer, gate)
        collector = batched(sink)
        settle_all(collector, ["r1"])
        gate.set()
        assert collector.close(30)
        assert len(sink.calls) == 2 and collector.counts() == (0, 0, 1, 1, 0, 0)

    def test_a_sink_that_never_accepts_does_not_hold_close_or_release(self):
        sink = Sink(lambda updates: [False] * len(updates))
        collector = batched(sink)
        settle_all(collector, ["r1"])
        sink.wait_calls(1)
        assert not collector.close(0.2)
        pending, size, successes, failures, *_ = collector.counts()
        assert pending == 1 and successes == 0 and failures >= 1
        del collector  # the worker gives the refused record up instead of offering it forever


class TestGroups:
    def test_a_call_carries_at_most_64_updates(self):
        sink = Sink(gate=threading.Event())
        collector = batched(sink)
        settle_together(collector, sink, [f"r{i}" for i in range(1, 101)])
        assert collector.close(30)
        sizes = [len(c) for c in sink.calls]
        assert sum(sizes) == 101 and max(sizes) == 64
        assert collector.counts() == (0, 0, 101, 0, 0, 0)

    def test_no_call_carries_more_than_maximum_records(self):
        sink = Sink(gate=threading.Event())
        collector = batched(sink, maximum_records=10)
        settle_together(collector, sink, [f"r{i}" for i in range(1, 30)])
        assert collector.close(30)
        assert max(len(c) for c in sink.calls) == 10
        assert [i for c in sink.calls for i in sink.ids(c)] == [f"r{i}" for i in range(30)]

    def test_bytes_output_carries_the_same_text_as_str(self):
        texts = {}
        for bytes_output in (False, True):
            sink = Sink()
            collector = native.CaptureCollector.batched(json.dumps(config()), sink, bytes_output=bytes_output)
            settle_all(collector, ["r1"])
            assert collector.close(30)
            [[update]] = sink.calls
            assert isinstance(update, bytes if bytes_output else str)
            record = json.loads(update)
            del record["captured_at"]
            texts[bytes_output] = record
        assert texts[False] == texts[True]


class TestPoisonAndBackPressure:
    def test_a_record_that_can_never_be_written_is_one_failure_and_is_dropped(self):
        sink = Sink()
        collector = batched(sink, maximum_record_bytes=1024, maximum_bytes=64 << 20)
        assert collector.begin(request("big", {"t": "x" * 2000}))
        collector.settle("big", True, False)
        settle_all(collector, ["r1"])
        assert collector.close(30)
        assert [sink.ids(c) for c in sink.calls] == [["r1"]]
        assert collector.counts() == (0, 0, 1, 1, 0, 0)

    def test_a_slow_sink_holds_intake_at_the_pending_record_limit(self):
        gate = threading.Event()
        sink = Sink(gate=gate)
        collector = batched(sink, maximum_records=1, maximum_pending_records=2)
        settle_all(collector, ["r1", "r2"])
        assert not collector.begin(request("r3")), "two records wait for the slow sink"
        pending, size, *_, skips = collector.counts()
        assert pending == 2 and size > 0 and skips == 1
        gate.set()
        assert collector.close(30)
        assert [sink.ids(c) for c in sink.calls] == [["r1"], ["r2"]]
        assert collector.counts() == (0, 0, 2, 0, 0, 1)

    def test_a_waiting_settle_returns_once_its_record_is_committed(self):
        answers = iter([[False]])
        gate = threading.Event()
        sink = Sink(lambda updates: next(answers, [True] * len(updates)), gate)
        collector = batched(sink, maximum_records=1, asynchronous_delivery=False)
        for request_id in ("r1", "r2"):
            assert collector.begin(request(request_id))
        first = threading.Thread(target=collector.settle, args=("r1", True, False))
        first.start()
        assert sink.entered.wait(30)  # r1 is in flight before r2 is settled
        second = threading.Thread(target=collector.settle, args=("r2", True, False))
        second.start()
        second.join(0.2)
        assert first.is_alive() and second.is_alive(), "one record in flight holds the other back"
        gate.set()
        first.join(30)
        second.join(30)
        assert [i for c in sink.calls for i in sink.ids(c)] == ["r1", "r1", "r2"]
        assert collector.counts() == (0, 0, 2, 1, 0, 0)


class TestSplit:
    def test_a_record_over_its_limit_arrives_split_with_its_parts(self, tmp_path):
        directory = tmp_path / "spill"
        seen = []

        def answer(updates):
            for update in updates:
                kind, head, key, parts = update
                seen.append((kind, head, key, [(k, p, n, open(p, "rb").read()) for k, p, n in parts]))
            return [True] * len(updates)

        sink = Sink(answer)
        collector = native.CaptureCollector.batched(
            json.dumps(config(spill(directory), maximum_record_bytes=8192, maximum_bytes=64 << 20)), sink)
        messages = [{"role": "user", "content": "hello \"there\"\n"}]
        long_text = "y" * 5000
        assert collector.begin(request("r1", {"messages": messages, "note": long_text, "short": "z" * 4095}))
        collector.settle("r1", True, False)
        assert collector.close(30)
        [(kind, head, key, parts)] = seen
        assert kind == "split" and isinstance(head, bytes)
        assert key.startswith("$corvane_capture_part_") and len(key) == len("$corvane_capture_part_") + 24
        record = json.loads(head)
        inner = record["request"]["context"]["request"]
        assert inner["messages"] == {key: 0} and inner["note"] == {key: 1} and inner["short"] == "z" * 4095
        assert list(inner) == ["note", "short", "messages"]
        assert [(k, n) for k, _, n, _ in parts] == [("json", len(parts[0][3])), ("json", 5002)]
        assert json.loads(parts[0][3]) == messages
        assert parts[0][3] == json.dumps(messages, separators=(",", ":"), ensure_ascii=False).encode()
        assert parts[1][3] == b'"' + long_text.encode() + b'"'
        assert all(not os.path.exists(p) for _, p, _, _ in parts), "committed parts leave the directory"

    def test_a_large_request_has_its_messages_written_ahead_and_is_split_though_it_fits(self, tmp_path):
        updates, contents = [], []

        def answer(got):
            for update in got:
                updates.append(update)
                if isinstance(update, tuple):
                    contents.extend(open(p, "rb").read() for _, p, _ in update[3])
            return [True] * len(got)

        sink = Sink(answer)
        collector = native.CaptureCollector.batched(
            json.dumps(config(spill(tmp_path / "s"), maximum_record_bytes=16384, maximum_bytes=64 << 20)), sink)
        messages = [{"role": "user", "content": f"m{i}" * 50} for i in range(50)]
        assert collector.begin(request("r1", {"messages": messages}))
        collector.settle("r1", True, False)
        assert collector.begin(request("r2", {"messages": messages[:2]}))
        collector.settle("r2", True, False)
        assert collector.close(30)
        first, second = updates
        kind, head, key, [(part_kind, path, size)] = first
        assert kind == "split" and part_kind == "json"
        assert contents == [json.dumps(messages, separators=(",", ":")).encode()] and size == len(contents[0])
        assert json.loads(head)["request"]["context"]["request"] == {"messages": {key: 0}}
        assert isinstance(second, str), "a small request travels whole"
        assert json.loads(second)["request"]["context"]["request"]["messages"] == messages[:2]

    @staticmethod
    def reading_sink(seen: list) -> Sink:
        """Reads each split's parts inside the call, while they exist: (record, key, [(path, bytes)])."""
        def answer(updates):
            for kind, head, key, parts in updates:
                seen.append((json.loads(head), key, [(p, open(p, "rb").read()) for _, p, _ in parts]))
            return [True] * len(updates)

        return Sink(answer)

    def test_a_request_larger_than_the_pending_bytes_is_kept_with_its_messages_in_a_part(self, tmp_path):
        # A request of 128 MiB with 1 MiB of pending bytes is an accepted configuration: the
        # messages leave memory for a part file at intake, and only the rest is charged.
        seen = []
        collector = native.CaptureCollector.batched(json.dumps(config(
            spill(tmp_path / "s", maximum_inflight_bytes=64 << 20), maximum_request_bytes=134_217_728,
            maximum_pending_bytes=1 << 20, maximum_response_bytes=1 << 20, maximum_bytes=64 << 20)),
            self.reading_sink(seen))
        messages = [{"role": "user", "content": f"{i:04d}" * 250} for i in range(3000)]
        assert collector.begin(request("big", {"messages": messages, "model": "m"}))
        collector.settle("big", True, False)
        assert collector.close(30)
        [(record, key, [(_, part)])] = seen
        assert record["request"]["context"]["request"] == {"model": "m", "messages": {key: 0}}
        assert json.loads(part) == messages
        assert collector.counts() == (0, 0, 1, 0, 0, 0)

    def test_parts_are_read_from_the_directory_written_though_its_name_was_taken_over(self, tmp_path):
        from test_route_chat import wait_for

        directory = tmp_path / "spill"
        seen = []
        collector = native.CaptureCollector.batched(json.dumps(config(
            spill(directory), maximum_record_bytes=16384, maximum_bytes=64 << 20)), self.reading_sink(seen))
        messages = [{"role": "user", "content": f"m{i}" * 50} for i in range(50)]
        assert collector.begin(request("r1", {"messages": messages, "note": "n" * 5000}))
        # The messages part is written at intake; then the directory is renamed away and a link
        # to a planted directory, holding a file of that part's name, takes its place.
        assert wait_for(lambda: [n for n in os.listdir(directory) if n.startswith("cvn-capture-")])
        [name] = [n for n in os.listdir(directory) if n.startswith("cvn-capture-")]
        planted = tmp_path / "planted"
        planted.mkdir()
        (planted / name).write_bytes(b'"planted"')
        os.rename(directory, tmp_path / "moved")
        os.symlink(planted, directory)
        collector.settle("r1", True, False)
        assert collector.close(30)
        [(record, key, parts)] = seen
        assert [json.loads(content) for _, content in parts] == [messages, "n" * 5000]
        for path, _ in parts:
            assert os.path.dirname(os.path.realpath(path)) == str(tmp_path / "moved")
        assert collector.counts() == (0, 0, 1, 0, 0, 0)

    def test_a_context_at_the_deepest_nesting_taken_in_is_split(self, tmp_path):
        # The split builds the record around the context: it adds no nesting that the reader
        # would have to take again.
        seen = []
        collector = native.CaptureCollector.batched(json.dumps(config(
            spill(tmp_path / "s"), maximum_record_bytes=4096, maximum_bytes=64 << 20)), self.reading_sink(seen))
        for depth in range(130, 100, -1):
            body = '{"messages":[],"note":"' + "n" * 5000 + '","deep":' + "[" * depth + "]" * depth + "}"
            if collector.begin('{"request_id":"deep","scope":' + json.dumps(SCOPE) + ',"protocol":"chat_completions",'
                               '"context":{"schema_version":1,"request":' + body + "}}"):
                break
        else:
            pytest.fail("no nesting taken in")
        collector.settle("deep", True, False)
        assert collector.close(30)
        [(record, key, _)] = seen
        levels, value = 0, record["request"]["context"]["request"]["deep"]
        while isinstance(value, list):
            levels, value = levels + 1, (value[0] if value else None)
        assert levels == depth
        assert collector.counts()[2:4] == (1, 0)

    def test_two_splits_of_one_request_id_get_different_keys(self, tmp_path):
        keys = []
        sink = Sink(lambda updates: keys.extend(u[2] for u in updates) or [True] * len(updates))
        collector = native.CaptureCollector.batched(
            json.dumps(config(spill(tmp_path / "s"), maximum_record_bytes=1024, maximum_bytes=64 << 20)), sink)
        for _ in range(2):
            assert collector.begin(request("same", {"messages": [], "t": "x" * 5000}))
            collector.settle("same", True, False)
        assert collector.close(30)
        assert len(keys) == 2 and keys[0] != keys[1]


def serve_captured(control_plane, provider, tmp_path, stream, body, relay=None, limits=None, **spill_settings):
    """One served chat answer captured by a batched collector with a spill directory (a memory
    limit of 1 KiB per body): the client's answer, the host, and every update, a split one with
    its parts' contents read while they exist."""
    from support.fake_provider import Response
    from test_capture_served import Host, post
    from test_serve import serving

    updates = []

    def answer(got):
        for update in got:
            if isinstance(update, str):
                updates.append(json.loads(update))
                continue
            kind, head, key, parts = update
            updates.append((json.loads(head), key, [(k, open(p, "rb").read(), n) for k, p, n in parts]))
        return [True] * len(got)

    collector = native.CaptureCollector.batched(json.dumps(config(
        spill(tmp_path / "spill", **spill_settings), maximum_response_bytes=1024, asynchronous_delivery=False,
        relay_metadata=relay is not None, **(limits or {}))), Sink(answer))
    host = Host(control_plane, provider, collector)
    provider.default(Response.sse(stream))
    with serving(control_plane, capture=collector) as running:
        client = post(running, body)
        assert client.status_code == 200
        if relay is not None:
            relay(collector)
    assert collector.close(30)
    assert collector.counts()[2:4] == (2, 0)
    # The stream started only after its prompt went ahead whole.
    checkpoint, final = updates
    assert (checkpoint["request"], checkpoint["response"]) == (host.begun["req-1"], None)
    return client, final


def resolved(update):
    """A final update as one record: the value of each part in place of its marker."""
    if isinstance(update, dict):
        return update
    record, key, parts = update

    def walk(value):
        if isinstance(value, dict):
            if list(value) == [key]:
                kind, content, _ = parts[value[key]]
                return json.loads(content) if kind == "json" else [json.loads(l) for l in content.splitlines()]
            return {k: walk(v) for k, v in value.items()}
        if isinstance(value, list):
            return [walk(v) for v in value]
        return value

    return walk(record)


class TestServedSpill:
    """Served chat answers past the memory limit go on to a spill file and reach the sink as parts;
    the client's body is unchanged."""

    @staticmethod
    def served(control_plane, provider, tmp_path, stream, body, relay=None, limits=None, **spill_settings):
        client, split = serve_captured(control_plane, provider, tmp_path, stream, body, relay, limits,
                                       **spill_settings)
        assert isinstance(split, tuple), "the final record is split"
        return client, split

    def test_a_long_stream_becomes_a_frames_part_holding_what_the_client_received(
            self, control_plane, provider, tmp_path):
        from support.provider_turns import compatible_chunk as chunk
        from test_capture_served import sse_frames
        from test_route_chat import ALIAS, MESSAGES

        stream = ([chunk({"role": "assistant", "content": ""})] + [chunk({"content": f"{i:03d}" * 40}) for i in range(40)]
                  + [chunk({}, "stop"), "data: [DONE]\n\n"])
        client, (record, key, parts) = self.served(
            control_plane, provider, tmp_path, stream, {"model": ALIAS, "messages": MESSAGES, "stream": True})
        response = record["response"]
        index = response["frames"][key]
        assert response == {"kind": "sse", "status": 200, "frames": {key: index}, "truncated": False,
                            "client_disconnected": False, "source_json": None}
        kind, lines, size = parts[index]
        assert kind == "frames" and size == len(lines)
        assert [json.loads(line) for line in lines.decode().splitlines()] == sse_frames(client.text)
        text = "".join(f["choices"][0]["delta"].get("content", "") for f in sse_frames(client.text)[:-1]
                       if f["choices"])
        assert text == "".join(f"{i:03d}" * 40 for i in range(40)), "the client's body is whole"

    def test_a_stream_past_the_spill_budget_loses_its_response_and_never_the_clients_bytes(
            self, control_plane, provider, tmp_path):
        from support.provider_turns import compatible_chunk as chunk
        from test_capture_served import sse_frames
        from test_route_chat import ALIAS, MESSAGES

        pieces = [f"{i:04d}" * 1000 for i in range(400)]  # about 1.6 MiB of stream
        stream = [chunk({"role": "assistant", "content": ""})] + [chunk({"content": p}) for p in pieces] + [
            chunk({}, "stop"), "data: [DONE]\n\n"]
        client, (record, key, parts) = self.served(
            control_plane, provider, tmp_path, stream, {"model": ALIAS, "messages": MESSAGES, "stream": True},
            maximum_bytes=1 << 20)
        received = sse_frames(client.text)
        assert "".join(f["choices"][0]["delta"].get("content", "") for f in received[:-1] if f["choices"]) == \
            "".join(pieces), "the client's body is whole"
        # Bytes lost to the budget (or to the writer's queue) leave either a truncated prefix of
        # the frames or, when the frames cannot be written beside the spill file, no response.
        response = record["response"]
        if response is None:
            assert record["provider_tool_calls_json"] is None
            assert [k for k, _, _ in parts] == ["json"], "only the messages part is left"
        else:
            assert response["truncated"] is True
            kind, lines, size = parts[response["frames"][key]]
            kept = [json.loads(line) for line in lines.decode().splitlines()]
            assert kind == "frames" and len(kept) < len(received) and kept == received[:len(kept)]

    def test_a_long_buffered_body_is_parsed_with_its_long_strings_in_parts(self, control_plane, provider, tmp_path):
        from support.provider_turns import compatible_chunk as chunk
        from test_route_chat import ALIAS, MESSAGES

        content = "w" * 5000
        stream = [chunk({"role": "assistant", "content": content}), chunk({}, "stop"), "data: [DONE]\n\n"]
        client, (record, key, parts) = self.served(
            control_plane, provider, tmp_path, stream, {"model": ALIAS, "messages": MESSAGES})
        response = record["response"]
        assert list(response) == ["kind", "status", "body", "source_json"]
        assert response["kind"] == "json" and response["status"] == 200 and response["source_json"] is None
        body = response["body"]
        marker = body["choices"][0]["message"]["content"]
        kind, literal, size = parts[marker[key]]
        assert kind == "json" and json.loads(literal) == content and size == len(literal)
        body["choices"][0]["message"]["content"] = content
        assert body == client.json()

    # Past the 3.5 MiB a transport keeps of a wire body inline: only the split's parts can hold it.
    @pytest.mark.parametrize("wire_body, kind", [
        (json.dumps({"model": "m", "messages": [{"role": "user", "content": "q" * 3_700_000}]}).encode(), "json"),
        (b"not json " + b"t" * 3_700_000, "text"),
    ])
    def test_a_long_wire_request_reaches_the_transport_with_its_long_strings_in_parts(
            self, control_plane, provider, tmp_path, wire_body, kind):
        from support.provider_turns import compatible_chunk as chunk
        from test_route_chat import ALIAS, MESSAGES

        def relay(collector):
            assert collector.claim_relay("req-1")
            metadata = {"wire_request": {"url": "https://provider/v1/chat/completions",
                                         "headers": {"Authorization": "Bearer sk-up"}},
                        "headers": [], "timing": None, "relay_completed": True, "client_disconnected": False}
            assert collector.finish_relay("req-1", json.dumps(metadata), wire_body)

        stream = [chunk({"role": "assistant", "content": "hi"}), chunk({}, "stop"), "data: [DONE]\n\n"]
        _, (record, key, parts) = self.served(
            control_plane, provider, tmp_path, stream, {"model": ALIAS, "messages": MESSAGES}, relay=relay,
            limits={"maximum_bytes": 64 << 20, "maximum_pending_bytes": 16 << 20})
        wire = record["transport"]["wire_request"]
        assert list(wire) == ["url", "headers", "body_kind", "body"]
        assert wire["headers"] == {"Authorization": "[redacted]"} and wire["body_kind"] == kind
        body = wire["body"]
        if kind == "json":
            marker = body["messages"][0]["content"]
            body["messages"][0]["content"] = None
            expected, moved = json.loads(wire_body), "q" * 3_700_000
            expected["messages"][0]["content"] = None
            assert body == expected
        else:
            marker, moved = body, wire_body.decode()
        part_kind, literal, size = parts[marker[key]]
        assert part_kind == "json" and json.loads(literal) == moved and size == len(literal)


class TestSpillResponseLimit:
    """With a spill directory the response limit is only the memory a body takes before it
    spills: what the relay adds beside the response, and the response prepared from a body kept
    in memory, are bounded by the pending bytes and the record's split."""

    @staticmethod
    def tool_call_stream(arguments: str) -> list[str]:
        from support.provider_turns import compatible_chunk as chunk

        return [chunk({"role": "assistant", "tool_calls": [
                    {"index": 0, "id": "call_1", "type": "function", "function": {"name": "lookup", "arguments": ""}}]}),
                chunk({"tool_calls": [{"index": 0, "function": {"arguments": arguments}}]}),
                chunk({}, "tool_calls"), "data: [DONE]\n\n"]

    def test_a_tool_call_longer_than_the_response_limit_is_kept(self, control_plane, provider, tmp_path):
        from test_route_chat import ALIAS, MESSAGES

        arguments = json.dumps({"q": "a" * 3000})
        client, final = serve_captured(control_plane, provider, tmp_path, self.tool_call_stream(arguments),
                                       {"model": ALIAS, "messages": MESSAGES, "stream": True})
        record = resolved(final)
        [call] = json.loads(record["provider_tool_calls_json"])
        assert (call["call_id"], call["name"], call["raw_arguments"]) == ("call_1", "lookup", arguments)
        assert record["response"]["truncated"] is False

    def test_frames_kept_in_memory_are_not_cut_to_the_response_limit(self, control_plane, provider, tmp_path):
        from support.provider_turns import compatible_chunk as chunk
        from test_capture_served import sse_frames
        from test_route_chat import ALIAS, MESSAGES

        # NULs make the prepared frames carry their source text too: twice the body's size.
        stream = [chunk({"role": "assistant", "content": ""}), chunk({"content": "\u0000" * 60}),
                  chunk({}, "stop"), "data: [DONE]\n\n"]
        client, final = serve_captured(control_plane, provider, tmp_path, stream,
                                       {"model": ALIAS, "messages": MESSAGES, "stream": True})
        assert len(client.content) <= 1024, "the body stays in memory"
        response = resolved(final)["response"]
        assert response["truncated"] is False
        assert len(response["frames"]) == len(sse_frames(client.text))
        assert json.loads(response["source_json"]) == sse_frames(client.text)
