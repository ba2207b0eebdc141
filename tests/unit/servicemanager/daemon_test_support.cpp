#include "daemon_test_support.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "quotas.h"
#include "transport/socket.h"

namespace velorin::servicemanager::testing {

::testing::AssertionResult connected(int a, int b) {
    const char sent = 'v';
    char received = 0;
    if (::send(a, &sent, 1, MSG_NOSIGNAL) != 1) {
        return ::testing::AssertionFailure() << "could not send on " << a;
    }
    if (!wire::readableBefore(b, std::chrono::steady_clock::now() + kPeerWaitLimit)) {
        return ::testing::AssertionFailure() << "a byte sent on " << a << " did not reach " << b
                                             << " within " << kPeerWaitLimit.count() << " ms";
    }
    // End of stream makes recv return 0, so a closed peer fails here as a wrong byte does.
    if (::recv(b, &received, 1, MSG_DONTWAIT) != 1 || received != sent) {
        return ::testing::AssertionFailure()
               << "what came on " << b << " is not what " << a << " sent";
    }
    return ::testing::AssertionSuccess();
}

bool idle(int fd) {
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0;
}

::testing::AssertionResult ticketIsFor(const protocol::ChannelKey& key,
                                       const protocol::Ticket& ticket, uint32_t tag, uid_t uid) {
    protocol::TicketStamp stamp;
    if (!protocol::checkTicket(key, ticket, tag, static_cast<uint32_t>(uid), &stamp)) {
        return ::testing::AssertionFailure()
               << "the ticket is not the channel's for tag " << tag << " and uid " << uid;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult offerArrives(transport::FrameReader& reader, int channel,
                                        protocol::ConnectionOffer* offer, UniqueFd* connection) {
    transport::Frame frame;
    if (auto arrived = frameArrives(reader, channel, "a connection offer", &frame); !arrived) {
        return arrived;
    }
    if (frame.header.kind != static_cast<uint16_t>(transport::FrameKind::kConnectionOffer) ||
        frame.descriptors.size() != 1 || protocol::read(frame.payload, offer) != kOk) {
        return ::testing::AssertionFailure()
               << "a frame of kind " << frame.header.kind << " with " << frame.payload.size()
               << " bytes and " << frame.descriptors.size() << " descriptors came, no offer";
    }
    *connection = std::move(frame.descriptors[0]);
    return ::testing::AssertionSuccess();
}

// A failed connection is recorded but does not end the test, since a constructor cannot use the
// ASSERT macros.
TestClient::TestClient(const std::string& path) : WireClient(WireClient::to(path)) {
    EXPECT_TRUE(valid()) << "no daemon at " << path;
}

void DaemonTest::SetUp() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char directory[] = "/tmp/velorin-servicemanager-test-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    directory_ = directory;
    path_ = directory_ + "/servicemanager.socket";
    UniqueFd listener;
    ASSERT_EQ(transport::listenAt(path_, kListenBacklog, &listener), kOk);
    daemon_ = std::make_unique<Daemon>(std::move(listener));
    daemon_->setNamePolicy(policy());
    prepare(*daemon_);
    // The thread starts last: policy and preparation are then complete before run() begins, and
    // the socket already listens when SetUp returns.
    thread_ = std::thread([this] { runStatus_ = daemon_->run(); });
}

// A second call does nothing, as a joined thread is no longer joinable. The status is read only
// after the join, when the thread has finished writing it.
void DaemonTest::stopDaemon() {
    if (thread_.joinable()) {
        daemon_->stop();
        thread_.join();
        EXPECT_EQ(runStatus_, kOk);
    }
}

// Runs even when SetUp failed or skipped, hence the checks for empty paths. The socket goes before
// its directory because rmdir removes only an empty one.
void DaemonTest::TearDown() {
    stopDaemon();
    daemon_.reset();
    if (!path_.empty()) {
        ::unlink(path_.c_str());
    }
    if (!directory_.empty()) {
        ::rmdir(directory_.c_str());
    }
}

}  // namespace velorin::servicemanager::testing
