// The tables of one connection: the handles it gives (exports) and the references it holds
// (imports), at their bounds, one past them, and on release.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include "parcel/parcel_transport.h"
#include "peer_wait.h"
#include "runtime/call_channel.h"
#include "runtime/export_table.h"
#include "runtime/import_table.h"
#include "runtime/incoming_calls.h"
#include "runtime/ticket_window.h"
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

transport::Frame callOn(uint64_t handle, uint64_t call) {
    transport::Frame frame;
    frame.header.kind = static_cast<uint16_t>(transport::FrameKind::kTransaction);
    frame.header.handle = handle;
    frame.header.call = call;
    return frame;
}

TEST(IncomingCallsTest, AConnectionsCallsInHandlersStopAtItsBoundAndNumbersAreNotReused) {
    IncomingCalls calls;
    for (uint64_t call = 1; call < kMaxHandledCallsPerConnection; ++call) {
        ASSERT_TRUE(calls.enter(call, 0, false, {}));
        EXPECT_FALSE(calls.atBound()) << call;
    }
    EXPECT_FALSE(calls.enter(1, 0, false, {})) << "a number in a handler taken again";
    ASSERT_TRUE(calls.enter(kMaxHandledCallsPerConnection, 0, false, {}));
    EXPECT_TRUE(calls.atBound());
    calls.leave(1, 0, false);
    EXPECT_FALSE(calls.atBound());
    EXPECT_TRUE(calls.enter(1, 0, false, {})) << "a number given back may come again";
}

TEST(IncomingCallsTest, CallsAfterAOneWayCallOnItsObjectWaitForItInTheirOrder) {
    IncomingCalls calls;
    ASSERT_TRUE(calls.enter(1, 7, true, {}));
    transport::Frame later = callOn(7, 2);
    transport::Frame latest = callOn(7, 3);
    transport::Frame elsewhere = callOn(8, 4);
    EXPECT_TRUE(calls.holdBack(later));
    EXPECT_TRUE(calls.holdBack(latest));
    EXPECT_FALSE(calls.holdBack(elsewhere)) << "another object's call goes on";
    EXPECT_EQ(calls.heldBack(), 2u);
    transport::Frame next;
    EXPECT_FALSE(calls.takeHeldBack(7, &next)) << "released before the one-way call returned";
    calls.leave(1, 7, true);
    ASSERT_TRUE(calls.takeHeldBack(7, &next));
    EXPECT_EQ(next.header.call, 2u);
    ASSERT_TRUE(calls.takeHeldBack(7, &next));
    EXPECT_EQ(next.header.call, 3u);
    EXPECT_FALSE(calls.takeHeldBack(7, &next));
    EXPECT_TRUE(calls.empty());
}

TEST(IncomingCallsTest, HeldBackCallsCountTowardsTheBoundAndTheEndGivesBackEveryCharge) {
    Ledger ledger(processAccountRules(1, 1));
    IncomingCalls calls;
    Charge charge;
    ASSERT_TRUE(Charge::take(ledger, 5, Holding::kHandledCalls, 1, &charge));
    ASSERT_TRUE(calls.enter(1, 7, true, std::move(charge)));
    for (uint64_t call = 2; call <= kMaxHandledCallsPerConnection; ++call) {
        transport::Frame frame = callOn(7, call);
        ASSERT_TRUE(calls.holdBack(frame));
    }
    EXPECT_TRUE(calls.atBound());
    EXPECT_EQ(ledger.held(5, Holding::kHandledCalls), 1u);
    calls.takeAll();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(ledger.held(5, Holding::kHandledCalls), 0u);
}

// A kept call stays, number and charge, until it is answered or dropped with its caller; a kept
// one-way call lets the calls after it on its object go on.
TEST(IncomingCallsTest, KeptCallsCountUntilAnsweredOrDroppedAndHoldNothingBack) {
    Ledger ledger(processAccountRules(1, 1));
    IncomingCalls calls;
    for (uint64_t call = 1; call <= 3; ++call) {
        Charge charge;
        ASSERT_TRUE(Charge::take(ledger, 5, Holding::kHandledCalls, 1, &charge));
        ASSERT_TRUE(calls.enter(call, 7, call == 3, std::move(charge)));
    }
    EXPECT_TRUE(calls.keep(1, 7, false));
    EXPECT_TRUE(calls.keep(3, 7, true));
    EXPECT_FALSE(calls.keep(9, 7, false)) << "a call not in a handler";
    EXPECT_TRUE(calls.isKept(1) && calls.isKept(3) && !calls.isKept(2));
    transport::Frame later = callOn(7, 4);
    EXPECT_FALSE(calls.holdBack(later)) << "held back behind a one-way call kept";
    EXPECT_FALSE(calls.enter(1, 7, false, {})) << "a kept call's number taken again";
    EXPECT_EQ(ledger.held(5, Holding::kHandledCalls), 3u);

    calls.leave(1, 7, false);  // answered
    EXPECT_FALSE(calls.isKept(1));
    EXPECT_EQ(ledger.held(5, Holding::kHandledCalls), 2u);
    EXPECT_EQ(calls.dropKept(), 1u);  // its caller went: the one-way call kept
    EXPECT_EQ(calls.kept(), 0u);
    EXPECT_EQ(calls.inHandlers(), 1u) << "the call still running stays";
    EXPECT_EQ(ledger.held(5, Holding::kHandledCalls), 1u);
}

