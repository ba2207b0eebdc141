/*
 * Calls a TestObject directly through invoke, with no connection in between, and checks that the
 * results match what a remote caller would see. Errors come back as statuses, one-way calls give
 * no answer, and a parcel can be sent more than once.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "runtime_test_support.h"
#include "velorin/service.h"

namespace velorin::runtime::testing {
namespace {

TEST(LocalObjectTest, AnswersInProcessAsTheProcessItself) {
    const sp<TestObject> object = sp<TestObject>::make();
    Parcel reply;
    ASSERT_EQ(object->invoke(kTokenQueryCode, Parcel(), &reply, 0), kOk);
    EXPECT_EQ(reply.readString16(), String16(kTestToken));

    ASSERT_EQ(object->invoke(TestObject::kWhoCalls, request({0}), &reply, 0), kOk);
    EXPECT_EQ(reply.readInt32(), ::getpid());
    EXPECT_EQ(static_cast<uid_t>(reply.readInt32()), ::getuid());
    EXPECT_EQ(static_cast<gid_t>(reply.readInt32()), ::getgid());
}

TEST(LocalObjectTest, ReportsAsARemoteObjectWould) {
    const sp<TestObject> object = sp<TestObject>::make();
    Parcel reply;
    // The echo handler writes through the reply pointer, so invoke has to refuse a null reply
    // before the handler runs.
    EXPECT_EQ(object->invoke(TestObject::kEchoInt, request({1}), nullptr, 0), kBadValue);

    // The 3 is stale content. kFailWrite returns kOk but leaves its reply in an error state;
    // invoke must return that error and hand back a reply holding neither the old data nor the
    // error.
    reply.writeInt32(3);
    EXPECT_EQ(object->invoke(TestObject::kFailWrite, request({0}), &reply, 0), kInvalidOperation);
    EXPECT_EQ(reply.dataSize(), 0u);
    EXPECT_EQ(reply.errorState(), kOk);

    // A one-way caller gets no answer, so the handler's kNoMemory is dropped and kOk returned.
    EXPECT_EQ(
        object->invoke(TestObject::kReturnStatus, request({kNoMemory}), &reply, kInvokeOneWay),
        kOk);
    EXPECT_EQ(object->invoke(TestObject::kStore, request({12}), &reply, kInvokeOneWay), kOk);
    EXPECT_EQ(reply.dataSize(), 0u);
    ASSERT_EQ(object->invoke(TestObject::kLoad, request({0}), &reply, 0), kOk);
    EXPECT_EQ(reply.readInt32(), 12);
    EXPECT_EQ(static_cast<uint32_t>(reply.readInt32()), kInvokeOneWay);
}

TEST(LocalObjectTest, ReadsEachRequestFromItsStart) {
    const sp<TestObject> object = sp<TestObject>::make();
    const Parcel data = request({21});
    Parcel reply;
    // The handler reads past the token and the 21; had the second call started from that position,
    // its token check would fail.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(object->invoke(TestObject::kEchoInt, data, &reply, 0), kOk);
        EXPECT_EQ(reply.readInt32(), 21);
    }
}

}  // namespace
}  // namespace velorin::runtime::testing
