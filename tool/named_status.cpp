/*
 * Streams a status as name and number, for use inside diagnostics.
 */
#include "named_status.h"

namespace service_tool {

velorin::TextOutput& operator<<(velorin::TextOutput& out, NamedStatus named) {
    return out << velorin::statusName(named.status) << " (" << named.status << ")";
}

}  // namespace service_tool
