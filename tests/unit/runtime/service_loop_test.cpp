#include "runtime/service_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "peer_wait.h"
#include "protocol/service_manager_protocol.h"
#include "runtime/remote_object.h"
#include "runtime_test_support.h"
#include "transport/frame_io.h"

namespace velorin::runtime::testing {
namespace {

transport::FrameHeader header(transport::FrameKind kind, uint32_t code = 0) {
    transport::FrameHeader result;
    result.kind = static_cast<uint16_t>(kind);
    result.code = code;
    return result;
}

void sendRaw(int fd, const transport::FrameHeader& frameHeader) {
    ASSERT_EQ(::send(fd, &frameHeader, sizeof(frameHeader), MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof(frameHeader)));
}

void sendOffer(int fd, const protocol::ConnectionOffer& offer, UniqueFd connection) {
    const protocol::ConnectionOfferBytes payload = protocol::write(offer);
    transport::FrameHeader offerHeader = header(transport::FrameKind::kConnectionOffer);
    offerHeader.payloadSize = payload.size();
    offerHeader.descriptorCount = 1;
    const int descriptors[] = {connection.get()};
    ASSERT_EQ(transport::sendFrame(fd, offerHeader, payload, descriptors), kOk);
}

TEST(ServiceLoopTest, AMalformedFrameEndsOnlyItsConnection) {
    struct Case {
        const char* what;
        void (*send)(int fd);
    };
    const Case cases[] = {
        {"a bad magic",
         [](int fd) {
             transport::FrameHeader bad = header(transport::FrameKind::kTransaction);
             bad.magic = 0x1234;
             sendRaw(fd, bad);
         }},
        {"an unknown kind",
         [](int fd) {
             transport::FrameHeader bad;
             bad.kind = 9;
             sendRaw(fd, bad);
         }},
        {"a payload over the limit",
         [](int fd) {
             transport::FrameHeader bad = header(transport::FrameKind::kTransaction);
             bad.payloadSize = static_cast<uint32_t>(transport::kMaxPayloadBytes + 1);
             sendRaw(fd, bad);
         }},
        {"a reply",
         [](int fd) {
             ASSERT_EQ(transport::sendFrame(fd, header(transport::FrameKind::kReply), {}, {}), kOk);
         }},
    };
    const sp<TestObject> object = sp<TestObject>::make();
    const sp<IBinder> bystander = connectTo(object);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SocketPair pair = makeSocketPair();
        ServiceLoop::instance().serveConnection(std::move(pair.second), object, {});
        c.send(pair.first.get());
        EXPECT_TRUE(waitForEnd(pair.first.get()));

        Parcel reply;
        ASSERT_EQ(bystander->invoke(TestObject::kEchoInt, request({5}), &reply, 0), kOk);
        EXPECT_EQ(reply.readInt32(), 5);
    }
}

TEST(ServiceLoopTest, ACallerCannotOfferConnections) {
    const sp<TestObject> object = sp<TestObject>::make();
    SocketPair caller = makeSocketPair();
    ServiceLoop::instance().serveConnection(std::move(caller.second), object, {1, 2, 3});
    SocketPair offered = makeSocketPair();
    sendOffer(caller.first.get(), {0, 0, 0, 0}, std::move(offered.second));
    EXPECT_TRUE(waitForEnd(caller.first.get()));
    // The offered connection was dropped, not served with the forged credentials.
    EXPECT_TRUE(waitForEnd(offered.first.get()));
}

TEST(ServiceLoopTest, ServesTheConnectionsOfferedOnARegistrationChannel) {
    const sp<TestObject> first = sp<TestObject>::make();
    const sp<TestObject> second = sp<TestObject>::make();
    SocketPair channel = makeSocketPair();
    std::promise<uint32_t> ended;
    std::promise<void> closed;
    ServiceLoop::RegistrationChannel registrations;
    registrations.objectOf = [&](uint32_t tag) -> sp<LocalObject> {
        return tag == 1 ? first : tag == 2 ? second : nullptr;
    };
    registrations.onEnded = [&ended](uint32_t tag) { ended.set_value(tag); };
    registrations.onClosed = [&closed](bool) { closed.set_value(); };
    ServiceLoop::instance().serveRegistration(std::move(channel.second), std::move(registrations));

    // Each offer goes to the object of its tag, with the caller's credentials.
    SocketPair toFirst = makeSocketPair();
    SocketPair toSecond = makeSocketPair();
    SocketPair toNone = makeSocketPair();
    sendOffer(channel.first.get(), {42, 43, 44, 1}, std::move(toFirst.second));
    sendOffer(channel.first.get(), {45, 46, 47, 2}, std::move(toSecond.second));
    sendOffer(channel.first.get(), {48, 49, 50, 3}, std::move(toNone.second));
    const sp<IBinder> remoteFirst(new RemoteObject(std::move(toFirst.first)));
    const sp<IBinder> remoteSecond(new RemoteObject(std::move(toSecond.first)));
    Parcel reply;
    ASSERT_EQ(remoteFirst->invoke(TestObject::kWhoCalls, request({0}), &reply, 0), kOk);
    EXPECT_EQ(reply.readInt32(), 42);
    EXPECT_EQ(reply.readInt32(), 43);
    EXPECT_EQ(reply.readInt32(), 44);
    ASSERT_EQ(remoteSecond->invoke(TestObject::kWhoCalls, request({0}), &reply, 0), kOk);
    EXPECT_EQ(reply.readInt32(), 45);
    // Two objects, not one: what one stores the other does not hold.
    ASSERT_EQ(remoteFirst->invoke(TestObject::kStore, request({7}), &reply, 0), kOk);
    ASSERT_EQ(remoteSecond->invoke(TestObject::kLoad, request({0}), &reply, 0), kOk);
    EXPECT_EQ(reply.readInt32(), 0);
    ASSERT_EQ(remoteFirst->invoke(TestObject::kLoad, request({0}), &reply, 0), kOk);
    EXPECT_EQ(reply.readInt32(), 7);
    // No registration has tag 3: its caller finds the connection closed.
    EXPECT_TRUE(waitForEnd(toNone.first.get()));

    // A transaction on the channel itself reaches no object.
    const Parcel query = request({0});
    transport::FrameHeader call = header(transport::FrameKind::kTransaction, TestObject::kWhoCalls);
    call.payloadSize = static_cast<uint32_t>(query.dataSize());
    ASSERT_EQ(transport::sendFrame(channel.first.get(), call, query.data(), {}), kOk);
    transport::FrameReader reader;
    transport::Frame answer;
    ASSERT_TRUE(
        wire::frameArrives(reader, channel.first.get(), "the answer on the channel", &answer));
    EXPECT_EQ(answer.header.kind, static_cast<uint16_t>(transport::FrameKind::kReply));
    EXPECT_EQ(answer.header.status, kUnknownTransaction);

    ASSERT_EQ(transport::sendFrame(channel.first.get(),
                                   header(transport::FrameKind::kRegistrationEnded, 2), {}, {}),
              kOk);
    std::future<uint32_t> endedTag = ended.get_future();
    ASSERT_EQ(endedTag.wait_for(kPeerWaitLimit), std::future_status::ready)
        << "the end of registration 2 was not reported";
    EXPECT_EQ(endedTag.get(), 2u);

    // The end of the channel is reported, and the connections it brought stay.
    channel.first.reset();
    ASSERT_EQ(closed.get_future().wait_for(kPeerWaitLimit), std::future_status::ready)
        << "the end of the channel was not reported";
    ASSERT_EQ(remoteFirst->invoke(TestObject::kEchoInt, request({8}), &reply, 0), kOk);
    EXPECT_EQ(reply.readInt32(), 8);
}

// The key of the registration channels that the tests serve, and tickets made with it as the
// service manager makes them (its clock is this process's steady clock: offset 0).
protocol::ChannelKey testKey() {
    protocol::ChannelKey key{};
    key.fill(0x5a);
    return key;
}

protocol::Ticket ticketFor(uint32_t tag, uid_t uid, int64_t lifeMs = 60'000) {
    static uint64_t serial = 0;
    const uint64_t nowMs =
        TicketWindow::managerClockMs(TicketWindow::Clock::now(), std::chrono::milliseconds(0));
    return protocol::makeTicket(testKey(), {++serial, nowMs + static_cast<uint64_t>(lifeMs)}, tag,
                                static_cast<uint32_t>(uid));
}

// The answer to a claim of `ticket` for `handle` on the connection `fd`.
status_t claimStatus(int fd, transport::FrameReader& reader, uint64_t handle,
                     const protocol::Ticket& ticket) {
    static uint64_t lastCall = 0;
    transport::FrameHeader claim = header(transport::FrameKind::kTransaction, kClaimCode);
    claim.call = ++lastCall;
    claim.handle = handle;
    if (transport::sendFrame(fd, claim, ticket, {}) != kOk) {
        return kDeadObject;
    }
    transport::Frame answer;
    if (!wire::frameArrives(reader, fd, "the answer to a claim", &answer) ||
        answer.header.call != claim.call) {
        return kProtocolError;
    }
    return answer.header.status;
}

// A claim is answered at once, by the process itself: a ticket of the channel's key for the
// handle and the caller's uid is good once before it expires; any other is refused and uses
// nothing up.
TEST(ServiceLoopTest, ClaimsAreCheckedWithTheChannelsKeyAndEachTicketIsGoodOnce) {
    constexpr uint32_t kTag = 5;
    const sp<TestObject> object = sp<TestObject>::make();
    SocketPair channel = makeSocketPair();
    ServiceLoop::RegistrationChannel registrations;
    registrations.objectOf = [object](uint32_t tag) -> sp<LocalObject> {
        return tag == kTag ? object : nullptr;
    };
    registrations.onEnded = [](uint32_t) {};
    registrations.onClosed = [](bool) {};
    registrations.ticketKey = testKey();
    ServiceLoop::instance().serveRegistration(std::move(channel.second), std::move(registrations));
    const uid_t uid = ::geteuid();
    SocketPair caller = makeSocketPair();
    sendOffer(channel.first.get(), {1, uid, ::getegid(), 0}, std::move(caller.second));
    transport::FrameReader reader;
    const int fd = caller.first.get();

    const protocol::Ticket ticket = ticketFor(kTag, uid);
    EXPECT_EQ(claimStatus(fd, reader, kTag, ticketFor(kTag, uid + 1)), kUnknownObject);
    EXPECT_EQ(claimStatus(fd, reader, kTag + 1, ticketFor(kTag + 1, uid)), kUnknownObject)
        << "no such registration";
    EXPECT_EQ(claimStatus(fd, reader, kTag, ticketFor(kTag, uid, -1)), kUnknownObject) << "expired";
    protocol::ChannelKey otherKey = testKey();
    otherKey[0] ^= 1;
    EXPECT_EQ(claimStatus(fd, reader, kTag, protocol::makeTicket(otherKey, {1, ~0ull}, kTag, uid)),
              kUnknownObject);
    EXPECT_EQ(claimStatus(fd, reader, kTag, ticket), kOk);
    EXPECT_EQ(claimStatus(fd, reader, kTag, ticket), kUnknownObject) << "good once";
    EXPECT_EQ(claimStatus(fd, reader, kTag, ticketFor(kTag, uid)), kOk);
}

// A channel that came without a key (no registration's reply gave one) takes no ticket, not even
// one made with a key of zeros.
TEST(ServiceLoopTest, AChannelWithoutAKeyTakesNoTicket) {
    const sp<TestObject> object = sp<TestObject>::make();
    SocketPair channel = makeSocketPair();
    ServiceLoop::RegistrationChannel registrations;
    registrations.objectOf = [object](uint32_t) -> sp<LocalObject> { return object; };
    registrations.onEnded = [](uint32_t) {};
    registrations.onClosed = [](bool) {};
    ServiceLoop::instance().serveRegistration(std::move(channel.second), std::move(registrations));
    const uid_t uid = ::geteuid();
    SocketPair caller = makeSocketPair();
    sendOffer(channel.first.get(), {1, uid, ::getegid(), 0}, std::move(caller.second));
    transport::FrameReader reader;
    const protocol::Ticket zeros = protocol::makeTicket(protocol::ChannelKey{}, {1, ~0ull}, 3, uid);
    EXPECT_EQ(claimStatus(caller.first.get(), reader, 3, zeros), kUnknownObject);
}

// A registration channel whose every tag names one object, and callers' connections offered on
// it, each of a uid of the test's choosing: many distinct objects claimed, each granted first, as
// the service manager would.
class Claims {
  public:
    struct Caller {
        uid_t uid = 0;
        UniqueFd fd;
        transport::FrameReader reader;
    };

