// velorin-micro-bench: the micro-benchmarks; with --serve-echo FD, the child process that the
// two-process round trips call.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "echo_service.h"

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], velorin::bench::kServeEchoArgument) == 0) {
        return velorin::bench::serveEcho(std::atoi(argv[2]));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
