#!/usr/bin/python3
"""An asyncio client of example.greeter (docs/python.md): greets every WHO at once, gives up on
a long pause at its time limit, and cancels another as asyncio's own timeout ends its task.

    python3 greet_async.py [WHO...]
"""

import asyncio
import sys

import greeting
import velorin


async def main():
    found = velorin.service_manager().wait_for("example.greeter", timeout=10)
    greeter = greeting.GreeterAsyncProxy(found)
    # All in flight together; each answer lands in its own task.
    for text in await asyncio.gather(*(greeter.greet(who) for who in sys.argv[1:] or ["world"])):
        print(text)
    try:
        await greeter.pause(5000, timeout=0.2)
    except velorin.TimedOut:
        print("pause: no answer within 0.2 s")
    try:
        # The task is cancelled at asyncio's timeout, and the call with it.
        await asyncio.wait_for(greeter.pause(5000), 0.2)
    except asyncio.TimeoutError:
        print("pause: cancelled after 0.2 s")
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
