# Python clients of C++ services: velorin-test-service through raw parcels, the C++ Store of
# tests/idl/rich.vif through the generated module and a dynamic proxy; the service manager's
# registry, name watches, death notices and time limits.
import gc
import os
import threading
import weakref

import pytest

import velorin
import velorin.dynamic

TOKEN = "velorin.test.ITestService"
GUARD = 20  # the longest a test waits for a notice before it fails


def request(*strings):
    parcel = velorin.Parcel()
    parcel.write_interface_token(TOKEN)
    for text in strings:
        parcel.write_string(text)
    return parcel


def test_a_call_to_a_cpp_service_gets_its_reply(velorin_system, programs):
    velorin_system.start_service([programs.test_service, "t.echo", "--echo"])
    binder = velorin_system.service_manager().find("t.echo")
    assert binder.interface_token() == TOKEN
    reply = binder.call(1, request("héllo"))
    assert reply.read_string() == "héllo"
    assert binder.serving_process[0] == velorin_system.processes[-1].pid


@pytest.mark.parametrize("status,cls", [
    (-7, velorin.PermissionDenied), (-4, velorin.BadValue), (-2, velorin.UnknownTransaction),
    (-18, velorin.DivisionByZero), (-999, velorin.Error),
])
def test_a_services_status_raises_its_exception(velorin_system, programs, status, cls):
    velorin_system.start_service([programs.test_service, "t.status", "--status", str(status)])
    with pytest.raises(cls) as caught:
        velorin_system.service_manager().find("t.status").call(1, request())
    assert caught.value.status == status


def test_a_call_past_its_time_limit_raises_timed_out_and_the_next_call_is_not_confused(
        velorin_system, programs, rich):
    velorin_system.start_service([programs.store, "s"])
    store = rich.StoreProxy(velorin_system.service_manager().find("s"))
    with pytest.raises(velorin.TimedOut):
        store.sleep(2000, timeout=0.05)
    assert store.echo(True, 1, 2, 3, 4, 0.5, "after", b"x").name2 == "after"


def test_a_time_limit_is_a_positive_number_of_seconds(velorin_system, programs):
    velorin_system.start_service([programs.test_service, "t.echo", "--echo"])
    binder = velorin_system.service_manager().find("t.echo")
    for bad in (0, -1, float("nan")):
        with pytest.raises(ValueError):
            binder.call(1, request(), timeout=bad)
    assert binder.call(1, request("x"), timeout=velorin.NO_TIME_LIMIT).read_string() == "x"


def test_a_one_way_call_returns_none(velorin_system, programs, rich):
    velorin_system.start_service([programs.store, "s"])
    store = rich.StoreProxy(velorin_system.service_manager().find("s"))
    assert store.poke("first") is None
    assert store.pokes() == ["first"]


def test_the_registry_lists_finds_and_waits(velorin_system, programs):
    manager = velorin_system.service_manager()
    assert manager.find("t.later") is None and not manager.check("t.later")
    with pytest.raises(velorin.TimedOut):
        manager.wait_for("t.later", timeout=0.05)
    found = []
    waiter = threading.Thread(target=lambda: found.append(manager.wait_for("t.later", GUARD)))
    waiter.start()
    velorin_system.start_service([programs.test_service, "t.later", "--echo"])
    waiter.join()
    assert found[0].call(1, request("waited")).read_string() == "waited"
    assert "t.later" in manager.list() and manager.check("t.later")
    assert [b is not None for b in manager.find_all(["t.later", "t.none"])] == [True, False]


def test_a_name_watch_tells_a_registration_and_its_end(velorin_system, programs):
    events = []
    changed = threading.Condition()

    def told(name, event):
        with changed:
            events.append((name, event))
            changed.notify_all()

    watch = velorin_system.service_manager().watch("t.watched", told)
    service = velorin_system.start_service([programs.test_service, "t.watched"])
    service.stop()
    with changed:
        assert changed.wait_for(lambda: len(events) == 2, GUARD)
    assert events == [("t.watched", velorin.NameEvent.REGISTERED),
                      ("t.watched", velorin.NameEvent.ENDED)]
    assert all(type(event) is velorin.NameEvent for _, event in events)
    assert watch.cancel()
    assert not watch.cancel()


def test_a_death_notice_comes_when_the_service_ends(velorin_system, programs):
    service = velorin_system.start_service([programs.test_service, "t.mortal", "--echo"])
    binder = velorin_system.service_manager().find("t.mortal")
    died = threading.Event()
    watch = binder.watch_death(died.set)
    service.stop()
    assert died.wait(GUARD)
    assert not binder.is_alive
    with pytest.raises(velorin.DeadObject):
        binder.call(1, request())
    assert not watch.cancel()  # told already


def test_a_cancelled_death_watch_is_not_told(velorin_system, programs):
    velorin_system.start_service([programs.test_service, "t.mortal", "--echo"])
    binder = velorin_system.service_manager().find("t.mortal")
    watch = binder.watch_death(lambda: pytest.fail("told after cancel"))
    assert watch.cancel()


