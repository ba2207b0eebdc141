"""tests/idl/rich.vif's Store written in Python on the generated module, for the tests of
services in Python:

    store.py NAME GENERATED_DIR [--handler-threads N]

It tells its watchers of each sample put, answers `sleep` late, raises on `get` of index -99
(a handler that fails), and keeps the reasons of its pokes.
"""

import os
import sys
import threading
import time

sys.path.insert(0, sys.argv[2])

import rich  # noqa: E402
import velorin  # noqa: E402


class Store(rich.StoreService):
    def __init__(self):
        super().__init__()
        self.lock = threading.Lock()
        self.samples = []
        self.watchers = []
        self.reasons = []

    def echo(self, flag, small, large, positive, huge, ratio, name, blob):
        return (flag, small, large, positive, huge, ratio, name, blob)

    def put(self, sample):
        with self.lock:
            self.samples.append(sample)
            count = len(self.samples)
            watchers = list(self.watchers)
        for watcher in watchers:
            watcher.changed(sample.name, count)
        return count

    def get(self, index):
        if index == -99:
            raise RuntimeError("a handler that fails")
        with self.lock:
            if not 0 <= index < len(self.samples):
                raise velorin.BadValue(f"no sample {index}")
            kept = self.samples[index]
        # What a handler returns is given away: a duplicate of the kept descriptor.
        return rich.Sample(name=kept.name, file=os.dup(kept.file), points=kept.points,
                           origin=kept.origin)

    def lists(self, values, flags, nested, maybe):
        names = ",".join(name for inner in nested for name in inner)
        return sum(values) + len(flags) + len(maybe or []), names or None

    def read_file(self, file):
        content = os.read(file, 64)
        return content, file  # the same pipe, back to its sender

    def watch(self, watcher):
        with self.lock:
            self.watchers.append(watcher)

    def unwatch(self, watcher):
        with self.lock:
            self.watchers.clear()

    def poke(self, reason):
        with self.lock:
            self.reasons.append(reason)

    def who_calls(self):
        call = velorin.current_call()
        return call.pid, call.uid

    def self_(self):
        return self

    def optional_blob(self, blob):
        return blob

    def sleep(self, milliseconds):
        time.sleep(milliseconds / 1000)

    def pokes(self):
        with self.lock:
            return list(self.reasons)


def main():
    velorin.catch_termination_signals()
    if "--handler-threads" in sys.argv:
        velorin.set_handler_threads(int(sys.argv[sys.argv.index("--handler-threads") + 1]))
    velorin.service_manager().register(sys.argv[1], Store())
    return velorin.join_service_loop()


if __name__ == "__main__":
    sys.exit(main())
