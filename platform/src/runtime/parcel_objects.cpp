// The object references of a Parcel: an object of this process travels by handle over the
// connection the parcel goes on; a remote object as a new connection to it, never a shared one.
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
    if (auto* local = dynamic_cast<LocalObject*>(object.get())) {
        return ParcelTransport::writePassedObject(
            *this, runtime::ServiceLoop::passedHandleOf(*local), sp<RefBase>(local));
    }
    UniqueFd connection;
    status_t status = kInvalidOperation;  // an object neither of this process nor remote
    if (auto* remote = dynamic_cast<runtime::RemoteObject*>(object.get())) {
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
    if (ParcelTransport::objectKindAt(*this) == ParcelTransport::kObjectKindHandle) {
        uint64_t handle = 0;
        sp<RefBase> local;
        std::shared_ptr<ParcelSource> source;
        if (const status_t status =
                ParcelTransport::readPassedObject(*this, &handle, &local, &source);
            status != kOk) {
            return status;
        }
        if (local) {
            *object = sp<IBinder>(dynamic_cast<IBinder*>(local.get()));  // never travelled
            return kOk;
        }
        auto channel = std::dynamic_pointer_cast<runtime::CallChannel>(source);
        if (!channel) {
            return kBadValue;
        }
        // One reference per handle: an object passed again is the reference held already.
        *object = channel->imports().receive(channel, handle);
        return kOk;
    }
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
