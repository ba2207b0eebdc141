// Ownership as the kernel reports it: requests from a child process running as another user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/descriptor_limit.h"
#include "daemon_test_support.h"
#include "parcel/parcel_transport.h"
#include "protocol/service_manager_protocol.h"
#include "quotas.h"
#include "transport/frame.h"
#include "transport/socket.h"

namespace velorin::servicemanager::testing {
namespace {

constexpr uid_t kNobody = 65534;
// A user with no name: the daemon knows users by uid alone.
constexpr uid_t kOtherUser = 4242;
constexpr int kExchangeFailed = 255;
constexpr int kNoReplyInTime = 254;

struct Outcome {
    pid_t pid = 0;
    int exitCode = -1;  // -1 when the child did not exit normally
    size_t served = 0;  // requests answered kOk
};

// Sends one request frame after another as user `uid` from a child process, over one connection,
// with `descriptor` beside each when it is not -1, until `count` are answered or one is refused.
// The child exits with the negated status of the refusal, or 0. Everything the child needs is
// made before the fork: it only makes system calls. A reply that does not come within
// kPeerWaitLimit fails the test.
Outcome requestsAs(uid_t uid, const std::string& path, const std::vector<uint8_t>& frame,
                   int descriptor, size_t count) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(kPeerWaitLimit);
    const timeval timeout{static_cast<time_t>(limit.count() / 1000000),
                          static_cast<suseconds_t>(limit.count() % 1000000)};
    int report[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe: " << std::strerror(errno);
        return Outcome{};
    }
    const UniqueFd reportIn(report[0]);
    UniqueFd reportOut(report[1]);
    const pid_t pid = ::fork();
    if (pid == 0) {
        size_t served = 0;
        const auto exitWith = [&](int code) {
            (void)!::write(reportOut.get(), &served, sizeof served);
            ::_exit(code);
        };
        if (::syscall(SYS_setresgid, uid, uid, uid) != 0 ||
            ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
            exitWith(kExchangeFailed);
        }
        const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (socket < 0 ||
            ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
            ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0 ||
            ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            exitWith(kExchangeFailed);
        }
        // Reads exactly `size` bytes; a reply's descriptors, if any, are closed on arrival.
        const auto receive = [&](void* into, size_t size) {
            size_t received = 0;
            while (received < size) {
                const ssize_t n =
                    ::recv(socket, static_cast<char*>(into) + received, size - received, 0);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    exitWith(kNoReplyInTime);
                }
                if (n <= 0) {
                    exitWith(kExchangeFailed);
                }
                received += static_cast<size_t>(n);
            }
        };
        for (; served < count; ++served) {
            iovec iov{const_cast<uint8_t*>(frame.data()), frame.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            msghdr message{};
            message.msg_iov = &iov;
            message.msg_iovlen = 1;
            if (descriptor >= 0) {
                message.msg_control = control;
                message.msg_controllen = sizeof(control);
                cmsghdr* header = CMSG_FIRSTHDR(&message);
                header->cmsg_level = SOL_SOCKET;
                header->cmsg_type = SCM_RIGHTS;
                header->cmsg_len = CMSG_LEN(sizeof(int));
                std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
            }
            if (::sendmsg(socket, &message, MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
                exitWith(kExchangeFailed);
            }
            transport::FrameHeader reply{};
            receive(&reply, sizeof reply);
            char payload[4096];
            for (size_t left = reply.payloadSize; left > 0;) {
                const size_t part = std::min(left, sizeof payload);
                receive(payload, part);
                left -= part;
            }
            if (reply.status != kOk) {
                exitWith(-reply.status);
            }
        }
        exitWith(0);
    }
    reportOut.reset();
    Outcome outcome;
    outcome.pid = pid;
    int wstatus = 0;
    if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
        outcome.exitCode = WEXITSTATUS(wstatus);
    }
    if (::read(reportIn.get(), &outcome.served, sizeof outcome.served) !=
        static_cast<ssize_t>(sizeof outcome.served)) {
        ADD_FAILURE() << "the child as uid " << uid << " did not report";
    }
    if (outcome.exitCode == kNoReplyInTime) {
        ADD_FAILURE() << "a reply to the requests as uid " << uid << " did not come within "
                      << kPeerWaitLimit.count() << " ms";
    }
    return outcome;
}

// One request as kNobody.
Outcome requestAsNobody(const std::string& path, const std::vector<uint8_t>& frame,
                        int descriptor) {
    return requestsAs(kNobody, path, frame, descriptor, 1);
}

// As user kNobody, `rounds` times: connects, sends the first byte of a one-way request with
// kMaxParkedDescriptorsPerConnection copies of `descriptor` (parked in the daemon until the frame
// is whole), then the rest, which the daemon refuses with the connection; waits for its end.
// Exits 0 once every round's connection has ended. Like requestAsNobody, the child only makes
// system calls.
int parkAndBeDroppedAsNobody(const std::string& path, size_t rounds, int descriptor) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    transport::FrameHeader header;
    header.kind = static_cast<uint16_t>(transport::FrameKind::kTransaction);
    header.code = protocol::kFindService;
    header.flags = kInvokeOneWay;
    header.descriptorCount = kMaxParkedDescriptorsPerConnection;
    std::array<uint8_t, sizeof(header)> frame{};
    std::memcpy(frame.data(), &header, sizeof(header));
    std::array<int, kMaxParkedDescriptorsPerConnection> descriptors{};
    descriptors.fill(descriptor);
    const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(kPeerWaitLimit);
    const timeval timeout{static_cast<time_t>(limit.count() / 1000000),
                          static_cast<suseconds_t>(limit.count() % 1000000)};
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0 ||
            ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0) {
            ::_exit(kExchangeFailed);
        }
        for (size_t round = 0; round < rounds; ++round) {
            const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (socket < 0 ||
                ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
                ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
                    0) {
                ::_exit(kExchangeFailed);
            }
            iovec first{frame.data(), 1};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(descriptors))] = {};
            msghdr message{};
            message.msg_iov = &first;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            cmsghdr* cmsg = CMSG_FIRSTHDR(&message);
            cmsg->cmsg_level = SOL_SOCKET;
            cmsg->cmsg_type = SCM_RIGHTS;
            cmsg->cmsg_len = CMSG_LEN(sizeof(descriptors));
            std::memcpy(CMSG_DATA(cmsg), descriptors.data(), sizeof(descriptors));
            if (::sendmsg(socket, &message, MSG_NOSIGNAL) != 1 ||
                ::send(socket, frame.data() + 1, frame.size() - 1, MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(frame.size() - 1)) {
                ::_exit(kExchangeFailed);
            }
            char ignored[64];
            ssize_t got = 0;
            while ((got = ::recv(socket, ignored, sizeof(ignored), 0)) > 0) {
            }
            if (got < 0) {
                ::_exit(errno == EAGAIN || errno == EWOULDBLOCK ? kNoReplyInTime : kExchangeFailed);
            }
            ::close(socket);
        }
        ::_exit(0);
    }
    int wstatus = 0;
    if (pid <= 0 || ::waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus)) {
        return -1;
    }
    return WEXITSTATUS(wstatus);
}