    Claims() {
        ServiceLoop::RegistrationChannel registrations;
        // By value: the loop may call them after the test, when the channel ends.
        registrations.objectOf = [object = object_](uint32_t) -> sp<LocalObject> { return object; };
        registrations.onEnded = [](uint32_t) {};
        registrations.onClosed = [](bool) {};
        registrations.ticketKey = testKey();
        SocketPair channel = makeSocketPair();
        channel_ = std::move(channel.first);
        ServiceLoop::instance().serveRegistration(std::move(channel.second),
                                                  std::move(registrations));
    }

    // A new connection of `uid` (offered as the service manager offers one).
    Caller& connect(uid_t uid) {
        SocketPair pair = makeSocketPair();
        sendOffer(channel_.get(), {1, uid, ::getegid(), 0}, std::move(pair.second));
        callers_.push_back(std::make_unique<Caller>());
        callers_.back()->uid = uid;
        callers_.back()->fd = std::move(pair.first);
        return *callers_.back();
    }

    // Objects never granted before: the first of `count` new tags.
    uint32_t newObjects(size_t count) {
        const uint32_t first = nextTag_;
        nextTag_ += static_cast<uint32_t>(count);
        return first;
    }

    // Claims the objects tagged `first` to `first + count - 1` on `caller` with tickets made for
    // its user, in batches: success when every claim was answered `expected`.
    ::testing::AssertionResult claim(Caller& caller, uint32_t first, size_t count,
                                     status_t expected) {
        constexpr size_t kBatch = 1024;
        for (size_t done = 0; done < count;) {
            const size_t batch = std::min(kBatch, count - done);
            std::vector<uint8_t> claims;
            for (size_t i = 0; i < batch; ++i) {
                const auto tag = static_cast<uint32_t>(first + done + i);
                const protocol::Ticket ticket = ticketFor(tag, caller.uid);
                transport::FrameHeader claimHeader =
                    header(transport::FrameKind::kTransaction, kClaimCode);
                claimHeader.call = ++lastCall_;
                claimHeader.handle = tag;
                if (transport::appendFrame(claimHeader, ticket, &claims) != kOk) {
                    return ::testing::AssertionFailure() << "a frame could not be made";
                }
            }
            if (!sendBytes(caller.fd.get(), claims)) {
                return ::testing::AssertionFailure() << "the loop took no more";
            }
            for (size_t i = 0; i < batch; ++i) {
                if (::testing::AssertionResult got =
                        nextAnswer(caller, expected, "the answer to a claim");
                    !got) {
                    return got << " (claim " << done + i << " of " << count << ")";
                }
            }
            done += batch;
        }
        return ::testing::AssertionSuccess();
    }

