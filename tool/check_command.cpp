/*
 * Looks up one service name and reports whether the manager returned an object, without calling
 * that object.
 */
#include "check_command.h"

#include <unistd.h>

#include "service_lookup.h"

namespace service_tool {

CommandResult runCheck(velorin::ServiceManager& manager, int argc, char** argv,
                       const Console& console) {
    ++optind;
    if (optind >= argc) {
        console.err << "service: No service specified for check" << velorin::endl;
        return {kExitUsageError, true};
    }
    // The name is printed back as typed, not as its UTF-16 form.
    const char* name = argv[optind];
    velorin::sp<velorin::IBinder> object;
    if (!lookUpService(manager, name, console.err, &object)) {
        return {kExitNoServiceManager, false};
    }
    // A null object is still a valid answer, so "not found" also ends with kExitSuccess; scripts
    // must read the text to tell the two apart.
    console.out << "Service " << name << (object ? ": found" : ": not found") << velorin::endl;
    return {};
}

}  // namespace service_tool
