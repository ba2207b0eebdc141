#include "velorin/service_manager.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "runtime/service_manager_proxy.h"
#include "transport/socket.h"

namespace velorin {

Vector<sp<IBinder>> ServiceManager::findServices(const Vector<String16>& names) {
    Vector<sp<IBinder>> found;
    found.reserve(names.size());
    for (const String16& name : names) {
        found.add(findService(name));
    }
    return found;
}

sp<ServiceManager> defaultServiceManager() {
    // Never destroyed: threads may still use the service manager while static objects go at exit.
    static auto* const mutex = new std::mutex;
    static auto* const instance = new sp<ServiceManager>;
    std::lock_guard lock(*mutex);
    if (*instance) {
        return *instance;
    }
    const char* configured = std::getenv(kServiceManagerSocketVariable);
    std::string path =
        configured != nullptr && *configured != '\0' ? configured : kDefaultServiceManagerSocket;
    UniqueFd connection;
    if (transport::connectTo(path, &connection) != kOk) {
        return nullptr;
    }
    *instance = sp<runtime::ServiceManagerProxy>::make(std::move(path), std::move(connection));
    return *instance;
}

}  // namespace velorin
