# The GIL and the runtime's threads: calls from many Python threads at once, handlers that call
# back into the runtime (their own process too), notices that call, and a process that forks.
import multiprocessing
import os
import threading

import pytest

import velorin

TOKEN = "velorin.test.ITestService"
GUARD = 20


def echo_request(text):
    parcel = velorin.Parcel()
    parcel.write_interface_token(TOKEN)
    parcel.write_string(text)
    return parcel


class Gate(velorin.Object):
    """Code 1 waits until code 2 opens the gate; code 2 opens it."""

    def __init__(self):
        super().__init__("py.Gate")
        self.opened = threading.Event()

    def on_invoke(self, code, data, reply, call):
        if code == 1:
            reply.write_bool(self.opened.wait(GUARD))
        elif code == 2:
            self.opened.set()


def test_a_thread_waiting_in_a_call_lets_the_others_run(velorin_system, serving):
    # The waiting call ends only when the main thread's call opens the gate: were the GIL held
    # while a call waits, neither could go on.
    manager = velorin_system.service_manager()
    manager.register("py.gate", Gate())
    gate = manager.find("py.gate")
    answers = []
    waiter = threading.Thread(target=lambda: answers.append(gate.call(1).read_bool()))
    waiter.start()
    gate.call(2)
    waiter.join()
    assert answers == [True]


def test_calls_from_many_threads_each_get_their_own_answer(velorin_system, programs, rich):
    velorin_system.start_service([programs.store, "s"])
    store = rich.StoreProxy(velorin_system.service_manager().find("s"))
    results = []

    def caller(index):
        for _ in range(20):
            results.append(store.echo(True, index, 0, 0, 0, 0.0, str(index), b"").small2)

    threads = [threading.Thread(target=caller, args=(i,)) for i in range(16)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(results) == sorted(list(range(16)) * 20)


class Relay(velorin.Object):
    """Code 1 answers "relayed: " + what its own registration, called over a connection like
    any client's, answers to code 2."""

    def __init__(self, manager, name):
        super().__init__("py.Relay")
        self.manager = manager
        self.name = name

    def on_invoke(self, code, data, reply, call):
        data.enforce_interface_token("py.Relay")
        if code == 1:
            inner = velorin.Parcel()
            inner.write_interface_token("py.Relay")
            again = self.manager.find(self.name).call(2, inner, timeout=GUARD)
            reply.write_string("relayed: " + again.read_string())
        elif code == 2:
            reply.write_string(f"pid {os.getpid()}")
        else:
            raise velorin.UnknownTransaction()


def test_a_handler_that_calls_its_own_process_does_not_deadlock(velorin_system, serving):
    # With handler threads, the loop goes on reading while a handler waits for its own call.
    manager = velorin_system.service_manager()
    manager.register("py.relay", Relay(manager, "py.relay"))
    outer = velorin.Parcel()
    outer.write_interface_token("py.Relay")
    reply = manager.find("py.relay").call(1, outer, timeout=GUARD)
    assert reply.read_string() == f"relayed: pid {os.getpid()}"
    # In-process, through the object itself: the handler runs on the caller's thread.
    local = Relay(manager, "py.relay")
    direct = velorin.Parcel()
    direct.write_interface_token("py.Relay")
    assert local.binder.call(2, direct).read_string() == f"pid {os.getpid()}"


def test_a_death_notice_may_call_into_the_runtime(velorin_system, programs):
    mortal = velorin_system.start_service([programs.test_service, "t.mortal", "--echo"])
    velorin_system.start_service([programs.test_service, "t.other", "--echo"])
    manager = velorin_system.service_manager()
    answers = []
    done = threading.Event()

    def on_death():
        answers.append(manager.find("t.other").call(1, echo_request("from a notice"))
                       .read_string())
        done.set()

    watch = manager.find("t.mortal").watch_death(on_death)
    mortal.stop()
    assert done.wait(GUARD)
    assert answers == ["from a notice"]
    del watch


def _child_call(socket_path, queue):
    try:
        manager = (velorin.connect_service_manager(socket_path) if socket_path
                   else velorin.service_manager())
        binder = manager.find("t.echo")
        queue.put(binder.call(1, echo_request("from the child")).read_string())
    except velorin.Error as error:
        queue.put(f"{type(error).__name__}: {error}")


@pytest.mark.parametrize("before", ["nothing", "a call"])
@pytest.mark.parametrize("manager", ["its own connection", "the default service manager"])
def test_a_forked_child_gets_a_runtime_of_its_own(velorin_system, programs, before, manager):
    velorin_system.start_service([programs.test_service, "t.echo", "--echo"])
    if before == "a call":
        # The parent's connections and loop thread stay the parent's.
        assert velorin.service_manager().find("t.echo").call(
            1, echo_request("parent")).read_string() == "parent"
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    path = velorin_system.socket_path if manager == "its own connection" else None
    child = context.Process(target=_child_call, args=(path, queue))
    child.start()
    answer = queue.get(timeout=GUARD)
    child.join(GUARD)
    assert (answer, child.exitcode) == ("from the child", 0)
