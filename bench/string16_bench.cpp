// Text conversion: UTF-8 to UTF-16 (every name and argument the tool takes) and back (every name
// it prints).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "velorin/string16.h"
#include "velorin/string8.h"

namespace velorin::bench {
namespace {

// Samples of each kind of text, repeated to the benchmark's length in bytes.
struct Sample {
    const char* label;
    std::string_view unit;
};
constexpr Sample kSamples[] = {
    {"ascii", "service.name"},
    {"two-byte", "\xc3\xa9t\xc3\xa9"},             // Latin with accents
    {"three-byte", "\xe6\x9c\x8d\xe5\x8a\xa1"},    // CJK
    {"four-byte", "\xf0\x9f\x98\x80"},             // outside the BMP: surrogate pairs
    {"ill-formed", "ok\xc0\xaf\xed\xa0\x80\xff"},  // each bad sequence becomes U+FFFD
};

std::string textOf(const Sample& sample, size_t bytes) {
    std::string text;
    while (text.size() + sample.unit.size() <= bytes) {
        text.append(sample.unit);
    }
    return text;
}

void BM_Utf8ToUtf16(benchmark::State& state) {
    const Sample& sample = kSamples[state.range(0)];
    const std::string text = textOf(sample, static_cast<size_t>(state.range(1)));
    state.SetLabel(sample.label);
    for (auto _ : state) {
        String16 converted(text);
        benchmark::DoNotOptimize(converted.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_Utf16ToUtf8(benchmark::State& state) {
    const Sample& sample = kSamples[state.range(0)];
    const String16 text(textOf(sample, static_cast<size_t>(state.range(1))));
    state.SetLabel(sample.label);
    for (auto _ : state) {
        String8 converted(text);
        benchmark::DoNotOptimize(converted.c_str());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size() * 2));
}

void sampleArguments(benchmark::internal::Benchmark* benchmark) {
    for (int64_t sample = 0; sample < static_cast<int64_t>(std::size(kSamples)); ++sample) {
        for (const int64_t bytes : {24, 4096}) {
            benchmark->Args({sample, bytes});
        }
    }
}

BENCHMARK(BM_Utf8ToUtf16)->Apply(sampleArguments);
BENCHMARK(BM_Utf16ToUtf8)->Apply(sampleArguments);

}  // namespace
}  // namespace velorin::bench
