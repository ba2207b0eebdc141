// The object references of a Parcel: the runtime makes remote objects of the connections that
// arrive, and each reference it writes is a new connection to its object, never a shared one.
#include <utility>

#include "parcel/parcel_transport.h"
#include "runtime/remote_object.h"
#include "runtime/service_loop.h"
#include "velorin/binder.h"
#include "velorin/parcel.h"
#include "velorin/service.h"

namespace velorin {

status_t Parcel::writeStrongBinder(const sp<IBinder>& object) {
    if (error_ != kOk) {
        return error_;
    }
    if (object == nullptr) {
        return ParcelTransport::writeNullObject(*this);
    }
    UniqueFd connection;
    status_t status = kInvalidOperation;  // an object neither of this process nor remote
    if (auto* local = dynamic_cast<LocalObject*>(object.get())) {
        status =
            runtime::ServiceLoop::instance().openConnection(sp<LocalObject>(local), &connection);
    } else if (auto* remote = dynamic_cast<runtime::RemoteObject*>(object.get())) {
        status = remote->openConnection(&connection);
    }
    if (status != kOk) {
        return fail(status);
    }
    return ParcelTransport::writeConnection(*this, std::move(connection));
}

status_t Parcel::readStrongBinder(sp<IBinder>* object) const {
    if (object == nullptr) {
        return kBadValue;
    }
    object->clear();
    UniqueFd connection;
    if (const status_t status = ParcelTransport::readObject(*this, &connection); status != kOk) {
        return status;
    }
    if (connection) {
        *object = sp<IBinder>(new runtime::RemoteObject(std::move(connection)));
    }
    return kOk;
}

}  // namespace velorin
