"""tests/idl/rich.vif's Store with async handlers, on the runtime run by its asyncio loop:

    async_store.py NAME GENERATED_DIR

`echo` and `sleep` are coroutines (`sleep` of a negative time raises BadValue); `pokes` gives
the most handlers that were in progress at once, as a text, so that a test sees them overlap.
NAME.raw is a raw object whose `on_invoke` answers later too: code 1 doubles an i32 after a turn
of the loop, code 2 raises NameNotFound from its coroutine.
"""

import asyncio
import sys

sys.path.insert(0, sys.argv[2])

import rich  # noqa: E402
import velorin  # noqa: E402
import velorin.aio  # noqa: E402


class Store(rich.StoreService):
    def __init__(self):
        super().__init__()
        self.running = 0
        self.most = 0

    async def echo(self, flag, small, large, positive, huge, ratio, name, blob):
        await asyncio.sleep(0)
        return (flag, small, large, positive, huge, ratio, name, blob)

    async def sleep(self, milliseconds):
        if milliseconds < 0:
            raise velorin.BadValue("a pause is not negative")
        self.running += 1
        self.most = max(self.most, self.running)
        try:
            await asyncio.sleep(milliseconds / 1000)
        finally:
            self.running -= 1

    def pokes(self):
        return [str(self.most)]


class Doubler(velorin.Object):
    def on_invoke(self, code, data, reply, call):
        data.enforce_interface_token("velorin.test.IDoubler")
        value = data.read_i32()

        async def later():
            await asyncio.sleep(0)
            if code == 2:
                raise velorin.NameNotFound("nothing to double")
            answer = velorin.Parcel()
            answer.write_i32(2 * value)
            return answer

        return later()


async def main():
    stopped = velorin.aio.use_loop()
    velorin.catch_termination_signals()
    velorin.service_manager().register(sys.argv[1], Store())
    velorin.service_manager().register(sys.argv[1] + ".raw", Doubler("velorin.test.IDoubler"))
    velorin.notify_ready()
    await stopped
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