    // The same for `count` objects never granted before.
    ::testing::AssertionResult claimNew(Caller& caller, size_t count, status_t expected) {
        return claim(caller, newObjects(count), count, expected);
    }

    // Releases the one claim of `handle` on `caller`, and makes sure that the loop has taken it:
    // a claim that it refuses at once (a ticket of the wrong size) comes back after it.
    ::testing::AssertionResult release(Caller& caller, uint64_t handle) {
        transport::FrameHeader release = header(transport::FrameKind::kRelease, 1);
        release.handle = handle;
        transport::FrameHeader refused = header(transport::FrameKind::kTransaction, kClaimCode);
        refused.call = ++lastCall_;
        std::vector<uint8_t> bytes;
        const uint8_t shortTicket[1] = {};
        if (transport::appendFrame(release, {}, &bytes) != kOk ||
            transport::appendFrame(refused, shortTicket, &bytes) != kOk ||
            !sendBytes(caller.fd.get(), bytes)) {
            return ::testing::AssertionFailure() << "the release could not be sent";
        }
        return nextAnswer(caller, kBadValue, "the answer after a release");
    }

    // Ends `caller`'s connection, and waits until the loop has closed its end (and so given back
    // what it held).
    ::testing::AssertionResult end(Caller& caller) {
        ::shutdown(caller.fd.get(), SHUT_WR);
        return waitForEnd(caller.fd.get());
    }

