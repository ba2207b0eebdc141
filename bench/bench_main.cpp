// velorin-micro-bench: the micro-benchmarks; with --serve-echo FD, the child process that the
// two-process round trips call (FD, then its number of handler threads).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "echo_service.h"

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], velorin::bench::kServeEchoArgument) == 0) {
        return velorin::bench::serveEcho(std::atoi(argv[2]),
                                         static_cast<size_t>(std::atoi(argv[3])));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
