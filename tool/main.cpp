// service: lists, checks and calls the services registered with the service manager.
#include <velorin/ipc.h>
#include <velorin/text.h>

#include <cstdio>

#include "command.h"
#include "command_line.h"

int main(int argc, char** argv) {
    // The service manager comes first, before any option is read, so even -h needs one.
    velorin::sp<velorin::ServiceManager> manager = velorin::defaultServiceManager();
    std::fflush(stdout);
    if (!manager) {
        velorin::aerr << "service: Unable to get default service manager!" << velorin::endl;
        return service_tool::kExitNoServiceManager;
    }
    const int exitStatus = service_tool::runCommandLine(
        *manager, argc, argv, service_tool::Console{velorin::aout, velorin::aerr});
    manager.clear();
    return exitStatus;
}