  private:
    // Success when the next answer on `caller` has `expected` status.
    static ::testing::AssertionResult nextAnswer(Caller& caller, status_t expected,
                                                 const char* what) {
        transport::Frame answer;
        if (::testing::AssertionResult got =
                wire::frameArrives(caller.reader, caller.fd.get(), what, &answer);
            !got) {
            return got;
        }
        if (answer.header.status != expected) {
            return ::testing::AssertionFailure()
                   << what << " was " << statusName(answer.header.status) << ", not "
                   << statusName(expected);
        }
        return ::testing::AssertionSuccess();
    }

    static bool sendBytes(int fd, const std::vector<uint8_t>& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    sp<TestObject> object_ = sp<TestObject>::make();
    UniqueFd channel_;
    std::vector<std::unique_ptr<Caller>> callers_;
    uint32_t nextTag_ = 1;
    uint64_t lastCall_ = 0;
};

// A connection holds at most kMaxHandlesPerConnection objects, and a user at most
// kMaxHandlesPerUser on all its connections: at each bound every claim is taken, one past it is
// refused (kLimitExceeded) while another user claims on, a release makes room for one more, and
// the end of a connection gives its user back all that the connection held.
TEST(ServiceLoopTest, AConnectionAndAUserHoldAtMostTheirBoundsOfObjects) {
    // Neither root nor this process's user, who are not bounded.
    constexpr uid_t kUser = 60021;
    constexpr uid_t kOtherUser = 60022;
    static_assert(kMaxHandlesPerUser % kMaxHandlesPerConnection == 0);
    constexpr size_t kConnectionsAtTheUsersBound = kMaxHandlesPerUser / kMaxHandlesPerConnection;
    Claims claims;

    // One connection.
    Claims::Caller& first = claims.connect(kUser);
    const uint32_t firstObjects = claims.newObjects(kMaxHandlesPerConnection);
    ASSERT_TRUE(claims.claim(first, firstObjects, kMaxHandlesPerConnection, kOk));
    EXPECT_TRUE(claims.claimNew(first, 1, kLimitExceeded));
    // An object it holds already is no new one: claimed again at the bound, and released again.
    EXPECT_TRUE(claims.claim(first, firstObjects, 1, kOk));
    ASSERT_TRUE(claims.release(first, firstObjects));
    EXPECT_TRUE(claims.claimNew(first, 1, kLimitExceeded));
    // A release of its last claim of an object makes room for one more.
    ASSERT_TRUE(claims.release(first, firstObjects));
    EXPECT_TRUE(claims.claimNew(first, 1, kOk));
    EXPECT_TRUE(claims.claimNew(first, 1, kLimitExceeded));

    // The user's other connections, up to its bound.
    Claims::Caller* lastFull = &first;
    for (size_t i = 1; i < kConnectionsAtTheUsersBound; ++i) {
        SCOPED_TRACE(i);
        lastFull = &claims.connect(kUser);
        ASSERT_TRUE(claims.claimNew(*lastFull, kMaxHandlesPerConnection, kOk));
    }
    Claims::Caller& past = claims.connect(kUser);
    EXPECT_TRUE(claims.claimNew(past, 1, kLimitExceeded));
    Claims::Caller& other = claims.connect(kOtherUser);
    EXPECT_TRUE(claims.claimNew(other, 1, kOk))
        << "another user's claim while the first is at its bound";
    // A release on one connection makes room on another.
    ASSERT_TRUE(claims.release(first, firstObjects + 1));
    EXPECT_TRUE(claims.claimNew(past, 1, kOk));
    EXPECT_TRUE(claims.claimNew(past, 1, kLimitExceeded));

    // The end of a full connection gives back all of its objects, no fewer: the user claims that
    // many again before it is at its bound (all but one on `past`, which holds one, and the last
    // on a new connection).
    ASSERT_TRUE(claims.end(*lastFull));
    ASSERT_TRUE(claims.claimNew(past, kMaxHandlesPerConnection - 1, kOk));
    Claims::Caller& last = claims.connect(kUser);
    EXPECT_TRUE(claims.claimNew(last, 1, kOk));
    EXPECT_TRUE(claims.claimNew(last, 1, kLimitExceeded));
}

TEST(ServiceLoopTest, AnswersPipelinedCallsInOrderToACallerThatReadsLate) {
    // Together the replies are more than a connection may queue; the loop holds the requests
    // back instead of queueing.
    constexpr int kCalls = 24;
    constexpr int32_t kReplyBytes = 1 << 20;
    const sp<TestObject> object = sp<TestObject>::make();
    SocketPair pair = makeSocketPair();
    ServiceLoop::instance().serveConnection(std::move(pair.second), object, {});

    std::thread sender([fd = pair.first.get()] {
        for (int i = 0; i < kCalls; ++i) {
            Parcel data = request({kReplyBytes + 4 * i});
            transport::FrameHeader call =
                header(transport::FrameKind::kTransaction, TestObject::kSized);
            call.payloadSize = static_cast<uint32_t>(data.dataSize());
            ASSERT_EQ(transport::sendFrame(fd, call, data.data(), {}), kOk);
        }
    });
    transport::FrameReader reader;
    for (int i = 0; i < kCalls; ++i) {
        SCOPED_TRACE(i);
        transport::Frame answer;
        ASSERT_TRUE(wire::frameArrives(reader, pair.first.get(), "a reply", &answer));
        EXPECT_EQ(answer.header.status, kOk);
        ASSERT_EQ(answer.payload.size(), static_cast<size_t>(kReplyBytes + 4 * i));
        EXPECT_EQ(answer.payload.back(), static_cast<uint8_t>((answer.payload.size() - 1) % 251));
    }
    sender.join();
}

}  // namespace
}  // namespace velorin::runtime::testing

