"""A client that runs the runtime on its asyncio loop (velorin.aio.use_loop), for
test_asyncio.py: calls in flight, a time limit, a cancellation and a callback, all on the one
thread of the process; prints what it saw.

    on_loop.py GENERATED_DIR STORE_NAME HANG_NAME
"""

import asyncio
import os
import sys
import threading

sys.path.insert(0, sys.argv[1])

import rich  # noqa: E402
import velorin  # noqa: E402
import velorin.aio  # noqa: E402


def threads() -> int:
    return len(os.listdir("/proc/self/task"))


def request(value):
    parcel = velorin.Parcel()
    parcel.write_interface_token("velorin.test.ITestService")
    parcel.write_i32(value)
    return parcel


async def main():
    velorin.aio.use_loop()
    loop = asyncio.get_running_loop()
    manager = velorin.service_manager()
    store = rich.StoreAsyncProxy(manager.find(sys.argv[2]))
    hang = manager.find(sys.argv[3])

    results = await asyncio.gather(*(store.echo(True, n, 0, 0, 0, 0.0, "", b"")
                                     for n in range(300)))
    print("in flight:", [result.small2 for result in results] == list(range(300)))
    try:
        await hang.call_async(1, request(1), timeout=0.1)
    except velorin.TimedOut:
        print("time limit: timed out")
    try:
        await asyncio.wait_for(hang.call_async(1, request(2)), 0.05)
    except asyncio.TimeoutError:
        print("cancelled: yes")

    told = loop.create_future()

    class Watcher(rich.WatcherService):
        def changed(self, name, value):
            told.set_result((name, value, threading.current_thread() is threading.main_thread()))

    await store.watch(Watcher())
    await store.put(rich.Sample(name="seen", file=sys.stdin.fileno()))
    print("callback:", await asyncio.wait_for(told, 10))
    print("threads:", threads())


asyncio.run(main())
