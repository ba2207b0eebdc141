"""The asyncio side of the runtime: where the completions of calls reach a loop, and the service
loop run on asyncio's (use_loop).

Each asyncio loop that makes calls gets a queue of the runtime's (``_velorin._LoopQueue``) and
watches its descriptor with ``add_reader``: the runtime's thread that completes a call queues it
and wakes the loop, and the loop settles the call's future on its own thread. No thread polls,
and the runtime's thread never waits for the GIL.
"""

from __future__ import annotations

import asyncio
import sys
import traceback
import weakref

from . import _velorin, errors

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
    global _handler_loop
    descriptor = _velorin._use_application_loop()
    _handler_loop = loop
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


#: The loop that runs async handlers when they are called on a thread of the runtime's: the loop
#: of use_loop(), or of set_handler_loop().
_handler_loop: asyncio.AbstractEventLoop | None = None


def set_handler_loop(loop: asyncio.AbstractEventLoop | None) -> None:
    """Runs the coroutines of async handlers on `loop` (run by another thread) when the runtime
    serves on threads of its own; use_loop() sets its loop itself."""
    global _handler_loop
    _handler_loop = loop


def _answer_later(awaitable, kept) -> None:
    """Runs an async handler's coroutine on the service's loop; its outcome answers the kept
    call: the reply it gives, the status of the velorin.Error it raises, else unknown error."""
    async def run() -> None:
        try:
            reply = await awaitable
        except errors.Error as error:
            kept.answer(error.status, None)
        except Exception:  # noqa: BLE001 - the caller gets a status; the traceback is printed
            sys.stderr.write("velorin: an async handler raised; its caller gets 'unknown "
                             "error':\n")
            traceback.print_exc()
            kept.answer(errors.UnknownError.STATUS, None)
        else:
            kept.answer(0, reply)

    try:
        running = asyncio.get_running_loop()
    except RuntimeError:
        running = None
    if running is not None:  # the runtime on this loop: the handler runs on it
        running.create_task(run())
    elif _handler_loop is not None and not _handler_loop.is_closed():
        asyncio.run_coroutine_threadsafe(run(), _handler_loop)
    else:
        # No loop to run it: the caller gets its status at once, and the coroutine never runs.
        if hasattr(awaitable, "close"):
            awaitable.close()
        sys.stderr.write("velorin: an async handler needs velorin.aio.use_loop() or "
                         "set_handler_loop(); its caller gets 'invalid operation'\n")
        kept.answer(errors.InvalidOperation.STATUS, None)
