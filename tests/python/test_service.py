# Services written in Python (services/store.py, on the module that velorin-ifgen --python
# generates) and their clients: Python proxies, typed and dynamic; C++ clients, the generated
# proxy (velorin-py-store-client), `service call` and `velorin-interface call`.
import os
import threading

import pytest

import velorin
import velorin.dynamic

GUARD = 20


@pytest.fixture
def python_store(velorin_system, store_service, rich):
    name = store_service()
    return rich.StoreProxy(velorin_system.service_manager().find(name))


def client(velorin_system, programs, *arguments):
    result = velorin_system.run([programs.store_client, "py.store", *arguments])
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


def test_a_python_client_calls_a_python_service(python_store, velorin_system):
    values = (False, 7, 2**40, 9, 2**64 - 1, 2.5, "from Python", b"\xff")
    assert tuple(python_store.echo(*values)) == values
    caller = python_store.who_calls()
    assert (caller.pid, caller.uid) == (os.getpid(), os.getuid())
    assert isinstance(python_store.self_(), type(python_store))


def test_a_cpp_client_calls_a_python_service_through_its_generated_proxy(
        velorin_system, programs, store_service):
    store_service()
    assert client(velorin_system, programs, "echo") == [
        "1", "-7", str(-(2**40)), "4000000000", str(2**63), "0.25", "from C++", "3"]


def test_a_record_with_a_descriptor_goes_to_a_python_service_and_back(
        velorin_system, programs, store_service):
    store_service()
    assert client(velorin_system, programs, "put", "kept") == [
        "1", "kept", "2", "origin", "in the sample"]


def test_a_descriptor_goes_to_a_python_service_and_comes_back(
        velorin_system, programs, store_service):
    store_service()
    assert client(velorin_system, programs, "read-file", "through a pipe") == [
        "through a pipe", "descriptor"]


def test_a_python_service_calls_a_cpp_callback(velorin_system, programs, store_service):
    store_service()
    assert client(velorin_system, programs, "watch", "noticed") == ["noticed 1"]


def test_a_python_service_calls_a_python_callback(python_store, rich):
    told = []
    changed = threading.Condition()

    class Listener(rich.WatcherService):
        def changed(self, name, value):
            with changed:
                told.append((name, value))
                changed.notify_all()

    python_store.watch(Listener())
    python_store.put(rich.Sample(name="py", file=os.open(os.devnull, os.O_RDONLY)))
    with changed:
        assert changed.wait_for(lambda: told, GUARD)
    assert told == [("py", 1)]


def test_a_cpp_client_past_its_limit_gets_timed_out(velorin_system, programs, store_service):
    store_service()
    assert client(velorin_system, programs, "sleep", "3000", "50") == ["status: timed out"]


def test_a_handler_that_raises_answers_unknown_error_and_the_service_goes_on(
        python_store, velorin_system):
    with pytest.raises(velorin.UnknownError):
        python_store.get(-99)
    log = velorin_system.processes[-1].log()
    assert "RuntimeError: a handler that fails" in log
    with pytest.raises(velorin.BadValue):  # velorin.Error: its status, and no traceback
        python_store.get(3)
    assert python_store.pokes() == []


def test_a_request_that_does_not_read_whole_never_reaches_the_handler(
        velorin_system, store_service):
    name = store_service()
    binder = velorin_system.service_manager().find(name)
    parcel = velorin.Parcel()
    parcel.write_interface_token("velorin.test.IStore")
    parcel.write_i32(5)  # a list's count with no items after it
    with pytest.raises(velorin.NotEnoughData):
        binder.call(4, parcel)
    with pytest.raises(velorin.BadType):  # another interface's token
        bad = velorin.Parcel()
        bad.write_interface_token("velorin.test.IOther")
        binder.call(13, bad)
    with pytest.raises(velorin.UnknownTransaction):
        binder.call(99, velorin.Parcel())


def test_the_interface_tool_calls_a_python_service_by_its_description(
        velorin_system, programs, store_service):
    name = store_service()
    shown = velorin_system.run([programs.interface_tool, "show", name])
    assert shown.returncode == 0, shown.stderr
    assert "readFile(file: fd) -> (content: bytes, again: fd) = 5;" in shown.stdout
    called = velorin_system.run([programs.interface_tool, "call", name, "echo", "true", "1", "2",
                                 "3", "4", "0.5", "tool", "0a0b"])
    assert called.returncode == 0, called.stderr
    assert called.stdout.splitlines() == [
        "flag2: true", "small2: 1", "large2: 2", "positive2: 3", "huge2: 4", "ratio2: 0.5",
        "name2: tool", "blob2: 0a0b"]


def test_the_service_tool_calls_a_python_service(velorin_system, programs, store_service):
    name = store_service()
    assert velorin_system.run([programs.service_tool, "check", name]).stdout == \
        f"Service {name}: found\n"
    called = velorin_system.run([programs.service_tool, "call", name, "8", "s16", "by the tool"])
    assert called.returncode == 0, called.stderr
    store = velorin.dynamic.proxy(velorin_system.service_manager().find(name))
    assert store.pokes() == ["by the tool"]


def test_a_dynamic_proxy_calls_a_python_service(velorin_system, store_service):
    store = velorin.dynamic.proxy(velorin_system.service_manager().find(store_service()))
    assert store.optionalBlob(b"dyn") == b"dyn"
    assert store.lists([1], [], [["a", "b"]], [store.records.Point(0, 0)]) == (2, "a,b")


def test_a_python_client_is_told_when_a_python_service_ends(velorin_system, store_service):
    binder = velorin_system.service_manager().find(store_service())
    died = threading.Event()
    watch = binder.watch_death(died.set)
    velorin_system.processes[-1].stop()
    assert died.wait(GUARD)
    with pytest.raises(velorin.DeadObject):
        binder.call(13, velorin.Parcel())
    del watch
