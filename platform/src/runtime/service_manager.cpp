#include "velorin/service_manager.h"

#include <utility>

namespace velorin {

Vector<sp<IBinder>> ServiceManager::findServices(const Vector<String16>& names) {
    Vector<sp<IBinder>> found;
    found.reserve(names.size());
    for (const String16& name : names) {
        found.add(findService(name));
    }
    return found;
}

}  // namespace velorin
