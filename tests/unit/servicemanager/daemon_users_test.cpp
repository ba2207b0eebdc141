// Ownership as the kernel reports it: requests from a child process running as another user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "daemon_test_support.h"
#include "parcel/parcel_transport.h"
#include "protocol/service_manager_protocol.h"
#include "quotas.h"
#include "transport/frame.h"
#include "transport/socket.h"
#include "velorin/binder.h"

namespace velorin::servicemanager::testing {
namespace {

constexpr uid_t kNobody = 65534;
constexpr int kExchangeFailed = 255;
constexpr int kNoReplyInTime = 254;

struct Outcome {
    pid_t pid = 0;
    int exitCode = -1;  // -1 when the child did not exit normally
};

// Sends one request frame as user kNobody from a child process, with `descriptor` beside it
// when it is not -1. The child exits with the negated status of the reply. Everything the child
// needs is made before the fork: it only makes system calls. A reply that does not come within
// kPeerWaitLimit fails the test.
Outcome requestAsNobody(const std::string& path, const std::vector<uint8_t>& frame,
                        int descriptor) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(kPeerWaitLimit);
    const timeval timeout{static_cast<time_t>(limit.count() / 1000000),
                          static_cast<suseconds_t>(limit.count() % 1000000)};
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0 ||
            ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0) {
            ::_exit(kExchangeFailed);
        }
        const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (socket < 0 ||
            ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
            ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0 ||
            ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            ::_exit(kExchangeFailed);
        }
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
            ::_exit(kExchangeFailed);
        }
        transport::FrameHeader reply{};
        size_t received = 0;
        while (received < sizeof(reply)) {
            const ssize_t n = ::recv(socket, reinterpret_cast<char*>(&reply) + received,
                                     sizeof(reply) - received, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                ::_exit(kNoReplyInTime);
            }
            if (n <= 0) {
                ::_exit(kExchangeFailed);
            }
            received += static_cast<size_t>(n);
        }
        ::_exit(-reply.status);
    }
    Outcome outcome;
    outcome.pid = pid;
    int wstatus = 0;
    if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
        outcome.exitCode = WEXITSTATUS(wstatus);
    }
    if (outcome.exitCode == kNoReplyInTime) {
        ADD_FAILURE() << "the reply to the request as nobody did not come within "
                      << kPeerWaitLimit.count() << " ms";
    }
    return outcome;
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

TEST_F(DaemonUsersTest, AnOfferCarriesTheCredentialsOfTheCaller) {
    TestClient root(path_);
    UniqueFd channel;
    ASSERT_EQ(root.registerName("echo", &channel), kOk);

    Parcel data = serviceManagerRequest();
    data.writeString16("echo");
    const Outcome lookup =
        requestAsNobody(path_, transactionBytes(protocol::kFindService, data), /*descriptor=*/-1);
    ASSERT_EQ(lookup.exitCode, kOk);

    transport::FrameReader reader;
    transport::Frame offer;
    ASSERT_TRUE(frameArrives(reader, channel.get(), "the offer of the lookup", &offer));
    protocol::ConnectionOffer credentials;
    ASSERT_EQ(protocol::read(offer.payload, &credentials), kOk);
    EXPECT_EQ(credentials.pid, lookup.pid);
    EXPECT_EQ(credentials.uid, kNobody);
    EXPECT_EQ(credentials.gid, kNobody);
}

// A user's parked descriptors go back to it with the connection that parked them: a user whose
// connections the daemon drops, again and again, past its limit of descriptors in all, still
// looks names up.
TEST_F(DaemonUsersTest, DescriptorsParkedByADroppedClientGoBackToItsUser) {
    TestClient root(path_);
    UniqueFd channel;
    ASSERT_EQ(root.registerName("echo", &channel), kOk);
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const UniqueFd readEnd(ends[0]);
    const UniqueFd writeEnd(ends[1]);

    constexpr size_t kRounds =
        kMaxConnectionDescriptorsPerUser / kMaxParkedDescriptorsPerConnection + 1;
    EXPECT_EQ(parkAndBeDroppedAsNobody(path_, kRounds, writeEnd.get()), 0);

    Parcel data = serviceManagerRequest();
    data.writeString16("echo");
    EXPECT_EQ(requestAsNobody(path_, transactionBytes(protocol::kFindService, data), -1).exitCode,
              kOk)
        << "the user's lookup after its dropped clients";
}

}  // namespace
}  // namespace velorin::servicemanager::testing
