// Object references in parcels: Parcel::writeStrongBinder and readStrongBinder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "../parcel/parcel_test_util.h"
#include "concurrent_calls.h"
#include "parcel/parcel_transport.h"
#include "runtime/remote_object.h"
#include "runtime/service_loop.h"
#include "runtime_test_support.h"
#include "wait_limits.h"

namespace velorin::runtime::testing {
namespace {

using ::velorin::testing::bytesOf;
using ::velorin::testing::sameFile;
using Bytes = std::vector<uint8_t>;

// Tells when the object it is given to goes.
struct ReleaseLatch {
    // Guards done, which is set by the thread that destroys the object and read by the test's
    // thread.
    std::mutex mutex;
    std::condition_variable released;
    bool done = false;

    bool isDone() {
        std::lock_guard lock(mutex);
        return done;
    }
    ::testing::AssertionResult await() {
        std::unique_lock lock(mutex);
        // The predicate covers a release that came before the wait began as well as spurious
        // wakeups. The limit turns an object that leaked into a test failure instead of a hang.
        if (released.wait_for(lock, kPeerWaitLimit, [this] { return done; })) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "the object was not released";
    }
};

class ReleasedObject : public TestObject {
  public:
    // The latch is shared rather than owned, because the test still has to look at it after this
    // object is destroyed.
    explicit ReleasedObject(std::shared_ptr<ReleaseLatch> latch) : latch_(std::move(latch)) {}
    ~ReleasedObject() override {
        std::lock_guard lock(latch_->mutex);
        latch_->done = true;
        latch_->released.notify_all();
    }

