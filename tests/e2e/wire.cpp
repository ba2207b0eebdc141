#include "wire.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "transport/service_manager_protocol.h"
#include "transport/socket.h"
#include "velorin/binder.h"

namespace velorin::e2e {

namespace {

transport::FrameHeader transactionHeader(uint32_t code, const Parcel& data, uint32_t flags) {
    transport::FrameHeader header;
    header.kind = static_cast<uint16_t>(transport::FrameKind::kTransaction);
    header.code = code;
    header.flags = flags;
    header.payloadSize = static_cast<uint32_t>(data.dataSize());
    header.descriptorCount = static_cast<uint32_t>(data.descriptorCount());
    return header;
}

}  // namespace

Parcel serviceManagerRequest() {
    Parcel data;
    data.writeInterfaceToken(String16(std::u16string_view(transport::kServiceManagerToken)));
    return data;
}

std::vector<uint8_t> transactionBytes(uint32_t code, const Parcel& data, uint32_t flags) {
    const transport::FrameHeader header = transactionHeader(code, data, flags);
    const auto* headerBytes = reinterpret_cast<const uint8_t*>(&header);
    std::vector<uint8_t> bytes(headerBytes, headerBytes + sizeof(header));
    bytes.insert(bytes.end(), data.data().begin(), data.data().end());
    return bytes;
}

WireConnection WireConnection::to(const std::string& path) {
    UniqueFd socket;
    if (transport::connectTo(path, &socket) != kOk) {
        return WireConnection();
    }
    return WireConnection(std::move(socket));
}

status_t WireConnection::sendBytes(std::span<const uint8_t> bytes,
                                   std::span<const int> descriptors) {
    std::vector<uint8_t> control(CMSG_SPACE(descriptors.size_bytes()));
    iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    if (!descriptors.empty()) {
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(descriptors.size_bytes());
        std::memcpy(CMSG_DATA(header), descriptors.data(), descriptors.size_bytes());
    }
    const ssize_t sent = ::sendmsg(socket_.get(), &message, MSG_NOSIGNAL);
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

status_t WireConnection::send(uint32_t code, const Parcel& data, uint32_t flags) {
    std::vector<int> descriptors;
    for (const UniqueFd& fd : data.descriptors()) {
        descriptors.push_back(fd.get());
    }
    return transport::sendFrame(socket_.get(), transactionHeader(code, data, flags), data.data(),
                                descriptors);
}

status_t WireConnection::receive(transport::Frame* frame) {
    return reader_.receiveFrame(socket_.get(), frame);
}

status_t WireConnection::transact(uint32_t code, const Parcel& data, Parcel* reply) {
    const status_t sent = send(code, data);
    // A peer that hangs up may have said why first: that is read even when the send failed.
    transport::Frame frame;
    const status_t received = receive(&frame);
    if (received != kOk) {
        return sent != kOk ? sent : received;
    }
    if (frame.header.kind != static_cast<uint16_t>(transport::FrameKind::kReply)) {
        return kProtocolError;
    }
    reply->setData(frame.payload, std::move(frame.descriptors));
    return frame.header.status;
}

status_t WireConnection::tokenQuery() {
    Parcel reply;
    return transact(kTokenQueryCode, Parcel(), &reply);
}

status_t WireConnection::find(const std::string& name, UniqueFd* connection) {
    Parcel data = serviceManagerRequest();
    data.writeString16(String16(name));
    Parcel reply;
    const status_t status = transact(transport::kFindService, data, &reply);
    if (status != kOk) {
        return status;
    }
    connection->reset();
    int32_t kind = 0;
    if (reply.readInt32(&kind) == kOk && kind == Parcel::kObjectKindNull) {
        return kOk;
    }
    reply.setDataPosition(0);
    return reply.readConnection(connection);
}

status_t WireConnection::find(const std::string& name, sp<IBinder>* object) {
    Parcel data = serviceManagerRequest();
    data.writeString16(String16(name));
    Parcel reply;
    const status_t status = transact(transport::kFindService, data, &reply);
    return status != kOk ? status : reply.readStrongBinder(object);
}

status_t WireConnection::registerName(const std::string& name, UniqueFd* serviceEnd) {
    UniqueFd channel;
    if (const status_t status = transport::makeSocketPair(serviceEnd, &channel); status != kOk) {
        return status;
    }
    Parcel data = serviceManagerRequest();
    data.writeString16(String16(name));
    data.writeInt32(0);  // the tag: every registration here brings a channel of its own
    data.writeConnection(std::move(channel));
    Parcel reply;
    return transact(transport::kRegisterService, data, &reply);
}

bool WireConnection::peerClosed() {
    transport::Frame frame;
    status_t status = kOk;
    while ((status = receive(&frame)) == kOk) {
    }
    return status == kDeadObject;
}

size_t settledDescriptors(pid_t pid, size_t expected, WireConnection& probe) {
    // A process learns of a peer's end from its event loop only, and that has no signal a test
    // can wait on. A round trip on another connection is answered after the events that were ready
    // before it, so a count taken after one sees them; a bounded number of round trips covers ends
    // that reach the process later (a peer process that is still being torn down).
    constexpr int kMaxRoundTrips = 1000;
    size_t count = 0;
    for (int trip = 0; trip < kMaxRoundTrips; ++trip) {
        if (probe.tokenQuery() != kOk) {
            return footprintOf(pid).descriptors;
        }
        count = footprintOf(pid).descriptors;
        if (count == expected) {
            break;
        }
    }
    return count;
}

Footprint settledFootprint(pid_t pid, WireConnection& probe) {
    // Its reply comes after the process has finished the work of earlier events, such as closing
    // its copies of descriptors it has just sent.
    (void)probe.tokenQuery();
    return footprintOf(pid);
}

bool endOfStream(int fd) {
    char buffer[256];
    ssize_t got = 0;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    }
    // A peer that closes with our bytes unread resets the stream instead.
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

}  // namespace velorin::e2e
