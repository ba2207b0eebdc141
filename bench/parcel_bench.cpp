// Parcel writes and reads: the marshalling every transaction pays on both sides.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "parcel/parcel_transport.h"
#include "protocol/service_manager_protocol.h"
#include "velorin/parcel.h"
#include "velorin/string16.h"

namespace velorin::bench {
namespace {

// ASCII widens to one UTF-16 unit per character, so asciiName(255) holds 255 units and callers can
// work out byte counts from the argument alone.
String16 asciiName(size_t units) {
    return String16(std::string(units, 'n'));
}

void BM_ParcelWriteInt32(benchmark::State& state) {
    const auto count = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        // A fresh parcel for each iteration keeps the data from piling up across iterations; its
        // construction and destruction are therefore timed along with the writes.
        Parcel parcel;
        for (int32_t i = 0; i < count; ++i) {
            parcel.writeInt32(i);
        }
        benchmark::DoNotOptimize(parcel.dataSize());
    }
    // Counting integers rather than iterations makes the rates comparable across sizes: 1000
    // iterations at 64 report 64,000 items.
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_ParcelReadInt32(benchmark::State& state) {
    const auto count = static_cast<int32_t>(state.range(0));
    Parcel parcel;
    for (int32_t i = 0; i < count; ++i) {
        parcel.writeInt32(i);
    }
    for (auto _ : state) {
        // Without the rewind, every pass after the first would start behind the last integer
        // written.
        parcel.setDataPosition(0);
        // At the largest argument the sum of 0 to 4095 is 8,386,560; int32_t holds the sum for
        // counts up to 65,536, and a larger argument would overflow it.
        int32_t sum = 0;
        for (int32_t i = 0; i < count; ++i) {
            sum += parcel.readInt32();
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_ParcelWriteString16(benchmark::State& state) {
    const String16 text = asciiName(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        Parcel parcel;
        parcel.writeString16(text);
        benchmark::DoNotOptimize(parcel.dataSize());
    }
    // Two bytes per UTF-16 unit, text only: Arg(255) counts 510 bytes per iteration, whatever else
    // the parcel stores.
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

void BM_ParcelReadString16(benchmark::State& state) {
    Parcel parcel;
    parcel.writeString16(asciiName(static_cast<size_t>(state.range(0))));
    String16 text;
    for (auto _ : state) {
        parcel.setDataPosition(0);
        benchmark::DoNotOptimize(parcel.readString16(&text));
        benchmark::DoNotOptimize(text.size());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

// The request of a lookup, as the service manager's proxy writes it and the daemon reads it: the
// interface token and a name.
void BM_ParcelLookupRequest(benchmark::State& state) {
    // Built once outside the loop, so converting the name is not timed.
    const protocol::FindRequest request{String16("bench.service.000042")};
    for (auto _ : state) {
        Parcel data;
        protocol::write(request, &data);
        Parcel received;
        protocol::FindRequest read;
        // The read runs only if the written bytes were accepted into the second parcel, which
        // stands for the receiving side.
        if (ParcelTransport::setData(received, data.data(), {}) != kOk ||
            protocol::read(received, &read) != kOk) {
            state.SkipWithError("the request did not read back");
            return;
        }
        benchmark::DoNotOptimize(read.name.size());
    }
}

BENCHMARK(BM_ParcelWriteInt32)->Arg(1)->Arg(64)->Arg(4096);
BENCHMARK(BM_ParcelReadInt32)->Arg(1)->Arg(64)->Arg(4096);
// The argument is a length in UTF-16 units, not bytes.
BENCHMARK(BM_ParcelWriteString16)->Arg(16)->Arg(255)->Arg(4096);
BENCHMARK(BM_ParcelReadString16)->Arg(16)->Arg(255)->Arg(4096);
BENCHMARK(BM_ParcelLookupRequest);

}  // namespace
}  // namespace velorin::bench
