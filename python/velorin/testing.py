"""A private service manager and services for tests: a pytest fixture, as the project's own
end-to-end tests do it.

In a conftest.py::

    pytest_plugins = ["velorin.testing"]

then in a test::

    def test_greeting(velorin_system):
        velorin_system.start_service(["./my-service", "example.greeter"])
        greeter = GreeterProxy(velorin_system.service_manager().find("example.greeter"))
        assert greeter.greet("you") == "Hello, you!"

Each test gets its own service manager and its own services, stopped when it ends. Readiness
comes over NOTIFY_SOCKET (which joinServiceLoop() and velorin.join_service_loop() answer), so a
test never sleeps for a service to start. The process's own VELORIN_SERVICE_MANAGER names the
private service manager for the whole session (one socket path, served by each test's own
daemon in turn), so that velorin.service_manager() reaches it too. The runtime renews the
registrations that the test process itself made with each new daemon, as after a restart: give
the objects that tests register in-process names of their own.
"""

from __future__ import annotations

import atexit
import contextlib
import itertools
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import typing

from . import connect_service_manager

#: How long a process may take to say it is ready.
READY_GUARD = 20.0

# Numbers the files of the processes started, across the systems of a session.
_serial = itertools.count(1)


def find_program(name: str, variable: str) -> str:
    """The program `name`: the path in the environment variable `variable`, else on PATH or in
    the sbin folders (where velorin-servicemanager is installed)."""
    given = os.environ.get(variable)
    if given:
        return given
    found = shutil.which(name) or shutil.which(name, path="/usr/local/sbin:/usr/sbin:/sbin")
    if found is None:
        raise FileNotFoundError(f"{name} is neither on PATH nor named by {variable}")
    return found


class ProcessFailed(RuntimeError):
    """A process did not become ready: it ended, or the guard passed. Its log is in the text."""


class Process:
    """A process a System started: its Popen, its log file, and stop()."""

    def __init__(self, argv: list[str], popen: subprocess.Popen, log: str):
        self.argv = argv
        self.popen = popen
        self.log_path = log

    @property
    def pid(self) -> int:
        return self.popen.pid

    def log(self) -> str:
        with open(self.log_path, encoding="utf-8", errors="replace") as file:
            return file.read()

    def signal(self, number: int = signal.SIGTERM) -> None:
        if self.popen.poll() is None:
            self.popen.send_signal(number)

    def stop(self, timeout: float = 10.0) -> int:
        """SIGTERM, then its exit status; SIGKILL should it not end within `timeout`."""
        self.signal(signal.SIGTERM)
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            self.popen.kill()
            return self.popen.wait()

    def wait(self, timeout: float | None = None) -> int:
        return self.popen.wait(timeout)


def _wait_ready(ready: socket.socket, process: Process, guard: float) -> None:
    # The child's end shows on its pidfd, so the wait needs no polling: READY=1 or the end.
    pidfd = os.pidfd_open(process.pid)
    try:
        deadline = time.monotonic() + guard
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise ProcessFailed(f"{process.argv[0]} was not ready within {guard} s:\n"
                                    + process.log())
            readable, _, _ = select.select([ready, pidfd], [], [], left)
            if ready in readable and ready.recv(4096).split(b"\n")[0].strip() == b"READY=1":
                return
            if pidfd in readable:
                process.popen.wait()
                raise ProcessFailed(f"{process.argv[0]} ended with status "
                                    f"{process.popen.returncode} before it was ready:\n"
                                    + process.log())
    finally:
        os.close(pidfd)


