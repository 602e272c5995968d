"""The batch and file routes end to end: every operation forwarded to a scripted control plane
and answered with the status and body it names, the execution slot they share with the model
routes, the extractors' plain-text refusals, uploads as Base64, downloads decoded, and the
official openai SDK's files and batches calls unchanged."""

from __future__ import annotations

import base64
import contextlib
import json
import socket
import threading

import httpx
import openai
import pytest

from support.fake_control_plane import ControlPlaneError, FakeControlPlane
from test_route_chat import KEY, authenticate
from test_serve import INTERNAL_BODY, serving

AUTH = {"Authorization": f"Bearer {KEY}"}
AT_CAPACITY = {"message": "The gateway is at capacity; retry the batch request shortly.", "type": "api_error",
               "param": None, "code": "unavailable_route"}
INVALID_KEY = {"message": "A valid gateway Bearer key is required. Send the virtual key as "
                          "'Authorization: Bearer <key>'.", "type": "authentication_error", "param": None,
               "code": "invalid_key"}
MALFORMED_UPLOAD = {"message": "The multipart upload is malformed or truncated.", "type": "invalid_request_error",
                    "param": None, "code": "invalid_request"}
TOO_LARGE = {"message": "Request body exceeds the gateway limit. Reduce the request size and resend.",
             "type": "invalid_request_error", "param": None, "code": "request_too_large"}
BOUNDARY = "xyzzy"


@pytest.fixture
def control_plane() -> FakeControlPlane:
    cp = FakeControlPlane()
    cp.default("authenticate", authenticate)
    for method in ("batch_list", "batch_create", "batch_retrieve", "batch_cancel", "file_create", "file_retrieve",
                   "file_content"):
        cp.default(method, {"status": 200, "body": {"method": method}})
    return cp


@pytest.fixture
def gateway(control_plane):
    with serving(control_plane) as running:
        yield running


def payloads(cp, method: str) -> list[list]:
    """Each call's payload as its (name, value) pairs in order, so member order is checked too."""
    return [json.loads(c.arg, object_pairs_hook=lambda pairs: [list(p) for p in pairs]) for c in cp.calls_of(method)]


def called(cp) -> list[str]:
    return [m for m in cp.methods_called() if m != "close_thread_resources"]


def form(*parts: tuple[dict, bytes], closing: bool = True) -> bytes:
    """A multipart body; each part's headers are given as a dict of header lines."""
    out = b""
    for headers, content in parts:
        out += f"--{BOUNDARY}\r\n".encode()
        out += b"".join(f"{k}: {v}\r\n".encode("latin-1") for k, v in headers.items())
        out += b"\r\n" + content + b"\r\n"
    if closing:
        out += f"--{BOUNDARY}--\r\n".encode()
    return out


def part(name: str, content: bytes, filename: str | None = None, content_type: str | None = None):
    disposition = f'form-data; name="{name}"' + (f'; filename="{filename}"' if filename is not None else "")
    headers = {"Content-Disposition": disposition}
    if content_type:
        headers["Content-Type"] = content_type
    return headers, content


def upload(running, body: bytes, headers=None) -> httpx.Response:
    headers = {**AUTH, "Content-Type": f"multipart/form-data; boundary={BOUNDARY}", **(headers or {})}
    return httpx.post(running.url + "/v1/files", content=body, headers=headers, timeout=60)