class DaemonUsersTest : public DaemonTest {
  protected:
    // Any user may register any name, as far as the registry lets it.
    NamePolicy policy() const override {
        return NamePolicy(::geteuid(), {PolicyRule{PolicyRight::kRegister, {}, {u"", true}}});
    }
    void SetUp() override {
        if (::getuid() != 0) {
            GTEST_SKIP() << "needs root to act as another user";
        }
        // Room for a user's queued offers, each a descriptor of the daemon, beside root's reserve;
        // the test's own ends of them take as many again.
        base::raiseDescriptorLimit();
        ASSERT_GE(base::descriptorLimit(),
                  kDaemonOwnDescriptors + kRootReserveDescriptors + 2 * kMaxOffersCausedPerUser)
            << "too few descriptors to reach the users' limits";
        DaemonTest::SetUp();
        // As the daemon's own socket is: anyone may connect, ownership is by uid.
        const std::string directory = path_.substr(0, path_.rfind('/'));
        ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
    }

    // Registers `name` as kNobody; the service end of the channel lands in `serviceEnd`.
    int registerAsNobody(const String16& name, UniqueFd* serviceEnd) {
        UniqueFd channel;
        EXPECT_EQ(transport::makeSocketPair(serviceEnd, &channel), kOk);
        Parcel data = serviceManagerRequest();
        data.writeString16(name);
        data.writeInt32(0);
        ParcelTransport::writeConnection(data, std::move(channel));
        return requestAsNobody(path_, transactionBytes(protocol::kRegisterService, data),
                               ParcelTransport::descriptors(data)[0].get())
            .exitCode;
    }
};

TEST_F(DaemonUsersTest, ANameOfOneUserCannotBeTakenByAnotherButRootTakesAny) {
    TestClient root(path_);
    UniqueFd rootChannel;
    ASSERT_EQ(root.registerName("held.by.root", &rootChannel), kOk);

    UniqueFd refusedChannel;
    EXPECT_EQ(registerAsNobody("held.by.root", &refusedChannel), -kPermissionDenied);
    UniqueFd nobodyChannel;
    EXPECT_EQ(registerAsNobody("held.by.nobody", &nobodyChannel), kOk);

    UniqueFd replacement;
    EXPECT_EQ(root.registerName("held.by.nobody", &replacement), kOk);
    // The replaced registration hears so, and its channel, which serves no other, is closed.
    transport::FrameReader reader;
    transport::Frame ended;
    ASSERT_TRUE(frameArrives(reader, nobodyChannel.get(), "the notice of the replacement", &ended));
    EXPECT_EQ(ended.header.kind, static_cast<uint16_t>(transport::FrameKind::kRegistrationEnded));
    EXPECT_TRUE(framesEnd(reader, nobodyChannel.get()));
}

