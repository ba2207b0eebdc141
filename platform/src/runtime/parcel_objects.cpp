// The object references of a Parcel: the runtime makes remote objects of the connections that
// arrive and passes on the connections of those it holds.
#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "base/errno_status.h"
#include "parcel/parcel_transport.h"
#include "runtime/remote_object.h"
#include "velorin/binder.h"
#include "velorin/parcel.h"

namespace velorin {

status_t Parcel::writeStrongBinder(const sp<IBinder>& object) {
    if (error_ != kOk) {
        return error_;
    }
    if (object == nullptr) {
        return ParcelTransport::writeNullObject(*this);
    }
    const auto* remote = dynamic_cast<const runtime::RemoteObject*>(object.get());
    if (remote == nullptr) {
        return fail(kInvalidOperation);  // an object of this process has no connection to pass
    }
    UniqueFd duplicate(::fcntl(remote->connection(), F_DUPFD_CLOEXEC, 0));
    if (!duplicate) {
        return fail(statusFromErrno(errno));
    }
    return ParcelTransport::writeConnection(*this, std::move(duplicate));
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
