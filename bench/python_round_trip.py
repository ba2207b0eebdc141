#!/usr/bin/python3
"""A call's round trip from Python against the same from C++, and against Python's bus libraries.

    bench/python_round_trip.py BUILD [--calls N] [--no-buses]

BUILD is a build tree with the Python package and the tests (for velorin-e2e-store, the C++
Store of tests/idl/rich.vif, and velorin-py-store-client, its C++ client on the generated
proxy), configured for speed:

    cmake -S . -B build/pybench -DCMAKE_BUILD_TYPE=Release -DVELORIN_BUILD_TESTS=ON
    cmake --build build/pybench --target velorin_python velorin-e2e-store \\
        velorin-py-store-client velorin-servicemanager velorin-ifgen velorin-test-service

On a private service manager it times, each as the mean of N calls after a warm-up:
  - Store.echo (eight items each way) from C++ through the generated proxy, and from Python
    through the module of velorin-ifgen --python: the goal is at most 2 times C++;
  - the same C++ calls to the Store of tests/python/services/store.py, a Python service on two
    handler threads as the C++ one: what Python's handlers add;
  - one i32 each way (velorin-test-service --echo, served on its loop) from Python through a
    module of velorin-ifgen --python (the method equivalent to the bus peer's), through a raw
    Parcel, and awaited on asyncio: one call at a time, and 64 in flight (the time per call),
    with the runtime on its own thread, then on the asyncio loop (velorin.aio.use_loop);
and, on a private dbus-daemon with a C++ libdbus service (bench/dbus/peer_service.cpp) whose
method Call takes and gives one int32, the same call from each Python bus library installed
(Debian: python3-dbus, python3-jeepney, python3-dbus-fast). Needs dbus-daemon, g++ and
libdbus-1-dev for that part.
"""

from __future__ import annotations

import argparse
import importlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WARM_UP = 200
IN_FLIGHT = 64

# The method of velorin-test-service --echo that matches the bus peer's Call(int32) -> int32: the
# service gives back what follows the token.
ECHO_VIF = """interface Echo token "velorin.test.ITestService" {
    echo(value: i32) -> (same: i32) = 1;
}
"""


def mean_ns(call, calls: int) -> float:
    for _ in range(WARM_UP):
        call()
    start = time.perf_counter_ns()
    for _ in range(calls):
        call()
    return (time.perf_counter_ns() - start) / calls


def velorin_rows(build: str, work: str, calls: int) -> list[tuple[str, float]]:
    import velorin
    import velorin.testing

    system = velorin.testing.System(work)
    rows = []
    try:
        system.start_service_manager()
        os.environ["VELORIN_SERVICE_MANAGER"] = system.socket_path
        system.start_service([os.path.join(build, "tests", "velorin-e2e-store"), "bench.store"])
        system.start_service([os.path.join(build, "services", "test", "velorin-test-service"),
                              "bench.echo", "--echo"])
        client = system.run([os.path.join(build, "tests", "python", "velorin-py-store-client"),
                             "bench.store", "time", str(calls)])
        if client.returncode != 0 or client.stdout.startswith("status"):
            raise RuntimeError("the C++ client failed: " + client.stdout + client.stderr)
        rows.append(("velorin, C++ generated proxy, Store.echo", float(client.stdout)))

        subprocess.run([os.path.join(build, "idl", "velorin-ifgen"), "--python", "--output-dir",
                        work, os.path.join(ROOT, "tests", "idl", "rich.vif")], check=True)
        # The same calls to the Store of tests/python/services/store.py: what a Python service's
        # handlers add.
        env = system.env
        env["PYTHONPATH"] = os.path.join(build, "python")
        system.start_python_service(os.path.join(ROOT, "tests", "python", "services", "store.py"),
                                    "bench.pystore", work, "--handler-threads", "2", env=env)
        client = system.run([os.path.join(build, "tests", "python", "velorin-py-store-client"),
                             "bench.pystore", "time", str(calls)])
        if client.returncode != 0 or client.stdout.startswith("status"):
            raise RuntimeError("the C++ client failed: " + client.stdout + client.stderr)
        rows.append(("velorin, C++ generated proxy, Store.echo of Python", float(client.stdout)))

        sys.path.insert(0, work)
        rich = importlib.import_module("rich")
        manager = system.service_manager()
        store = rich.StoreProxy(manager.find("bench.store"))
        blob = bytes([1, 2, 3, 4])
        rows.append(("velorin, Python generated proxy, Store.echo",
                     mean_ns(lambda: store.echo(True, 1, 2, 3, 4, 0.5, "round trip", blob),
                             calls)))

        echo = manager.find("bench.echo")
        with open(os.path.join(work, "bench_echo.vif"), "w", encoding="utf-8") as file:
            file.write(ECHO_VIF)
        subprocess.run([os.path.join(build, "idl", "velorin-ifgen"), "--python", "--output-dir",
                        work, os.path.join(work, "bench_echo.vif")], check=True)
        bench_echo = importlib.import_module("bench_echo")
        typed = bench_echo.EchoProxy(echo)
        rows.append(("velorin, Python generated proxy, echo(i32)",
                     mean_ns(lambda: typed.echo(7), calls)))

        def raw():
            data = velorin.Parcel()
            data.write_interface_token("velorin.test.ITestService")
            data.write_i32(7)
            return echo.call(1, data).read_i32()

        rows.append(("velorin, Python Parcel, one i32", mean_ns(raw, calls)))
        rows += asyncio_rows(bench_echo.EchoAsyncProxy(echo), calls)
    finally:
        system.stop()
    return rows


