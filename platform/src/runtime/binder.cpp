/*
 * Base answers of IBinder: a timed call becomes a plain invoke, deaths cannot be watched, and no
 * serving process is named.
 */
#include "velorin/binder.h"

namespace velorin {

status_t IBinder::invokeWithin(std::chrono::milliseconds /*limit*/, uint32_t code,
                               const Parcel& data, Parcel* reply, uint32_t flags) {
    // The limit goes unused here, so the call lasts as long as invoke takes.
    return invoke(code, data, reply, flags);
}

status_t IBinder::watchDeath(const sp<DeathObserver>& /*observer*/) {
    return kInvalidOperation;
}

status_t IBinder::cancelDeathWatch(const sp<DeathObserver>& /*observer*/) {
    // watchDeath above refuses every observer, so there is none to find.
    return kNameNotFound;
}

std::optional<ServingProcess> IBinder::servingProcess() const {
    return std::nullopt;
}

}  // namespace velorin
