"""The asyncio side of the runtime: where the completions of calls reach a loop, and the service
loop run on asyncio's (use_loop).

Each asyncio loop that makes calls gets a queue of the runtime's (``_velorin._LoopQueue``) and
watches its descriptor with ``add_reader``: the runtime's thread that completes a call queues it
and wakes the loop, and the loop settles the call's future on its own thread. No thread polls,
and the runtime's thread never waits for the GIL.
"""

from __future__ import annotations

import asyncio
import weakref

from . import _velorin

_queues: weakref.WeakKeyDictionary = weakref.WeakKeyDictionary()


def _queue(loop: asyncio.AbstractEventLoop | None = None):
    """The running loop (or ``loop``) and its queue of completions, made on first use."""
    if loop is None:
        loop = asyncio.get_running_loop()
    queue = _queues.get(loop)
    if queue is None:
        queue = _velorin._LoopQueue()
        loop.add_reader(queue.fileno(), queue.drain)
        _queues[loop] = queue
        # Once the loop is gone, what is still queued and what comes later is dropped.
        weakref.finalize(loop, queue.close)
    return loop, queue


def use_loop(loop: asyncio.AbstractEventLoop | None = None) -> asyncio.Future:
    """Runs the runtime's service loop on the running asyncio loop (or `loop`, run by this
    thread), so that the process needs no thread of the runtime: the loop watches the runtime's
    descriptor and wakes for its timers, and handlers, notices and completions run on it.

    Call it first, before serving or calling. This thread is the service loop's for the
    process's life; a later loop on it calls use_loop again. Returns a future that is set to None
    when a stop is asked (stop_service_loop(), or SIGTERM or SIGINT after
    catch_termination_signals()): awaiting it is the asyncio form of join_service_loop(). The loop
    serves on after it; a program ends by returning.
    """
    if loop is None:
        loop = asyncio.get_running_loop()
    descriptor = _velorin._use_application_loop()
    stopped = loop.create_future()
    timer: list = [None]

    def dispatch() -> None:
        if timer[0] is not None:
            timer[0].cancel()
            timer[0] = None
        if not _velorin._dispatch_service_loop() and not stopped.done():
            stopped.set_result(None)
        wait = _velorin._service_loop_timeout()
        if wait >= 0:
            timer[0] = loop.call_later(wait / 1000, dispatch)

    loop.add_reader(descriptor, dispatch)
    dispatch()  # what is due already, and the first timer
    return stopped
