"""A scripted stand-in for the host's control-plane object.

Every method takes one JSON string and returns one JSON string, as the gateway expects.
Calls are recorded in order; replies are scripted per method as a queue or a default.
"""

from __future__ import annotations

import json
import threading
from collections import deque
from dataclasses import dataclass
from typing import Any, Callable

METHODS = (
    "authenticate", "claim_scope", "admit", "admit_images", "admit_embeddings", "admit_speech",
    "admit_transcription", "admit_decisions", "admit_openai_decisions", "count_tokens",
    "start_attempt", "sign_dispatch", "seal_reasoning_content", "tool_search_round",
    "prepare_explicit_cache", "renew_explicit_cache", "finish_explicit_cache",
    "guardrail_input_status", "enforce_output", "enforce_output_segment", "settle", "abandon",
    "remember", "models", "model_detail", "readiness", "metrics_json", "metrics_text",
    "usage_json", "usage_page", "batch_create", "batch_list", "batch_retrieve", "batch_cancel",
    "file_create", "file_retrieve", "file_content", "close_thread_resources",
)


class ControlPlaneError(Exception):
    """An exception that carries a public error for the gateway to answer with."""

    def __init__(self, public_error: dict | str | None = None, message: str = "control plane refused"):
        super().__init__(message)
        if public_error is not None:
            self.public_error_json = public_error if isinstance(public_error, str) else json.dumps(public_error)


class UnscriptedCall(Exception):
    """Raised for a method nobody scripted; the gateway sees a plain exception."""


@dataclass
class Call:
    method: str
    arg: str
    thread: str

    @property
    def payload(self) -> Any:
        return json.loads(self.arg)


@dataclass
class Raw:
    """A reply returned exactly as given (a non-str, to test the gateway's handling of it)."""

    value: Any


Reply = Any  # str (sent as is), any JSON-able value (dumped), BaseException (raised), or callable(arg_str) -> Reply


class FakeControlPlane:
    def __init__(self, defaults: dict[str, Reply] | None = None):
        self._lock = threading.Lock()
        self._queues: dict[str, deque] = {}
        self._defaults: dict[str, Reply] = {"close_thread_resources": "{}"}
        if defaults:
            self._defaults.update(defaults)
        self.calls: list[Call] = []

    def script(self, method: str, *replies: Reply) -> "FakeControlPlane":
        """Queue replies for the next calls of `method`, one reply per call."""
        self._check(method)
        with self._lock:
            self._queues.setdefault(method, deque()).extend(replies)
        return self

    def default(self, method: str, reply: Reply) -> "FakeControlPlane":
        """Answer every call of `method` with `reply` once its queue is empty."""
        self._check(method)
        with self._lock:
            self._defaults[method] = reply
        return self

    def calls_of(self, method: str) -> list[Call]:
        with self._lock:
            return [c for c in self.calls if c.method == method]

    def methods_called(self) -> list[str]:
        with self._lock:
            return [c.method for c in self.calls]

    def forget_calls(self) -> None:
        """Drops the calls recorded so far (those of a serve that never listened)."""
        with self._lock:
            self.calls.clear()

    @staticmethod
    def _check(method: str) -> None:
        if method not in METHODS:
            raise ValueError(f"not a control-plane method: {method}")

    def _invoke(self, method: str, arg: str) -> Any:
        with self._lock:
            self.calls.append(Call(method, arg, threading.current_thread().name))
            queue = self._queues.get(method)
            if queue:
                reply = queue.popleft()
            elif method in self._defaults:
                reply = self._defaults[method]
            else:
                raise UnscriptedCall(method)
        return _resolve(reply, arg)


def _resolve(reply: Reply, arg: str) -> Any:
    while callable(reply) and not isinstance(reply, type):
        reply = reply(arg)
    if isinstance(reply, BaseException) or (isinstance(reply, type) and issubclass(reply, BaseException)):
        raise reply
    if isinstance(reply, Raw):
        return reply.value
    if isinstance(reply, str):
        return reply
    return json.dumps(reply)


def _make_method(name: str) -> Callable[[FakeControlPlane, str], Any]:
    def method(self: FakeControlPlane, arg: str) -> Any:
        return self._invoke(name, arg)

    method.__name__ = name
    return method


for _name in METHODS:
    setattr(FakeControlPlane, _name, _make_method(_name))


def script_one_rung_lifecycle(control_plane: FakeControlPlane, authenticate: Reply, admit: Reply,
                              signed_headers: dict) -> None:
    """A model request's control plane: the key check, the admission, one attempt on rung 0
    (then the ladder is exhausted), the signature and accepted settle and abandon calls."""
    control_plane.default("authenticate", authenticate)
    control_plane.default("admit", admit)
    control_plane.script("start_attempt", {"attempt_id": "att-1", "route_depth": 0})
    control_plane.default("start_attempt", {"exhausted": True})
    control_plane.default("sign_dispatch", {"headers": signed_headers})
    control_plane.default("settle", "{}")
    control_plane.default("abandon", "{}")
