"""The asyncio side of asynchronous calls: where their completions reach a loop.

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
