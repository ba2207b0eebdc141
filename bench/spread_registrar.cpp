// velorin-spread-registrar PREFIX COUNT PROCESSES: the names PREFIX000000 to PREFIX and COUNT - 1
// (six digits), spread over PROCESSES serving processes: name i is served by process i mod
// PROCESSES, so that a listing in name order meets another process at every name. Registers them
// with the service manager at VELORIN_SERVICE_MANAGER, says it is ready (VELORIN_READY_FD) once
// every process serves, and stops them all on SIGTERM or SIGINT. bench/compare runs it beside a
// registrar of the same names in one process.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "processes.h"
#include "velorin/readiness.h"
#include "velorin/service_manager.h"
#include "velorin/string16.h"

namespace {

// More would only be slower to start; a listing's connections stay far below any bound.
constexpr long kMaxProcesses = 64;
constexpr long kMaxNames = 1'000'000;  // six digits

}  // namespace

int main(int argc, char** argv) {
    const long count = argc == 4 ? std::strtol(argv[2], nullptr, 10) : 0;
    const long processes = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 0;
    const char* socket = std::getenv(velorin::kServiceManagerSocketVariable);
    if (count <= 0 || count > kMaxNames || processes <= 0 || processes > kMaxProcesses ||
        processes > count) {
        std::fprintf(stderr, "usage: velorin-spread-registrar PREFIX COUNT PROCESSES\n");
        return 2;
    }
    if (socket == nullptr) {
        std::fprintf(stderr, "velorin-spread-registrar: VELORIN_SERVICE_MANAGER is not set\n");
        return 2;
    }
    // Held until every process serves, so that a stop that comes meanwhile still stops them all
    // (each process's service loop unblocks them for itself).
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    sigaddset(&termination, SIGINT);
    sigprocmask(SIG_BLOCK, &termination, nullptr);

    std::vector<velorin::load::Child> serving;
    for (long process = 0; process < processes; ++process) {
        std::vector<velorin::String16> names;
        for (long index = process; index < count; index += processes) {
            char suffix[24];
            std::snprintf(suffix, sizeof suffix, "%06ld", index);
            names.emplace_back(std::string(argv[1]) + suffix);
        }
        serving.push_back(velorin::load::startServingProcess(socket, names));
        if (serving.back().pid() <= 0) {
            std::fprintf(stderr, "velorin-spread-registrar: serving process %ld did not start\n",
                         process);
            return 1;
        }
    }
    velorin::notifyReady();
    int signal = 0;
    sigwait(&termination, &signal);
    return 0;  // each Child stops its process
}
