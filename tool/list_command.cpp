#include "list_command.h"

#include "string16_to_ascii.h"
#include "token_query.h"

namespace service_tool {

CommandResult runList(velorin::ServiceManager& manager, const Console& console) {
    const velorin::Vector<velorin::String16> names = manager.enumerateServices();
    console.out << "Found " << names.size() << " services:" << velorin::endl;
    for (size_t i = 0; i < names.size(); ++i) {
        const velorin::String16 name = names[i];
        velorin::sp<velorin::IBinder> object = manager.findService(name);
        // The line stands written up to the bracket while a slow service answers the query.
        console.out << i << "\t" << string16ToAscii(name) << ": [";
        console.out << string16ToAscii(queryInterfaceToken(object)) << "]" << velorin::endl;
    }
    return {};
}

}  // namespace service_tool