class System:
    """A private velorin-servicemanager on `socket_path` and the services started on it."""

    def __init__(self, directory: str, socket_path: str | None = None):
        self.directory = directory
        self.socket_path = socket_path or os.path.join(directory, "servicemanager.socket")
        self.processes: list[Process] = []
        self.service_manager_process: Process | None = None
        self._manager = None

    @property
    def env(self) -> dict[str, str]:
        """The environment of a client of this system."""
        env = dict(os.environ)
        env["VELORIN_SERVICE_MANAGER"] = self.socket_path
        return env

    def _file(self, stem: str, suffix: str, directory: str | None = None) -> str:
        return os.path.join(directory or self.directory, f"{stem}-{next(_serial)}{suffix}")

    def _start(self, argv: list[str], env: dict[str, str] | None, guard: float) -> Process:
        # Beside the service manager's socket: a test's folder may be too long for a socket's path.
        notify = self._file(f"notify-{os.getpid()}", ".socket", os.path.dirname(self.socket_path))
        log = self._file(os.path.basename(argv[0]), ".log")
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as ready:
            ready.bind(notify)
            try:
                child_env = dict(self.env if env is None else env)
                child_env["NOTIFY_SOCKET"] = notify
                with open(log, "wb") as err:
                    popen = subprocess.Popen(argv, env=child_env, stdin=subprocess.DEVNULL,
                                             stdout=err, stderr=err)
                process = Process(argv, popen, log)
                self.processes.append(process)  # stopped with the rest, ready or not
                _wait_ready(ready, process, guard)
            finally:
                os.unlink(notify)
        return process

    def start_service_manager(self, *arguments: str, guard: float = READY_GUARD) -> Process:
        """Starts velorin-servicemanager --socket PATH (with `arguments`) and waits for it."""
        program = find_program("velorin-servicemanager", "VELORIN_SERVICEMANAGER_BINARY")
        self.service_manager_process = self._start(
            [program, "--socket", self.socket_path, *arguments], None, guard)
        return self.service_manager_process

    def start_service(self, argv: list[str], *, env: dict[str, str] | None = None,
                      guard: float = READY_GUARD) -> Process:
        """Starts a service (its argv) on this system and waits until it says it is ready."""
        return self._start(list(argv), env, guard)

    def start_python_service(self, script: str, *arguments: str, **options) -> Process:
        """start_service of a Python script, with this interpreter."""
        return self.start_service([sys.executable, script, *arguments], **options)

    def service_manager(self):
        """A connection of this process's own to the private service manager."""
        if self._manager is None:
            self._manager = connect_service_manager(self.socket_path)
        return self._manager

    def run(self, argv: list[str], **options) -> subprocess.CompletedProcess:
        """Runs a client to its end, with this system's environment; its output as text."""
        options.setdefault("env", self.env)
        options.setdefault("capture_output", True)
        options.setdefault("text", True)
        options.setdefault("timeout", 60)
        return subprocess.run(argv, check=False, **options)

    def stop(self) -> None:
        """Stops every process started, the services first."""
        self._manager = None
        for process in reversed(self.processes):
            if process is not self.service_manager_process:
                process.stop()
        if self.service_manager_process is not None:
            self.service_manager_process.stop()
        self.processes.clear()


_session_socket: str | None = None


def _session_socket_path() -> str:
    # One path for the session: the runtime keeps the process's service manager once it has
    # found it, and finds each test's daemon at the same path, as after a restart.
    global _session_socket
    if _session_socket is None:
        directory = tempfile.mkdtemp(prefix="velorin-test-")
        atexit.register(shutil.rmtree, directory, True)
        _session_socket = os.path.join(directory, "servicemanager.socket")
        os.environ["VELORIN_SERVICE_MANAGER"] = _session_socket
    return _session_socket


@contextlib.contextmanager
def private_system(directory: str) -> typing.Iterator[System]:
    """A System with its service manager started, stopped at the end of the block."""
    system = System(directory, _session_socket_path())
    try:
        system.start_service_manager()
        yield system
    finally:
        system.stop()


try:
    import pytest
except ImportError:  # velorin.testing without pytest: System and private_system alone
    pytest = None  # type: ignore[assignment]

if pytest is not None:

    @pytest.fixture
    def velorin_system(tmp_path) -> typing.Iterator[System]:
        """A private service manager for the test, and what the test starts on it."""
        with private_system(str(tmp_path)) as system:
            yield system
