"""CaptureCollector.sqlite: the local store's refusals, a file whose tables belong to another
store, served chat and Responses answers stored as rows, and captures that can never become a
row counted as failures without holding up the ones behind them."""

from __future__ import annotations

import hashlib
import json
import os
import sqlite3
import time

import httpx
import pytest

import cvn_gateway_native as native
from support.fake_provider import Response
from support.provider_turns import responses_response
from test_capture_served import SCOPE, Host, collector_config, compact, post
from test_route_chat import ALIAS, KEY, MESSAGES, TOOL_STREAM, admission_for, wait_for
from test_serve import serving
import test_responses_http as responses_route

BOUND = {"user_id": SCOPE["identity_id"], "application_id": SCOPE["application_id"]}


def policy(**overrides) -> dict:
    body = {"scope": BOUND, "enabled": True, "maximum_experiences": 100, "maximum_storage_bytes": 1 << 24,
            "maximum_experience_bytes": 1 << 20, "retention_seconds": 3600}
    body.update(overrides)
    return body


def local_json(path, bindings=None, queue_capacity=8) -> str:
    bindings = [{"alias": "main", "policy": policy()}] if bindings is None else bindings
    return json.dumps({"database_path": str(path), "bindings": bindings, "queue_capacity": queue_capacity})


def config(**overrides) -> str:
    return collector_config(**{"settlement_required": False, **overrides})


def rows(path) -> list[tuple]:
    with sqlite3.connect(path) as db:
        return db.execute("SELECT experience_id, user_id, application_id, response_id, captured_at, expires_at, "
                          "payload_bytes, payload FROM gateway_captures ORDER BY sequence").fetchall()


@pytest.fixture
def database(tmp_path):
    return tmp_path / "captures.db"


class TestOpening:
    @pytest.mark.parametrize("config_json, local, message", [
        (config(settlement_required=True), None, "local capture cannot require hosted settlement"),
        (config(), {"queue_capacity": 7}, "local delivery bounds must match"),
        (config(), {"database_path": "captures.db"}, "invalid bounded local gateway capture configuration"),
        (config(), {"extra": 1}, "invalid local capture configuration"),
        (config(), {"queue_capacity": "8"}, "invalid local capture configuration"),
        (config(), {"bindings": [{"alias": " ", "policy": policy()}]},
         "invalid bounded local gateway capture configuration"),
        (config(ttl_seconds=0), None, "invalid capture collector bounds"),
        (config(delivery={"maximum_records": 8, "maximum_bytes": 3 * 4096 + 1447, "maximum_record_bytes": 4096}),
         None, "capture byte budget must fit destination preparation and one record"),
    ])
    def test_refusals(self, database, config_json, local, message):
        body = json.loads(local_json(database))
        body.update(local or {})
        with pytest.raises(ValueError) as raised:
            native.CaptureCollector.sqlite(config_json, json.dumps(body))
        assert str(raised.value) == message

    @pytest.mark.parametrize("settings, message", [
        ({"maximum_bytes": 0}, "invalid capture spill bounds"),
        ({}, "capture spill requires a destination that accepts split records"),
    ], ids=["out of bounds", "within bounds"])
    def test_spill_settings_are_refused_before_the_database_exists(self, tmp_path, database, settings, message):
        spill = {"directory": str(tmp_path / "spill"), "maximum_bytes": 1 << 24, "maximum_queued_bytes": 1 << 20,
                 "maximum_inflight_bytes": 1 << 20, "part_threshold_bytes": 4096, **settings}
        with pytest.raises(ValueError) as raised:
            native.CaptureCollector.sqlite(config(spill=spill), local_json(database))
        assert str(raised.value) == message
        assert not database.exists() and not (tmp_path / "spill").exists()

    def test_no_enabled_binding_is_no_collector(self, database):
        bindings = [{"alias": "main", "policy": policy(enabled=False)}]
        assert native.CaptureCollector.sqlite(config(), local_json(database, bindings)) is None
        assert not database.exists()

    @pytest.mark.parametrize("tables, message", [
        (["CREATE TABLE notes (x)"],
         "unsupported local capture database schema; preserve this file and use a fresh traffic database"),
        (["CREATE TABLE trace_store_schema (version INTEGER PRIMARY KEY CHECK(version=1)) STRICT"],
         "incomplete trace import schema; preserve this traffic database"),
    ])
    def test_a_store_of_another_schema_is_refused_and_left_as_found(self, database, tables, message):
        with sqlite3.connect(database) as db:
            for table in tables:
                db.execute(table)
        before = database.read_bytes()
        with pytest.raises(ValueError) as raised:
            native.CaptureCollector.sqlite(config(), local_json(database))
        assert str(raised.value) == message
        assert database.read_bytes() == before

    def test_a_fresh_store_is_an_owner_only_file_in_wal_mode(self, database):
        collector = native.CaptureCollector.sqlite(config(), local_json(database))
        assert isinstance(collector, native.CaptureCollector)
        assert collector.counts() == (0, 0, 0, 0, 0, 0) and collector.maintenance_failures() == 0
        assert os.stat(database).st_mode & 0o777 == 0o600
        with sqlite3.connect(database) as db:
            assert db.execute("PRAGMA journal_mode").fetchone() == ("wal",)
        assert collector.close(5)


