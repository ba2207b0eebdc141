// The payload sizes that the echo round trips and their bare floor are measured at, from a
// small call to the largest listing page.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

namespace velorin::bench {

inline void echoPayloadSizes(benchmark::internal::Benchmark* benchmark) {
    for (const int64_t bytes :
         {int64_t{64}, int64_t{4} << 10, int64_t{64} << 10, int64_t{1} << 20}) {
        benchmark->Arg(bytes);
    }
}

}  // namespace velorin::bench