// The bytes of a lookup of `name`, and of a request for a connection to `process`.
std::vector<uint8_t> lookupBytes(const String16& name) {
    Parcel data;
    EXPECT_EQ(protocol::write(protocol::FindRequest{name}, &data), kOk);
    return transactionBytes(protocol::kFindService, data);
}

std::vector<uint8_t> connectBytes(protocol::ProcessKey process) {
    Parcel data;
    EXPECT_EQ(protocol::write(protocol::ConnectRequest{process}, &data), kOk);
    return transactionBytes(protocol::kConnectProcess, data);
}

TEST_F(DaemonUsersTest, AnOfferCarriesTheCredentialsOfTheCaller) {
    TestClient root(path_);
    UniqueFd channel;
    ASSERT_EQ(root.registerName("echo", &channel, 6), kOk);
    protocol::FindReply found;
    ASSERT_EQ(root.lookUp("echo", &found), kOk);
    EXPECT_TRUE(ticketIsFor(root.lastChannelKey(), found.ticket, 6, ::getuid()));
    transport::FrameReader reader;

    // A lookup sends the service nothing; a request for a connection, an offer with the caller.
    const Outcome lookup = requestAsNobody(path_, lookupBytes("echo"), /*descriptor=*/-1);
    ASSERT_EQ(lookup.exitCode, kOk);
    EXPECT_TRUE(idle(channel.get()));

    const Outcome connect = requestAsNobody(path_, connectBytes(found.process), /*descriptor=*/-1);
    ASSERT_EQ(connect.exitCode, kOk);
    protocol::ConnectionOffer offer;
    UniqueFd offered;
    ASSERT_TRUE(offerArrives(reader, channel.get(), &offer, &offered));
    EXPECT_EQ(offer.pid, connect.pid);
    EXPECT_EQ(offer.uid, kNobody);
    EXPECT_EQ(offer.gid, kNobody);
    EXPECT_EQ(offer.tag, 0u);
}

// A service that does not read: the daemon's end of its channel has no room until the test reads
// `filler` bytes off `serviceEnd`, so every frame for it waits in the daemon, charged to the user
// whose request queued it.
struct StuckService {
    UniqueFd serviceEnd;
    size_t filler = 0;
    protocol::ProcessKey process = 0;

    // Registers `name` over `client` on such a channel.
    status_t registerAs(TestClient& client, const String16& name) {
        protocol::RegisterRequest request{name, 0, UniqueFd()};
        if (const status_t status = transport::makeSocketPair(&serviceEnd, &request.channel);
            status != kOk) {
            return status;
        }
        // The daemon's end takes all that its buffer holds now, before the daemon shrinks it.
        EXPECT_EQ(transport::setNonBlocking(request.channel.get(), true), kOk);
        const std::vector<uint8_t> chunk(4096, 0xF1);
        for (;;) {
            const ssize_t sent = ::send(request.channel.get(), chunk.data(), chunk.size(),
                                        MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent <= 0) {
                EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
                break;
            }
            filler += static_cast<size_t>(sent);
        }
        EXPECT_GT(filler, 2 * static_cast<size_t>(kChannelSendBufferBytes))
            << "the daemon's end would have room once the daemon shrinks its buffer";
        protocol::RegisterReply reply;
        const status_t status = client.call(std::move(request), &reply);
        process = reply.process;
        return status;
    }

    // Reads the service's way through the filler and the next `frames` offers: how many of them
    // came from each uid.
    std::map<uid_t, size_t> read(size_t frames) {
        std::vector<uint8_t> bytes(4096);
        for (; filler > 0;) {
            const ssize_t got =
                ::recv(serviceEnd.get(), bytes.data(), std::min(filler, bytes.size()), 0);
            if (got <= 0) {
                ADD_FAILURE() << "the filler ended early";
                return {};
            }
            filler -= static_cast<size_t>(got);
        }
        std::map<uid_t, size_t> byUser;
        for (size_t i = 0; i < frames; ++i) {
            transport::Frame frame;
            if (const auto arrived =
                    frameArrives(reader, serviceEnd.get(), "a queued frame", &frame);
                !arrived) {
                ADD_FAILURE() << arrived.message() << " (frame " << i << ")";
                break;
            }
            protocol::ConnectionOffer offer;
            if (protocol::read(frame.payload, &offer) == kOk) {
                ++byUser[offer.uid];
            }
        }
        return byUser;
    }

