#include "token_query.h"

namespace service_tool {

velorin::String16 queryInterfaceToken(velorin::sp<velorin::IBinder> object) {
    if (!object) {
        return {};
    }
    velorin::Parcel data;
    velorin::Parcel reply;
    if (object->invoke(velorin::kTokenQueryCode, data, &reply, 0) != velorin::kOk) {
        return {};
    }
    return reply.readString16();
}

}  // namespace service_tool
