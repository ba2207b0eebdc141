#include "list_command.h"

#include <cstddef>
#include <utility>

#include "named_status.h"
#include "string16_to_ascii.h"
#include "token_query.h"

namespace service_tool {

CommandResult runList(velorin::ServiceManager& manager, const Console& console) {
    velorin::status_t status = velorin::kOk;
    const velorin::Vector<velorin::String16> names = manager.enumerateServices(&status);
    if (status != velorin::kOk) {
        console.err << "service: listing services failed: " << NamedStatus{status} << velorin::endl;
        return {kExitNoServiceManager, false};
    }
    console.out << "Found " << names.size() << " services:" << velorin::endl;
    size_t failedLookups = 0;
    velorin::status_t firstFailure = velorin::kOk;
    for (size_t i = 0; i < names.size(); ++i) {
        // Each name is looked up at its own line, so that the line shows whoever holds the name
        // by then; the reference goes with the token query, before the next line.
        const velorin::String16 name = names[i];
        velorin::sp<velorin::IBinder> object = manager.findService(name, &status);
        if (status != velorin::kOk && failedLookups++ == 0) {
            firstFailure = status;
        }
        // The line stands written up to the bracket while a slow service answers the query.
        console.out << i << "\t" << string16ToAscii(name) << ": [";
        console.out << string16ToAscii(queryInterfaceToken(std::move(object))) << "]"
                    << velorin::endl;
    }
    if (failedLookups != 0) {
        console.err << "service: lookup of " << failedLookups
                    << " of the listed services failed: " << NamedStatus{firstFailure}
                    << velorin::endl;
        return {kExitNoServiceManager, false};
    }
    return {};
}

}  // namespace service_tool
