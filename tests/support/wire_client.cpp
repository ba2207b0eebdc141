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
    const iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    const ssize_t sent =
        transport::sendWithDescriptors(socket_.get(), std::span(&iov, 1), descriptors, 0);
    if (sent < 0) {
        return kDeadObject;
    }
    size_t done = static_cast<size_t>(sent);
    while (done < bytes.size()) {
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
    return transport::sendTransaction(socket_.get(), code, data, flags);
}

status_t WireClient::receive(transport::Frame* frame, std::string_view what) {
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
        return sent != kOk ? sent : received;
    }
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
    return frame.header.status;
}

status_t WireClient::tokenQuery() {
    protocol::TokenReply reply;
    return call(protocol::TokenQuery{}, &reply);
}

status_t WireClient::find(const String16& name, UniqueFd* connection) {
    protocol::FindReply reply;
    const status_t status = call(protocol::FindRequest{name}, &reply);
    *connection = std::move(reply.connection);
    return status;
}

status_t WireClient::find(const String16& name, WireClient* service) {
    UniqueFd connection;
    if (const status_t status = find(name, &connection); status != kOk) {
        return status;
    }
    *service = WireClient(std::move(connection));
    return service->tokenQuery();
}

status_t WireClient::find(const String16& name, sp<IBinder>* object) {
    UniqueFd connection;
    const status_t status = find(name, &connection);
    *object = connection ? sp<IBinder>(new runtime::RemoteObject(std::move(connection))) : nullptr;
    return status;
}

status_t WireClient::findMany(const std::vector<String16>& names,
                              std::vector<UniqueFd>* connections) {
    protocol::FindManyReply reply;
    const status_t status = call(protocol::FindManyRequest{names}, &reply);
    connections->clear();
    for (protocol::FindReply& found : reply.found) {
        connections->push_back(std::move(found.connection));
    }
    return status == kOk && connections->size() != names.size() ? kBadValue : status;
}

status_t WireClient::registerName(const String16& name, UniqueFd* serviceEnd, uint32_t tag) {
    protocol::RegisterRequest request{name, tag, UniqueFd()};
    if (const status_t status = transport::makeSocketPair(serviceEnd, &request.channel);
        status != kOk) {
        return status;
    }
    protocol::RegisterReply reply;
    return call(std::move(request), &reply);
}

status_t WireClient::joinName(const String16& name, uint32_t tag) {
    protocol::RegisterReply reply;
    return call(protocol::RegisterRequest{name, tag, UniqueFd()}, &reply);
}

status_t WireClient::list(const std::optional<String16>& after, std::vector<String16>* names,
                          bool* more) {
    protocol::ListReply page;
    const status_t status = call(protocol::ListRequest{after}, &page);
    *names = std::move(page.names);
    *more = page.more;
    return status;
}

::testing::AssertionResult WireClient::peerClosed() {
    return framesEnd(reader_, socket_.get(), BeforeEnd::kAnything);
}

}  // namespace velorin::wire
