/*
 * Converts the typed name to UTF-16, asks the manager and turns a failed status into a diagnostic.
 */
#include "service_lookup.h"

#include "named_status.h"

namespace service_tool {

bool lookUpService(velorin::ServiceManager& manager, const char* name, velorin::TextOutput& err,
                   velorin::sp<velorin::IBinder>* object) {
    velorin::status_t status = velorin::kOk;
    *object = manager.findService(velorin::String16(name), &status);
    // Only the status is tested; callers must check the object for null.
    if (status != velorin::kOk) {
        err << "service: lookup of " << name << " failed: " << NamedStatus{status} << velorin::endl;
        return false;
    }
    return true;
}

}  // namespace service_tool
