// velorin-test-service: registers one scriptable object and serves it until SIGTERM.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "command_line.h"
#include "test_service.h"
#include "velorin/ipc.h"
#include "velorin/service.h"
#include "velorin/text.h"

namespace {

constexpr const char* kProgram = "velorin-test-service: ";

}  // namespace

int main(int argc, char** argv) {
    using namespace velorin;
    test_service::Options options;
    std::string error;
    // The exit status tells the outcomes apart: 0 after help, 2 for a command line that does not
    // parse, 1 for each later failure that main reports itself.
    switch (test_service::parseCommandLine(argc, argv, &options, &error)) {
        case test_service::ParseResult::kHelp:
            aout << test_service::kUsage << endl;
            return 0;
        case test_service::ParseResult::kUsageError:
            aerr << kProgram << error << endl << test_service::kUsage << endl;
            return 2;
        case test_service::ParseResult::kRun:
            break;
    }

    catchTerminationSignals();
    UniqueFd record;
    // With an empty path the descriptor stays invalid, and TestService::record then returns before
    // it formats anything.
    if (!options.recordPath.empty()) {
        // Opened before the name is registered, so that a record that cannot be opened ends the
        // program with nothing registered. O_APPEND puts each write at the file's current end,
        // whoever wrote last.
        record = UniqueFd(
            ::open(options.recordPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        if (!record) {
            aerr << kProgram << "cannot open " << options.recordPath << ": " << std::strerror(errno)
                 << endl;
            return 1;
        }
    }
    const sp<ServiceManager> manager = defaultServiceManager();
    if (!manager) {
        aerr << kProgram << "no service manager answers" << endl;
        return 1;
    }
    const String16 name(std::string_view(options.name));
    const status_t status = manager->registerService(
        name, sp<test_service::TestService>::make(options, std::move(record)));
    // access_test.cpp relies on exit status 1 and on the status name that ends this message.
    if (status != kOk) {
        aerr << kProgram << "cannot register " << options.name << ": " << statusName(status)
             << endl;
        return 1;
    }
    // The name is registered by now, so a client may find it before this thread enters the loop.
    if (setHandlerThreads(options.handlerThreads) != kOk) {
        aerr << kProgram << "cannot start " << options.handlerThreads << " handler threads" << endl;
        return 1;
    }
    return joinServiceLoop();
}
