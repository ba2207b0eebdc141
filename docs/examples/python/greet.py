#!/usr/bin/python3
"""A client of example.greeter (docs/python.md): greets each WHO, hears each greeting as the
greeter's listener, and gives up on a long pause at its time limit.

    python3 greet.py [WHO...]
"""

import queue
import sys

import greeting
import velorin


class Listener(greeting.GreetListenerService):
    def __init__(self):
        super().__init__()
        self.heard = queue.Queue()

    def greeted(self, name):  # runs on the runtime's thread
        self.heard.put(name)


def main():
    found = velorin.service_manager().wait_for("example.greeter", timeout=10)
    greeter = greeting.GreeterProxy(found)
    listener = Listener()
    greeter.listen(listener)  # the greeter calls it back over this connection
    for who in sys.argv[1:] or ["world"]:
        print(greeter.greet(who))
        print("heard:", listener.heard.get(timeout=10))
    try:
        greeter.pause(5000, timeout=0.2)
    except velorin.TimedOut:
        print("pause: no answer within 0.2 s")
    try:
        greeter.pause(-1)
    except velorin.BadValue as error:
        print("pause(-1):", error.name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
