// The tables of one connection: the handles it gives (exports) and the references it holds
// (imports), at their bounds, one past them, and on release.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "parcel/parcel_transport.h"
#include "peer_wait.h"
#include "runtime/call_channel.h"
#include "runtime/export_table.h"
#include "runtime/import_table.h"
#include "runtime_test_support.h"
#include "transport/frame_io.h"

namespace velorin::runtime::testing {
namespace {

bool pay(Charge*) {
    return true;
}

TEST(ExportTableTest, AConnectionHoldsAtMostItsBoundOfObjects) {
    const sp<TestObject> object = sp<TestObject>::make();
    ExportTable table(object);  // handle 0 is one of them
    for (uint64_t handle = 1; handle < kMaxHandlesPerConnection; ++handle) {
        ASSERT_EQ(table.claim(handle, object, pay), kOk) << handle;
    }
    EXPECT_EQ(table.claim(kMaxHandlesPerConnection, object, pay), kLimitExceeded);
    // A handle held already is claimed once more, at the bound too.
    EXPECT_EQ(table.claim(1, object, pay), kOk);
    ExportTable::Dropped dropped;
    ASSERT_TRUE(table.release(1, 2, &dropped));
    EXPECT_EQ(dropped.size(), 1u);
    EXPECT_EQ(table.claim(kMaxHandlesPerConnection, object, pay), kOk) << "a place freed";
    EXPECT_EQ(table.claim(kMaxHandlesPerConnection + 1, object, pay), kLimitExceeded);
}

TEST(ExportTableTest, ARefusedPaymentAddsNothing) {
    const sp<TestObject> object = sp<TestObject>::make();
    ExportTable table;
    EXPECT_EQ(table.claim(3, object, [](Charge*) { return false; }), kLimitExceeded);
    EXPECT_TRUE(table.empty());
}

TEST(ExportTableTest, AReleaseTakesBackNoMoreThanWasGiven) {
    const sp<TestObject> object = sp<TestObject>::make();
    ExportTable table;
    ASSERT_EQ(table.claim(5, object, pay), kOk);
    ASSERT_EQ(table.claim(5, object, pay), kOk);
    struct Case {
        uint64_t handle;
        uint64_t count;
        bool accepted;
        size_t left;
    };
    const Case cases[] = {
        {6, 1, false, 1},                                     // a handle never given
        {5, 0, false, 1},                                     // nothing
        {5, 3, false, 1},                                     // more than given
        {5, 1, true, 1},  {5, 1, true, 0}, {5, 1, false, 0},  // once gone, it names nothing
    };
    for (const Case& c : cases) {
        ExportTable::Dropped dropped;
        EXPECT_EQ(table.release(c.handle, c.count, &dropped), c.accepted)
            << c.handle << " x" << c.count;
        EXPECT_EQ(table.size(), c.left);
    }
}

// An object whose destructor uses the table it leaves: what goes is handed back, and let go of
// outside the table's lock.
class CallsBack : public LocalObject {
  public:
    explicit CallsBack(ExportTable* table) : LocalObject(String16("t")), table_(table) {}
    ~CallsBack() override { found_ = table_->find(1) != nullptr; }
    static inline bool found_ = true;

  protected:
    status_t onInvoke(uint32_t, const Parcel&, Parcel*, const CallContext&) override {
        return kUnknownTransaction;
    }

  private:
    ExportTable* table_;
};

TEST(ExportTableTest, WhatLeavesIsLetGoOfOutsideTheLockAndClosingEndsGiving) {
    ExportTable table;
    ASSERT_EQ(table.claim(1, sp<CallsBack>::make(&table), pay), kOk);
    {
        ExportTable::Dropped dropped;
        ASSERT_TRUE(table.release(1, 1, &dropped));
    }  // would deadlock if the destructor ran under the lock
    EXPECT_FALSE(CallsBack::found_);

    ASSERT_EQ(table.claim(2, sp<TestObject>::make(), pay), kOk);
    ExportTable::Dropped all = table.close();
    EXPECT_EQ(all.size(), 1u);
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.claim(3, sp<TestObject>::make(), pay), kDeadObject);
    Parcel passed;
    EXPECT_FALSE(table.give(passed)) << "a closed table takes no object";
}

TEST(ImportTableTest, AHandlePassedAgainIsTheSameReferenceAndGoesBackWithOneRelease) {
    SocketPair pair = makeSocketPair();
    auto channel = std::make_shared<CallChannel>(std::move(pair.first));
    sp<IBinder> first = channel->imports().receive(channel, 9);
    sp<IBinder> again = channel->imports().receive(channel, 9);
    sp<IBinder> other = channel->imports().receive(channel, 10);
    EXPECT_TRUE(first == again);
    EXPECT_FALSE(first == other);
    EXPECT_EQ(channel->imports().size(), 2u);

    first.clear();
    again.clear();
    other.clear();
    EXPECT_EQ(channel->imports().size(), 0u);
    ASSERT_EQ(channel->sendReleases(std::nullopt), kOk);
    // One release for each handle, with the times it was given.
    transport::FrameReader reader;
    std::map<uint64_t, uint32_t> released;
    for (int i = 0; i < 2; ++i) {
        transport::Frame frame;
        ASSERT_TRUE(wire::frameArrives(reader, pair.second.get(), "a release", &frame));
        EXPECT_EQ(frame.header.kind, static_cast<uint16_t>(transport::FrameKind::kRelease));
        released[frame.header.handle] += frame.header.code;
    }
    EXPECT_EQ(released, (std::map<uint64_t, uint32_t>{{9, 2}, {10, 1}}));

    // Received after its reference went: a new one.
    sp<IBinder> later = channel->imports().receive(channel, 9);
    EXPECT_EQ(channel->imports().size(), 1u);
}

}  // namespace
}  // namespace velorin::runtime::testing
