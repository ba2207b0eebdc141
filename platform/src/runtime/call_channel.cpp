#include "runtime/call_channel.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "parcel/parcel_transport.h"
#include "velorin/binder.h"
#include "velorin/text_output.h"

namespace velorin::runtime {

CallChannel::CallChannel(UniqueFd connection) : connection_(std::move(connection)) {
    // The socket may have been left non-blocking by whoever sent it: sendFrame and receiveFrame
    // wait with poll when it would block, so its flags need no system call here.
    if (!connection_.valid()) {
        dead_ = true;
    }
}

CallChannel::~CallChannel() = default;

bool CallChannel::dead() const {
    std::lock_guard lock(mutex_);
    return dead_;
}

bool CallChannel::isAlive() const {
    if (dead()) {
        return false;
    }
    pollfd entry{connection_.get(), POLLRDHUP, 0};
    const int ready = ::poll(&entry, 1, 0);
    return ready == 0 || (ready > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0);
}

status_t CallChannel::start(uint64_t handle, uint32_t code, const Parcel& data, uint32_t flags,
                            const transport::Deadline& deadline, const protocol::Ticket* ticket,
                            Started* started) {
    const bool oneWay = (flags & kInvokeOneWay) != 0;
    *started = Started{};
    uint64_t claim = 0;
    uint64_t number = 0;
    {
        std::unique_lock lock(mutex_);
        const size_t taking = (ticket != nullptr ? 1u : 0u) + (oneWay ? 0u : 1u);
        const auto full = [&] {
            return taking > kMaxCallsInFlightPerConnection -
                                std::min(pending_.size(), kMaxCallsInFlightPerConnection);
        };
        // Calls that gave up hold their numbers until their late replies come: take those that
        // have come, when nobody is reading, before refusing.
        status_t readStatus = kOk;
        while (full() && !dead_ && !reading_ && readStatus == kOk) {
            readTurn(lock, std::chrono::steady_clock::now(), &readStatus);
        }
        if (dead_) {
            return kDeadObject;
        }
        if (full()) {
            return kLimitExceeded;
        }
        // Numbers are never used twice on a connection: a late reply can only be its own call's.
        // Each is known before its request goes: its reply may come before the sender returns.
        if (ticket != nullptr) {
            claim = ++lastCall_;
            pending_.emplace(claim, Pending{});
        }
        number = ++lastCall_;
        if (!oneWay) {
            pending_.emplace(number, Pending{});
        }
    }
    // Whatever the console holds must be out before this thread waits on another process.
    flushConsole();
    const status_t sent = send(claim, ticket, number, handle, code, data, flags, deadline);
    if (sent != kOk) {
        std::lock_guard lock(mutex_);
        pending_.erase(claim);
        pending_.erase(number);
        if (sent == kWouldBlock) {
            return kTimedOut;  // the turn to write did not come in time; nothing was sent
        }
        if (sent == kDeadObject || sent == kTimedOut) {
            // Part of the frame may have gone: the stream is out of step for good.
            markDeadLocked();
        }
        return sent;
    }
    started->claim = claim;
    started->call = oneWay ? 0 : number;
    return kOk;
}

status_t CallChannel::await(uint64_t number, const transport::Deadline& deadline, Parcel* reply) {
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto entry = pending_.find(number);
        if (entry == pending_.end()) {
            return kDeadObject;  // the connection ended and took the call with it
        }
        if (entry->second.answered) {
            transport::Frame frame = std::move(entry->second.reply);
            pending_.erase(entry);
            lock.unlock();
            if (reply != nullptr) {
                if (const status_t status = ParcelTransport::setData(*reply, frame.payload,
                                                                     std::move(frame.descriptors));
                    status != kOk) {
                    return status;
                }
            }
            return frame.header.status;
        }
        if (!reading_) {
            status_t readStatus = kOk;
            readTurn(lock, deadline, &readStatus);
            const auto mine = pending_.find(number);
            if (readStatus == kTimedOut && mine != pending_.end() && !mine->second.answered) {
                mine->second.abandoned = true;
                return kTimedOut;
            }
            if (readStatus != kOk && readStatus != kTimedOut) {
                return readStatus;  // what ended the connection, for the call that met it
            }
            continue;
        }
        if (!deadline) {
            changed_.wait(lock);
        } else if (changed_.wait_until(lock, *deadline) == std::cv_status::timeout) {
            const auto late = pending_.find(number);
            if (late != pending_.end() && !late->second.answered) {
                late->second.abandoned = true;
                return kTimedOut;
            }
        }
    }
}

void CallChannel::queueRelease(uint64_t handle, uint32_t count) {
    std::lock_guard lock(writeMutex_);
    releases_[handle] += count;
}

