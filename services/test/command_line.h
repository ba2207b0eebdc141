// The command line of velorin-test-service.
#pragma once

#include <cstddef>
#include <string>

#include "velorin/status.h"

namespace test_service {

inline constexpr const char* kUsage =
    "usage: velorin-test-service NAME [--token TEXT] [--token-status N] [--token-on-failure] "
    "[--status N] [--echo] [--hang] [--print-calls] [--handler-threads N] [--record FILE]";

struct Options {
    std::string name;
    std::string token = "velorin.test.ITestService";
    velorin::status_t tokenStatus = velorin::kOk;
    // A failed token query's reply holds the token all the same, as a careless service's may.
    bool tokenOnFailure = false;
    velorin::status_t status = velorin::kOk;
    bool echo = false;
    // Every transaction but the token query is left without an answer until the process ends.
    bool hang = false;
    // Every transaction but the token query writes a line to aout, as a service's own output.
    bool printCalls = false;
    size_t handlerThreads = 1;
    std::string recordPath;  // empty: record nothing
};

enum class ParseResult { kRun, kHelp, kUsageError };

// Options may stand before or after NAME; a repeated option takes its last value. On
// kUsageError, `error` says what is wrong.
ParseResult parseCommandLine(int argc, const char* const* argv, Options* options,
                             std::string* error);

}  // namespace test_service