namespace velorin::runtime::testing {
namespace {

// Each registration channel has its key: a ticket made with either is good on any connection
// offered to the process, and names the object of its own channel's registration; once a channel
// ends (its service manager has gone), its tickets are refused, and the other's stay good.
TEST(ServiceLoopTest, EachChannelsKeyNamesItsOwnRegistrationsAndGoesWithIt) {
    const sp<TestObject> objectA = sp<TestObject>::make();
    const sp<TestObject> objectB = sp<TestObject>::make();
    protocol::ChannelKey keyB = testKey();
    keyB[31] ^= 0xff;
    const auto serve = [](UniqueFd end, sp<TestObject> object, const protocol::ChannelKey& key) {
        ServiceLoop::RegistrationChannel registrations;
        registrations.objectOf = [object](uint32_t tag) -> sp<LocalObject> {
            return tag == 7 ? object : nullptr;
        };
        registrations.onEnded = [](uint32_t) {};
        registrations.onClosed = [](bool) {};
        registrations.ticketKey = key;
        ServiceLoop::instance().serveRegistration(std::move(end), std::move(registrations));
    };
    SocketPair channelA = makeSocketPair();
    SocketPair channelB = makeSocketPair();
    serve(std::move(channelA.second), objectA, testKey());
    serve(std::move(channelB.second), objectB, keyB);
    const uid_t uid = ::geteuid();
    SocketPair x = makeSocketPair();
    ASSERT_NO_FATAL_FAILURE(
        sendOffer(channelB.first.get(), {1, uid, ::getegid(), 0}, std::move(x.second)));
    transport::FrameReader reader;
    const uint64_t far = ~uint64_t{0};
    ASSERT_EQ(claimStatus(x.first.get(), reader, 7, ticketFor(7, uid)), kOk);
    ASSERT_EQ(claimStatus(x.first.get(), reader, 7, protocol::makeTicket(keyB, {1, far}, 7, uid)),
              kOk);

    // Channel A ends: its tickets are refused; B's are good still.
    channelA.first.reset();
    // The loop learns of the end when it next reads the channel: until then A's tickets stand.
    const auto refusedAt = std::chrono::steady_clock::now() + kPeerWaitLimit;
    while (claimStatus(x.first.get(), reader, 7, ticketFor(7, uid)) == kOk &&
           std::chrono::steady_clock::now() < refusedAt) {
    }
    EXPECT_EQ(claimStatus(x.first.get(), reader, 7, ticketFor(7, uid)), kUnknownObject);
    EXPECT_EQ(claimStatus(x.first.get(), reader, 7, protocol::makeTicket(keyB, {2, far}, 7, uid)),
              kOk);
}

}  // namespace
}  // namespace velorin::runtime::testing
