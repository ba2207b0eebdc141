#include "scripted_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <utility>

#include "transport/service_manager_protocol.h"
#include "transport/socket.h"

namespace velorin::e2e {
namespace {

// Waits until `fd` is readable or the guard runs out; false then.
bool readableWithin(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

::testing::AssertionResult ScriptedPeer::next(const char* what, transport::Frame* frame) {
    const auto deadline = std::chrono::steady_clock::now() + kStepGuard;
    for (;;) {
        status_t status = reader_.next(frame);
        if (status == kOk) {
            return ::testing::AssertionSuccess();
        }
        if (status != kWouldBlock) {
            return ::testing::AssertionFailure()
                   << "a broken stream instead of " << what << ": " << statusName(status);
        }
        if (!readableWithin(socket_.get(), deadline)) {
            return ::testing::AssertionFailure()
                   << what << " did not come within " << kStepGuard.count() << " s";
        }
        status = reader_.fill(socket_.get(), MSG_DONTWAIT);
        if (status == kDeadObject) {
            return ::testing::AssertionFailure() << "the connection ended instead of " << what;
        }
        if (status != kOk && status != kWouldBlock) {
            return ::testing::AssertionFailure()
                   << "reading " << what << " failed: " << statusName(status);
        }
    }
}

::testing::AssertionResult ScriptedPeer::expectTransaction(const char* what, uint32_t code,
                                                           Parcel* data) {
    transport::Frame frame;
    if (::testing::AssertionResult got = next(what, &frame); !got) {
        return got;
    }
    if (frame.header.kind != static_cast<uint16_t>(transport::FrameKind::kTransaction) ||
        frame.header.code != code) {
        return ::testing::AssertionFailure()
               << "expected " << what << " (a transaction with code " << code
               << "), got a frame of kind " << frame.header.kind << " with code "
               << frame.header.code;
    }
    if (data != nullptr) {
        data->setData(frame.payload, std::move(frame.descriptors));
    }
    return ::testing::AssertionSuccess();
}

status_t ScriptedPeer::reply(uint32_t code, status_t status, Parcel data) {
    transport::FrameHeader header;
    header.kind = static_cast<uint16_t>(transport::FrameKind::kReply);
    header.code = code;
    header.status = status;
    header.payloadSize = static_cast<uint32_t>(data.dataSize());
    header.descriptorCount = static_cast<uint32_t>(data.descriptorCount());
    std::vector<int> descriptors;
    for (const UniqueFd& descriptor : data.descriptors()) {
        descriptors.push_back(descriptor.get());
    }
    return transport::sendFrame(socket_.get(), header, data.data(), descriptors);
}

bool ScriptedPeer::hasPending() const {
    pollfd entry{socket_.get(), POLLIN, 0};
    return reader_.bufferedBytes() > 0 || ::poll(&entry, 1, 0) > 0;
}

bool ScriptedPeer::ended() {
    if (reader_.bufferedBytes() > 0) {
        return false;
    }
    char byte = 0;
    const ssize_t got = ::recv(socket_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

ScriptedServiceManager::ScriptedServiceManager(std::string path) : path_(std::move(path)) {
    if (transport::listenAt(path_, 1, &listener_) != kOk) {
        throw std::runtime_error("cannot listen at " + path_);
    }
}

ScriptedServiceManager::~ScriptedServiceManager() {
    end();
}

::testing::AssertionResult ScriptedServiceManager::expectRequest(uint32_t code, String16* name) {
    if (client_.fd() < 0) {
        if (!listener_.valid() ||
            !readableWithin(listener_.get(), std::chrono::steady_clock::now() + kStepGuard)) {
            return ::testing::AssertionFailure()
                   << "no client connected within " << kStepGuard.count() << " s";
        }
        client_ =
            ScriptedPeer(UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)));
        if (client_.fd() < 0) {
            return ::testing::AssertionFailure() << "accept failed";
        }
    }
    Parcel data;
    const std::string what = "the request with code " + std::to_string(code);
    if (::testing::AssertionResult got = client_.expectTransaction(what.c_str(), code, &data);
        !got) {
        return got;
    }
    lastCode_ = code;
    if (data.enforceInterfaceToken(
            String16(std::u16string_view(transport::kServiceManagerToken))) != kOk) {
        return ::testing::AssertionFailure() << what << " does not start with the token";
    }
    if (name == nullptr) {
        return ::testing::AssertionSuccess();
    }
    std::optional<String16> text;
    if (data.readNullableString16(&text) != kOk) {
        return ::testing::AssertionFailure() << what << " holds no name";
    }
    *name = text.value_or(String16());
    return ::testing::AssertionSuccess();
}

status_t ScriptedServiceManager::reply(status_t status, Parcel data) {
    return client_.reply(lastCode_, status, std::move(data));
}

ScriptedPeer ScriptedServiceManager::replyWithConnection() {
    UniqueFd ours;
    UniqueFd theirs;
    if (transport::makeSocketPair(&ours, &theirs) != kOk) {
        return ScriptedPeer();
    }
    Parcel data;
    data.writeConnection(std::move(theirs));
    if (reply(kOk, std::move(data)) != kOk) {
        return ScriptedPeer();
    }
    return ScriptedPeer(std::move(ours));
}

void ScriptedServiceManager::end() {
    if (listener_.valid()) {
        listener_.reset();
        ::unlink(path_.c_str());
    }
    client_.close();
}

Parcel ScriptedServiceManager::listReply(const std::vector<std::string>& names, bool more) {
    Parcel data;
    data.writeInt32(static_cast<int32_t>(names.size()));
    for (const std::string& name : names) {
        data.writeString16(String16(name.c_str()));
    }
    data.writeInt32(more ? 1 : 0);
    return data;
}

Parcel ScriptedServiceManager::nullReply() {
    Parcel data;
    data.writeStrongBinder(nullptr);
    return data;
}

}  // namespace velorin::e2e
