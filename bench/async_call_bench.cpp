// Asynchronous calls against blocking ones: one thread calls an echo object of another process,
// served on two handler threads, either one call at a time or with N calls in flight over the one
// connection (each completion, on the loop's thread, makes the next call). Calls per second are
// the items processed; cpu_us_per_call is this process's processor time (every thread's) per
// call.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "echo_service.h"
#include "runtime/remote_object.h"
#include "velorin/async_call.h"
#include "velorin/parcel.h"

namespace velorin::bench {
namespace {

constexpr size_t kServiceHandlerThreads = 2;
// The calls of one iteration, however many are in flight.
constexpr int64_t kCallsPerIteration = 1024;

double processorSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Parcel echoRequest() {
    Parcel data;
    data.writeInt32(7);
    return data;
}

void reportPerCall(benchmark::State& state, double processorAtStart, int64_t calls) {
    state.SetItemsProcessed(calls);
    state.counters["cpu_us_per_call"] =
        calls > 0 ? (processorSeconds() - processorAtStart) * 1e6 / static_cast<double>(calls) : 0;
}

// A reference to the echo object of `child`, or null (the benchmark skipped) when it did not
// start.
sp<runtime::RemoteObject> echoObjectOf(benchmark::State& state, EchoChild& child) {
    if (!child.started()) {
        state.SkipWithError("could not start the echo process");
        return nullptr;
    }
    return sp<runtime::RemoteObject>::make(child.takeConnection());
}

void BM_BlockingCalls(benchmark::State& state) {
    EchoChild child(kServiceHandlerThreads);
    const sp<runtime::RemoteObject> remote = echoObjectOf(state, child);
    if (!remote) {
        return;
    }
    const Parcel data = echoRequest();
    Parcel reply;
    if (remote->invoke(1, data, &reply, 0) != kOk) {
        state.SkipWithError("the echo object did not answer");
        return;
    }
    const double start = processorSeconds();
    for (auto _ : state) {
        for (int64_t i = 0; i < kCallsPerIteration; ++i) {
            if (remote->invoke(1, data, &reply, 0) != kOk) {
                state.SkipWithError("invoke failed");
                return;
            }
        }
    }
    reportPerCall(state, start, state.iterations() * kCallsPerIteration);
}

// Keeps `inFlight` calls going until `total` have completed; each completion makes the next.
class Window {
  public:
    Window(IBinder& object, int64_t inFlight) : object_(object), inFlight_(inFlight) {}

    bool run(int64_t total) {
        {
            std::lock_guard lock(mutex_);
            completed_ = 0;
            failed_ = false;
        }
        started_ = 0;
        total_ = total;
        for (int64_t i = 0; i < inFlight_ && i < total; ++i) {
            startOne();
        }
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return completed_ == total_ || failed_; });
        return !failed_;
    }

  private:
    void startOne() {
        ++started_;
        const status_t status = object_.invokeAsync(
            1, data_, [this](status_t outcome, Parcel&) { completed(outcome); });
        if (status != kOk) {
            fail();
        }
    }
    void completed(status_t outcome) {
        if (outcome != kOk) {
            fail();
            return;
        }
        if (started_ < total_) {
            startOne();
        }
        std::lock_guard lock(mutex_);
        if (++completed_ == total_) {
            done_.notify_all();
        }
    }
    void fail() {
        std::lock_guard lock(mutex_);
        failed_ = true;
        done_.notify_all();
    }

    IBinder& object_;
    const int64_t inFlight_;
    const Parcel data_ = echoRequest();
    std::atomic<int64_t> started_{0};
    int64_t total_ = 0;
    std::mutex mutex_;
    std::condition_variable done_;
    int64_t completed_ = 0;
    bool failed_ = false;
};

void BM_AsyncCallsInFlight(benchmark::State& state) {
    EchoChild child(kServiceHandlerThreads);
    const sp<runtime::RemoteObject> remote = echoObjectOf(state, child);
    if (!remote) {
        return;
    }
    Window window(*remote, state.range(0));
    if (!window.run(1)) {
        state.SkipWithError("the echo object did not answer");
        return;
    }
    const double start = processorSeconds();
    for (auto _ : state) {
        if (!window.run(kCallsPerIteration)) {
            state.SkipWithError("a call failed");
            return;
        }
    }
    reportPerCall(state, start, state.iterations() * kCallsPerIteration);
}

BENCHMARK(BM_BlockingCalls)->UseRealTime();
BENCHMARK(BM_AsyncCallsInFlight)->Arg(1)->Arg(64)->UseRealTime();

}  // namespace
}  // namespace velorin::bench