def test_the_generated_proxy_carries_every_kind(velorin_system, programs, rich):
    velorin_system.start_service([programs.store, "s"])
    store = rich.StoreProxy(velorin_system.service_manager().find("s"))
    values = (True, -(2**31), -(2**63), 2**32 - 1, 2**64 - 1, -1.25, "naïve ☃", b"\0\1\2")
    assert tuple(store.echo(*values)) == values
    assert store.lists([1, 2, 3], [True], [["a"], ["b", "c"]], None).total == 6
    assert store.optional_blob(None) is None
    assert store.optional_blob(b"") == b""


def test_records_with_descriptors_go_both_ways(velorin_system, programs, rich):
    velorin_system.start_service([programs.store, "s"])
    store = rich.StoreProxy(velorin_system.service_manager().find("s"))
    read_end, write_end = os.pipe()
    os.write(write_end, b"kept by the store")
    os.close(write_end)
    sample = rich.Sample(name="first", file=read_end, points=[rich.Point(1, 2)],
                         origin=rich.Point(3, 4), extra=[5])
    assert store.put(sample) == 1
    os.close(read_end)  # the store has its own duplicate
    back = store.get(0)
    assert (back.name, back.points, back.origin, back.nickname) == (
        "first", [rich.Point(1, 2)], rich.Point(3, 4), None)
    assert os.read(back.file, 64) == b"kept by the store"
    os.close(back.file)  # received: the caller's own
    with pytest.raises(velorin.BadValue):
        store.get(5)


def test_a_descriptor_goes_and_comes_back(velorin_system, programs, rich):
    velorin_system.start_service([programs.store, "s"])
    store = rich.StoreProxy(velorin_system.service_manager().find("s"))
    read_end, write_end = os.pipe()
    os.write(write_end, b"first")
    content, again = store.read_file(read_end)
    assert content == b"first"
    os.write(write_end, b"second")
    assert os.read(again, 64) == b"second"
    for fd in (read_end, write_end, again):
        os.close(fd)


def test_a_python_callback_is_called_by_a_cpp_service(velorin_system, programs, rich):
    velorin_system.start_service([programs.store, "s"])
    store = rich.StoreProxy(velorin_system.service_manager().find("s"))
    told = []
    changed = threading.Condition()

    class Watcher(rich.WatcherService):
        def changed(self, name, value):
            with changed:
                told.append((name, value, velorin.current_call().pid))
                changed.notify_all()

    store.watch(Watcher())  # the store holds the only reference
    store.put(rich.Sample(name="seen", file=os.open(os.devnull, os.O_RDONLY)))
    with changed:
        assert changed.wait_for(lambda: told, GUARD)
    assert told == [("seen", 1, velorin_system.processes[-1].pid)]


def test_a_returned_reference_is_a_typed_proxy(velorin_system, programs, rich):
    velorin_system.start_service([programs.store, "s"])
    store = rich.StoreProxy(velorin_system.service_manager().find("s"))
    again = store.self_()
    assert isinstance(again, rich.StoreProxy)
    assert again.who_calls().pid == os.getpid()


def test_a_dynamic_proxy_calls_by_the_services_description(velorin_system, programs):
    velorin_system.start_service([programs.store, "s"])
    store = velorin.dynamic.proxy(velorin_system.service_manager().find("s"))
    assert "readFile" in store.methods()
    assert store.echo(False, 1, 2, 3, 4, 5.0, "dyn", b"").name2 == "dyn"
    point = store.records.Point(1, 2)
    assert store.put(store.records.Sample(name="d", file=0, points=[point])) == 1
    back = store.get(0)
    assert (back.name, back.points, back.nickname) == ("d", [point], None)
    os.close(back.file)
    assert store.whoCalls().pid == store.who_calls().pid == os.getpid()
    with pytest.raises(AttributeError):
        store.nothing_of_the_kind


def test_a_dynamic_proxy_of_an_object_with_no_description_raises(velorin_system, programs):
    velorin_system.start_service([programs.test_service, "t.plain", "--status", "-2"])
    with pytest.raises(velorin.UnknownTransaction):
        velorin.dynamic.proxy(velorin_system.service_manager().find("t.plain"))


def test_a_callback_lives_while_another_process_holds_it_and_no_longer(
        velorin_system, programs, rich):
    velorin_system.start_service([programs.store, "s"])
    store = rich.StoreProxy(velorin_system.service_manager().find("s"))
    held = rich.WatcherService()
    kept = weakref.ref(held)
    store.watch(held)
    del held
    gc.collect()
    assert kept() is not None  # the store holds it: its handlers can still be called
    unexported = rich.WatcherService()
    dropped = weakref.ref(unexported)
    del unexported
    gc.collect()
    assert dropped() is None  # held by no one: freed with its Python side
