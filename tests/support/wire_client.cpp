/*
 * Sends transaction frames over a socket and hands the peer's answers back with the status they
 * carry, as a test client of the service manager and of the services it knows. The service manager
 * requests run through call(), which encodes the request, has transact() exchange it and decodes
 * the reply. transact() numbers the frame from lastCall_ and takes the next frame through reader_,
 * so one call must be answered before the next is made. find() works over two connections: lookup
 * and connect on this one, then the claim on the new one, which the other two forms of find()
 * build on.
 */
#include "wire_client.h"

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <utility>

#include "parcel/parcel_transport.h"
#include "peer_wait.h"
#include "runtime/remote_object.h"
#include "transport/socket.h"

namespace velorin::wire {

// The header goes in as it lies in memory, followed directly by the payload, so a test can cut or
// alter the result before sendBytes(). Unlike send(), this sets neither a call number nor a
// handle.
std::vector<uint8_t> transactionBytes(uint32_t code, const Parcel& data, uint32_t flags) {
    const transport::FrameHeader header = transport::transactionHeader(code, data, flags);
    const auto* headerBytes = reinterpret_cast<const uint8_t*>(&header);
    std::vector<uint8_t> bytes(headerBytes, headerBytes + sizeof(header));
    bytes.insert(bytes.end(), data.data().begin(), data.data().end());
    return bytes;
}

Parcel serviceManagerRequest() {
    Parcel data;
    data.writeInterfaceToken(String16(protocol::kServiceManagerToken));
    return data;
}

WireClient WireClient::to(const std::string& path) {
    UniqueFd socket;
    if (transport::connectTo(path, &socket) != kOk) {
        return WireClient();
    }
    return WireClient(std::move(socket));
}

status_t WireClient::sendBytes(std::span<const uint8_t> bytes, std::span<const int> descriptors) {
    // iovec has no const form; sending only reads the bytes.
    const iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    const ssize_t sent =
        transport::sendWithDescriptors(socket_.get(), std::span(&iov, 1), descriptors, 0);
    if (sent < 0) {
        return kDeadObject;
    }
    // A stream socket may take only part of the bytes. The descriptors went with the first part,
    // so the rest follows without them: if 60 of 100 bytes were taken, the loop sends the 40 from
    // offset 60.
    size_t done = static_cast<size_t>(sent);
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE would end
        // the test process.
        const ssize_t more =
            ::send(socket_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (more < 0) {
            return kDeadObject;
        }
        done += static_cast<size_t>(more);
    }
    return kOk;
}

status_t WireClient::send(uint32_t code, const Parcel& data, uint32_t flags) {
    transport::FrameHeader header = transport::transactionHeader(code, data, flags);
    // Counted before use, so the first call of a fresh client is number 1; a failed send uses up
    // its number too.
    header.call = ++lastCall_;
    header.handle = handle_;
    return send(header, data);
}

status_t WireClient::send(const transport::FrameHeader& header, const Parcel& data) {
    return transport::sendTransaction(socket_.get(), header, data);
}

status_t WireClient::receive(transport::Frame* frame, std::string_view what) {
    // The limit covers the whole frame, not each read. Only a timeout is reported as a test
    // failure here: an ended or broken stream may be what the test expects, so its status just
    // goes back to the caller.
    const status_t status = nextFrameBefore(
        reader_, socket_.get(), std::chrono::steady_clock::now() + kPeerWaitLimit, frame);
    if (status == kTimedOut) {
        ADD_FAILURE() << what << " did not come within " << kPeerWaitLimit.count() << " ms";
    }
    return status;
}

status_t WireClient::transact(uint32_t code, const Parcel& data, Parcel* reply) {
    const status_t sent = send(code, data);
    transport::Frame frame;
    const std::string what = "the reply to transaction " + std::to_string(code);
    const status_t received = receive(&frame, what);
    if (received != kOk) {
        // When both steps failed, the send's status wins, since the missing answer is only its
        // consequence.
        return sent != kOk ? sent : received;
    }
    // A frame with code 0 passes as a refusal only if its status is an error; with kOk it counts
    // as a reply to the wrong code. The call number is not compared, so an unanswered send() of
    // the same code would have its reply taken for this one.
    const bool refusal = frame.header.code == 0 && frame.header.status != kOk;
    if (frame.header.kind != static_cast<uint16_t>(transport::FrameKind::kReply) ||
        (frame.header.code != code && !refusal)) {
        return kProtocolError;
    }
    if (const status_t status =
            ParcelTransport::setData(*reply, frame.payload, std::move(frame.descriptors));
        status != kOk) {
        return status;
    }
    // Returned last, so the payload and descriptors are already in `reply` even when the peer
    // answered with an error.
    return frame.header.status;
}

status_t WireClient::tokenQuery() {
    protocol::TokenReply reply;
    return call(protocol::TokenQuery{}, &reply);
}

status_t WireClient::lookUp(const String16& name, protocol::FindReply* found) {
    return call(protocol::FindRequest{name}, found);
}

// `connection` is replaced whatever the status, so a descriptor it held before is gone after a
// failed call too.
status_t WireClient::connect(protocol::ProcessKey process, UniqueFd* connection) {
    protocol::ConnectReply reply;
    const status_t status = call(protocol::ConnectRequest{process}, &reply);
    *connection = std::move(reply.connection);
    return status;
}

// Builds its own header because the handle is the caller's, not handle_. The payload is the ticket
// alone, with no interface token, and the answer is matched by call number where transact()
// matches by code.
status_t WireClient::claim(uint64_t handle, const protocol::Ticket& ticket) {
    Parcel data;
    if (const status_t status = data.writeBytes(ticket); status != kOk) {
        return status;
    }
    transport::FrameHeader header = transport::transactionHeader(kClaimCode, data);
    header.call = ++lastCall_;
    header.handle = handle;
    if (const status_t status = send(header, data); status != kOk) {
        return status;
    }
    transport::Frame frame;
    if (const status_t status = receive(&frame, "the answer to a claim"); status != kOk) {
        return status;
    }
    return frame.header.kind == static_cast<uint16_t>(transport::FrameKind::kReply) &&
                   frame.header.call == header.call
               ? frame.header.status
               : kProtocolError;
}

status_t WireClient::find(const String16& name, UniqueFd* connection, uint64_t* handle) {
    // Emptied first, so that each early return leaves no connection. That is how a caller tells an
    // unregistered name (kOk, empty) from a found one (kOk, open).
    connection->reset();
    protocol::FindReply found;
    if (const status_t status = lookUp(name, &found); status != kOk || !found.found) {
        return status;
    }
    UniqueFd opened;
    if (const status_t status = connect(found.process, &opened); status != kOk) {
        return status;
    }
    // A passing client with handle 0, used for the claim alone. Its socket is then moved out while
    // its reader is dropped, so the claim's answer must be the last thing on the stream at that
    // point.
    WireClient service(std::move(opened));
    if (const status_t status = service.claim(found.handle, found.ticket); status != kOk) {
        return status;
    }
    *connection = std::move(service.socket_);
    if (handle != nullptr) {
        *handle = found.handle;
    }
    return kOk;
}

status_t WireClient::find(const String16& name, WireClient* service) {
    UniqueFd connection;
    uint64_t handle = 0;
    if (const status_t status = find(name, &connection, &handle); status != kOk) {
        return status;
    }
    *service = WireClient(std::move(connection), handle);
    // The claim took the first number.
    service->lastCall_ = 1;
    // Goes out as call 2. `service` keeps the new connection even if this query fails.
    return service->tokenQuery();
}

status_t WireClient::find(const String16& name, sp<IBinder>* object) {
    UniqueFd connection;
    uint64_t handle = 0;
    // No early return on failure, so that `object` is set on every path: null for an error and for
    // an unregistered name alike, with the status telling them apart.
    const status_t status = find(name, &connection, &handle);
    *object = connection ? sp<IBinder>(new runtime::RemoteObject(
                               std::make_shared<runtime::CallChannel>(std::move(connection)),
                               handle, std::nullopt, std::nullopt))
                         : nullptr;
    return status;
}

status_t WireClient::findMany(const std::vector<String16>& names,
                              std::vector<protocol::FindReply>* found) {
    protocol::FindManyReply reply;
    const status_t status = call(protocol::FindManyRequest{names}, &reply);
    *found = std::move(reply.found);
    // Compared after the move, against what the caller now holds. Too few answers are refused as
    // well as too many, so on kOk there is one for each name; a failed call keeps its own status.
    return status == kOk && found->size() != names.size() ? kBadValue : status;
}

// The socket pair is made first, and nothing is sent if that fails. One end stays with the caller
// in `serviceEnd`; the other moves into the request, which is why the request itself has to be
// moved into call().
status_t WireClient::registerName(const String16& name, UniqueFd* serviceEnd, uint32_t tag) {
    protocol::RegisterRequest request{name, tag, UniqueFd()};
    if (const status_t status = transport::makeSocketPair(serviceEnd, &request.channel);
        status != kOk) {
        return status;
    }
    protocol::RegisterReply reply;
    const status_t status = call(std::move(request), &reply);
    lastChannelKey_ = reply.channelKey;
    return status;
}

// The same request as registerName(), but with an empty descriptor in place of a new channel.
status_t WireClient::joinName(const String16& name, uint32_t tag) {
    protocol::RegisterReply reply;
    const status_t status = call(protocol::RegisterRequest{name, tag, UniqueFd()}, &reply);
    lastChannelKey_ = reply.channelKey;
    return status;
}

// To walk all pages, pass the last name received as the next `after` while `more` is true.
status_t WireClient::list(const std::optional<String16>& after, std::vector<String16>* names,
                          bool* more) {
    protocol::ListReply page;
    const status_t status = call(protocol::ListRequest{after}, &page);
    *names = std::move(page.names);
    *more = page.more;
    return status;
}

status_t WireClient::openWatchChannel(UniqueFd* channel) {
    protocol::WatchChannelReply reply;
    const status_t status = call(protocol::WatchChannelRequest{}, &reply);
    *channel = std::move(reply.channel);
    return status;
}

// The reply only confirms the watch. Events come on the channel from openWatchChannel() and are
// read with watchEventArrives().
status_t WireClient::watch(const String16& name, uint32_t tag) {
    protocol::WatchReply reply;
    return call(protocol::WatchRequest{name, tag}, &reply);
}

status_t WireClient::cancelWatch(uint32_t tag) {
    protocol::CancelWatchReply reply;
    return call(protocol::CancelWatchRequest{tag}, &reply);
}

::testing::AssertionResult watchEventArrives(transport::FrameReader& reader, int channel,
                                             protocol::WatchEvent* event) {
    transport::Frame frame;
    if (auto arrived = frameArrives(reader, channel, "a watch event", &frame); !arrived) {
        return arrived;
    }
    // A frame did come but does not read as an event; the message gives its kind and code to tell
    // this from a channel that stayed silent.
    if (protocol::read(frame, event) != kOk) {
        return ::testing::AssertionFailure()
               << "a frame of kind " << frame.header.kind << " and code " << frame.header.code
               << " instead of a watch event";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult WireClient::peerClosed() {
    // Goes through reader_ rather than the bare descriptor, so that frames it has already read
    // ahead are taken and dropped too.
    return framesEnd(reader_, socket_.get(), BeforeEnd::kAnything);
}

}  // namespace velorin::wire
