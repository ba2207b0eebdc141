// Peers that a test plays itself, frame by frame: a service manager that answers each request as
// the test decides (or ends in the middle), and the services it hands out. Every wait is bounded,
// and a step that does not come fails with a message that names it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/service_manager_protocol.h"
#include "transport/frame.h"
#include "transport/frame_io.h"
#include "velorin/ipc.h"
#include "velorin/unique_fd.h"
#include "wait_limits.h"

namespace velorin::e2e {

// One connection, spoken frame by frame.
class ScriptedPeer {
  public:
    ScriptedPeer() = default;
    explicit ScriptedPeer(UniqueFd socket) : socket_(std::move(socket)) {}

    int fd() const { return socket_.get(); }
    void close() { socket_.reset(); }

    // Takes the next frame, waiting at most kStepGuard; `what` names it for the failure message.
    ::testing::AssertionResult next(const char* what, transport::Frame* frame);
    // Takes the next frame, which must be a transaction with `code`; its data lands in `data`.
    ::testing::AssertionResult expectTransaction(const char* what, uint32_t code, Parcel* data);
    // The next frame, which must release `handle` once.
    ::testing::AssertionResult expectRelease(uint64_t handle);
    // Sends a reply frame to the transaction with `code`, with the parcel's descriptors.
    status_t reply(uint32_t code, status_t status, Parcel data = Parcel());
    // True when a frame (or any byte of one) is waiting to be taken now.
    bool hasPending() const;
    // True when the other side has closed its end and nothing is left to read: it holds no
    // reference to this connection any more.
    bool ended();

  private:
    UniqueFd socket_;
    transport::FrameReader reader_;
    uint64_t lastCall_ = 0;  // the number of the last request, which its reply carries
};

// A service manager played by the test at `path`, for one client at a time: it takes requests
// and answers them as the test says.
class ScriptedServiceManager {
  public:
    explicit ScriptedServiceManager(std::string path);
    ~ScriptedServiceManager();
    ScriptedServiceManager(const ScriptedServiceManager&) = delete;
    ScriptedServiceManager& operator=(const ScriptedServiceManager&) = delete;

    // The next request of the client (the first call waits for it to connect), which must have
    // `code`. A lookup's name lands in `name`; a listing's `after` (empty for the first page).
    ::testing::AssertionResult expectRequest(uint32_t code, String16* name = nullptr);
    // Answers the last request.
    status_t reply(status_t status, Parcel data = Parcel());
    // Answers the last lookup: found, served by `process` as `handle`.
    status_t replyFound(protocol::ProcessKey process, uint64_t handle);
    // The same, then answers the client's request for a connection to that process with a fresh
    // one, whose other end it returns.
    ScriptedPeer replyWithConnection(protocol::ProcessKey process, uint64_t handle);
    // Ends as a killed service manager does: its connection ends, and no one listens at its path.
    void end();

    ScriptedPeer& client() { return client_; }

    static Parcel listReply(const std::vector<std::string>& names, bool more);
    static Parcel nullReply();

  private:
    std::string path_;
    UniqueFd listener_;
    ScriptedPeer client_;
    uint32_t lastCode_ = 0;
};

}  // namespace velorin::e2e
