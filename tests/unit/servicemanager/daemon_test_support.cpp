#include "daemon_test_support.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "quotas.h"
#include "transport/service_manager_protocol.h"
#include "transport/socket.h"

namespace velorin::servicemanager::testing {

Parcel request() {
    Parcel data;
    data.writeInterfaceToken(String16(std::u16string_view(transport::kServiceManagerToken)));
    return data;
}

bool connected(int a, int b) {
    const char sent = 'v';
    char received = 0;
    return ::send(a, &sent, 1, MSG_NOSIGNAL) == 1 && ::recv(b, &received, 1, 0) == 1 &&
           received == sent;
}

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

std::vector<uint8_t> frameBytes(uint32_t code, const Parcel& data, uint32_t flags) {
    const transport::FrameHeader header = transactionHeader(code, data, flags);
    std::vector<uint8_t> bytes(sizeof(header));
    std::memcpy(bytes.data(), &header, sizeof(header));
    bytes.insert(bytes.end(), data.data().begin(), data.data().end());
    return bytes;
}

TestClient::TestClient(const std::string& path) {
    EXPECT_EQ(transport::connectTo(path, &socket_), kOk);
}

status_t TestClient::send(uint32_t code, const Parcel& data, uint32_t flags) {
    std::vector<int> descriptors;
    for (const UniqueFd& fd : data.descriptors()) {
        descriptors.push_back(fd.get());
    }
    return transport::sendFrame(socket_.get(), transactionHeader(code, data, flags), data.data(),
                                descriptors);
}

status_t TestClient::transact(uint32_t code, const Parcel& data, Parcel* reply) {
    status_t status = send(code, data);
    transport::Frame frame;
    if (status == kOk) {
        status = receive(&frame);
    }
    if (status != kOk) {
        return status;
    }
    EXPECT_EQ(frame.header.kind, static_cast<uint16_t>(transport::FrameKind::kReply));
    EXPECT_EQ(frame.header.code, code);
    reply->setData(frame.payload, std::move(frame.descriptors));
    return frame.header.status;
}

status_t TestClient::registerName(const String16& name, UniqueFd* serviceEnd, uint32_t tag) {
    UniqueFd channel;
    EXPECT_EQ(transport::makeSocketPair(serviceEnd, &channel), kOk);
    Parcel data = request();
    data.writeString16(name);
    data.writeInt32(static_cast<int32_t>(tag));
    data.writeConnection(std::move(channel));
    Parcel reply;
    return transact(transport::kRegisterService, data, &reply);
}

status_t TestClient::joinName(const String16& name, uint32_t tag) {
    Parcel data = request();
    data.writeString16(name);
    data.writeInt32(static_cast<int32_t>(tag));
    Parcel reply;
    return transact(transport::kRegisterService, data, &reply);
}

status_t TestClient::find(const String16& name, UniqueFd* connection) {
    connection->reset();
    Parcel data = request();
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

status_t TestClient::findMany(const std::vector<String16>& names,
                              std::vector<UniqueFd>* connections) {
    connections->clear();
    Parcel data = request();
    data.writeInt32(static_cast<int32_t>(names.size()));
    for (const String16& name : names) {
        data.writeString16(name);
    }
    Parcel reply;
    const status_t status = transact(transport::kFindServices, data, &reply);
    for (size_t i = 0; status == kOk && i < names.size(); ++i) {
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
    if (status == kOk) {
        EXPECT_EQ(reply.dataAvailable(), 0u);
    }
    return status;
}

status_t TestClient::list(const std::optional<String16>& after, std::vector<String16>* names,
                          bool* more) {
    Parcel data = request();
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

void DaemonTest::SetUp() {
    char directory[] = "/tmp/velorin-servicemanager-test-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    directory_ = directory;
    path_ = directory_ + "/servicemanager.socket";
    UniqueFd listener;
    ASSERT_EQ(transport::listenAt(path_, kListenBacklog, &listener), kOk);
    daemon_ = std::make_unique<Daemon>(std::move(listener));
    thread_ = std::thread([this] { runStatus_ = daemon_->run(); });
}

void DaemonTest::TearDown() {
    if (thread_.joinable()) {
        daemon_->stop();
        thread_.join();
        EXPECT_EQ(runStatus_, kOk);
    }
    daemon_.reset();
    if (!path_.empty()) {
        ::unlink(path_.c_str());
    }
    if (!directory_.empty()) {
        ::rmdir(directory_.c_str());
    }
}

}  // namespace velorin::servicemanager::testing