// Tickets as the service manager makes them for a channel of `key`, on a clock that is this
// process's steady clock (offset 0).
struct TicketMaker {
    protocol::ChannelKey key{};
    uint64_t serial = 0;
    static uint64_t nowMs() {
        return TicketWindow::managerClockMs(TicketWindow::Clock::now(),
                                            std::chrono::milliseconds(0));
    }
    protocol::Ticket make(uint32_t tag, uid_t uid, uint64_t lifeMs = 60'000) {
        return protocol::makeTicket(key, {++serial, nowMs() + lifeMs}, tag, uid);
    }
};

// A ticket is good once, for its tag and uid, with its own channel's key, before it expires;
// nothing is kept for one that is never claimed.
TEST(TicketWindowTest, ATicketIsGoodOnceForItsTagAndUserBeforeItExpires) {
    TicketMaker maker;
    maker.key.fill(7);
    TicketWindow window(maker.key, std::chrono::milliseconds(0));
    TicketMaker otherChannel;
    otherChannel.key.fill(8);

    // Many tickets made and never claimed cost nothing: the first of them is good still.
    const protocol::Ticket first = maker.make(3, 100);
    for (int i = 0; i < 10000; ++i) {
        (void)maker.make(3, 100);
    }
    EXPECT_EQ(window.remembered(), 0u);
    EXPECT_EQ(window.claim(first, 3, 100), TicketCheck::kClaimed);
    EXPECT_EQ(window.claim(first, 3, 100), TicketCheck::kRefused) << "good once";
    EXPECT_EQ(window.rememberedFor(100), 1u);

    const protocol::Ticket ticket = maker.make(3, 100);
    EXPECT_EQ(window.claim(ticket, 3, 200), TicketCheck::kNotThisKey) << "another user";
    EXPECT_EQ(window.claim(ticket, 4, 100), TicketCheck::kNotThisKey) << "another object";
    EXPECT_EQ(window.claim(otherChannel.make(3, 100), 3, 100), TicketCheck::kNotThisKey);
    protocol::Ticket altered = ticket;
    altered[8] ^= 1;  // a later expiry, written by the holder
    EXPECT_EQ(window.claim(altered, 3, 100), TicketCheck::kNotThisKey);
    EXPECT_EQ(window.claim(ticket, 3, 100), TicketCheck::kClaimed) << "refusals used nothing";

    // Expired: on the service manager's clock, which the offset measured at registration gives.
    EXPECT_EQ(window.claim(maker.make(3, 100, 0), 3, 100), TicketCheck::kRefused);
    const protocol::Ticket soon = maker.make(3, 100, 1000);
    TicketWindow later(maker.key, std::chrono::milliseconds(2000));
    EXPECT_EQ(later.claim(soon, 3, 100), TicketCheck::kRefused);
    EXPECT_EQ(window.claim(soon, 3, 100), TicketCheck::kClaimed);
    // What was claimed is forgotten once it has expired.
    EXPECT_EQ(window.claim(maker.make(3, 100, 600'000), 3, 100,
                           TicketWindow::Clock::now() + std::chrono::seconds(120)),
              TicketCheck::kClaimed);
    EXPECT_EQ(window.rememberedFor(100), 1u);
}

// A user's claims remembered are bounded: at the bound all stand; one past it the oldest is
// forgotten and the user's tickets made before it are refused from then on, never another user's
// nor the user's newer ones.
TEST(TicketWindowTest, AUsersRememberedClaimsStopAtTheirBoundAtItsOwnCost) {
    TicketMaker maker;
    maker.key.fill(9);
    TicketWindow window(maker.key, std::chrono::milliseconds(0));
    const protocol::Ticket older = maker.make(3, 100);
    const protocol::Ticket othersOlder = maker.make(3, 200);
    std::vector<protocol::Ticket> claimed;
    for (size_t i = 0; i < kMaxClaimsRememberedPerUser; ++i) {
        claimed.push_back(maker.make(3, 100));
        ASSERT_EQ(window.claim(claimed.back(), 3, 100), TicketCheck::kClaimed) << i;
    }
    const protocol::Ticket newer = maker.make(3, 100);
    EXPECT_EQ(window.rememberedFor(100), kMaxClaimsRememberedPerUser);
    EXPECT_EQ(window.claim(claimed.front(), 3, 100), TicketCheck::kRefused);
    ASSERT_EQ(window.claim(maker.make(3, 100), 3, 100), TicketCheck::kClaimed);
    EXPECT_EQ(window.rememberedFor(100), kMaxClaimsRememberedPerUser);
    EXPECT_EQ(window.claim(claimed.front(), 3, 100), TicketCheck::kRefused) << "forgotten, refused";
    EXPECT_EQ(window.claim(older, 3, 100), TicketCheck::kRefused);
    EXPECT_EQ(window.claim(othersOlder, 3, 200), TicketCheck::kClaimed);
    EXPECT_EQ(window.claim(newer, 3, 100), TicketCheck::kClaimed);
}

}  // namespace
}  // namespace velorin::runtime::testing
