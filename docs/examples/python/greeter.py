#!/usr/bin/python3
"""example.greeter in Python (docs/python.md): the Greeter of ../greeting.vif, on the module that
`velorin-ifgen --python ../greeting.vif` writes beside this file.

    python3 greeter.py [NAME]
"""

import sys
import threading
import time

import greeting
import velorin


class Greeter(greeting.GreeterService):
    def __init__(self):
        super().__init__()
        self.lock = threading.Lock()  # handlers run on several threads at once
        self.listeners = []

    def greet(self, name):
        with self.lock:
            listeners = list(self.listeners)
        for listener in listeners:
            listener.greeted(name)  # one-way: returns once sent
        return f"Hello, {name}!"

    def pause(self, milliseconds):
        if not 0 <= milliseconds <= 10000:
            raise velorin.BadValue("a pause is 0 to 10000 ms")  # the caller gets bad value
        time.sleep(milliseconds / 1000)

    def listen(self, listener):
        with self.lock:
            self.listeners.append(listener)


def main():
    name = sys.argv[1] if len(sys.argv) > 1 else "example.greeter"
    velorin.catch_termination_signals()  # SIGTERM and SIGINT end the loop, cleanly
    velorin.set_handler_threads(4)  # a pause holds one thread, the others go on
    velorin.wait_for_service_manager(10).register(name, Greeter())
    return velorin.join_service_loop()  # says it is ready, serves until SIGTERM


if __name__ == "__main__":
    sys.exit(main())
