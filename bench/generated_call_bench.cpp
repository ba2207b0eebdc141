// What generated code costs: a call through a generated proxy to a generated service against the
// same call hand-written over MethodTableObject (same items on the wire), both over a connection
// served by the service loop on another thread, and both within the process (LocalObject::invoke,
// marshalling alone); and the generator on an interface of 200 methods. Processor time is the
// whole process's, both threads.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "adder.h"
#include "echo_service.h"
#include "idl/emit.h"
#include "idl/parser.h"
#include "runtime/remote_object.h"
#include "runtime/service_loop.h"
#include "transport/socket.h"
#include "velorin/method_table.h"

namespace velorin::bench {
namespace {

constexpr const char* kAdderToken = "velorin.bench.IAdder";
constexpr uint32_t kAddCode = 1;

class GeneratedAdder : public AdderService {
  protected:
    status_t add(const CallerInfo& /*caller*/, int32_t a, int32_t b, const String16& note,
                 int32_t* sum, String16* echo) override {
        *sum = a + b;
        *echo = note;
        return kOk;
    }
};

// The same service written by hand, as the samples are.
class HandWrittenAdder : public MethodTableObject<HandWrittenAdder> {
  public:
    HandWrittenAdder();

  private:
    status_t add(const Parcel& data, Parcel* reply, const CallContext& /*context*/) {
        int32_t a = 0;
        int32_t b = 0;
        String16 note;
        if (const status_t status = data.readInt32(&a); status != kOk)
            return status;
        if (const status_t status = data.readInt32(&b); status != kOk)
            return status;
        if (const status_t status = data.readString16(&note); status != kOk)
            return status;
        reply->writeInt32(a + b);
        reply->writeString16(note);
        return reply->errorState();
    }

    static const Method<HandWrittenAdder> kMethods[];
};

const Method<HandWrittenAdder> HandWrittenAdder::kMethods[] = {
    {kAddCode, "ADD", "i32 A, i32 B, s16 NOTE -> i32 SUM, s16 NOTE", &HandWrittenAdder::add},
};

HandWrittenAdder::HandWrittenAdder() : MethodTableObject(kAdderToken, kMethods) {}

// A hand-written client's call, as docs/examples did before the generator.
status_t handWrittenAdd(IBinder& adder, int32_t a, int32_t b, const String16& note, int32_t* sum,
                        String16* echo) {
    Parcel data;
    Parcel reply;
    data.writeInterfaceToken(String16(kAdderToken));
    data.writeInt32(a);
    data.writeInt32(b);
    data.writeString16(note);
    if (const status_t status = adder.invoke(kAddCode, data, &reply, 0); status != kOk)
        return status;
    if (const status_t status = reply.readInt32(sum); status != kOk)
        return status;
    return reply.readString16(echo);
}

// A remote object of `service`, served by the loop thread.
sp<IBinder> servedOnTheLoop(const sp<LocalObject>& service) {
    ensureLoopThread();
    UniqueFd ours;
    UniqueFd theirs;
    if (transport::makeSocketPair(&ours, &theirs) != kOk)
        return nullptr;
    runtime::ServiceLoop::instance().serveConnection(std::move(theirs), service, CallerInfo{});
    return sp<runtime::RemoteObject>::make(std::move(ours));
}

const String16 kNote("a note of some length");

void runGenerated(benchmark::State& state, const sp<IBinder>& binder) {
    const AdderProxy adder(binder);
    int32_t sum = 0;
    String16 echo;
    for (auto _ : state) {
        if (adder.add(1, 2, kNote, &sum, &echo) != kOk || sum != 3) {
            state.SkipWithError("the call failed");
            return;
        }
        benchmark::DoNotOptimize(echo);
    }
}

void runHandWritten(benchmark::State& state, const sp<IBinder>& binder) {
    int32_t sum = 0;
    String16 echo;
    for (auto _ : state) {
        if (handWrittenAdd(*binder, 1, 2, kNote, &sum, &echo) != kOk || sum != 3) {
            state.SkipWithError("the call failed");
            return;
        }
        benchmark::DoNotOptimize(echo);
    }
}

void BM_GeneratedCall(benchmark::State& state) {
    runGenerated(state, servedOnTheLoop(sp<GeneratedAdder>::make()));
}

void BM_HandWrittenCall(benchmark::State& state) {
    runHandWritten(state, servedOnTheLoop(sp<HandWrittenAdder>::make()));
}

void BM_GeneratedCallInProcess(benchmark::State& state) {
    runGenerated(state, sp<GeneratedAdder>::make());
}

void BM_HandWrittenCallInProcess(benchmark::State& state) {
    runHandWritten(state, sp<HandWrittenAdder>::make());
}

// An interface of `methods` methods of a few parameters and results each.
std::string interfaceOf(int methods) {
    std::string text =
        "namespace bench.big;\nrecord Item { name: string; size: i64; tags: "
        "list<string>; }\ninterface Big token \"velorin.bench.IBig\" {\n";
    for (int i = 1; i <= methods; ++i) {
        const std::string n = std::to_string(i);
        text += "    /// Method " + n + ".\n    method" + n +
                "(id: i32, name: string, items: list<Item>, "
                "note: optional<string>) -> (count: i64, item: Item, blob: bytes) = " +
                n + ";\n";
    }
    return text + "}\n";
}

void BM_GenerateInterface(benchmark::State& state) {
    const std::string source = interfaceOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const idl::ParseResult parsed = idl::parseInterfaceFile("big.vif", source);
        if (!parsed.diagnostics.empty()) {
            state.SkipWithError("the interface has errors");
            return;
        }
        benchmark::DoNotOptimize(idl::emitHeader(parsed.file, "big"));
        benchmark::DoNotOptimize(idl::emitSource(parsed.file, "big"));
    }
}

BENCHMARK(BM_GeneratedCall)->MeasureProcessCPUTime();
BENCHMARK(BM_HandWrittenCall)->MeasureProcessCPUTime();
BENCHMARK(BM_GeneratedCallInProcess);
BENCHMARK(BM_HandWrittenCallInProcess);
BENCHMARK(BM_GenerateInterface)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velorin::bench
