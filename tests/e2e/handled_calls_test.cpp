// The calls of one connection, and of one user, that a service with handler threads takes into its
// handlers at once: at each bound every call runs, the next one waits (it is not refused) while
// other callers' calls go on, and it runs once one of its own has returned. Another user's call
// never waits for a thread that this user's calls hold. The service is
// velorin-e2e-gate, whose calls hold their threads until the test lets them go one at a time, so
// that the order in which they start shows which calls the service took and which waited.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client.h"
#include "runtime/service_loop.h"
#include "system.h"
#include "transport/frame_io.h"
#include "transport/socket.h"
#include "velorin/ipc.h"
#include "velorin/service.h"
#include "wire.h"

namespace velorin::e2e {
namespace {

// uid and gid differ from each other and from every other identity of the tests.
const UserIdentity kAttacker{60001, 60101};

constexpr uint32_t kHeldCode = 1;
constexpr uint32_t kPromptCode = 2;  // answered at once, holding no gate
constexpr uint32_t kKeptCode = 3;    // kept by its handler, answered (or dropped) through the gate
// The id of the one call of another user in each test.
constexpr int32_t kOthersCall = 100'000;

static_assert(runtime::kMaxHandledCallsPerConnection <= kMaxHandlerThreads,
              "the service runs a connection's calls at its bound all at once");

// A connection to the gate, by the object's handle on it.
struct Caller {
    WireConnection connection;
    uint64_t handle = 0;
};

class HandledCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to run the attacker as another user";
        }
        const std::string startedPath = system.dir().file("started");
        const std::string gatePath = system.dir().file("gate");
        ASSERT_EQ(::mkfifo(startedPath.c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo(gatePath.c_str(), 0600), 0);
        // Read and write: no open waits for the other end, and no end is seen while one is open.
        started_ = UniqueFd(::open(startedPath.c_str(), O_RDWR | O_CLOEXEC));
        gate_ = UniqueFd(::open(gatePath.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(started_.valid() && gate_.valid());
        system.startServiceManager();
        system.startService(
            {VELORIN_GATE_BINARY, "gate", startedPath, gatePath, std::to_string(handlerThreads_)});
        probe_ = rootCaller();
    }

    Caller rootCaller() {
        WireConnection manager = WireConnection::to(system.socketPath());
        Caller caller;
        UniqueFd socket;
        EXPECT_EQ(manager.find(String16("gate"), &socket, &caller.handle), kOk);
        caller.connection = WireConnection(std::move(socket), caller.handle);
        return caller;
    }

    // `count` connections to the gate that the attacker looked up, each with its claim made, handed
    // to the test: every call on them is the attacker's, whoever writes it.
    std::vector<Caller> attackerCallers(size_t count) {
        UniqueFd ours;
        UniqueFd theirs;
        EXPECT_EQ(transport::makeSocketPair(&ours, &theirs), kOk);
        ClientProcess attacker(
            system,
            [&](ServiceManager&) {
                WireConnection manager = WireConnection::to(system.socketPath());
                for (size_t i = 0; i < count; ++i) {
                    UniqueFd socket;
                    uint64_t handle = 0;
                    if (manager.find(String16("gate"), &socket, &handle) != kOk || !socket) {
                        return 1;
                    }
                    transport::FrameHeader header;
                    header.kind = static_cast<uint16_t>(transport::FrameKind::kReply);
                    header.payloadSize = sizeof handle;
                    header.descriptorCount = 1;
                    const int descriptors[] = {socket.get()};
                    if (transport::sendFrame(
                            theirs.get(), header,
                            std::span(reinterpret_cast<const uint8_t*>(&handle), sizeof handle),
                            descriptors) != kOk) {
                        return 2;
                    }
                }
                return 0;
            },
            &kAttacker);
        std::vector<Caller> callers;
        transport::FrameReader reader;
        for (size_t i = 0; i < count; ++i) {
            transport::Frame frame;
            if (!wire::frameArrives(
                    reader, ours.get(), "a connection of the attacker", &frame,
                    std::chrono::duration_cast<std::chrono::milliseconds>(kProcessEndLimit)) ||
                frame.descriptors.size() != 1 || frame.payload.size() != sizeof(uint64_t)) {
                ADD_FAILURE() << "the attacker handed over " << i << " connections of " << count;
                break;
            }
            Caller& caller = callers.emplace_back();
            std::memcpy(&caller.handle, frame.payload.data(), sizeof caller.handle);
            caller.connection = WireConnection(std::move(frame.descriptors[0]), caller.handle);
        }
        EXPECT_EQ(attacker.wait(), 0);
        return callers;
    }

    // Sends calls with `ids` on `caller`, in one write, so that the service reads them together.
    static void send(Caller& caller, const std::vector<int32_t>& ids, uint32_t code = kHeldCode) {
        std::vector<uint8_t> bytes;
        for (const int32_t id : ids) {
            Parcel data;
            data.writeInterfaceToken(String16("velorin.test.IGate"));
            data.writeInt32(id);
            transport::FrameHeader header = transport::transactionHeader(code, data, 0);
            header.call = static_cast<uint64_t>(id) + 1;  // unique on the connection
            header.handle = caller.handle;
            ASSERT_EQ(transport::appendFrame(header, data.data(), &bytes), kOk);
        }
        ASSERT_EQ(caller.connection.sendBytes(bytes), kOk);
    }

    // Returns once the service's loop has taken in everything that its callers sent before: two
    // round trips that its loop answers itself (a claim with a ticket of the wrong size), the
    // second read in a later turn of the loop than the first.
    void barrier() {
        Parcel shortTicket;
        shortTicket.writeInt32(0);
        for (int trip = 0; trip < 2; ++trip) {
            Parcel reply;
            ASSERT_EQ(probe_.connection.transact(kClaimCode, shortTicket, &reply), kBadValue);
        }
    }

    // The id of the next call that started, waiting at most kStepGuard.
    std::optional<int32_t> nextStarted() {
        pollfd entry{started_.get(), POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(kStepGuard.count() * 1000)) != 1) {
            return std::nullopt;
        }
        int32_t id = 0;
        if (::read(started_.get(), &id, sizeof id) != static_cast<ssize_t>(sizeof id)) {
            return std::nullopt;
        }
        return id;
    }

    // Lets `count` held calls return; or answers as many kept calls (drop: lets them go
    // unanswered).
    void release(size_t count, char byte = 'g') {
        const std::string bytes(count, byte);
        ASSERT_EQ(::write(gate_.get(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    void drop(size_t count) { release(count, 'd'); }

    // Whether a call started that nextStarted() has not taken yet.
    bool anotherStarted() {
        pollfd entry{started_.get(), POLLIN, 0};
        return ::poll(&entry, 1, 0) == 1;
    }

    // The answers to `count` calls on `caller`: the ids of those answered kOk, and how many got
    // kNoReply. Any other answer fails the test.
    static std::pair<std::multiset<int32_t>, size_t> answersOf(Caller& caller, size_t count) {
        std::multiset<int32_t> ids;
        size_t noReply = 0;
        for (size_t i = 0; i < count; ++i) {
            transport::Frame reply;
            if (caller.connection.receive(&reply, "the answer to a kept call") != kOk) {
                ADD_FAILURE() << i << " of " << count << " answered";
                break;
            }
            int32_t id = 0;
            if (reply.header.status == kNoReply) {
                ++noReply;
            } else if (reply.header.status == kOk && reply.payload.size() == sizeof id) {
                std::memcpy(&id, reply.payload.data(), sizeof id);
                ids.insert(id);
            } else {
                ADD_FAILURE() << "a kept call was answered " << statusName(reply.header.status);
            }
        }
        return {ids, noReply};
    }

    // Success when `caller` has the answers of exactly `ids`, each kOk with its id.
    static ::testing::AssertionResult answered(Caller& caller, const std::vector<int32_t>& ids) {
        std::multiset<int32_t> expected(ids.begin(), ids.end());
        for (size_t i = 0; i < ids.size(); ++i) {
            transport::Frame reply;
            if (caller.connection.receive(&reply, "the answer to a held call") != kOk) {
                return ::testing::AssertionFailure() << i << " of " << ids.size() << " answered";
            }
            int32_t id = 0;
            if (reply.header.status != kOk || reply.payload.size() != sizeof id) {
                return ::testing::AssertionFailure()
                       << "a call was answered " << statusName(reply.header.status);
            }
            std::memcpy(&id, reply.payload.data(), sizeof id);
            const auto found = expected.find(id);
            if (found == expected.end()) {
                return ::testing::AssertionFailure() << "an answer for no call: " << id;
            }
            expected.erase(found);
        }
        return ::testing::AssertionSuccess();
    }

    static std::vector<int32_t> idsFrom(int32_t first, size_t count) {
        std::vector<int32_t> ids(count);
        std::iota(ids.begin(), ids.end(), first);
        return ids;
    }

    System system;
    // The gate's handler threads, which a fixture of fewer sets before SetUp.
    size_t handlerThreads_ = kMaxHandlerThreads;

  private:
    UniqueFd started_;
    UniqueFd gate_;
    Caller probe_;
};

TEST_F(HandledCalls, AConnectionsCallsPastItsBoundWaitWhileOthersGoOn) {
    constexpr size_t kBound = runtime::kMaxHandledCallsPerConnection;
    std::vector<Caller> attacker = attackerCallers(1);
    ASSERT_EQ(attacker.size(), 1u);
    Caller other = rootCaller();

    const std::vector<int32_t> ids = idsFrom(0, kBound + 1);
    ASSERT_NO_FATAL_FAILURE(send(attacker[0], ids));
    // At the bound: all of them run at once.
    std::set<int32_t> running;
    for (size_t i = 0; i < kBound; ++i) {
        const std::optional<int32_t> id = nextStarted();
        ASSERT_TRUE(id) << "only " << i << " calls started";
        running.insert(*id);
    }
    EXPECT_EQ(running, std::set<int32_t>(ids.begin(), ids.end() - 1));
    // Another user's call does not wait for the threads that the connection's calls hold.
    ASSERT_NO_FATAL_FAILURE(send(other, {kOthersCall}, kPromptCode));
    EXPECT_TRUE(answered(other, {kOthersCall}));
    ASSERT_NO_FATAL_FAILURE(barrier());
    pollfd answer{attacker[0].connection.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&answer, 1, 0), 0) << "the call past the bound was answered, not held";

    // One returns: the call past the bound runs.
    ASSERT_NO_FATAL_FAILURE(release(1));
    EXPECT_EQ(nextStarted(), ids.back());
    ASSERT_NO_FATAL_FAILURE(release(kBound));
    EXPECT_TRUE(answered(attacker[0], ids));
}

TEST_F(HandledCalls, AUsersCallsPastItsBoundWaitWhileOthersGoOn) {
    constexpr size_t kBound = runtime::kMaxHandledCallsPerUser;
    // Connections that each stay below a connection's bound, and together come within a few calls
    // of the user's, which the last connection's calls reach.
    constexpr size_t kEach = runtime::kMaxHandledCallsPerConnection - 1;
    constexpr size_t kFull = kBound / kEach;
    constexpr size_t kToTheBound = kBound - kFull * kEach;
    static_assert(kToTheBound > 0 && kToTheBound < kEach);
    constexpr size_t kPast = 6;
    std::vector<Caller> attacker = attackerCallers(kFull + 1);
    ASSERT_EQ(attacker.size(), kFull + 1);
    Caller other = rootCaller();

    std::vector<std::vector<int32_t>> ids;
    std::set<int32_t> withinTheBound;
    for (size_t i = 0; i < kFull; ++i) {
        ids.push_back(idsFrom(static_cast<int32_t>(1000 * i), kEach));
        withinTheBound.insert(ids.back().begin(), ids.back().end());
        ASSERT_NO_FATAL_FAILURE(send(attacker[i], ids.back()));
    }
    ASSERT_NO_FATAL_FAILURE(barrier());
    ids.push_back(idsFrom(static_cast<int32_t>(1000 * kFull), kToTheBound + kPast));
    withinTheBound.insert(ids.back().begin(), ids.back().begin() + kToTheBound);
    ASSERT_NO_FATAL_FAILURE(send(attacker[kFull], ids.back()));
    ASSERT_NO_FATAL_FAILURE(barrier());
    // The other user's call does not wait for the threads that this user's calls hold: it runs,
    // and is answered, while they hold every one.
    ASSERT_NO_FATAL_FAILURE(send(other, {kOthersCall}, kPromptCode));
    EXPECT_TRUE(answered(other, {kOthersCall}));

    // The threads take the user's calls in the order the service took them in: the first
    // kMaxHandlerThreads at once, then one each time one returns, for as long as calls wait for a
    // thread.
    std::vector<int32_t> order;
    size_t released = 0;
    while (order.size() < kBound) {
        if (order.size() >= kMaxHandlerThreads) {
            ASSERT_NO_FATAL_FAILURE(release(1));
            ++released;
        }
        const std::optional<int32_t> id = nextStarted();
        ASSERT_TRUE(id) << "only " << order.size() << " calls started";
        if (*id != kOthersCall) {
            order.push_back(*id);
        }
    }
    EXPECT_EQ(std::set<int32_t>(order.begin(), order.end()), withinTheBound)
        << "at the bound the user's calls run, and those past it wait";
    // The calls past the bound, each read once one of its connection's returns.
    const size_t calls = kBound + kPast;
    ASSERT_NO_FATAL_FAILURE(release(calls - released));
    std::set<int32_t> past;
    for (size_t i = 0; i < kPast; ++i) {
        const std::optional<int32_t> id = nextStarted();
        ASSERT_TRUE(id) << "only " << i << " calls past the bound started";
        past.insert(*id);
    }
    EXPECT_EQ(past, std::set<int32_t>(ids.back().begin() + kToTheBound, ids.back().end()));

    for (size_t i = 0; i <= kFull; ++i) {
        EXPECT_TRUE(answered(attacker[i], ids[i])) << "connection " << i;
    }
}

// Kept calls at the bounds, with handler threads and with the loop's thread alone.
class KeptCallBounds : public HandledCalls, public ::testing::WithParamInterface<size_t> {
  protected:
    KeptCallBounds() { handlerThreads_ = GetParam(); }
};

// A call that its handler kept counts as one in a handler until it is answered: at the
// connection's bound the next call waits, and runs once a kept call is answered, or let go
// unanswered (its caller gets kNoReply).
TEST_P(KeptCallBounds, HoldTheConnectionsBoundUntilAnsweredOrDropped) {
    constexpr size_t kBound = runtime::kMaxHandledCallsPerConnection;
    std::vector<Caller> attacker = attackerCallers(1);
    ASSERT_EQ(attacker.size(), 1u);
    const std::vector<int32_t> ids = idsFrom(0, kBound + 2);
    ASSERT_NO_FATAL_FAILURE(send(attacker[0], ids, kKeptCode));
    std::set<int32_t> kept;
    for (size_t i = 0; i < kBound; ++i) {
        const std::optional<int32_t> id = nextStarted();
        ASSERT_TRUE(id) << "only " << i << " calls were kept";
        kept.insert(*id);
    }
    EXPECT_EQ(kept, std::set<int32_t>(ids.begin(), ids.begin() + kBound));
    ASSERT_NO_FATAL_FAILURE(barrier());
    EXPECT_FALSE(anotherStarted()) << "a call past the bound ran while the kept ones counted";

    ASSERT_NO_FATAL_FAILURE(release(1));  // one kept call answered: the next is read
    EXPECT_EQ(nextStarted(), ids[kBound]);
    ASSERT_NO_FATAL_FAILURE(barrier());
    EXPECT_FALSE(anotherStarted());
    ASSERT_NO_FATAL_FAILURE(drop(1));  // one let go: the last is read
    EXPECT_EQ(nextStarted(), ids[kBound + 1]);

    ASSERT_NO_FATAL_FAILURE(release(kBound));
    const auto [answered, noReply] = answersOf(attacker[0], ids.size());
    EXPECT_EQ(noReply, 1u) << "the call let go gets kNoReply, and only that one";
    EXPECT_EQ(answered.size(), ids.size() - 1);
    for (const int32_t id : answered) {
        EXPECT_EQ(answered.count(id), 1u) << "call " << id << " was answered more than once";
    }
}

// At the user's bound, kept calls of its other connections hold it; the end of a connection lets
// go of its kept calls (their answers go nowhere), and the user's waiting call runs.
TEST_P(KeptCallBounds, OfAConnectionThatEndsNoLongerCountAgainstItsUser) {
    constexpr size_t kBound = runtime::kMaxHandledCallsPerUser;
    constexpr size_t kEach = runtime::kMaxHandledCallsPerConnection - 1;
    constexpr size_t kFull = kBound / kEach;
    constexpr size_t kToTheBound = kBound - kFull * kEach;
    static_assert(kToTheBound > 0 && kToTheBound + 2 < kEach);
    std::vector<Caller> attacker = attackerCallers(kFull + 1);
    ASSERT_EQ(attacker.size(), kFull + 1);
    std::vector<std::vector<int32_t>> ids;
    for (size_t i = 0; i <= kFull; ++i) {
        ids.push_back(idsFrom(static_cast<int32_t>(1000 * i), i < kFull ? kEach : kToTheBound + 2));
        ASSERT_NO_FATAL_FAILURE(send(attacker[i], ids.back(), kKeptCode));
        ASSERT_NO_FATAL_FAILURE(barrier());
    }
    for (size_t i = 0; i < kBound; ++i) {
        ASSERT_TRUE(nextStarted()) << "only " << i << " calls were kept";
    }
    ASSERT_NO_FATAL_FAILURE(barrier());
    EXPECT_FALSE(anotherStarted()) << "a call past the user's bound ran";

    attacker[0].connection.close();
    std::set<int32_t> past;
    for (int i = 0; i < 2; ++i) {
        const std::optional<int32_t> id = nextStarted();
        ASSERT_TRUE(id) << "the end of a connection left its kept calls counted";
        past.insert(*id);
    }
    EXPECT_EQ(past, std::set<int32_t>(ids.back().end() - 2, ids.back().end()));

    // Answered, oldest first: those of the connection that ended go nowhere.
    ASSERT_NO_FATAL_FAILURE(release(kBound + 2));
    for (size_t i = 1; i <= kFull; ++i) {
        const auto [answered, noReply] = answersOf(attacker[i], ids[i].size());
        EXPECT_EQ(answered, std::multiset<int32_t>(ids[i].begin(), ids[i].end()))
            << "connection " << i;
        EXPECT_EQ(noReply, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Kept, KeptCallBounds, ::testing::Values(kMaxHandlerThreads, size_t{1}),
                         [](const ::testing::TestParamInfo<size_t>& threads) {
                             return threads.param == 1 ? std::string("OnTheLoop")
                                                       : std::string("InHandlerThreads");
                         });

const UserIdentity kNobody{65534, 65534};
const String16 kGateToken("velorin.test.IGate");
constexpr int kHandlerThreads = 2;
// Calls of nobody: one for each handler thread, and more that wait for one.
constexpr int kHeldCalls = 2 * kHandlerThreads;
// Far past an answer of a service that serves, far below how long nobody's calls block.
constexpr std::chrono::milliseconds kAnswerLimit{2000};

status_t callGate(IBinder& gate, std::chrono::milliseconds limit, uint32_t code, int32_t id,
                  int32_t* answered) {
    Parcel data;
    data.writeInterfaceToken(kGateToken);
    data.writeInt32(id);
    Parcel reply;
    const status_t status = gate.invokeWithin(limit, code, data, &reply, 0);
    *answered = status == kOk ? reply.readInt32() : 0;
    return status;
}

// One user's calls cannot take every handler thread of another user's service: while nobody's
// calls block in all of a root service's handler threads, root's token query and root's own
// calls are answered at once, and nobody's calls go on blocking.
class HandlerShare : public HandledCalls {
  protected:
    HandlerShare() { handlerThreads_ = kHandlerThreads; }
};

TEST_F(HandlerShare, OneUsersBlockingCallsLeaveAnotherUsersCallsAnswered) {
    const Handoff oneAnswered;
    ClientProcess attacker(
        system,
        [&](ServiceManager& manager) {
            const sp<IBinder> gate = manager.findService(String16("gate"));
            if (!gate) {
                return 1;
            }
            std::vector<std::thread> callers;
            std::atomic<int> failures{0};
            for (int32_t id = 0; id < kHeldCalls; ++id) {
                callers.emplace_back([&, id] {
                    int32_t answered = 0;
                    if (callGate(*gate, kNoTimeLimit, kHeldCode, id, &answered) != kOk ||
                        answered != id) {
                        ++failures;
                    }
                    oneAnswered.pass();
                });
            }
            for (std::thread& caller : callers) {
                caller.join();
            }
            return failures == 0 ? 0 : 2;
        },
        &kNobody);
    for (int i = 0; i < kHandlerThreads; ++i) {
        ASSERT_TRUE(nextStarted()) << "only " << i << " of nobody's calls started";
    }

    const int root = runClient(system, [](ServiceManager& manager) {
        const sp<IBinder> gate = manager.findService(String16("gate"));
        if (!gate) {
            return 1;
        }
        Parcel token;
        const bool tokenAnswered =
            gate->invokeWithin(kAnswerLimit, kTokenQueryCode, Parcel(), &token, 0) == kOk;
        bool callsAnswered = true;
        for (int32_t id = 100; id < 103 && callsAnswered; ++id) {
            int32_t answered = 0;
            callsAnswered =
                callGate(*gate, kAnswerLimit, kPromptCode, id, &answered) == kOk && answered == id;
        }
        return (tokenAnswered ? 0 : 2) + (callsAnswered ? 0 : 4);
    });
    EXPECT_EQ(root, 0)
        << "not answered within the limit: root's 2 token query, 4 own calls (6 both)";
    EXPECT_FALSE(oneAnswered.take(std::chrono::seconds(0)))
        << "a call of nobody was answered while the gate was shut";

    ASSERT_NO_FATAL_FAILURE(release(kHeldCalls));
    EXPECT_EQ(attacker.wait(), 0) << "nobody's calls were answered once the gate opened";
}

}  // namespace
}  // namespace velorin::e2e
