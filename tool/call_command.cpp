/*
 * Carries out one call in stages: the name becomes an object, the object yields its token, and
 * token and arguments fill the parcel that is sent. The global optind is the cursor over the words
 * and moves forward before each stage that can return. Usage mistakes return true as the second
 * result field, so the usage text follows; lookup, query and call failures return false.
 */
#include "call_command.h"

#include <unistd.h>

#include <cstdint>

#include "call_arguments.h"
#include "named_status.h"
#include "service_lookup.h"
#include "token_query.h"

namespace service_tool {

CommandResult runCall(velorin::ServiceManager& manager, int argc, char** argv,
                      const Console& console) {
    const int callWord = optind;
    optind = callWord + 1;
    // Both words are required: "service call foo" has callWord 1 and argc 3, so 3 >= 3 stops here,
    // and 2 >= 3 is false, which selects the missing code message.
    if (callWord + 2 >= argc) {
        console.err << (callWord + 1 >= argc ? "service: No service specified for call"
                                             : "service: No code specified for call")
                    << velorin::endl;
        return {kExitUsageError, true};
    }
    const char* name = argv[callWord + 1];
    optind = callWord + 2;
    velorin::sp<velorin::IBinder> object;
    if (!lookUpService(manager, name, console.err, &object)) {
        return {kExitNoServiceManager, false};
    }
    velorin::status_t queryFailure = velorin::kOk;
    const velorin::String16 token = queryInterfaceToken(object, &queryFailure);
    // Negative codes travel as their two's-complement bits.
    const auto code = static_cast<uint32_t>(parseDecimal32(argv[optind]));
    optind = callWord + 3;
    // A service that did not answer (stopped, wedged, gone) exists; saying why helps more.
    if (queryFailure != velorin::kOk) {
        console.err << "service: token query to " << name
                    << " failed: " << NamedStatus{queryFailure} << velorin::endl;
        return {kExitUsageError, false};
    }
    // A null object also leaves queryFailure at kOk, so an unregistered name gets past the test
    // above and ends here.
    if (!object || token.empty()) {
        console.err << "service: Service " << name << " does not exist" << velorin::endl;
        return {kExitUsageError, false};
    }

    velorin::Parcel data;
    velorin::Parcel reply;
    data.writeInterfaceToken(token);
    if (writeCallArguments(data, argc, argv, console.err)) {
        return {kExitUsageError, true};
    }
    const velorin::status_t status = object->invoke(code, data, &reply, 0);
    // The reply is printed before the status is tested, so a failed call still shows its result
    // line.
    console.out << "Result: ";
    reply.print(console.out, 0);
    console.out << velorin::endl;
    if (status != velorin::kOk) {
        console.err << "service: call to " << name << " failed: " << NamedStatus{status}
                    << velorin::endl;
        return {kExitUsageError, false};
    }
    return {};
}

}  // namespace service_tool
