// An in-process daemon on a private socket, and blocking clients that speak to it as the runtime
// does, frame by frame.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon.h"
#include "transport/frame_io.h"
#include "velorin/parcel.h"
#include "velorin/status.h"
#include "velorin/string16.h"
#include "velorin/unique_fd.h"

namespace velorin::servicemanager::testing {

// A request's data as it starts: the service manager's token.
Parcel request();

// True when `a` and `b` are the two ends of one connection: a byte sent on `a` arrives on `b`.
bool connected(int a, int b);

// The bytes of one transaction frame carrying `data` (its descriptors travel apart).
std::vector<uint8_t> frameBytes(uint32_t code, const Parcel& data, uint32_t flags = 0);

class TestClient {
  public:
    explicit TestClient(const std::string& path);

    int fd() const { return socket_.get(); }
    void close() { socket_.reset(); }

    status_t send(uint32_t code, const Parcel& data, uint32_t flags = 0);
    // The next frame from the daemon, kDeadObject at its end.
    status_t receive(transport::Frame* frame) { return reader_.receiveFrame(socket_.get(), frame); }
    // The reply's status with its data in `reply`, or the transport's status.
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply);

    // Registers `name` with a channel of its own, whose service end lands in `serviceEnd`.
    status_t registerName(const String16& name, UniqueFd* serviceEnd, uint32_t tag = 0);
    // Registers `name` on the channel that this connection brought last.
    status_t joinName(const String16& name, uint32_t tag);
    // Looks `name` up: kOk with the new connection, or kOk with none when the reply is null.
    status_t find(const String16& name, UniqueFd* connection);
    // One batched lookup: a connection per name, invalid for a name that is not registered. The
    // reply must hold nothing more.
    status_t findMany(const std::vector<String16>& names, std::vector<UniqueFd>* connections);
    // One page of names after `after`.
    status_t list(const std::optional<String16>& after, std::vector<String16>* names, bool* more);

  private:
    UniqueFd socket_;
    transport::FrameReader reader_;
};

class DaemonTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::string path_;

  private:
    std::string directory_;
    std::unique_ptr<Daemon> daemon_;
    std::thread thread_;
    status_t runStatus_ = kOk;
};

}  // namespace velorin::servicemanager::testing
