"""Process signals stop serve: a host process is interrupted with SIGINT or SIGTERM while a
request is in flight; the request completes, serve returns within the graceful timeout, and the
host's own signal handling is back afterwards."""

from __future__ import annotations

import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import httpx
import pytest

from test_serve import free_port

HOST_SCRIPT = textwrap.dedent(
    """
    import json, signal, sys, threading
    # The interpreter's own handling to start from, whatever this process inherited: a job put
    # in the background without job control starts with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.path.insert(0, sys.argv[2])
    import cvn_gateway_native as native
    from support.fake_control_plane import FakeControlPlane

    release = threading.Event()

    def slow_metrics(_arg):
        print("in-call", flush=True)
        release.wait(float(sys.argv[3]))
        return '{"slow": true}'

    def on_listening():
        print("listening", flush=True)

    control_plane = FakeControlPlane({"metrics_json": slow_metrics})
    config = {"host": "127.0.0.1", "port": int(sys.argv[1]), "graceful_timeout_seconds": 5.0}
    native.serve(control_plane, json.dumps(config), on_listening=on_listening)
    print("served", flush=True)
    print("handler", signal.getsignal(signal.SIGINT) is signal.default_int_handler, flush=True)
    try:
        signal.raise_signal(signal.SIGINT)
        print("no interrupt", flush=True)
    except KeyboardInterrupt:
        print("interrupt", flush=True)
    """
)


def start_host(tmp_path: Path, call_seconds: float):
    script = tmp_path / "host.py"
    script.write_text(HOST_SCRIPT)
    port = free_port()
    tests_dir = str(Path(__file__).resolve().parents[1])
    process = subprocess.Popen(
        [sys.executable, str(script), str(port), tests_dir, str(call_seconds)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=os.environ.copy(),
    )
    return process, port


def read_line(process) -> str:
    line = process.stdout.readline()
    assert line, process.stderr.read()
    return line.strip()


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_signal_stops_serve_after_the_request_in_flight(tmp_path, signum):
    process, port = start_host(tmp_path, call_seconds=1.0)
    try:
        assert read_line(process) == "listening"
        result = {}

        def fetch():
            with httpx.Client(timeout=20) as client:
                response = client.get(f"http://127.0.0.1:{port}/metrics.json")
                result["answer"] = (response.status_code, response.json())

        client = threading.Thread(target=fetch)
        client.start()
        assert read_line(process) == "in-call"
        process.send_signal(signum)
        client.join(20)
        assert result.get("answer") == (200, {"slow": True})
        out, err = process.communicate(timeout=20)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 0, err
    # serve returned, and the interpreter's own SIGINT handling is back.
    assert out.split("\n")[:3] == ["served", "handler True", "interrupt"]


def test_stop_refuses_new_connections_and_is_bounded_by_the_graceful_timeout(tmp_path):
    # The control-plane call (8 s) outlives the graceful timeout (5 s): the open connection is
    # abandoned; serve returns once the bridge has let the call finish.
    process, port = start_host(tmp_path, call_seconds=8.0)
    try:
        assert read_line(process) == "listening"
        connection = socket.create_connection(("127.0.0.1", port), timeout=30)
        connection.sendall(b"GET /metrics.json HTTP/1.1\r\nHost: x\r\n\r\n")
        assert read_line(process) == "in-call"
        process.send_signal(signal.SIGINT)
        deadline = time.monotonic() + 10
        refused = False
        while time.monotonic() < deadline and not refused:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                time.sleep(0.05)
            except OSError:
                refused = True
        assert refused
        try:
            assert connection.recv(65536) == b""  # abandoned without an answer
        except ConnectionResetError:
            pass
        connection.close()
        assert read_line(process) == "served"
        process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 0
