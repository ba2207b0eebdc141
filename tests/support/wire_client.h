// A peer that speaks the protocol frame by frame, without the runtime's objects: to see the exact
// status of a refusal, to hold connections open, and to send what the runtime never would.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/service_manager_protocol.h"
#include "transport/frame.h"
#include "transport/frame_io.h"
#include "velorin/binder.h"
#include "velorin/parcel.h"
#include "velorin/status.h"
#include "velorin/string16.h"
#include "velorin/unique_fd.h"

namespace velorin::wire {

// The bytes of a transaction frame carrying `data` (its descriptors travel apart).
std::vector<uint8_t> transactionBytes(uint32_t code, const Parcel& data, uint32_t flags = 0);

// A parcel that starts as every request to the service manager does, for requests that the
// protocol's writes would never make.
Parcel serviceManagerRequest();

// Success with the next frame on the watch channel `channel` within the wait limit, when it is a
// watch event: that event in `event`.
::testing::AssertionResult watchEventArrives(transport::FrameReader& reader, int channel,
                                             protocol::WatchEvent* event);

class WireClient {
  public:
    WireClient() = default;
    // Calls go to object `handle` of the peer (0: the one the connection was made for).
    explicit WireClient(UniqueFd socket, uint64_t handle = 0)
        : socket_(std::move(socket)), handle_(handle) {}
    // Connects to the socket at `path`; not valid() when that fails.
    static WireClient to(const std::string& path);

    bool valid() const { return socket_.valid(); }
    int fd() const { return socket_.get(); }
    void close() { socket_.reset(); }

    // Sends raw bytes, with `descriptors` beside the first one. kOk when all were sent.
    status_t sendBytes(std::span<const uint8_t> bytes, std::span<const int> descriptors = {});
    // A transaction to this client's object, under the next call number.
    status_t send(uint32_t code, const Parcel& data, uint32_t flags = 0);
    // The same with a header of the caller's choosing (its call number and handle).
    status_t send(const transport::FrameHeader& header, const Parcel& data);
    // The next frame from the peer; kDeadObject at its end. One that does not come within
    // kPeerWaitLimit fails the test, naming `what`, and gives kTimedOut.
    status_t receive(transport::Frame* frame, std::string_view what = "a frame from the peer");
    // The reply's status with its data in `reply`, or the transport's status. A peer that hangs
    // up may have said why first, so the answer is read even when the send failed; one that does
    // not come in time fails the test, as receive() does. kProtocolError
    // for a frame that is no reply to `code`; a refusal sent before the request was read answers
    // none (code 0).
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply);
    // One request to the service manager and its reply, through the protocol's codec: the
    // reply's status, or kOk with the reply read into `reply`.
    template <typename Request>
    status_t call(Request request, typename Request::Reply* reply) {
        Parcel data;
        Parcel replyData;
        status_t status = protocol::write(std::move(request), &data);
        if (status == kOk) {
            status = transact(Request::kCode, data, &replyData);
        }
        return status == kOk ? protocol::read(replyData, reply) : status;
    }

    // Requests to the service manager.
    status_t tokenQuery();
    // The service manager's answer to a lookup, as it stands.
    status_t lookUp(const String16& name, protocol::FindReply* found);
    // A new connection to `process` from the service manager.
    status_t connect(protocol::ProcessKey process, UniqueFd* connection);
    // A lookup as the runtime makes it: the answer, a new connection to the process that serves
    // the name, and the claim of the lookup's ticket on it. kOk with the connection and the
    // object's handle on it, or kOk with none when the name is not registered.
    status_t find(const String16& name, UniqueFd* connection, uint64_t* handle = nullptr);
    // The same, as a client of this kind proven by a token query on the new connection.
    status_t find(const String16& name, WireClient* service);
    // The same, as a remote object of the runtime (null when the name is not registered).
    status_t find(const String16& name, sp<IBinder>* object);
    // Claims `ticket` for `handle` on this connection: the claim's answer.
    status_t claim(uint64_t handle, const protocol::Ticket& ticket);
    // One batched lookup, each name answered as lookUp() does. kBadValue when the reply holds
    // more.
    status_t findMany(const std::vector<String16>& names, std::vector<protocol::FindReply>* found);
    // Registers `name` with a channel of its own, whose service end lands in `serviceEnd`.
    status_t registerName(const String16& name, UniqueFd* serviceEnd, uint32_t tag = 0);
    // Registers `name` on the channel that this connection brought last.
    status_t joinName(const String16& name, uint32_t tag);
    // One page of names after `after`; kBadValue when the reply holds more.
    status_t list(const std::optional<String16>& after, std::vector<String16>* names, bool* more);
    // The watch channel of this connection, a watch of `name` on it under `tag`, and its end.
    status_t openWatchChannel(UniqueFd* channel);
    status_t watch(const String16& name, uint32_t tag);
    status_t cancelWatch(uint32_t tag);

    // Success when the peer closes the connection within kPeerWaitLimit, after any whole frames
    // still on their way.
    ::testing::AssertionResult peerClosed();

    // The key of the channel of the last registration that stood, with which its tickets are made.
    const protocol::ChannelKey& lastChannelKey() const { return lastChannelKey_; }

  private:
    protocol::ChannelKey lastChannelKey_{};
    UniqueFd socket_;
    transport::FrameReader reader_;
    uint64_t handle_ = 0;
    uint64_t lastCall_ = 0;
};

}  // namespace velorin::wire
