// An in-process daemon on a private socket, and blocking clients that speak to it frame by frame.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon.h"
#include "peer_wait.h"
#include "protocol/service_manager_protocol.h"
#include "protocol/ticket.h"
#include "transport/frame_io.h"
#include "velorin/status.h"
#include "wire_client.h"

namespace velorin::servicemanager::testing {

using wire::frameArrives;
using wire::framesEnd;
using wire::serviceManagerRequest;
using wire::streamEnds;
using wire::transactionBytes;

// Success when `a` and `b` are the two ends of one connection: a byte sent on `a` arrives on `b`
// within the wait limit.
::testing::AssertionResult connected(int a, int b);

// Nothing waits to be read on `fd` now.
bool idle(int fd);
// Success when `ticket` is one that a channel of `key` made for registration `tag` and `uid`.
::testing::AssertionResult ticketIsFor(const protocol::ChannelKey& key,
                                       const protocol::Ticket& ticket, uint32_t tag, uid_t uid);

// Success with the next frame on `channel` when it is a connection offer with its one descriptor:
// its payload in `offer`, the service's end of the new connection in `connection`.
::testing::AssertionResult offerArrives(transport::FrameReader& reader, int channel,
                                        protocol::ConnectionOffer* offer, UniqueFd* connection);

// A client connected to the daemon under test.
class TestClient : public wire::WireClient {
  public:
    explicit TestClient(const std::string& path);
};

class DaemonTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // The daemon's policy for names: the daemon's own, by default.
    virtual NamePolicy policy() const { return NamePolicy(::geteuid()); }
    // What a test sets on the daemon before it runs, beside its policy.
    virtual void prepare(Daemon& /*daemon*/) {}
    // Stops the daemon and waits for its run() to end, with kOk; TearDown does it otherwise.
    void stopDaemon();

    std::string path_;

  private:
    std::string directory_;
    std::unique_ptr<Daemon> daemon_;
    std::thread thread_;
    status_t runStatus_ = kOk;
};

}  // namespace velorin::servicemanager::testing
