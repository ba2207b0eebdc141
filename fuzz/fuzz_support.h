// What the fuzz targets share: a check that stops the run where an invariant breaks, and a count
// of the process's open descriptors to find leaks.
#pragma once

#include <cstddef>

// Unlike assert, stays on in every build: a broken invariant is what the fuzzer looks for.
#define VELORIN_FUZZ_CHECK(condition)                                     \
    do {                                                                  \
        if (!(condition)) {                                               \
            ::velorin::fuzz::checkFailed(#condition, __FILE__, __LINE__); \
        }                                                                 \
    } while (false)

namespace velorin::fuzz {

[[noreturn]] void checkFailed(const char* condition, const char* file, int line);

// Descriptors open in this process now.
size_t countOpenDescriptors();

}  // namespace velorin::fuzz
