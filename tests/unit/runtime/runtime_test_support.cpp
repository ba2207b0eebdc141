/*
 * Gives the runtime tests a running service loop, a many-purpose TestObject and helpers that build
 * requests and connections. A global test environment starts a named thread that joins the loop
 * before the first test and stops it after the last. connectTo hands one end of a socket pair to
 * that loop and wraps the other in a RemoteObject, so a call travels through the socket to
 * TestObject::onInvoke on the loop's thread and its reply comes back the same way. Tests that play
 * the peer themselves use makeSocketPair alone.
 */
#include "runtime_test_support.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <thread>
#include <vector>

#include "parcel/parcel_transport.h"
#include "peer_wait.h"
#include "runtime/remote_object.h"
#include "runtime/service_loop.h"
#include "transport/frame_io.h"
#include "transport/socket.h"

namespace velorin::runtime::testing {
namespace {

// The process's service loop on a thread for the whole test program.
class ServiceLoopEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        thread_ = std::thread([] {
            // Named before joining, so that any handler the loop runs already sees this name
            // through kThreadName.
            pthread_setname_np(pthread_self(), kJoinedLoopThreadName);
            joinServiceLoop(false);
        });
        // Until the thread has joined, nothing else makes the loop run: once this task has run,
        // the loop is that thread's, and no test meets the runtime's own thread instead.
        std::promise<void> joined;
        ServiceLoop::instance().post([&joined] { joined.set_value(); });
        ASSERT_EQ(joined.get_future().wait_for(kPeerWaitLimit), std::future_status::ready)
            << "no thread joined the service loop";
    }
    void TearDown() override {
        // The loop has to be stopped first: the thread is inside joinServiceLoop, and joining it
        // before that would wait without end.
        stopServiceLoop();
        thread_.join();
    }

  private:
    std::thread thread_;
};

// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// environment and deletes it, and the variable exists only to make the registration happen.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ServiceLoopEnvironment);

}  // namespace

// The token goes first because onInvoke checks it before it reads the values.
Parcel request(std::initializer_list<int32_t> values) {
    Parcel data;
    data.writeInterfaceToken(String16(kTestToken));
    for (const int32_t value : values) {
        data.writeInt32(value);
    }
    return data;
}

status_t TestObject::onInvoke(uint32_t code, const Parcel& data, Parcel* reply,
                              const CallContext& context) {
    // Comes before the switch, so a wrong token is reported even when the code is unknown too, the
    // reverse of the order the method table keeps.
    if (const status_t status = data.enforceInterfaceToken(String16(kTestToken)); status != kOk) {
        return status;
    }
    switch (code) {
        case kEchoInt:
            return reply->writeInt32(data.readInt32());
        case kWhoCalls:
            // Tests read pid, uid, gid and flags back in this order, so a new field belongs at the
            // end.
            reply->writeInt32(context.caller.pid);
            reply->writeUint32(context.caller.uid);
            reply->writeUint32(context.caller.gid);
            return reply->writeUint32(context.flags);
        case kReturnStatus:
            return data.readInt32();
        case kReturnDescriptor: {
            // Owns the descriptor between the two parcels: it is taken out of the request and
            // moved into the reply, so the caller gets back the same open file it sent.
            UniqueFd descriptor;
            if (const status_t status = ParcelTransport::readConnection(data, &descriptor);
                status != kOk) {
                return status;
            }
            reply->writeInt32(static_cast<int32_t>(context.descriptorsReceived));
            return ParcelTransport::writeConnection(*reply, std::move(descriptor));
        }
        case kFailWrite:
            // Puts data in the reply before the failure, so tests can see that this data is
            // dropped along with the error.
            reply->writeInt32(1);
            // A foreign object cannot travel: the reply is left in an error state.
            reply->writeStrongBinder(sp<IBinder>(sp<ForeignObject>::make()));
            return kOk;
        case kStore:
            stored_ = data.readInt32();
            storedFlags_ = context.flags;
            return kOk;
        case kLoad:
            reply->writeInt32(stored_);
            return reply->writeUint32(storedFlags_);
        case kSized: {
            const int32_t size = data.readInt32();
            // A size of zero or less gives an empty array rather than a huge one from converting a
            // negative number.
            std::vector<uint8_t> bytes(size > 0 ? static_cast<size_t>(size) : 0);
            for (size_t i = 0; i < bytes.size(); ++i) {
                // The pattern restarts every 251 bytes, which does not line up with powers of two:
                // byte 256 is 5, not 0, so blocks of such a size that are swapped or repeated show
                // up.
                bytes[i] = static_cast<uint8_t>(i % 251);
            }
            return reply->writeBytes(bytes);
        }
        case kThreadName: {
            // Linux limits a thread name to 16 bytes with its terminator, so the name always fits.
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            return reply->writeString16(String16(name));
        }
        default:
            return kUnknownTransaction;
    }
}

SocketPair makeSocketPair() {
    SocketPair pair;
    EXPECT_EQ(transport::makeSocketPair(&pair.first, &pair.second), kOk);
    return pair;
}

// Reads one request and answers it with a transaction frame where a reply is due. The descriptor
// is borrowed: the caller keeps it open and joins the thread before closing it.
std::thread answerWithATransaction(int fd) {
    return std::thread([fd] {
        transport::FrameReader reader;
        transport::Frame frame;
        ASSERT_TRUE(wire::frameArrives(reader, fd, "the call", &frame));
        transport::FrameHeader header;
        header.kind = static_cast<uint16_t>(transport::FrameKind::kTransaction);
        EXPECT_EQ(transport::sendFrame(fd, header, {}, {}), kOk);
    });
}

// The loop owns the serving end and the returned object the calling end, so no descriptor is left
// for the test to close. Calls are answered only while the environment's thread runs the loop.
sp<IBinder> connectTo(const sp<LocalObject>& object, CallerInfo caller) {
    SocketPair pair = makeSocketPair();
    ServiceLoop::instance().serveConnection(std::move(pair.second), object, caller);
    return sp<IBinder>(new RemoteObject(std::move(pair.first)));
}

::testing::AssertionResult waitForEnd(int fd) {
    return wire::streamEnds(fd);
}

}  // namespace velorin::runtime::testing
