#include "list_command.h"

#include <cstddef>
#include <utility>

#include "string16_to_ascii.h"
#include "token_query.h"

namespace service_tool {
namespace {

// Names looked up per request to the service manager while listing.
constexpr size_t kLookupWindow = 32;

}  // namespace

CommandResult runList(velorin::ServiceManager& manager, const Console& console) {
    const velorin::Vector<velorin::String16> names = manager.enumerateServices();
    console.out << "Found " << names.size() << " services:" << velorin::endl;
    // Names are looked up a window at a time: one request to the service manager per window
    // rather than a round trip per name, and no more connections open at once than a window.
    velorin::Vector<velorin::sp<velorin::IBinder>> objects;
    for (size_t i = 0; i < names.size(); ++i) {
        const size_t slot = i % kLookupWindow;
        if (slot == 0) {
            velorin::Vector<velorin::String16> window;
            for (size_t j = i; j < names.size() && j < i + kLookupWindow; ++j) {
                window.add(names[j]);
            }
            // The lookup waits on the service manager: the line before it goes out first.
            objects = manager.findServices(window);
        }
        // The line stands written up to the bracket while a slow service answers the query; it
        // goes out with the end of the line before it, in one write.
        console.out << i << "\t" << string16ToAscii(names[i]) << ": [";
        velorin::sp<velorin::IBinder> object;
        if (slot < objects.size()) {
            object = std::move(objects[slot]);  // its connection ends once queried
        }
        console.out << string16ToAscii(queryInterfaceToken(std::move(object))) << "]"
                    << velorin::endl;
    }
    return {};
}

}  // namespace service_tool
