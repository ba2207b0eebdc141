# asyncio clients: calls awaited on the running loop through the reference, the generated
# asynchronous proxies and the dynamic ones, against C++ services; many in flight at once, up to
# the connection's bound; time limits, cancellation from asyncio, and the end of the service;
# and the runtime run on the asyncio loop itself.
import asyncio
import gc
import sys
import os
import weakref

import pytest

import velorin
import velorin.dynamic

HERE = os.path.dirname(os.path.abspath(__file__))
TOKEN = "velorin.test.ITestService"
GUARD = 20  # the longest a test waits for something to happen before it fails
MAX_CALLS_IN_FLIGHT = 1024  # kMaxCallsInFlight: on one connection at once


def request(value: int) -> velorin.Parcel:
    parcel = velorin.Parcel()
    parcel.write_interface_token(TOKEN)
    parcel.write_i32(value)
    return parcel


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, GUARD))


def test_hundreds_of_gathered_calls_each_get_their_own_reply(velorin_system, programs, rich):
    velorin_system.start_service([programs.test_service, "t.echo", "--echo"])
    velorin_system.start_service([programs.store, "s"])
    manager = velorin_system.service_manager()
    echo = manager.find("t.echo")
    store = rich.StoreAsyncProxy(manager.find("s"))

    async def main():
        replies = await asyncio.gather(*(echo.call_async(1, request(n)) for n in range(500)))
        assert [reply.read_i32() for reply in replies] == list(range(500))
        results = await asyncio.gather(*(
            store.echo(n % 2 == 0, -n, n << 33, n, 2**64 - 1 - n, n / 4, f"call {n}",
                       bytes([n % 256]))
            for n in range(300)))
        for n, result in enumerate(results):
            assert result == (n % 2 == 0, -n, n << 33, n, 2**64 - 1 - n, n / 4, f"call {n}",
                              bytes([n % 256]))
            assert type(result).__name__ == "StoreEchoResult"

    run(main())


def test_asynchronous_proxies_give_what_the_blocking_ones_give(velorin_system, programs, rich):
    velorin_system.start_service([programs.store, "s"])
    binder = velorin_system.service_manager().find("s")
    blocking = rich.StoreProxy(binder)
    dynamic = velorin.dynamic.proxy(binder, asynchronous=True)

    async def main():
        typed = rich.StoreAsyncProxy(blocking)  # made of another proxy of the object
        with open(os.devnull) as null:
            sample = rich.Sample(name="x", file=null.fileno(), points=[rich.Point(1, 2)])
            assert await typed.put(sample) == 1
        got = await typed.get(0)
        os.close(got.file)  # the receiver's own
        assert (got.name, got.points, got.nickname) == ("x", [rich.Point(1, 2)], None)
        assert await typed.poke("one-way") is None
        assert await dynamic.pokes() == ["one-way"]
        assert (await dynamic.lists([1, 2], [True], [["a"]], None)).total == 3
        # A received reference is a blocking proxy of its interface, which an asynchronous one
        # is made of.
        again = await typed.self_()
        assert isinstance(again, rich.StoreProxy)
        assert await rich.StoreAsyncProxy(again).pokes() == ["one-way"]

    run(main())
    assert blocking.pokes() == ["one-way"]


@pytest.mark.parametrize("status,cls", [
    (-4, velorin.BadValue), (-23, velorin.Cancelled), (-21, velorin.StartFailed),
    (-22, velorin.StartTimedOut),
    (-999, velorin.Error),
])
def test_an_awaited_calls_status_raises_its_exception(velorin_system, programs, status, cls):
    velorin_system.start_service([programs.test_service, "t.status", "--status", str(status)])
    binder = velorin_system.service_manager().find("t.status")

    async def main():
        with pytest.raises(cls) as caught:
            await binder.call_async(1, request(0))
        assert caught.value.status == status

    run(main())


def test_an_awaited_call_past_its_time_limit_raises_timed_out_and_the_others_go_on(
        velorin_system, programs, rich):
    velorin_system.start_service([programs.store, "s"])
    store = rich.StoreAsyncProxy(velorin_system.service_manager().find("s"))

    async def main():
        late = asyncio.ensure_future(store.sleep(3000, timeout=0.05))
        echoes = await asyncio.gather(*(store.echo(True, n, 0, 0, 0, 0.0, "", b"")
                                        for n in range(50)))
        assert [result.small2 for result in echoes] == list(range(50))
        with pytest.raises(velorin.TimedOut):
            await late
        with pytest.raises(ValueError):
            await store.sleep(1, timeout=0)

    run(main())


def test_cancelling_the_awaiting_task_cancels_the_call(velorin_system, programs):
    # The service never answers: only the cancellation ends the calls.
    velorin_system.start_service([programs.test_service, "t.hang", "--hang"])
    binder = velorin_system.service_manager().find("t.hang")

    async def main():
        task = asyncio.ensure_future(binder.call_async(1, request(1)))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # The runtime lets go of the call's completion once it is cancelled, so that its future
        # goes; a call left waiting would hold it until the connection ends.
        future = binder.call_async(1, request(2))
        gone = weakref.ref(future)
        future.cancel()
        del future
        for _ in range(GUARD * 100):
            gc.collect()
            if gone() is None:
                break
            await asyncio.sleep(0.01)
        assert gone() is None
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(binder.call_async(1, request(3)), 0.05)

    run(main())