class TestServed:
    def test_a_served_chat_answer_becomes_one_row(self, control_plane, provider, database):
        collector = native.CaptureCollector.sqlite(config(), local_json(database))
        host = Host(control_plane, provider, collector)
        provider.default(Response.sse(TOOL_STREAM))
        with serving(control_plane, capture=collector) as running:
            answer = post(running, {"model": ALIAS, "messages": MESSAGES})
            assert answer.status_code == 200
            assert wait_for(lambda: collector.counts()[2] == 1)
        [(experience, user, application, response_id, captured, expires, size, payload)] = rows(database)
        seed = compact([SCOPE["identity_id"], SCOPE["application_id"], "req-1", "chat_completions"])
        assert experience == "experience-" + hashlib.sha256(seed.encode()).hexdigest()
        assert (user, application, response_id) == (BOUND["user_id"], BOUND["application_id"], answer.json()["id"])
        assert abs(captured - time.time()) < 600 and expires == captured + 3600
        assert size == len(payload.encode())
        stored = json.loads(payload)
        assert list(stored) == ["schema_version", "experience_id", "response_id", "episode_id", "parent_response_id",
                                "scope", "protocol", "captured_at", "request", "response", "provenance"]
        assert stored["request"]["cvn_context"] == host.begun["req-1"]["context"]
        assert stored["request"]["cvn_capture_output"]["response"]["body"] == answer.json()
        assert stored["response"] == answer.json()
        assert stored["provenance"] == {"source_id": "req-1", "model_id": None, "deployment_id": "dep-1"}
        assert collector.close(5)

    def test_a_served_responses_answer_becomes_one_row(self, control_plane, provider, database):
        dialect = "openai_responses"
        collector = native.CaptureCollector.sqlite(config(), local_json(database))
        Host(control_plane, provider, collector, protocol="responses",
             admission_of=lambda arg: responses_route.admission_for(arg, provider.url, dialect))
        control_plane.default("remember", "{}")
        provider.default(responses_response(responses_route.TEXT, dialect))
        with serving(control_plane, capture=collector) as running:
            answer = httpx.post(running.url + "/v1/responses", headers={"authorization": "Bearer " + KEY},
                                json={"model": ALIAS, "input": "hi", "stream": True}, timeout=30)
            assert answer.status_code == 200
            assert wait_for(lambda: collector.counts()[2] == 1)
        [row] = rows(database)
        completed = [json.loads(line[6:]) for line in answer.text.split("\n") if line.startswith("data: ")][-1]
        assert completed["type"] == "response.completed"
        assert row[3] == completed["response"]["id"]
        stored = json.loads(row[7])
        assert (stored["protocol"], stored["response"]) == ("responses", completed["response"])
        assert collector.close(5)


    def test_a_database_file_unlinked_under_the_store_stops_the_successes(self, control_plane, provider,
                                                                           database):
        collector = native.CaptureCollector.sqlite(config(), local_json(database))
        ids = iter(["req-1", "req-2"])
        Host(control_plane, provider, collector,
             admission_of=lambda arg: admission_for(arg, provider.url, request_id=next(ids)))
        control_plane.script("start_attempt", {"attempt_id": "att-2", "route_depth": 0})
        provider.default(Response.sse(TOOL_STREAM))
        try:
            with serving(control_plane, capture=collector) as running:
                assert post(running, {"model": ALIAS, "messages": MESSAGES}).status_code == 200
                assert wait_for(lambda: collector.counts()[2] == 1)
                os.unlink(database)
                assert post(running, {"model": ALIAS, "messages": MESSAGES}).status_code == 200
                # The second row went into a file nobody can open again: a failure, offered again,
                # and the sweep reports the store's file gone.
                assert wait_for(lambda: collector.counts()[3] >= 1 and collector.maintenance_failures() >= 1)
                assert collector.counts()[2] == 1
        finally:
            collector.close(0)
        assert collector.counts()[2] == 1


class TestDelivery:
    def begin(self, collector, request_id, scope=SCOPE):
        request = {"request_id": request_id, "scope": scope, "protocol": "chat_completions",
                   "context": {"schema_version": 1, "request": {}}}
        assert collector.begin(json.dumps(request))

    def test_a_poison_capture_is_one_failure_and_the_next_is_stored(self, control_plane, provider, database):
        collector = native.CaptureCollector.sqlite(config(), local_json(database))
        # No binding covers this scope: no row can ever be made for it.
        self.begin(collector, "poison", {**SCOPE, "application_id": "unbound"})
        collector.settle("poison", True, False)
        # The worker counts the failure, then lets the capture's budget go.
        assert wait_for(lambda: collector.counts() == (0, 0, 0, 1, 0, 0)), collector.counts()
        Host(control_plane, provider, collector)
        provider.default(Response.sse(TOOL_STREAM))
        with serving(control_plane, capture=collector) as running:
            assert post(running, {"model": ALIAS, "messages": MESSAGES}).status_code == 200
            assert wait_for(lambda: collector.counts()[2] == 1)
        assert len(rows(database)) == 1
        assert collector.counts() == (0, 0, 1, 1, 0, 0)
        assert collector.close(5)

    def test_a_capture_without_a_response_is_a_success_without_a_row(self, database):
        collector = native.CaptureCollector.sqlite(config(), local_json(database))
        self.begin(collector, "r1")
        collector.settle("r1", True, False)
        assert wait_for(lambda: collector.counts() == (0, 0, 1, 0, 0, 0)), collector.counts()
        assert rows(database) == []
        assert collector.close(5)
