"""The example provider and hosts as a user runs them: each its own Python process, importing
the module under test, stopped with SIGTERM."""

from __future__ import annotations

import contextlib
import os
import pathlib
import queue
import signal
import socket
import subprocess
import sys
import threading
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field

import cvn_gateway_native

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
START_TIMEOUT = 60.0
STOP_TIMEOUT = 60.0


def module_environment() -> dict[str, str]:
    """The environment with the directory of the module under test first on the import path."""
    env = dict(os.environ)
    module_dir = str(pathlib.Path(cvn_gateway_native.__file__).resolve().parent)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (module_dir, env.get("PYTHONPATH")) if p)
    env["PYTHONUNBUFFERED"] = "1"
    return env


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


@dataclass
class Process:
    """A running example program and everything it has printed so far."""

    popen: subprocess.Popen[str]
    lines: list[str] = field(default_factory=list)
    arrived: queue.Queue[str | None] = field(default_factory=queue.Queue)

    def output(self) -> str:
        return "".join(self.lines)

    def stop(self) -> int:
        """SIGTERM, then the exit status once the process ended (killed if it hangs)."""
        if self.popen.poll() is None:
            self.popen.send_signal(signal.SIGTERM)
        try:
            return self.popen.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.popen.kill()
            self.popen.wait()
            raise AssertionError(f"{self.popen.args} did not stop on SIGTERM:\n{self.output()}") from None


def _pump(process: Process) -> None:
    assert process.popen.stdout is not None
    for line in process.popen.stdout:
        process.lines.append(line)
        process.arrived.put(line)
    process.arrived.put(None)


def start(args: list[str], ready: str) -> Process:
    """Starts `args` under this interpreter and waits for a line holding `ready`; raises with
    the output when the process ends first."""
    popen = subprocess.Popen([sys.executable, *args], cwd=ROOT, env=module_environment(), text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    process = Process(popen)
    threading.Thread(target=_pump, args=(process,), daemon=True).start()
    while True:
        try:
            line = process.arrived.get(timeout=START_TIMEOUT)
        except queue.Empty:
            process.stop()
            raise AssertionError(f"{args} printed no {ready!r}:\n{process.output()}") from None
        if line is None:
            popen.wait()
            raise RuntimeError(f"{args} ended with status {popen.returncode}:\n{process.output()}")
        if ready in line:
            return process


@dataclass
class Provider:
    url: str  # ends with /v1


@contextlib.contextmanager
def example_provider() -> Iterator[Provider]:
    process = start([str(EXAMPLES / "provider.py"), "--port", "0"], "provider listening on ")
    address = process.lines[-1].split("provider listening on ", 1)[1].strip()
    try:
        yield Provider(address + "/v1")
    finally:
        process.stop()


@dataclass
class Host:
    port: int
    process: Process

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"


@contextlib.contextmanager
def host_process(script: list[str], ready: str, port_arguments: Callable[[int], list[str]]) -> Iterator[Host]:
    """Runs a host on a free port (another one when the port was taken meanwhile) and, on exit,
    stops it with SIGTERM and checks that it stopped cleanly."""
    for attempt in range(5):
        port = free_port()
        try:
            process = start([*script, *port_arguments(port)], ready)
            break
        except RuntimeError as ended:
            if "Address already in use" not in str(ended) or attempt == 4:
                raise
    try:
        yield Host(port, process)
    finally:
        status = process.stop()
        assert status == 0, f"the host stopped with status {status}:\n{process.output()}"


def example_host(provider: Provider) -> contextlib.AbstractContextManager[Host]:
    return host_process([str(EXAMPLES / "host.py"), "--provider-url", provider.url], " listening on ",
                        lambda port: ["--port", str(port)])
