// Object references in parcels: Parcel::writeStrongBinder and readStrongBinder.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../parcel/parcel_test_util.h"
#include "parcel/parcel_transport.h"
#include "runtime/remote_object.h"
#include "runtime_test_support.h"

namespace velorin::runtime::testing {
namespace {

using ::velorin::testing::bytesOf;
using ::velorin::testing::sameFile;
using Bytes = std::vector<uint8_t>;

// An object of the caller's own making, neither local nor remote.
class ForeignObject : public IBinder {
  public:
    status_t invoke(uint32_t, const Parcel&, Parcel*, uint32_t) override {
        return kUnknownTransaction;
    }
    bool isAlive() const override { return true; }
};

TEST(WriteStrongBinderTest, WritesNullAndDuplicatesConnections) {
    SocketPair pair = makeSocketPair();
    const sp<RemoteObject> remote(new RemoteObject(std::move(pair.first)));
    Parcel parcel;
    ASSERT_EQ(parcel.writeStrongBinder(nullptr), kOk);
    ASSERT_EQ(parcel.writeStrongBinder(remote), kOk);
    EXPECT_EQ(bytesOf(parcel), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(parcel.descriptorCount(), 1u);
    const int duplicate = ParcelTransport::descriptors(parcel)[0].get();
    EXPECT_NE(duplicate, remote->connection());
    EXPECT_TRUE(sameFile(duplicate, remote->connection()));
    EXPECT_NE(::fcntl(duplicate, F_GETFD) & FD_CLOEXEC, 0);
}

TEST(WriteStrongBinderTest, ObjectsWithoutAConnectionCannotTravel) {
    const sp<IBinder> objects[] = {sp<IBinder>(sp<TestObject>::make()),
                                   sp<IBinder>(sp<ForeignObject>::make())};
    for (const sp<IBinder>& object : objects) {
        Parcel parcel;
        ASSERT_EQ(parcel.writeInt32(5), kOk);
        EXPECT_EQ(parcel.writeStrongBinder(object), kInvalidOperation);
        EXPECT_EQ(parcel.errorState(), kInvalidOperation);
        EXPECT_EQ(parcel.writeStrongBinder(nullptr), kInvalidOperation);
        EXPECT_EQ(parcel.dataSize(), 4u);
        EXPECT_EQ(parcel.descriptorCount(), 0u);
    }
}

TEST(ReadStrongBinderTest, ReadsNullAndConnectionItemsOnce) {
    const sp<IBinder> served = connectTo(sp<TestObject>::make());
    Parcel parcel;
    ASSERT_EQ(parcel.writeStrongBinder(nullptr), kOk);
    ASSERT_EQ(parcel.writeStrongBinder(served), kOk);  // duplicates the connection
    ASSERT_EQ(parcel.writeInt32(9), kOk);

    sp<IBinder> object = served;
    ASSERT_EQ(parcel.readStrongBinder(&object), kOk);
    EXPECT_EQ(object, nullptr);

    const size_t connectionItem = parcel.dataPosition();
    ASSERT_EQ(parcel.readStrongBinder(&object), kOk);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(parcel.readInt32(), 9);
    Parcel reply;
    ASSERT_EQ(object->invoke(TestObject::kEchoInt, request({31}), &reply, 0), kOk);
    EXPECT_EQ(reply.readInt32(), 31);

    // The descriptor has its owner now.
    parcel.setDataPosition(connectionItem);
    sp<IBinder> again;
    EXPECT_EQ(parcel.readStrongBinder(&again), kBadValue);
    EXPECT_EQ(again, nullptr);
}

TEST(ReadStrongBinderTest, RefusesWhatIsNotAnObject) {
    struct Case {
        const char* what;
        std::vector<int32_t> values;
        status_t status;
    };
    const Case cases[] = {
        {"nothing left", {}, kNotEnoughData},
        {"an unknown kind", {7, 0}, kBadType},
        {"a null item cut short", {ParcelTransport::kObjectKindNull}, kNotEnoughData},
        {"a null item with an index", {ParcelTransport::kObjectKindNull, 3}, kBadValue},
        {"a connection without its descriptor",
         {ParcelTransport::kObjectKindConnection, 0},
         kBadValue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Parcel parcel;
        for (const int32_t value : c.values) {
            parcel.writeInt32(value);
        }
        sp<IBinder> object;
        EXPECT_EQ(parcel.readStrongBinder(&object), c.status);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(parcel.dataPosition(), 0u);
    }
}

}  // namespace
}  // namespace velorin::runtime::testing
