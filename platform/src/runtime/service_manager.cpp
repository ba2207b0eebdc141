/*
 * Builds the batch and waiting lookups on findService(), and refuses name watches without keeping
 * the observer.
 */
#include "velorin/service_manager.h"

#include <utility>

namespace velorin {

Vector<sp<IBinder>> ServiceManager::findServices(const Vector<String16>& names) {
    Vector<sp<IBinder>> found;
    found.reserve(names.size());
    for (const String16& name : names) {
        // A null result is added too, so that result i answers names[i].
        found.add(findService(name));
    }
    return found;
}

status_t ServiceManager::watchName(const String16&, const sp<NameObserver>&) {
    return kInvalidOperation;
}

status_t ServiceManager::cancelNameWatch(const String16&, const sp<NameObserver>&) {
    return kNameNotFound;
}

// Looks up once; the time limit has no effect.
sp<IBinder> ServiceManager::waitForService(const String16& name, std::chrono::milliseconds,
                                           status_t* status) {
    status_t found = kOk;
    sp<IBinder> object = findService(name, &found);
    // A null object never reports kOk: if findService() left found at kOk, the caller gets
    // kInvalidOperation.
    if (status != nullptr) {
        *status = object ? kOk : found != kOk ? found : kInvalidOperation;
    }
    return object;
}

}  // namespace velorin
