#include "wire_client.h"

#include <sys/socket.h>

#include <utility>

#include "transport/service_manager_protocol.h"
#include "transport/socket.h"

namespace velorin::wire {

std::vector<uint8_t> transactionBytes(uint32_t code, const Parcel& data, uint32_t flags) {
    const transport::FrameHeader header = transport::transactionHeader(code, data, flags);
    const auto* headerBytes = reinterpret_cast<const uint8_t*>(&header);
    std::vector<uint8_t> bytes(headerBytes, headerBytes + sizeof(header));
    bytes.insert(bytes.end(), data.data().begin(), data.data().end());
    return bytes;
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

status_t WireClient::transact(uint32_t code, const Parcel& data, Parcel* reply) {
    const status_t sent = send(code, data);
    transport::Frame frame;
    const status_t received = receive(&frame);
    if (received != kOk) {
        return sent != kOk ? sent : received;
    }
    const bool refusal = frame.header.code == 0 && frame.header.status != kOk;
    if (frame.header.kind != static_cast<uint16_t>(transport::FrameKind::kReply) ||
        (frame.header.code != code && !refusal)) {
        return kProtocolError;
    }
    reply->setData(frame.payload, std::move(frame.descriptors));
    return frame.header.status;
}

status_t WireClient::tokenQuery() {
    Parcel reply;
    return transact(kTokenQueryCode, Parcel(), &reply);
}

status_t WireClient::find(const String16& name, UniqueFd* connection) {
    connection->reset();
    Parcel data = transport::serviceManagerRequest();
    data.writeString16(name);
    Parcel reply;
    const status_t status = transact(transport::kFindService, data, &reply);
    if (status != kOk) {
        return status;
    }
    if (reply.readInt32() == Parcel::kObjectKindNull) {
        return kOk;
    }
    reply.setDataPosition(0);
    return reply.readConnection(connection);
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
    Parcel data = transport::serviceManagerRequest();
    data.writeString16(name);
    Parcel reply;
    const status_t status = transact(transport::kFindService, data, &reply);
    return status != kOk ? status : reply.readStrongBinder(object);
}

status_t WireClient::findMany(const std::vector<String16>& names,
                              std::vector<UniqueFd>* connections) {
    connections->clear();
    Parcel data = transport::serviceManagerRequest();
    data.writeInt32(static_cast<int32_t>(names.size()));
    for (const String16& name : names) {
        data.writeString16(name);
    }
    Parcel reply;
    const status_t status = transact(transport::kFindServices, data, &reply);
    if (status != kOk) {
        return status;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        UniqueFd connection;
        const size_t item = reply.dataPosition();
        if (reply.readInt32() == Parcel::kObjectKindNull) {
            reply.readInt32();
        } else {
            reply.setDataPosition(item);
            if (const status_t read = reply.readConnection(&connection); read != kOk) {
                return read;
            }
        }
        connections->push_back(std::move(connection));
    }
    return reply.dataAvailable() == 0 ? kOk : kBadValue;
}

status_t WireClient::registerName(const String16& name, UniqueFd* serviceEnd, uint32_t tag) {
    UniqueFd channel;
    if (const status_t status = transport::makeSocketPair(serviceEnd, &channel); status != kOk) {
        return status;
    }
    Parcel data = transport::serviceManagerRequest();
    data.writeString16(name);
    data.writeInt32(static_cast<int32_t>(tag));
    data.writeConnection(std::move(channel));
    Parcel reply;
    return transact(transport::kRegisterService, data, &reply);
}

status_t WireClient::joinName(const String16& name, uint32_t tag) {
    Parcel data = transport::serviceManagerRequest();
    data.writeString16(name);
    data.writeInt32(static_cast<int32_t>(tag));
    Parcel reply;
    return transact(transport::kRegisterService, data, &reply);
}

status_t WireClient::list(const std::optional<String16>& after, std::vector<String16>* names,
                          bool* more) {
    Parcel data = transport::serviceManagerRequest();
    if (after) {
        data.writeString16(*after);
    } else {
        data.writeNullString16();
    }
    Parcel reply;
    const status_t status = transact(transport::kListServices, data, &reply);
    if (status != kOk) {
        return status;
    }
    names->clear();
    const int32_t count = reply.readInt32();
    for (int32_t i = 0; i < count; ++i) {
        names->push_back(reply.readString16());
    }
    *more = reply.readInt32() == 1;
    return reply.dataAvailable() == 0 ? kOk : kBadValue;
}

bool WireClient::peerClosed() {
    transport::Frame frame;
    status_t status = kOk;
    while ((status = receive(&frame)) == kOk) {
    }
    return status == kDeadObject;
}

}  // namespace velorin::wire
