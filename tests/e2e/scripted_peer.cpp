/*
 * Plays the service side of the frame protocol so that a test decides each answer. A ScriptedPeer
 * takes frames from one connection and remembers the call number of the last transaction, which
 * its next reply carries. ScriptedServiceManager listens at a path, accepts its client at the
 * first expected request, and remembers that request's code in the same way. A test therefore
 * alternates: expect a request, then reply to it. Only the latest request can be answered, since a
 * newer one replaces the remembered number and code.
 */
#include "scripted_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <utility>

#include "parcel/parcel_transport.h"
#include "peer_wait.h"
#include "protocol/service_manager_protocol.h"
#include "transport/socket.h"

namespace velorin::e2e {
namespace {

// The name a lookup asks for, or the one a listing continues after (empty for its first page);
// for other requests only the token is read.
status_t readRequest(uint32_t code, const Parcel& data, String16* name) {
    if (code == protocol::kListServices) {
        protocol::ListRequest request;
        const status_t status = protocol::read(data, &request);
        *name = request.after.value_or(String16());
        return status;
    }
    if (code == protocol::kFindService) {
        protocol::FindRequest request;
        const status_t status = protocol::read(data, &request);
        *name = std::move(request.name);
        return status;
    }
    // `name` is left as it was, so expectRequest, which passes a new string, hands its caller an
    // empty name for such requests.
    return data.enforceInterfaceToken(String16(protocol::kServiceManagerToken));
}

}  // namespace

::testing::AssertionResult ScriptedPeer::next(const char* what, transport::Frame* frame) {
    return wire::frameArrives(reader_, socket_.get(), what, frame, kStepGuard);
}

::testing::AssertionResult ScriptedPeer::expectRelease(uint64_t handle) {
    transport::Frame frame;
    if (::testing::AssertionResult got = next("a release", &frame); !got) {
        return got;
    }
    // A release matches on kind, handle and a code of 1, which stands for a single release. A
    // frame that does not match has been consumed all the same, so the next call sees the one
    // after it.
    if (frame.header.kind != static_cast<uint16_t>(transport::FrameKind::kRelease) ||
        frame.header.handle != handle || frame.header.code != 1) {
        return ::testing::AssertionFailure()
               << "expected the release of handle " << handle << ", got a frame of kind "
               << frame.header.kind << " for handle " << frame.header.handle;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult ScriptedPeer::expectTransaction(const char* what, uint32_t code,
                                                           Parcel* data) {
    transport::Frame frame;
    if (::testing::AssertionResult got = next(what, &frame); !got) {
        return got;
    }
    // Stored before the frame is checked, so it changes even when the frame turns out to be the
    // wrong one.
    lastCall_ = frame.header.call;
    if (frame.header.kind != static_cast<uint16_t>(transport::FrameKind::kTransaction) ||
        frame.header.code != code) {
        return ::testing::AssertionFailure()
               << "expected " << what << " (a transaction with code " << code
               << "), got a frame of kind " << frame.header.kind << " with code "
               << frame.header.code;
    }
    // With a null `data` only the kind and code are checked, and the payload is dropped with the
    // frame.
    if (data != nullptr) {
        if (const status_t status =
                ParcelTransport::setData(*data, frame.payload, std::move(frame.descriptors));
            status != kOk) {
            return ::testing::AssertionFailure()
                   << "the data of " << what << " did not fit a parcel: " << statusName(status);
        }
    }
    return ::testing::AssertionSuccess();
}

status_t ScriptedPeer::reply(uint32_t code, status_t status, Parcel data) {
    transport::FrameHeader header;
    header.kind = static_cast<uint16_t>(transport::FrameKind::kReply);
    header.code = code;
    header.status = status;
    header.call = lastCall_;
    header.payloadSize = static_cast<uint32_t>(data.dataSize());
    header.descriptorCount = static_cast<uint32_t>(data.descriptorCount());
    // Borrowed numbers only: the parcel still owns the descriptors and closes them when this
    // method returns. It has to outlive sendFrame, which is why it is taken by value and kept
    // here.
    std::vector<int> descriptors;
    for (const UniqueFd& descriptor : ParcelTransport::descriptors(data)) {
        descriptors.push_back(descriptor.get());
    }
    return transport::sendFrame(socket_.get(), header, data.data(), descriptors);
}

bool ScriptedPeer::hasPending() const {
    pollfd entry{socket_.get(), POLLIN, 0};
    // The reader may already hold bytes that it took from the socket, so an empty socket alone
    // does not mean that nothing waits. The zero timeout makes poll return at once.
    return reader_.bufferedBytes() > 0 || ::poll(&entry, 1, 0) > 0;
}

bool ScriptedPeer::ended() {
    if (reader_.bufferedBytes() > 0) {
        return false;
    }
    char byte = 0;
    // MSG_PEEK leaves the byte in place for the reader, and MSG_DONTWAIT keeps an open but silent
    // connection from blocking here: that gives -1 with EAGAIN, which counts as not ended. A read
    // of 0 is an orderly close; ECONNRESET also means that the other side is gone.
    const ssize_t got = ::recv(socket_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

ScriptedServiceManager::ScriptedServiceManager(std::string path) : path_(std::move(path)) {
    // Listening starts in the constructor, so a client started afterwards can connect before the
    // test gets to its first expectRequest.
    if (transport::listenAt(path_, 1, &listener_) != kOk) {
        throw std::runtime_error("cannot listen at " + path_);
    }
}

ScriptedServiceManager::~ScriptedServiceManager() {
    end();
}

::testing::AssertionResult ScriptedServiceManager::expectRequest(uint32_t code, String16* name) {
    // Only the first request accepts a connection. After end() both descriptors are gone, so a
    // further call fails here at once without waiting.
    if (client_.fd() < 0) {
        if (!listener_.valid() ||
            !wire::readableBefore(listener_.get(), std::chrono::steady_clock::now() + kStepGuard)) {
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
    // Set before the data is read, so a request of the right code can still be answered when its
    // content is not as expected.
    lastCode_ = code;
    String16 requested;
    if (const status_t status = readRequest(code, data, &requested); status != kOk) {
        return ::testing::AssertionFailure()
               << what << " is not one the runtime writes: " << statusName(status);
    }
    if (name != nullptr) {
        *name = std::move(requested);
    }
    return ::testing::AssertionSuccess();
}

status_t ScriptedServiceManager::reply(status_t status, Parcel data) {
    return client_.reply(lastCode_, status, std::move(data));
}

status_t ScriptedServiceManager::replyFound(protocol::ProcessKey process, uint64_t handle) {
    protocol::FindReply found;
    found.found = true;
    found.process = process;
    found.handle = handle;
    Parcel data;
    if (const status_t status = protocol::write(found, &data); status != kOk) {
        return status;
    }
    return reply(kOk, std::move(data));
}

ScriptedPeer ScriptedServiceManager::replyWithConnection(protocol::ProcessKey process,
                                                         uint64_t handle) {
    // The found reply has to go out first, since it is what leads the client to ask for a
    // connection. When a step fails, the caller gets a peer without a socket, to be told by its
    // fd().
    if (replyFound(process, handle) != kOk || !expectRequest(protocol::kConnectProcess)) {
        return ScriptedPeer();
    }
    UniqueFd ours;
    UniqueFd theirs;
    if (transport::makeSocketPair(&ours, &theirs) != kOk) {
        return ScriptedPeer();
    }
    Parcel connection;
    // The client's end is moved into the reply and closed here once that is sent. A copy kept on
    // this side would hold the connection open, and ended() on the returned peer would stay false
    // after the client closed its end.
    if (protocol::write(protocol::ConnectReply{std::move(theirs)}, &connection) != kOk ||
        reply(kOk, std::move(connection)) != kOk) {
        return ScriptedPeer();
    }
    return ScriptedPeer(std::move(ours));
}

void ScriptedServiceManager::end() {
    // The test may call end() before the destructor does. The check keeps the second call from
    // unlinking the path again, where another service manager may listen by then. The listener
    // goes before the client's connection, so a client that reconnects as soon as it loses that
    // finds no one.
    if (listener_.valid()) {
        listener_.reset();
        ::unlink(path_.c_str());
    }
    client_.close();
}

Parcel ScriptedServiceManager::listReply(const std::vector<std::string>& names, bool more) {
    protocol::ListReply page;
    for (const std::string& name : names) {
        page.names.emplace_back(name.c_str());
    }
    page.more = more;
    Parcel data;
    protocol::write(page, &data);
    return data;
}

Parcel ScriptedServiceManager::nullReply() {
    // A default FindReply is a proper answer that the name is not registered. An empty parcel sent
    // with kOk is not: the failure tests expect that to be reported as a protocol error.
    Parcel data;
    protocol::write(protocol::FindReply{}, &data);
    return data;
}

}  // namespace velorin::e2e