def raw_head(port: int, head: str) -> tuple[int, bytes]:
    """Sends a request head alone (its declared body never follows) and reads the answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(head.encode())
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(65536)
        status = int(data.split(b" ", 2)[1])
        head_end = data.index(b"\r\n\r\n") + 4
        length = int([ln.split(b":")[1] for ln in data[:head_end].split(b"\r\n")
                      if ln.lower().startswith(b"content-length:")][0])
        while len(data) < head_end + length:
            data += s.recv(65536)
        return status, data[head_end:head_end + length]


@contextlib.contextmanager
def slot_held(control_plane, **config):
    """Serves with one execution slot, held by a batch retrieval that the control plane answers
    only when the block ends."""
    held = threading.Event()
    release = threading.Event()

    def slow(arg):
        held.set()
        release.wait(30)
        return {"status": 200, "body": {}}

    control_plane.default("batch_retrieve", slow)
    with serving(control_plane, max_active_requests=1, callback_permits=4, **config) as running:
        blocker = threading.Thread(target=httpx.get, args=(running.url + "/v1/batches/hold",),
                                   kwargs={"headers": AUTH, "timeout": 60})
        blocker.start()
        assert held.wait(30)
        try:
            yield running
        finally:
            release.set()
            blocker.join(60)


# --- forwarding: each operation's payload and the reply rule -------------------------------------

OPERATIONS = [
    # (id, method, path, request kwargs, control-plane method, payload after bearer_key)
    ("list", "GET", "/v1/batches", {}, "batch_list", []),
    ("list limit after", "GET", "/v1/batches?after=b_1&x=y&limit=%2B7", {}, "batch_list",
     [["limit", 7], ["after", "b_1"]]),
    ("list zero empty", "GET", "/v1/batches?limit=0&after=", {}, "batch_list", [["limit", 0], ["after", ""]]),
    ("retrieve", "GET", "/v1/batches/batch_%22q%5C%2F1", {}, "batch_retrieve", [["batch_id", 'batch_"q\\/1']]),
    ("cancel", "POST", "/v1/batches/batch_9/cancel", {}, "batch_cancel", [["batch_id", "batch_9"]]),
    ("broken escape", "GET", "/v1/batches/a%zz", {}, "batch_retrieve", [["batch_id", "a%zz"]]),
    ("create", "POST", "/v1/batches",
     {"content": b'{"metadata":{"b":1,"a":[null]},"other":1,"endpoint":"/v1/chat/completions",'
                 b'"completion_window":"24h","input_file_id":"file-1"}'},
     "batch_create", [["input_file_id", "file-1"], ["endpoint", "/v1/chat/completions"],
                      ["metadata", [["b", 1], ["a", [None]]]]]),
    ("create empty object", "POST", "/v1/batches", {"content": b" {} "}, "batch_create", []),
    ("create null metadata", "POST", "/v1/batches", {"content": b'{"metadata":null}'}, "batch_create",
     [["metadata", None]]),
    ("file retrieve", "GET", "/v1/files/file-%E2%82%AC", {}, "file_retrieve", [["file_id", "file-\u20ac"]]),
]


@pytest.mark.parametrize("verb, path, kwargs, method, members",
                         [pytest.param(*row[1:], id=row[0]) for row in OPERATIONS])
def test_each_operation_forwards_its_payload(gateway, control_plane, verb, path, kwargs, method, members):
    r = httpx.request(verb, gateway.url + path, headers=AUTH, timeout=30, **kwargs)
    assert (r.status_code, r.json()) == (200, {"method": method})
    assert r.headers["content-type"] == "application/json"
    assert payloads(control_plane, method) == [[["bearer_key", KEY], *members]]
    creating = method == "batch_create"
    assert len(control_plane.calls_of("authenticate")) == (1 if creating else 0)


REPLIES = [
    ("created", {"status": 201, "body": {"id": "batch_1"}}, 201, {"id": "batch_1"}),
    ("error status", {"status": 404, "body": {"error": {"code": "nope"}}}, 404, {"error": {"code": "nope"}}),
    ("status text", {"status": "201", "body": {"id": 1}}, 500, {"id": 1}),
    ("status float", '{"status":201.0,"body":[1]}', 500, [1]),
    ("status 99", {"status": 99, "body": 1}, 500, 1),
    ("no status no body", {}, 500, None),
    ("array", [1, 2], 500, None),
    ("not json", "status 200", 500, INTERNAL_BODY),
    ("trailing text", '{"status":200,"body":1} x', 500, INTERNAL_BODY),
]


@pytest.mark.parametrize("reply, status, body", [pytest.param(*row[1:], id=row[0]) for row in REPLIES])
def test_the_reply_names_status_and_body(gateway, control_plane, reply, status, body):
    control_plane.default("batch_retrieve", reply)
    r = httpx.get(gateway.url + "/v1/batches/b1", headers=AUTH, timeout=30)
    assert (r.status_code, r.json()) == (status, body)


def test_control_plane_errors_reach_the_client(gateway, control_plane):
    control_plane.default("batch_cancel", ControlPlaneError({"status_code": 409, "code": "conflict",
                                                             "message": "Already done.", "retry_after_seconds": 3}))
    r = httpx.post(gateway.url + "/v1/batches/b1/cancel", headers=AUTH, timeout=30)
    assert r.status_code == 409 and r.headers["retry-after"] == "3"
    assert r.json()["error"]["message"] == "Already done."
    control_plane.default("batch_list", RuntimeError("no public error"))
    r = httpx.get(gateway.url + "/v1/batches", headers=AUTH, timeout=30)
    assert (r.status_code, r.json()) == (500, INTERNAL_BODY)


@pytest.mark.parametrize("verb, path", [("GET", "/v1/batches"), ("POST", "/v1/batches"), ("GET", "/v1/batches/b"),
                                        ("POST", "/v1/batches/b/cancel"), ("GET", "/v1/files/f"),
                                        ("GET", "/v1/files/f/content")])
@pytest.mark.parametrize("headers", [{}, {"Authorization": "Basic x"}, {"Authorization": "bearer x"}])
def test_a_missing_key_is_refused_without_a_call(gateway, control_plane, verb, path, headers):
    r = httpx.request(verb, gateway.url + path, headers=headers, content=b"{}", timeout=30)
    assert (r.status_code, r.json()) == (401, {"error": INVALID_KEY})
    assert control_plane.calls == []


def test_batch_creation_authenticates_before_reading_the_body(gateway, control_plane):
    # Refused: the body (declared far past the limit, never sent) is not read.
    status, body = raw_head(gateway.port, "POST /v1/batches HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\n"
                                          "Content-Length: 70000000\r\n\r\n")
    assert status == 401 and json.loads(body)["error"]["message"] == "Unknown key."
    # Accepted: the same body is too large.
    status, body = raw_head(gateway.port, f"POST /v1/batches HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {KEY}\r\n"
                                          "Content-Length: 70000000\r\n\r\n")
    assert (status, json.loads(body)) == (413, {"error": TOO_LARGE})
    assert control_plane.calls_of("batch_create") == []


@pytest.mark.parametrize("body", [b"", b"null", b"[]", b'"text"', b"3", b"{", b'{"a":1} 2'])
def test_batch_creation_needs_a_json_object(gateway, control_plane, body):
    r = httpx.post(gateway.url + "/v1/batches", headers=AUTH, content=body, timeout=30)
    assert r.status_code == 400
    assert r.json()["error"] == {"message": "The request body must be a JSON object.",
                                 "type": "invalid_request_error", "param": None, "code": "invalid_request"}
    assert control_plane.calls_of("batch_create") == []


def test_authenticate_reply_is_not_read(gateway, control_plane):
    control_plane.default("authenticate", "false")
    r = httpx.post(gateway.url + "/v1/batches", headers=AUTH, content=b"{}", timeout=30)
    assert r.status_code == 200


# --- extractors: plain-text refusals before any slot or key --------------------------------------

EXTRACTOR_REFUSALS = [
    ("negative limit", "GET", "/v1/batches?limit=-1", {}, "Failed to deserialize query string: "),
    ("empty limit", "GET", "/v1/batches?limit=", {}, "Failed to deserialize query string: "),
    ("limit too large", "GET", "/v1/batches?limit=4294967296", {}, "Failed to deserialize query string: "),
    ("limit fraction", "GET", "/v1/batches?limit=1.5", {}, "Failed to deserialize query string: "),
    ("bare plus", "GET", "/v1/batches?limit=+7", {}, "Failed to deserialize query string: "),
    ("limit twice", "GET", "/v1/batches?limit=1&limit=2", {}, "Failed to deserialize query string: "),
    ("batch id", "GET", "/v1/batches/%FF", {}, "Invalid URL: Invalid UTF-8 in `batch_id`"),
    ("cancel id", "POST", "/v1/batches/%C3/cancel", {}, "Invalid URL: Invalid UTF-8 in `batch_id`"),
    ("file id", "GET", "/v1/files/%FF", {}, "Invalid URL: Invalid UTF-8 in `file_id`"),
    ("content id", "GET", "/v1/files/%FF/content", {}, "Invalid URL: Invalid UTF-8 in `file_id`"),
    ("json upload", "POST", "/v1/files", {"headers": {"Content-Type": "application/json"}, "content": b"{}"},
     "Invalid `boundary` for `multipart/form-data` request"),
    ("no boundary", "POST", "/v1/files", {"headers": {"Content-Type": "multipart/form-data"}, "content": b""},
     "Invalid `boundary` for `multipart/form-data` request"),
    ("no content type", "POST", "/v1/files", {"content": b""},
     "Invalid `boundary` for `multipart/form-data` request"),
]


@pytest.mark.parametrize("verb, path, kwargs, text", [pytest.param(*row[1:], id=row[0]) for row in EXTRACTOR_REFUSALS])
def test_extractors_refuse_in_plain_text_before_the_slot(control_plane, verb, path, kwargs, text):
    # Every slot is taken, and no key is sent: the extractor still answers first.
    with slot_held(control_plane) as running:
        r = httpx.request(verb, running.url + path, timeout=30, **kwargs)
    assert r.status_code == 400 and r.headers["content-type"].startswith("text/plain")
    assert r.text.startswith(text) and (text.endswith(": ") or r.text == text)
    assert called(control_plane) == ["batch_retrieve"]


# --- the execution slot ------------------------------------------------------------------------


def test_a_held_slot_makes_the_next_request_wait(control_plane):
    held = threading.Event()
    release = threading.Event()

    def slow(arg):
        held.set()
        release.wait(30)
        return {"status": 200, "body": {"first": True}}

    def listed(arg):
        # Reached only once the first operation has given its slot back.
        return {"status": 200, "body": {"after_release": release.is_set()}}

    control_plane.default("batch_retrieve", slow)
    control_plane.default("batch_list", listed)
    with serving(control_plane, max_active_requests=1, callback_permits=4, request_timeout_seconds=30) as running:
        answers = {}
        first = threading.Thread(target=lambda: answers.setdefault(
            "first", httpx.get(running.url + "/v1/batches/b1", headers=AUTH, timeout=60)))
        first.start()
        assert held.wait(30)
        second = threading.Thread(target=lambda: answers.setdefault(
            "second", httpx.get(running.url + "/v1/batches", headers=AUTH, timeout=60)))
        second.start()
        second.join(0.5)
        release.set()
        first.join(60)
        second.join(60)
    assert answers["first"].json() == {"first": True}
    assert answers["second"].json() == {"after_release": True}


def test_no_slot_within_the_request_timeout_is_at_capacity(control_plane):
    with slot_held(control_plane, request_timeout_seconds=0.5) as running:
        # No Authorization header: the gate runs before the key check.
        answers = [httpx.get(running.url + "/v1/batches", timeout=30),
                   upload(running, form(part("file", b"x")), headers={"Authorization": ""}),
                   httpx.post(running.url + "/v1/batches", content=b"{}", timeout=30),
                   httpx.get(running.url + "/v1/files/f2/content", timeout=30)]
    for r in answers:
        assert (r.status_code, r.json()) == (429, {"error": AT_CAPACITY})
        assert "retry-after" not in r.headers
    assert called(control_plane) == ["batch_retrieve"]


# --- file upload ---------------------------------------------------------------------------------

UPLOADS = [
    # (id, parts, purpose, filename, content)
    ("purpose after file", [part("file", b'{"a":1}\n', "in.jsonl", "application/jsonl"), part("purpose", b"batch")],
     "batch", "in.jsonl", b'{"a":1}\n'),
    ("purpose first", [part("purpose", b"batch"), part("file", b'{"a":1}\n', "in.jsonl")],
     "batch", "in.jsonl", b'{"a":1}\n'),
    ("no purpose no filename", [part("file", b"x")], "", "batch.jsonl", b"x"),
    ("empty filename", [part("file", b"xy", "")], "", "", b"xy"),
    ("empty file", [part("file", b"", "e.jsonl")], "", "e.jsonl", b""),
    ("second file wins", [part("file", b"one", "one.jsonl"), part("file", b"two")], "", "batch.jsonl", b"two"),
    ("other names skipped", [part("File", b"no"), part("files", b"no"), part("file", b"\x00\xff", "b.bin"),
                             part("purpose", b"one"), part("purpose", b"two")], "two", "b.bin", b"\x00\xff"),
    ("latin-1 purpose", [part("purpose", b"caf\xe9", content_type="text/plain; charset=iso-8859-1"),
                         part("file", b"z")], "caf\u00e9", "batch.jsonl", b"z"),
    ("broken utf-8 purpose", [part("purpose", b"a\xffb"), part("file", b"z")], "a\ufffdb", "batch.jsonl", b"z"),
]


@pytest.mark.parametrize("parts, purpose, filename, content", [pytest.param(*row[1:], id=row[0]) for row in UPLOADS])
def test_upload_forwards_the_file_as_base64(gateway, control_plane, parts, purpose, filename, content):
    r = upload(gateway, form(*parts))
    assert (r.status_code, r.json()) == (200, {"method": "file_create"})
    assert payloads(control_plane, "file_create") == [[["bearer_key", KEY], ["purpose", purpose],
                                                       ["filename", filename],
                                                       ["content_b64", base64.b64encode(content).decode()]]]
    assert called(control_plane) == ["authenticate", "file_create"]


def test_one_byte_is_four_base64_characters(gateway, control_plane):
    upload(gateway, form(part("file", b"A")))
    [call] = control_plane.calls_of("file_create")
    assert call.payload["content_b64"] == "QQ=="


UPLOAD_REFUSALS = [
    ("only File", form(part("File", b"x")), 400,
     {"message": "The upload must carry a multipart part named file.", "type": "invalid_request_error",
      "param": None, "code": "invalid_request"}),
    ("no closing boundary", form(part("file", b"x"), closing=False), 400, MALFORMED_UPLOAD),
    ("stops inside a part", form(part("file", b"x"))[:60], 400, MALFORMED_UPLOAD),
]


@pytest.mark.parametrize("body, status, error", [pytest.param(*row[1:], id=row[0]) for row in UPLOAD_REFUSALS])
def test_upload_refusals(gateway, control_plane, body, status, error):
    r = upload(gateway, body)
    assert (r.status_code, r.json()) == (status, {"error": error})
    assert called(control_plane) == ["authenticate"]


def test_upload_key_is_checked_before_the_body_is_read(gateway, control_plane):
    control_plane.default("authenticate", ControlPlaneError({"status_code": 403, "code": "denied",
                                                             "message": "No uploads."}))
    status, body = raw_head(gateway.port, f"POST /v1/files HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {KEY}\r\n"
                                          f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
                                          "Content-Length: 200000000\r\n\r\n")
    assert status == 403 and json.loads(body)["error"]["code"] == "denied"
    r = upload(gateway, form(part("file", b"x")), headers={"Authorization": "Bearer"})
    assert (r.status_code, r.json()) == (401, {"error": INVALID_KEY})
    assert control_plane.calls_of("file_create") == []


def test_upload_limit_is_the_routes_own(gateway, control_plane):
    # Declared past 110 MiB: refused from the head.
    status, body = raw_head(gateway.port, f"POST /v1/files HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {KEY}\r\n"
                                          f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
                                          "Content-Length: 115343361\r\n\r\n")
    assert (status, json.loads(body)) == (413, {"error": TOO_LARGE})
    # Past the 64 MiB of the other routes, within the upload's: forwarded whole.
    content = bytes(range(256)) * (65 * 4096 + 3)
    r = upload(gateway, form(part("file", content, "big.jsonl")))
    assert r.status_code == 200
    [call] = control_plane.calls_of("file_create")
    assert base64.b64decode(call.payload["content_b64"]) == content


# --- file content --------------------------------------------------------------------------------

CONTENTS = [
    ("decoded", {"status": 200, "body": {"content_b64": base64.b64encode(b'{"x":1}\n\xff').decode(), "id": "f"},
                 "other": 1}, 200, "application/jsonl", b'{"x":1}\n\xff'),
    ("no content_b64", {"status": 200, "body": {"id": "f"}}, 200, "application/jsonl", b""),
    ("content_b64 a number", {"status": 200, "body": {"content_b64": 5}}, 200, "application/jsonl", b""),
    ("body not an object", {"status": 200, "body": "QQ=="}, 200, "application/jsonl", b""),
    ("missing padding", {"status": 200, "body": {"content_b64": "QQ"}}, 500, "application/json",
     json.dumps(INTERNAL_BODY, separators=(",", ":")).encode()),
    ("line break", {"status": 200, "body": {"content_b64": "QUFB\nQUFB"}}, 500, "application/json",
     json.dumps(INTERNAL_BODY, separators=(",", ":")).encode()),
    ("unused bits set", {"status": 200, "body": {"content_b64": "QR=="}}, 500, "application/json",
     json.dumps(INTERNAL_BODY, separators=(",", ":")).encode()),
    ("not found", {"status": 404, "body": {"error": {"code": "no_file"}}}, 404, "application/json",
     b'{"error":{"code":"no_file"}}'),
    ("status float", '{"status":200.0,"body":{"content_b64":"QQ=="}}', 500, "application/json",
     b'{"content_b64":"QQ=="}'),
    ("status text", {"status": "200", "body": {"content_b64": "QQ=="}}, 500, "application/json",
     b'{"content_b64":"QQ=="}'),
    ("not json", "<html>", 500, "application/json", json.dumps(INTERNAL_BODY, separators=(",", ":")).encode()),
]


@pytest.mark.parametrize("reply, status, content_type, content",
                         [pytest.param(*row[1:], id=row[0]) for row in CONTENTS])
def test_file_content_decodes_a_successful_reply(gateway, control_plane, reply, status, content_type, content):
    control_plane.default("file_content", reply)
    r = httpx.get(gateway.url + "/v1/files/file-1/content", headers=AUTH, timeout=30)
    assert (r.status_code, r.headers["content-type"], r.content) == (status, content_type, content)
    assert payloads(control_plane, "file_content") == [[["bearer_key", KEY], ["file_id", "file-1"]]]


# --- the official SDK ----------------------------------------------------------------------------


class Store:
    """A control plane's batches and files, kept in memory for the SDK test."""

    def __init__(self):
        self.files: dict[str, dict] = {}
        self.contents: dict[str, str] = {}
        self.batches: dict[str, dict] = {}

    def file_create(self, arg):
        p = json.loads(arg)
        file_id = f"file-{len(self.files) + 1}"
        self.contents[file_id] = p["content_b64"]
        self.files[file_id] = {"id": file_id, "object": "file", "bytes": len(base64.b64decode(p["content_b64"])),
                               "created_at": 1, "filename": p["filename"], "purpose": p["purpose"],
                               "status": "processed"}
        return {"status": 200, "body": self.files[file_id]}

    def file_retrieve(self, arg):
        file = self.files.get(json.loads(arg)["file_id"])
        return {"status": 200, "body": file} if file else {"status": 404, "body": {"error": {"message": "no"}}}

    def file_content(self, arg):
        return {"status": 200, "body": {"content_b64": self.contents[json.loads(arg)["file_id"]]}}

    def batch_create(self, arg):
        p = json.loads(arg)
        batch_id = f"batch_{len(self.batches) + 1}"
        self.batches[batch_id] = {"id": batch_id, "object": "batch", "endpoint": p["endpoint"],
                                  "input_file_id": p["input_file_id"], "completion_window": "24h",
                                  "status": "validating", "created_at": 2, "metadata": p.get("metadata")}
        return {"status": 200, "body": self.batches[batch_id]}

    def batch_retrieve(self, arg):
        return {"status": 200, "body": self.batches[json.loads(arg)["batch_id"]]}

    def batch_cancel(self, arg):
        batch = self.batches[json.loads(arg)["batch_id"]]
        batch["status"] = "cancelling"
        return {"status": 200, "body": batch}

    def batch_list(self, arg):
        p = json.loads(arg)
        data = list(self.batches.values())[: p.get("limit", 20)]
        return {"status": 200, "body": {"object": "list", "data": data, "has_more": False,
                                        "first_id": data[0]["id"] if data else None,
                                        "last_id": data[-1]["id"] if data else None}}


