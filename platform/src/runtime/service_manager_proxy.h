// ServiceManagerProxy: the service manager as this process reaches it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/remote_object.h"
#include "velorin/service.h"
#include "velorin/service_manager.h"
#include "velorin/unique_fd.h"

namespace velorin::runtime {

// Pause between attempts to register the process's names again after the service manager ended.
inline constexpr std::chrono::milliseconds kReregisterInterval{100};

// Talks to the service manager over one blocking connection. A call that finds the connection
// dead reconnects once to the same path and is retried once. The proxy remembers what it
// registered: when a registration channel ends because the service manager ended, it registers
// those names again, each with a fresh channel, once a service manager answers at the path.
class ServiceManagerProxy : public ServiceManager {
  public:
    ServiceManagerProxy(std::string path, UniqueFd connection);

    sp<IBinder> findService(const String16& name) override;
    Vector<sp<IBinder>> findServices(const Vector<String16>& names) override;
    Vector<String16> enumerateServices() override;
    status_t registerService(const String16& name, const sp<IBinder>& object) override;

  private:
    struct Registration {
        String16 name;
        sp<LocalObject> object;
        // The connection that registered it; while that connection lives, so does the service
        // manager that ended the registration, which then meant it (the name went to another
        // service of the same user).
        uint64_t connectionGeneration = 0;
        bool lost = false;
    };
    using RegistrationPtr = std::shared_ptr<Registration>;

    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint64_t* generation);
    status_t registerChannel(const RegistrationPtr& registration);
    void onChannelClosed(const RegistrationPtr& registration);
    void reregisterLost();
    void forget(const RegistrationPtr& registration);

    const std::string path_;

    std::mutex connectionMutex_;
    sp<RemoteObject> connection_;
    uint64_t generation_ = 0;

    // Touched on the service loop's thread only, except the list itself.
    std::mutex registrationsMutex_;
    std::vector<RegistrationPtr> registrations_;
    bool reregisterScheduled_ = false;
    bool outageReported_ = false;
};

}  // namespace velorin::runtime
