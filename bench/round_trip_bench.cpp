// A transaction round trip over the transport: a RemoteObject invokes an echo object served by
// the runtime's service loop, on another thread of this process or in another process.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "echo_service.h"
#include "echo_sizes.h"
#include "runtime/remote_object.h"
#include "runtime/service_loop.h"
#include "transport/socket.h"
#include "velorin/parcel.h"

namespace velorin::bench {
namespace {

Parcel requestOf(size_t bytes) {
    Parcel data;
    data.writeBytes(std::vector<uint8_t>(bytes, 0x5a));
    return data;
}

void runRoundTrips(benchmark::State& state, runtime::RemoteObject& remote) {
    const auto bytes = static_cast<size_t>(state.range(0));
    const Parcel data = requestOf(bytes);
    Parcel reply;
    // The first call also waits for the server to be up.
    if (remote.invoke(1, data, &reply, 0) != kOk || reply.dataSize() != data.dataSize()) {
        state.SkipWithError("the echo object did not answer");
        return;
    }
    for (auto _ : state) {
        if (remote.invoke(1, data, &reply, 0) != kOk) {
            state.SkipWithError("invoke failed");
            return;
        }
        benchmark::DoNotOptimize(reply.dataSize());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(2 * bytes));
}

void BM_TransactionRoundTripThreads(benchmark::State& state) {
    ensureLoopThread();
    UniqueFd ours;
    UniqueFd theirs;
    if (transport::makeSocketPair(&ours, &theirs) != kOk) {
        state.SkipWithError("socketpair failed");
        return;
    }
    runtime::ServiceLoop::instance().serveConnection(std::move(theirs), sp<EchoObject>::make(),
                                                     CallerInfo{});
    const sp<runtime::RemoteObject> remote = sp<runtime::RemoteObject>::make(std::move(ours));
    runRoundTrips(state, *remote);
}

void BM_TransactionRoundTripProcesses(benchmark::State& state) {
    EchoChild child;
    if (!child.started()) {
        state.SkipWithError("could not start the echo process");
        return;
    }
    const sp<runtime::RemoteObject> remote =
        sp<runtime::RemoteObject>::make(child.takeConnection());
    runRoundTrips(state, *remote);
}

// Payload bytes each way; the frame header adds 24. The bare floor (socketpair_bench.cpp) moves
// the same totals.
BENCHMARK(BM_TransactionRoundTripThreads)->Apply(echoPayloadSizes)->UseRealTime();
BENCHMARK(BM_TransactionRoundTripProcesses)->Apply(echoPayloadSizes)->UseRealTime();

}  // namespace
}  // namespace velorin::bench