def test_openai_sdk_files_and_batches(gateway, control_plane):
    store = Store()
    for method in ("file_create", "file_retrieve", "file_content", "batch_create", "batch_retrieve", "batch_cancel",
                   "batch_list"):
        control_plane.default(method, getattr(store, method))
    client = openai.OpenAI(base_url=gateway.url + "/v1", api_key=KEY, max_retries=0)
    lines = b'{"custom_id":"1","method":"POST","url":"/v1/chat/completions","body":{}}\n'
    created = client.files.create(file=("requests.jsonl", lines), purpose="batch")
    assert (created.id, created.filename, created.purpose, created.bytes) == ("file-1", "requests.jsonl", "batch",
                                                                              len(lines))
    assert client.files.retrieve("file-1").filename == "requests.jsonl"
    assert client.files.content("file-1").content == lines
    batch = client.batches.create(input_file_id=created.id, endpoint="/v1/chat/completions",
                                  completion_window="24h", metadata={"team": "a"})
    assert (batch.id, batch.input_file_id, batch.metadata) == ("batch_1", "file-1", {"team": "a"})
    assert client.batches.retrieve(batch.id).status == "validating"
    assert client.batches.cancel(batch.id).status == "cancelling"
    assert [b.id for b in client.batches.list(limit=5)] == ["batch_1"]
    with pytest.raises(openai.NotFoundError):
        client.files.retrieve("file-404")
    [listed] = payloads(control_plane, "batch_list")
    assert listed == [["bearer_key", KEY], ["limit", 5]]


def test_upload_and_download_over_http2(gateway, control_plane):
    store = Store()
    control_plane.default("file_create", store.file_create)
    control_plane.default("file_content", store.file_content)
    content = b"\x00\x01" * 50_000
    with httpx.Client(http1=False, http2=True, timeout=30) as client:
        r = client.post(gateway.url + "/v1/files", headers={**AUTH, "Content-Type": f"multipart/form-data; "
                                                                                     f"boundary={BOUNDARY}"},
                        content=form(part("purpose", b"batch"), part("file", content, "h2.jsonl")))
        assert (r.http_version, r.status_code, r.json()["filename"]) == ("HTTP/2", 200, "h2.jsonl")
        r = client.get(gateway.url + "/v1/files/file-1/content", headers=AUTH)
        assert (r.http_version, r.status_code, r.content) == ("HTTP/2", 200, content)