def test_calls_in_flight_are_bounded_per_connection_and_end_with_the_service(
        velorin_system, programs):
    hang = velorin_system.start_service([programs.test_service, "t.hang", "--hang"])
    velorin_system.start_service([programs.test_service, "t.echo", "--echo"])
    manager = velorin_system.service_manager()
    binder = manager.find("t.hang")
    echo = manager.find("t.echo")

    async def main():
        waiting = [binder.call_async(1, request(n), timeout=velorin.NO_TIME_LIMIT)
                   for n in range(MAX_CALLS_IN_FLIGHT)]
        with pytest.raises(velorin.LimitExceeded):
            binder.call_async(1, request(-1))
        # One-way calls take no room, and another connection has its own.
        assert await binder.call_async(2, request(-2), oneway=True) is None
        assert (await echo.call_async(1, request(7))).read_i32() == 7
        hang.signal()
        outcomes = await asyncio.gather(*waiting, return_exceptions=True)
        assert all(isinstance(outcome, velorin.DeadObject) for outcome in outcomes)

    run(main())


def test_an_object_of_this_process_answers_an_awaited_call(serving):
    def handler(code, data, reply, call):
        data.enforce_interface_token(TOKEN)
        reply.write_i32(data.read_i32() * 2)

    target = velorin.FunctionObject(TOKEN, handler)

    async def main():
        replies = await asyncio.gather(*(target.binder.call_async(1, request(n))
                                         for n in range(20)))
        assert [reply.read_i32() for reply in replies] == [n * 2 for n in range(20)]

    run(main())


def test_each_loop_gets_its_completions_and_a_call_needs_a_running_loop(velorin_system,
                                                                       programs):
    velorin_system.start_service([programs.test_service, "t.echo", "--echo"])
    echo = velorin_system.service_manager().find("t.echo")

    async def main(value):
        return (await echo.call_async(1, request(value))).read_i32()

    # One loop after another, each with a queue of its own that goes with it.
    assert [asyncio.run(main(n)) for n in range(3)] == [0, 1, 2]
    with pytest.raises(RuntimeError):
        echo.call_async(1, request(0))


def test_the_runtime_on_the_asyncio_loop_needs_no_thread_of_its_own(velorin_system, programs,
                                                                     generated):
    # In a process of its own: the loop's thread is the service loop's for the process's life.
    velorin_system.start_service([programs.store, "s"])
    velorin_system.start_service([programs.test_service, "t.hang", "--hang"])
    with open(os.devnull) as null:
        result = velorin_system.run([sys.executable, os.path.join(HERE, "helpers", "on_loop.py"),
                                     generated, "s", "t.hang"], stdin=null)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "in flight: True", "time limit: timed out", "cancelled: yes",
        "callback: ('seen', 1, True)", "threads: 1"]



def test_async_handlers_answer_later_on_the_services_loop(velorin_system, programs, generated,
                                                          rich):
    velorin_system.start_python_service(os.path.join(HERE, "services", "async_store.py"),
                                        "py.async", generated)
    binder = velorin_system.service_manager().find("py.async")
    values = (True, -3, 2**40, 7, 2**64 - 1, 0.25, "later", b"\x00\xff")
    # A C++ client through its generated proxy.
    result = velorin_system.run([programs.store_client, "py.async", "echo"])
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "1", "-7", str(-(2**40)), "4000000000", str(2**63), "0.25", "from C++", "3"]
    assert tuple(rich.StoreProxy(binder).echo(*values)) == values

    async def main():
        store = rich.StoreAsyncProxy(binder)
        # The handlers' coroutines overlap on the service's one thread.
        await asyncio.gather(*(store.sleep(200) for _ in range(20)))
        assert await store.pokes() == ["20"]
        echoes = await asyncio.gather(*(store.echo(*values[:1], n, *values[2:])
                                        for n in range(200)))
        assert [echo.small2 for echo in echoes] == list(range(200))
        with pytest.raises(velorin.BadValue):
            await store.sleep(-1)
        with pytest.raises(velorin.TimedOut):
            await store.sleep(3000, timeout=0.1)
        assert (await store.echo(*values)) == values  # the service goes on

    run(main())


def test_a_raw_object_answers_later_with_the_reply_of_its_coroutine(velorin_system, generated):
    velorin_system.start_python_service(os.path.join(HERE, "services", "async_store.py"),
                                        "py.async", generated)
    raw = velorin_system.service_manager().find("py.async.raw")

    def doubling(value):
        data = velorin.Parcel()
        data.write_interface_token("velorin.test.IDoubler")
        data.write_i32(value)
        return data

    assert raw.call(1, doubling(21)).read_i32() == 42
    with pytest.raises(velorin.NameNotFound):
        raw.call(2, doubling(1))

    async def main():
        replies = await asyncio.gather(*(raw.call_async(1, doubling(n)) for n in range(50)))
        assert [reply.read_i32() for reply in replies] == [2 * n for n in range(50)]

    run(main())