def asyncio_rows(proxy, calls: int) -> list[tuple[str, float]]:
    import asyncio

    async def one_at_a_time() -> float:
        for _ in range(WARM_UP):
            await proxy.echo(7)
        start = time.perf_counter_ns()
        for _ in range(calls):
            await proxy.echo(7)
        return (time.perf_counter_ns() - start) / calls

    async def in_flight() -> float:
        rounds = max(1, calls // IN_FLIGHT)
        await asyncio.gather(*(proxy.echo(n) for n in range(IN_FLIGHT)))
        start = time.perf_counter_ns()
        for _ in range(rounds):
            await asyncio.gather(*(proxy.echo(n) for n in range(IN_FLIGHT)))
        return (time.perf_counter_ns() - start) / (rounds * IN_FLIGHT)

    async def on_the_loop(measure) -> float:
        # The runtime on asyncio's loop from now on, for the rest of the process.
        import velorin.aio

        velorin.aio.use_loop()
        return await measure()

    rows = [("velorin, Python asyncio proxy, echo(i32) awaited", asyncio.run(one_at_a_time())),
            (f"velorin, Python asyncio proxy, echo(i32), {IN_FLIGHT} in flight",
             asyncio.run(in_flight()))]
    return rows + [
        ("velorin, Python asyncio proxy, echo(i32) awaited, runtime on the loop",
         asyncio.run(on_the_loop(one_at_a_time))),
        (f"velorin, Python asyncio proxy, echo(i32), {IN_FLIGHT} in flight, runtime on the loop",
         asyncio.run(on_the_loop(in_flight)))]


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

BUS_NAME = "bench.peer.n000000"


def bus_rows(work: str, calls: int) -> list[tuple[str, float]]:
    for program in ("dbus-daemon", "g++", "pkg-config"):
        if shutil.which(program) is None:
            print(f"bus libraries: not measured ({program} is missing)", file=sys.stderr)
            return []
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "dbus-1"], capture_output=True,
                           text=True)
    if flags.returncode != 0:
        print("bus libraries: not measured (libdbus-1-dev is missing)", file=sys.stderr)
        return []
    service = os.path.join(work, "bench-dbus-peer-service")
    subprocess.run(["g++", "-std=c++20", "-O2", "-o", service,
                    os.path.join(ROOT, "bench", "dbus", "peer_service.cpp"),
                    *flags.stdout.split()], check=True)
    config = os.path.join(work, "bus.conf")
    with open(config, "w", encoding="utf-8") as file:
        file.write(BUS_CONFIG.format(socket=os.path.join(work, "bus.socket")))
    daemon = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork",
                               "--print-address"], stdout=subprocess.PIPE, text=True)
    peer = None
    rows = []
    try:
        address = daemon.stdout.readline().strip()
        peer = subprocess.Popen([service, address, "bench.peer.n", "1"], stdout=subprocess.PIPE,
                                text=True)
        if peer.stdout.readline().strip() != "ready":
            raise RuntimeError("the D-Bus peer did not start")
        for name, measure in (("dbus-python", dbus_python), ("jeepney", jeepney_blocking),
                              ("dbus-fast", dbus_fast_asyncio)):
            try:
                rows.append((f"D-Bus, {name}, Call(int32)", measure(address, calls)))
            except ImportError:
                print(f"bus libraries: {name} is not installed", file=sys.stderr)
    finally:
        for process in (peer, daemon):
            if process is not None:
                process.terminate()
                process.wait()
    return rows


def dbus_python(address: str, calls: int) -> float:
    import dbus

    bus = dbus.bus.BusConnection(address)
    method = bus.get_object(BUS_NAME, "/bench").get_dbus_method("Call", "bench.Peer")
    return mean_ns(lambda: method(dbus.Int32(7)), calls)


def jeepney_blocking(address: str, calls: int) -> float:
    from jeepney import DBusAddress, new_method_call
    from jeepney.io.blocking import open_dbus_connection

    connection = open_dbus_connection(address)
    target = DBusAddress("/bench", bus_name=BUS_NAME, interface="bench.Peer")
    try:
        return mean_ns(lambda: connection.send_and_get_reply(
            new_method_call(target, "Call", "i", (7,))), calls)
    finally:
        connection.close()


def dbus_fast_asyncio(address: str, calls: int) -> float:
    # dbus-fast has no blocking client: each call is awaited in turn on one event loop.
    import asyncio

    from dbus_fast import Message
    from dbus_fast.aio import MessageBus

    async def run() -> float:
        bus = await MessageBus(bus_address=address).connect()
        message = dict(destination=BUS_NAME, path="/bench", interface="bench.Peer",
                       member="Call", signature="i", body=[7])
        for _ in range(WARM_UP):
            await bus.call(Message(**message))
        start = time.perf_counter_ns()
        for _ in range(calls):
            await bus.call(Message(**message))
        spent = time.perf_counter_ns() - start
        bus.disconnect()
        return spent / calls

    return asyncio.run(run())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("--no-buses", action="store_true")
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    sys.path.insert(0, os.path.join(build, "python"))
    os.environ.setdefault("VELORIN_SERVICEMANAGER_BINARY",
                          os.path.join(build, "servicemanager", "velorin-servicemanager"))
    with tempfile.TemporaryDirectory(prefix="velorin-pybench-") as work:
        rows = velorin_rows(build, work, options.calls)
        if not options.no_buses:
            rows += bus_rows(work, options.calls)
    cpp = rows[0][1]
    buses = [ns for name, ns in rows if name.startswith("D-Bus")]
    print(f"{'call':74} {'µs':>8} {'× C++':>7} {'bus ÷':>7}")
    for name, ns in rows:
        # How many times faster than the fastest bus library: the goal is 5 for echo(i32).
        against = f"{min(buses) / ns:7.2f}" if buses else ""
        print(f"{name:74} {ns / 1000:8.1f} {ns / cpp:7.2f} {against}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