void CallChannel::readTurn(std::unique_lock<std::mutex>& lock, const transport::Deadline& deadline,
                           status_t* readStatus) {
    reading_ = true;
    lock.unlock();
    transport::Frame frame;
    const status_t status = reader_.receiveFrame(connection_.get(), &frame, deadline);
    lock.lock();
    reading_ = false;
    *readStatus = status;
    if (status == kOk) {
        const auto entry = pending_.find(frame.header.call);
        if (frame.header.kind != static_cast<uint16_t>(transport::FrameKind::kReply) ||
            entry == pending_.end() || entry->second.answered) {
            // A reply to no call in flight, or a frame that no caller asked for: the peer is out
            // of step, and nothing it sends can be trusted to answer anything.
            markDeadLocked();
            *readStatus = kProtocolError;
        } else if (entry->second.abandoned) {
            pending_.erase(entry);  // the late answer of a call that gave up
        } else {
            entry->second.answered = true;
            entry->second.reply = std::move(frame);
        }
    } else if (status != kTimedOut) {
        markDeadLocked();
    }
    changed_.notify_all();
}

status_t CallChannel::send(uint64_t claim, const protocol::Ticket* ticket, uint64_t call,
                           uint64_t handle, uint32_t code, const Parcel& data, uint32_t flags,
                           const transport::Deadline& deadline) {
    if (!enterWrite(deadline)) {
        return kWouldBlock;  // nothing went: the stream is as it was
    }
    // What must go before the call, in the same sendmsg: the releases, then the claim.
    std::vector<uint8_t> before;
    status_t status = takeReleases(&before);
    if (ticket != nullptr && status == kOk) {
        transport::FrameHeader claimHeader;
        claimHeader.kind = static_cast<uint16_t>(transport::FrameKind::kTransaction);
        claimHeader.code = kClaimCode;
        claimHeader.call = claim;
        claimHeader.handle = handle;
        status = transport::appendFrame(claimHeader, *ticket, &before);
    }
    transport::FrameHeader header = transport::transactionHeader(code, data, flags);
    header.call = call;
    header.handle = handle;
    if (status == kOk) {
        status = transport::sendTransaction(connection_.get(), header, data, deadline, before);
    }
    leaveWrite();
    return status;
}

bool CallChannel::enterWrite(const transport::Deadline& deadline) {
    std::unique_lock lock(writeMutex_);
    const auto free = [this] { return !writing_; };
    if (!deadline) {
        writeFree_.wait(lock, free);
    } else if (!writeFree_.wait_until(lock, *deadline, free)) {
        return false;
    }
    writing_ = true;
    return true;
}

void CallChannel::leaveWrite() {
    {
        std::lock_guard lock(writeMutex_);
        writing_ = false;
    }
    writeFree_.notify_one();
}

status_t CallChannel::takeReleases(std::vector<uint8_t>* bytes) {
    std::unordered_map<uint64_t, uint64_t> releases;
    {
        std::lock_guard lock(writeMutex_);
        releases.swap(releases_);
    }
    for (auto [released, count] : releases) {
        while (count > 0) {
            transport::FrameHeader release;
            release.kind = static_cast<uint16_t>(transport::FrameKind::kRelease);
            release.handle = released;
            release.code = static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
            count -= release.code;
            if (const status_t status = transport::appendFrame(release, {}, bytes); status != kOk) {
                return status;
            }
        }
    }
    return kOk;
}

status_t CallChannel::sendReleases(const transport::Deadline& deadline) {
    {
        std::lock_guard lock(writeMutex_);
        if (releases_.empty()) {
            return kOk;
        }
    }
    if (!enterWrite(deadline)) {
        return kTimedOut;
    }
    std::vector<uint8_t> bytes;
    status_t status = takeReleases(&bytes);
    if (status == kOk && bytes.size() >= sizeof(transport::FrameHeader)) {
        // The last release goes as the frame, the others before it, all in one sendmsg.
        transport::FrameHeader last;
        std::memcpy(&last, bytes.data() + bytes.size() - sizeof last, sizeof last);
        bytes.resize(bytes.size() - sizeof last);
        status = transport::sendFrame(connection_.get(), last, {}, {}, deadline, bytes);
    }
    leaveWrite();
    if (status == kDeadObject || status == kTimedOut) {
        std::lock_guard lock(mutex_);
        markDeadLocked();
    }
    return status;
}

void CallChannel::markDeadLocked() {
    if (!dead_) {
        dead_ = true;
        ::shutdown(connection_.get(), SHUT_RDWR);
    }
    // Every call waiting goes with the connection; abandoned ones have nobody to tell.
    pending_.clear();
    changed_.notify_all();
}

}  // namespace velorin::runtime
