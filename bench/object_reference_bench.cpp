// Object references: passing one in a parcel (a new connection to its object each time), a
// callback round trip (a call to another process that calls back an object of this one), and
// both at once (an object passed to a process that calls it back).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "echo_service.h"
#include "runtime/remote_object.h"
#include "velorin/parcel.h"

namespace velorin::bench {
namespace {

// Writes `object` into a parcel and reads it back as its receiver would, then lets it go: the
// connection is made and ended each time.
void runPasses(benchmark::State& state, const sp<IBinder>& object) {
    for (auto _ : state) {
        Parcel parcel;
        sp<IBinder> passed;
        if (parcel.writeStrongBinder(object) != kOk || parcel.readStrongBinder(&passed) != kOk) {
            state.SkipWithError("the reference did not travel");
            return;
        }
        benchmark::DoNotOptimize(passed.get());
    }
}

// Runs `body` with a reference to an echo object that a child process serves, over a connection of
// its own; skips the benchmark when the child does not start.
template <typename Body>
void withEchoChild(benchmark::State& state, Body body) {
    EchoChild child;
    if (!child.started()) {
        state.SkipWithError("could not start the echo process");
        return;
    }
    body(sp<runtime::RemoteObject>::make(child.takeConnection()));
}

// An object of this process: a socket pair, one end handed to the service loop.
void BM_PassLocalReference(benchmark::State& state) {
    ensureLoopThread();
    runPasses(state, sp<EchoObject>::make());
}

// An object of another process, which makes the connection on request: a round trip to it.
void BM_PassRemoteReference(benchmark::State& state) {
    withEchoChild(state, [&](const sp<IBinder>& service) { runPasses(state, service); });
}

// One call to another process, whose handler calls back an echo object of this process (served
// by the runtime's loop thread) with B bytes and answers with what it answered.
void callBack(benchmark::State& state, const sp<IBinder>& service) {
    Parcel hold;
    hold.writeStrongBinder(sp<EchoObject>::make());
    Parcel reply;
    if (service->invoke(EchoObject::kHoldCallback, hold, &reply, 0) != kOk) {
        state.SkipWithError("the echo process did not take the callback");
        return;
    }
    const auto bytes = static_cast<size_t>(state.range(0));
    Parcel data;
    data.writeBytes(std::vector<uint8_t>(bytes, 0x5a));
    for (auto _ : state) {
        if (service->invoke(EchoObject::kCallBack, data, &reply, 0) != kOk ||
            reply.dataSize() != data.dataSize()) {
            state.SkipWithError("the callback did not answer");
            return;
        }
    }
}

void BM_CallbackRoundTrip(benchmark::State& state) {
    ensureLoopThread();
    withEchoChild(state, [&](const sp<IBinder>& service) { callBack(state, service); });
}

// One call to another process, already connected, that passes it a new echo object of this
// process; its handler calls the object back once with B bytes, answers with what it answered,
// and lets it go: a listener handed to a service and called at once. Two round trips and the
// pass, whose undoing (the end of what the pass made) follows on both loops' threads.
void passAndCallBack(benchmark::State& state, const sp<IBinder>& service) {
    const std::vector<uint8_t> bytes(static_cast<size_t>(state.range(0)), 0x5a);
    Parcel reply;
    for (auto _ : state) {
        Parcel data;
        data.writeStrongBinder(sp<EchoObject>::make());
        data.writeByteArray(bytes);
        if (service->invoke(EchoObject::kCallBackOnce, data, &reply, 0) != kOk) {
            state.SkipWithError("the callback did not answer");
            return;
        }
    }
}

void BM_PassAndCallBack(benchmark::State& state) {
    ensureLoopThread();
    withEchoChild(state, [&](const sp<IBinder>& service) { passAndCallBack(state, service); });
}

// Payload bytes each way; compare with BM_TransactionRoundTripProcesses, one round trip.
BENCHMARK(BM_CallbackRoundTrip)->Arg(64)->Arg(4096)->UseRealTime();
BENCHMARK(BM_PassAndCallBack)->Arg(64)->UseRealTime();
// The loop's side of a local pass (serving the new end, closing it once the holder lets go) runs
// on the loop's thread after the pass and is not in its figure: a long run leaves the loop a
// backlog that a benchmark after it meets, so this one comes last here.
BENCHMARK(BM_PassRemoteReference)->UseRealTime();
BENCHMARK(BM_PassLocalReference)->UseRealTime();

}  // namespace
}  // namespace velorin::bench
