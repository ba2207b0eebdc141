// The stream that callers and the service loop share: the write turn, the releases that go with
// the next frame, the loop's own reading and writing, and the end of the connection.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "parcel/parcel_transport.h"
#include "runtime/call_channel.h"
#include "velorin/binder.h"
#include "velorin/text_output.h"

namespace velorin::runtime {

namespace {

// The frames that release `releases` (handle: count), each to `add`; a count past what one frame
// carries goes in several. The first failure of `add`.
template <typename Add>
status_t releaseFrames(const std::unordered_map<uint64_t, uint64_t>& releases, const Add& add) {
    for (auto [released, count] : releases) {
        while (count > 0) {
            transport::FrameHeader release;
            release.kind = static_cast<uint16_t>(transport::FrameKind::kRelease);
            release.handle = released;
            release.code = static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
            count -= release.code;
            if (const status_t status = add(release); status != kOk) {
                return status;
            }
        }
    }
    return kOk;
}

}  // namespace

void CallChannel::queueRelease(uint64_t handle, uint64_t count) {
    if (inherited()) {
        return;  // the parent's to release
    }
    {
        std::lock_guard lock(writeMutex_);
        releases_[handle] += count;
    }
    // A served connection sends them at once: its peer calls back, and may wait for nothing
    // more from this side.
    std::lock_guard lock(mutex_);
    wakeLocked();
}

status_t CallChannel::pump() {
    const RunSettledOnExit settle{*this};
    std::unique_lock lock(mutex_);
    if (dead_) {
        return kDeadObject;
    }
    if (reading_) {
        loopWantsRead_ = true;
        return kWouldBlock;
    }
    reading_ = true;
    lock.unlock();
    // What is buffered first, then one read without waiting, and what it brought.
    std::vector<transport::Frame> frames;
    status_t status = kOk;
    for (bool filled = false;;) {
        transport::Frame frame;
        status = reader_.next(&frame);
        if (status == kOk) {
            frames.push_back(std::move(frame));
            continue;
        }
        if (status != kWouldBlock || filled) {
            break;
        }
        status = reader_.fill(connection_.get(), MSG_DONTWAIT);
        filled = true;
        if (status != kOk) {
            break;
        }
    }
    lock.lock();
    reading_ = false;
    for (transport::Frame& frame : frames) {
        if (!dispatchLocked(frame)) {
            status = kProtocolError;
            break;
        }
    }
    if (status != kOk && status != kWouldBlock) {
        markDeadLocked();
    }
    changed_.notify_all();
    if (!dead_) {
        return kOk;
    }
    return status == kOk || status == kWouldBlock ? kDeadObject : status;
}

bool CallChannel::holdsUnread() const {
    std::lock_guard lock(mutex_);
    return !reading_ && !dead_ && reader_.bufferedBytes() > 0;
}

status_t CallChannel::queueFrame(const transport::FrameHeader& header,
                                 std::vector<uint8_t>&& payload, std::vector<UniqueFd> descriptors,
                                 size_t maxQueuedBytes) {
    return loopQueue_.enqueueTaking(header, std::move(payload), std::move(descriptors),
                                    maxQueuedBytes);
}

CallChannel::Flush CallChannel::flushQueued() {
    const RunSettledOnExit settle{*this};
    std::unique_lock lock(writeMutex_);
    const auto fail = [&] {
        lock.unlock();
        std::lock_guard dead(mutex_);
        markDeadLocked();
        return Flush::kFailed;
    };
    // A peer that passes objects and never reads what is sent back ends here.
    const status_t queued = releaseFrames(releases_, [this](const transport::FrameHeader& release) {
        return loopQueue_.enqueue(release, {}, {}, kMaxQueuedLoopBytes);
    });
    releases_.clear();
    if (queued != kOk) {
        return fail();
    }
    // Then the asynchronous calls that waited for the loop; one that does not fit meets the
    // bound.
    std::vector<uint64_t> refused;
    for (LaterFrame& frame : later_) {
        if (loopQueue_.enqueueTaking(frame.header, std::move(frame.payload),
                                     std::move(frame.descriptors), kMaxQueuedLoopBytes) != kOk) {
            refused.push_back(frame.call);
        }
    }
    later_.clear();
    if (!refused.empty()) {
        lock.unlock();
        {
            std::lock_guard settling(mutex_);
            for (const uint64_t call : refused) {
                if (const auto entry = pending_.find(call);
                    entry != pending_.end() && entry->second.completion) {
                    settleLocked(call, entry->second, kLimitExceeded, {});
                    pending_.erase(entry);
                }
            }
        }
        lock.lock();
    }
    if (loopQueue_.empty() && unsent_.empty()) {
        return Flush::kDone;
    }
    if (writing_ && !loopWriting_) {
        loopWantsWrite_ = true;
        return Flush::kTurnBusy;
    }
    writing_ = true;
    loopWriting_ = true;
    lock.unlock();
    status_t status = unsent_.empty() ? kOk
                                      : transport::sendRest(connection_.get(), &unsent_,
                                                            std::chrono::steady_clock::now());
    if (status == kTimedOut) {
        status = kWouldBlock;
    }
    if (status == kOk) {
        status = loopQueue_.flush(connection_.get());
    }
    lock.lock();
    if (status != kWouldBlock || (!loopQueue_.midFrame() && unsent_.empty())) {
        // Between frames: a caller may write.
        writing_ = false;
        loopWriting_ = false;
        writeFree_.notify_one();
    }
    if (status == kOk) {
        return Flush::kDone;
    }
    return status == kWouldBlock ? Flush::kSocketFull : fail();
}

void CallChannel::end() {
    const RunSettledOnExit settle{*this};
    std::lock_guard lock(mutex_);
    server_.reset();
    markDeadLocked();
}

transport::FrameHeader CallChannel::callHeader(uint64_t call, uint64_t handle, uint32_t code,
                                               const Parcel& data, uint32_t flags,
                                               int32_t timeLeft) {
    transport::FrameHeader header = transport::transactionHeader(code, data, flags);
    header.call = call;
    header.handle = handle;
    // The callee sees how long this caller waits still (transport/frame.h).
    header.status = timeLeft;
    return header;
}

transport::FrameHeader CallChannel::claimHeader(uint64_t claim, uint64_t handle) {
    transport::FrameHeader header;
    header.kind = static_cast<uint16_t>(transport::FrameKind::kTransaction);
    header.code = kClaimCode;
    header.call = claim;
    header.handle = handle;
    return header;
}

status_t CallChannel::send(uint64_t claim, const protocol::Ticket* ticket, uint64_t call,
                           uint64_t handle, uint32_t code, const Parcel& data, uint32_t flags,
                           const transport::Deadline& deadline, int32_t timeLeft) {
    if (const status_t entered = enterWrite(deadline); entered != kOk) {
        return entered;  // nothing of this call went: the stream is as it was
    }
    // What must go before the call, in the same sendmsg: the releases, then the claim.
    std::vector<uint8_t> before;
    std::unordered_map<uint64_t, uint64_t> released;
    status_t status = takeReleases(&before, &released);
    if (ticket != nullptr && status == kOk) {
        status = transport::appendFrame(claimHeader(claim, handle), *ticket, &before);
    }
    if (status == kOk) {
        transport::SendProgress progress;
        progress.unsent = &unsent_;
        status = transport::sendTransaction(connection_.get(),
                                            callHeader(call, handle, code, data, flags, timeLeft),
                                            data, deadline, before, &progress);
        if (status == kTimedOut && progress.sent == 0) {
            status = kWouldBlock;  // none of it went
        }
    }
    if (status == kWouldBlock) {
        restoreReleases(released);  // for the next frame that goes
    }
    leaveWrite();
    return status;
}

status_t CallChannel::sendAsync(uint64_t claim, const protocol::Ticket* ticket, uint64_t call,
                                uint64_t handle, uint32_t code, const Parcel& data, uint32_t flags,
                                int32_t timeLeft) {
    bool streamFree = false;
    {
        std::lock_guard lock(writeMutex_);
        if (writeEnded_) {
            return kDeadObject;
        }
        streamFree = !writing_ && unsent_.empty() && later_.empty();
    }
    if (streamFree) {
        const status_t sent =
            send(claim, ticket, call, handle, code, data, flags, Clock::now(), timeLeft);
        if (sent == kTimedOut) {
            // Part went: the loop sends the rest (unsent_) as soon as the socket takes it.
            std::lock_guard wake(mutex_);
            wakeLocked();
            return kOk;
        }
        if (sent != kWouldBlock) {
            return sent;
        }
    }
    // The loop writes them after its own frames, with descriptors of their own (the caller keeps
    // the parcel's).
    std::vector<LaterFrame> frames;
    if (ticket != nullptr) {
        frames.push_back(LaterFrame{claim,
                                    claimHeader(claim, handle),
                                    std::vector<uint8_t>(ticket->begin(), ticket->end()),
                                    {}});
    }
    LaterFrame frame{call, callHeader(call, handle, code, data, flags, timeLeft), {}, {}};
    std::vector<uint8_t> storage;
    const std::span<const uint8_t> payload = ParcelTransport::payload(data, &storage);
    frame.payload.assign(payload.begin(), payload.end());
    for (const UniqueFd& descriptor : ParcelTransport::descriptors(data)) {
        UniqueFd copy(::fcntl(descriptor.get(), F_DUPFD_CLOEXEC, 0));
        if (!copy.valid()) {
            return kNoMemory;  // this process is out of descriptors
        }
        frame.descriptors.push_back(std::move(copy));
    }
    frames.push_back(std::move(frame));
    {
        std::lock_guard lock(writeMutex_);
        if (writeEnded_) {
            return kDeadObject;
        }
        for (LaterFrame& later : frames) {
            later_.push_back(std::move(later));
        }
    }
    std::lock_guard wake(mutex_);
    wakeLocked();
    return kOk;
}

status_t CallChannel::enterWrite(const transport::Deadline& deadline) {
    std::unique_lock lock(writeMutex_);
    const auto free = [this] { return !writing_ || writeEnded_; };
    if (!deadline) {
        writeFree_.wait(lock, free);
    } else if (!writeFree_.wait_until(lock, *deadline, free)) {
        return kWouldBlock;
    }
    if (writeEnded_) {
        return kDeadObject;
    }
    writing_ = true;
    if (unsent_.empty()) {
        return kOk;
    }
    lock.unlock();
    const status_t status = transport::sendRest(connection_.get(), &unsent_, deadline);
    if (status == kOk) {
        return kOk;
    }
    leaveWrite();
    return status == kTimedOut ? kWouldBlock : status;
}

void CallChannel::leaveWrite() {
    bool wake = false;
    {
        std::lock_guard lock(writeMutex_);
        writing_ = false;
        wake = loopWantsWrite_;
        loopWantsWrite_ = false;
    }
    writeFree_.notify_one();
    if (wake) {
        std::lock_guard lock(mutex_);
        wakeLocked();
    }
}

status_t CallChannel::takeReleases(std::vector<uint8_t>* bytes,
                                   std::unordered_map<uint64_t, uint64_t>* taken) {
    std::unordered_map<uint64_t, uint64_t> releases;
    {
        std::lock_guard lock(writeMutex_);
        releases.swap(releases_);
    }
    const status_t status = releaseFrames(releases, [bytes](const transport::FrameHeader& release) {
        return transport::appendFrame(release, {}, bytes);
    });
    if (taken != nullptr) {
        *taken = std::move(releases);
    }
    return status;
}

void CallChannel::restoreReleases(const std::unordered_map<uint64_t, uint64_t>& taken) {
    if (taken.empty()) {
        return;
    }
    std::lock_guard lock(writeMutex_);
    for (const auto& [handle, count] : taken) {
        releases_[handle] += count;
    }
}

status_t CallChannel::sendReleases(const transport::Deadline& deadline) {
    if (inherited()) {
        return kDeadObject;
    }
    {
        std::lock_guard lock(writeMutex_);
        if (releases_.empty()) {
            return kOk;
        }
    }
    const RunSettledOnExit settle{*this};
    if (const status_t entered = enterWrite(deadline); entered != kOk) {
        return entered == kWouldBlock ? kTimedOut : entered;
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

status_t CallChannel::takeEndNotice() {
    std::unique_lock lock(mutex_);
    if (reading_) {
        return endStatus_;  // its reader tells the calls
    }
    reading_ = true;
    lock.unlock();
    status_t notice = kDeadObject;
    // What a peer sends after its refusal is not read on without end.
    constexpr int kEndNoticeReads = 4;
    for (int reads = 0;;) {
        transport::Frame frame;
        const status_t status = reader_.next(&frame);
        if (status == kOk) {
            if (frame.header.kind == static_cast<uint16_t>(transport::FrameKind::kReply) &&
                frame.header.call == 0 && frame.header.status != kOk) {
                notice = frame.header.status;
                break;
            }
            continue;
        }
        if (status != kWouldBlock || reads++ == kEndNoticeReads ||
            reader_.fill(connection_.get(), MSG_DONTWAIT) != kOk) {
            break;
        }
    }
    lock.lock();
    reading_ = false;
    markDeadLocked(notice);
    return notice;
}

void CallChannel::markDeadLocked(status_t endStatus) {
    if (!dead_) {
        dead_ = true;
        endStatus_ = endStatus;
        ::shutdown(connection_.get(), SHUT_RDWR);
        {
            // Whoever waits for the write turn learns of the end rather than wait for a turn
            // that a writer cut short may never give back.
            std::lock_guard write(writeMutex_);
            writeEnded_ = true;
        }
        writeFree_.notify_all();
        wakeLocked();
    }
    // Every call waiting goes with the connection; abandoned ones have nobody to tell.
    for (auto& [number, call] : pending_) {
        if (call.completion) {
            settleLocked(number, call, endStatus_, {});
        }
    }
    pending_.clear();
    asyncDeadlines_.clear();
    probesInFlight_ = 0;
    changed_.notify_all();
}

}  // namespace velorin::runtime