  private:
    const std::shared_ptr<ReleaseLatch> latch_;
};

// Writes `object` and reads it back, as the process it was sent to would.
sp<IBinder> passed(const sp<IBinder>& object) {
    // EXPECT is used because the fatal ASSERT macros cannot return from a function with a result.
    // If either step fails, the returned reference may be null, so callers check it before they
    // use it.
    Parcel parcel;
    EXPECT_EQ(parcel.writeStrongBinder(object), kOk);
    sp<IBinder> read;
    EXPECT_EQ(parcel.readStrongBinder(&read), kOk);
    return read;
}

TEST(WriteStrongBinderTest, AnObjectOfThisProcessTravelsByHandleBesideTheData) {
    const sp<IBinder> local = sp<TestObject>::make();
    Parcel parcel;
    // Each item takes 8 bytes, a kind and an index of four bytes each. The null item is at offset
    // 0, the two items for local at 8 and 16.
    ASSERT_EQ(parcel.writeStrongBinder(nullptr), kOk);
    ASSERT_EQ(parcel.writeStrongBinder(local), kOk);
    ASSERT_EQ(parcel.writeStrongBinder(local), kOk);
    // Kind 4 and the index among the handles that go beside the data: one each time it is
    // written, each a time the handle is given.
    EXPECT_EQ(bytesOf(parcel),
              (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(parcel.descriptorCount(), 0u);
    ASSERT_EQ(parcel.objectCount(), 2u);
    // Both items name the same object, so they carry the same handle, though each has its own
    // entry beside the data.
    EXPECT_EQ(ParcelTransport::passedHandle(parcel, 0), ParcelTransport::passedHandle(parcel, 1));
    EXPECT_GE(ParcelTransport::passedHandle(parcel, 0), kFirstPassedHandle);
    // A parcel that never travelled gives the object itself, each item once.
    sp<IBinder> read;
    ASSERT_EQ(parcel.readStrongBinder(&read), kOk);
    EXPECT_EQ(read, nullptr);
    ASSERT_EQ(parcel.readStrongBinder(&read), kOk);
    EXPECT_EQ(read, local);
    // Offset 8 is the first item for local, just after the null item. Its reference was handed out
    // by the read above, so a second read is refused.
    parcel.setDataPosition(8);
    EXPECT_EQ(parcel.readStrongBinder(&read), kBadValue);
}

TEST(WriteStrongBinderTest, ARemoteObjectTravelsAsANewConnectionToIt) {
    const sp<IBinder> remote = connectTo(sp<TestObject>::make());
    Parcel parcel;
    ASSERT_EQ(parcel.writeStrongBinder(remote), kOk);
    // Kind 2 is a connection, and index 0 points at the one descriptor the parcel now owns.
    EXPECT_EQ(bytesOf(parcel), (Bytes{2, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(parcel.descriptorCount(), 1u);
    const int connection = ParcelTransport::descriptors(parcel)[0].get();
    // Without close-on-exec, a program started by this process would inherit the connection and
    // keep it open.
    EXPECT_NE(::fcntl(connection, F_GETFD) & FD_CLOEXEC, 0);
    // A mere duplicate of the remote's descriptor would be the same socket, and two holders
    // reading one stream could take each other's replies.
    EXPECT_FALSE(sameFile(connection, static_cast<RemoteObject&>(*remote).connection()));

    // Goes through a second parcel, so holder has a connection separate from both remote's and the
    // one still in parcel.
    const sp<IBinder> holder = passed(remote);
    ASSERT_NE(holder, nullptr);
    Parcel reply;
    ASSERT_EQ(holder->invoke(TestObject::kEchoInt, request({31}), &reply, 0), kOk);
    EXPECT_EQ(reply.readInt32(), 31);
    // The caller is whoever writes the call, as the kernel says: this process.
    ASSERT_EQ(holder->invoke(TestObject::kWhoCalls, request({}), &reply, 0), kOk);
    EXPECT_EQ(reply.readInt32(), ::getpid());
    EXPECT_EQ(static_cast<uid_t>(reply.readInt32()), ::geteuid());
    // Served by the loop that this process joined, never by a thread of the runtime's own.
    ASSERT_EQ(holder->invoke(TestObject::kThreadName, request({}), &reply, 0), kOk);
    EXPECT_EQ(reply.readString16(), String16(kJoinedLoopThreadName));
}

TEST(WriteStrongBinderTest, TwoHoldersCallingAtOnceEachGetTheirOwnReplies) {
    const sp<IBinder> first = connectTo(sp<TestObject>::make());
    // Both references lead to the same TestObject, each over its own connection, so replies can
    // only go astray if the connections or calls get mixed up.
    const sp<IBinder> second = passed(first);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(::velorin::testing::wrongRepliesOfTwoHolders(first, second, TestObject::kEchoInt,
                                                           String16(kTestToken), 1000),
              0);
}

TEST(WriteStrongBinderTest, AnObjectOfThisProcessLivesWhileAReferenceToItIsHeld) {
    {
        SCOPED_TRACE("released with the reference read back");
        const auto latch = std::make_shared<ReleaseLatch>();
        // The only lasting reference is the one read back: the temporary given to passed and the
        // parcel inside it are gone once this statement ends.
        sp<IBinder> holder = passed(sp<IBinder>(sp<ReleasedObject>::make(latch)));
        ASSERT_NE(holder, nullptr);
        Parcel reply;
        ASSERT_EQ(holder->invoke(TestObject::kEchoInt, request({5}), &reply, 0), kOk);
        // Shows that the object outlives the parcel that carried it, so the release seen below is
        // caused by clearing holder.
        EXPECT_FALSE(latch->isDone());
        holder.clear();
        EXPECT_TRUE(latch->await());
    }
    {
        SCOPED_TRACE("released with a parcel never sent");
        const auto latch = std::make_shared<ReleaseLatch>();
        Parcel parcel;
        // The temporary reference ends with this statement, so from here on only the parcel's
        // handle entry keeps the object alive. Clearing the parcel must give that entry up, or an
        // unsent parcel would leak its objects.
        ASSERT_EQ(parcel.writeStrongBinder(sp<IBinder>(sp<ReleasedObject>::make(latch))), kOk);
        parcel.clear();
        EXPECT_TRUE(latch->await());
    }
}

TEST(WriteStrongBinderTest, ForeignAndDeadObjectsCannotTravel) {
    SocketPair pair = makeSocketPair();
    // RemoteObject takes one end of the pair, and closing the other end makes it a reference to a
    // peer that has gone. No call is made first, so the write itself has to notice.
    const sp<IBinder> dead(new RemoteObject(std::move(pair.first)));
    pair.second.reset();
    const struct {
        const char* what;
        sp<IBinder> object;
        status_t status;
    } cases[] = {
        {"an object of neither kind", sp<IBinder>(sp<ForeignObject>::make()), kInvalidOperation},
        {"a remote object whose process is gone", dead, kDeadObject},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Parcel parcel;
        // Gives the parcel 4 bytes of good data, so that the size check below shows a failed write
        // adds nothing, not even the kind of the item.
        ASSERT_EQ(parcel.writeInt32(5), kOk);
        EXPECT_EQ(parcel.writeStrongBinder(c.object), c.status);
        EXPECT_EQ(parcel.errorState(), c.status);
        // The first error sticks: even a null reference, which can normally be written, now
        // returns the earlier status.
        EXPECT_EQ(parcel.writeStrongBinder(nullptr), c.status);
        EXPECT_EQ(parcel.dataSize(), 4u);
        EXPECT_EQ(parcel.descriptorCount(), 0u);
    }
}

TEST(ReadStrongBinderTest, ReadsNullAndConnectionItemsOnce) {
    const sp<IBinder> served = connectTo(sp<TestObject>::make());
    Parcel parcel;
    ASSERT_EQ(parcel.writeStrongBinder(nullptr), kOk);
    ASSERT_EQ(parcel.writeStrongBinder(served), kOk);
    ASSERT_EQ(parcel.writeInt32(9), kOk);

    // Starts out non-null so that the check for null proves the read overwrote it, rather than
    // left it alone.
    sp<IBinder> object = served;
    ASSERT_EQ(parcel.readStrongBinder(&object), kOk);
    EXPECT_EQ(object, nullptr);

    // This is 8, the size of the null item; the test returns here later to read the connection
    // item again.
    const size_t connectionItem = parcel.dataPosition();
    ASSERT_EQ(parcel.readStrongBinder(&object), kOk);
    ASSERT_NE(object, nullptr);
    // Reading the connection item must consume both its kind and its index; stopping short would
    // give part of the item instead of 9.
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
    // The values are the raw kind and index of an item. A null item is valid only with index 0, so
    // 3 is refused, and the connection's index 0 names a descriptor that this parcel does not
    // have.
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
        // A failed read puts the position back at the start of the item, even when the kind was
        // already read, so the caller is never left in the middle of one.
        EXPECT_EQ(parcel.dataPosition(), 0u);
    }
}

}  // namespace
}  // namespace velorin::runtime::testing
