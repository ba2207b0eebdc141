#include "velorin/binder.h"

namespace velorin {

status_t IBinder::invokeWithin(std::chrono::milliseconds /*limit*/, uint32_t code,
                               const Parcel& data, Parcel* reply, uint32_t flags) {
    return invoke(code, data, reply, flags);
}

}  // namespace velorin