    transport::FrameReader reader;
};

// What one user's requests may have waiting for services that do not read.
struct QueuedCase {
    const char* what;
    std::function<std::vector<uint8_t>(const StuckService&)> request;
    size_t cap;
};

const QueuedCase kQueuedCases[] = {
    {"offers", [](const StuckService& service) { return connectBytes(service.process); },
     kMaxOffersCausedPerUser},
};

// A service that does not read, registered as root under "stuck", whose cap of the case's
// requests kNobody has taken.
class CappedUserTest : public DaemonUsersTest, public ::testing::WithParamInterface<QueuedCase> {
  protected:
    void SetUp() override {
        DaemonUsersTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        root_.emplace(path_);
        ASSERT_EQ(stuck_.registerAs(*root_, "stuck"), kOk);
        request_ = GetParam().request(stuck_);
        // One user up to its cap, and not one more.
        const Outcome nobody = requestsAs(kNobody, path_, request_, -1, GetParam().cap + 1);
        EXPECT_EQ(nobody.served, GetParam().cap);
        EXPECT_EQ(nobody.exitCode, -kLimitExceeded);
    }

    std::optional<TestClient> root_;
    StuckService stuck_;
    std::vector<uint8_t> request_;
};

INSTANTIATE_TEST_SUITE_P(Queued, CappedUserTest, ::testing::ValuesIn(kQueuedCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.what); });

TEST_P(CappedUserTest, OtherUsersAreServedAndTheChargeComesBackWhenTheServiceReads) {
    // Another user's requests of the same service are served all the same, and root's.
    const Outcome other = requestsAs(kOtherUser, path_, request_, -1, 1);
    EXPECT_EQ(other.served, 1u);
    EXPECT_EQ(other.exitCode, kOk);
    const Outcome asRoot = requestsAs(0, path_, request_, -1, 1);
    EXPECT_EQ(asRoot.exitCode, kOk);
    // Nothing comes back while the service does not read.
    Outcome nobody = requestsAs(kNobody, path_, request_, -1, 1);
    EXPECT_EQ(nobody.exitCode, -kLimitExceeded);

    // Once the service has read them, the user's charge is back.
    const std::map<uid_t, size_t> byUser = stuck_.read(GetParam().cap + 2);
    EXPECT_EQ(byUser,
              (std::map<uid_t, size_t>{{0, 1}, {kOtherUser, 1}, {kNobody, GetParam().cap}}));
    nobody = requestsAs(kNobody, path_, request_, -1, 1);
    EXPECT_EQ(nobody.exitCode, kOk);
}

TEST_P(CappedUserTest, TheChargeComesBackWhenTheChannelEnds) {
    // Whether the daemon sees the channel's end first or fails to send on it, the first lookup
    // after its end leaves the service gone.
    stuck_.serviceEnd.reset();
    protocol::FindReply found;
    ASSERT_EQ(root_->lookUp("stuck", &found), kOk);
    ASSERT_EQ(root_->lookUp("stuck", &found), kOk);
    EXPECT_FALSE(found.found);

    // The user's requests of a service that reads are served again.
    UniqueFd channel;
    ASSERT_EQ(root_->registerName("stuck", &channel), kOk);
    const Outcome nobody = requestsAs(kNobody, path_, request_, -1, 1);
    EXPECT_EQ(nobody.exitCode, kOk);
}

// A user's parked descriptors go back to it with the connection that parked them: a user whose
// connections the daemon drops, again and again, past its limit of descriptors in all, still
// asks for connections (each of which takes a descriptor of its share while its reply waits).
TEST_F(DaemonUsersTest, DescriptorsParkedByADroppedClientGoBackToItsUser) {
    TestClient root(path_);
    UniqueFd channel;
    ASSERT_EQ(root.registerName("echo", &channel), kOk);
    protocol::FindReply found;
    ASSERT_EQ(root.lookUp("echo", &found), kOk);
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const UniqueFd readEnd(ends[0]);
    const UniqueFd writeEnd(ends[1]);

    constexpr size_t kRounds =
        kMaxConnectionDescriptorsPerUser / kMaxParkedDescriptorsPerConnection + 1;
    EXPECT_EQ(parkAndBeDroppedAsNobody(path_, kRounds, writeEnd.get()), 0);

    EXPECT_EQ(requestAsNobody(path_, connectBytes(found.process), -1).exitCode, kOk)
        << "the user's request for a connection after its dropped clients";
}

}  // namespace
}  // namespace velorin::servicemanager::testing
