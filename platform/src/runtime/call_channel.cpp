// Calls out over a channel: numbers, pending and abandoned replies, the reading turn, the
// liveness probe of a peer that answers nothing.
#include "runtime/call_channel.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "parcel/parcel_transport.h"
#include "runtime/call_deadline.h"
#include "velorin/binder.h"
#include "velorin/text_output.h"

namespace velorin::runtime {

CallChannel::CallChannel(UniqueFd connection, Reading reading)
    : connection_(base::ProcessFd(std::move(connection))) {
    // What the console holds goes out once a call waits long on its peer, not before each call.
    transport::setLongWaitHook(flushConsole);
    // The socket may have been left non-blocking by whoever sent it: sendFrame and receiveFrame
    // wait with poll when it would block, so its flags need no system call here.
    if (!connection_.valid()) {
        dead_ = true;
    }
    if (reading == Reading::kTakeSenders) {
        reader_.takeSenders();
    } else if (reading == Reading::kTolerateLostDescriptors) {
        reader_.tolerateLostDescriptors();
    }
}

void CallChannel::dropReference() {
    if (inherited()) {
        return;
    }
    if (--references_ == 0) {
        std::lock_guard lock(mutex_);
        wakeLocked();  // a served connection that nobody calls through may go
    }
}

std::shared_ptr<CallChannel::Server> CallChannel::serve(const std::shared_ptr<Server>& server) {
    std::lock_guard lock(mutex_);
    if (std::shared_ptr<Server> serving = server_.lock()) {
        return serving;
    }
    server_ = server;
    served_ = true;
    return server;
}

std::shared_ptr<CallChannel::Server> CallChannel::server() const {
    std::lock_guard lock(mutex_);
    return server_.lock();
}

void CallChannel::unserve(const std::shared_ptr<Server>& server) {
    std::lock_guard lock(mutex_);
    if (server_.lock() == server) {
        server_.reset();
        served_ = false;
        changed_.notify_all();  // callers read for themselves again
    }
}

bool CallChannel::readsOwnReplyLocked() const {
    if (!served_) {
        return true;
    }
    // The loop reads a served connection, and hands each caller its reply; a caller on the
    // loop's own thread (a handler that calls back) must read for itself.
    const std::shared_ptr<Server> server = server_.lock();
    return !server || server->onLoopThread();
}

bool CallChannel::awaited() const {
    std::lock_guard lock(mutex_);
    return !pending_.empty();
}

bool CallChannel::served() const {
    std::lock_guard lock(mutex_);
    return served_;
}

void CallChannel::wakeLocked() {
    if (served_) {
        if (std::shared_ptr<Server> server = server_.lock()) {
            server->wake();
        }
    }
}

CallChannel::~CallChannel() = default;

bool CallChannel::dead() const {
    if (inherited()) {
        return true;
    }
    std::lock_guard lock(mutex_);
    return dead_;
}

bool CallChannel::isAlive() const {
    if (inherited()) {
        return false;
    }
    if (dead()) {
        return false;
    }
    pollfd entry{connection_.get(), POLLRDHUP, 0};
    const int ready = ::poll(&entry, 1, 0);
    return ready == 0 || (ready > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0);
}

status_t CallChannel::start(uint64_t handle, uint32_t code, const Parcel& data, uint32_t flags,
                            const transport::Deadline& deadline, const protocol::Ticket* ticket,
                            Started* started, Async* async) {
    if (inherited()) {
        return kDeadObject;
    }
    const bool oneWay = (flags & kInvokeOneWay) != 0;
    *started = Started{};
    uint64_t claim = 0;
    uint64_t number = 0;
    const RunSettledOnExit settle{*this};
    {
        std::unique_lock lock(mutex_);
        const size_t taking = (ticket != nullptr ? 1u : 0u) + (oneWay ? 0u : 1u);
        // The runtime's own probes take no caller's room.
        const auto full = [&] {
            const size_t calls = pending_.size() - probesInFlight_;
            return taking >
                   kMaxCallsInFlightPerConnection - std::min(calls, kMaxCallsInFlightPerConnection);
        };
        // Calls that gave up hold their numbers until their late replies come: take those that
        // have come, when nobody is reading, before refusing.
        status_t readStatus = kOk;
        while (full() && !dead_ && !reading_ && readsOwnReplyLocked() && readStatus == kOk) {
            readTurn(lock, std::chrono::steady_clock::now(), &readStatus);
        }
        if (dead_) {
            return kDeadObject;
        }
        if (full()) {
            return kLimitExceeded;
        }
        if (suspect_ || unresponsive_) {
            if (const status_t answering = checkResponsiveLocked(lock, deadline);
                answering != kOk) {
                return answering;
            }
            if (dead_) {
                return kDeadObject;
            }
            if (full()) {
                return kLimitExceeded;
            }
        }
        // Numbers are never used twice on a connection: a late reply can only be its own call's.
        // Each is known before its request goes: its reply may come before the sender returns.
        const Clock::time_point now = Clock::now();
        if (ticket != nullptr) {
            claim = ++lastCall_;
            Pending& claiming = pending_.emplace(claim, pendingCall(now)).first->second;
            if (async != nullptr) {
                claiming.completion = std::move(async->onClaim);
            }
        }
        number = ++lastCall_;
        if (!oneWay) {
            Pending& call = pending_.emplace(number, pendingCall(now)).first->second;
            if (async != nullptr) {
                call.completion = std::move(async->onCall);
                call.deadline = async->deadline;
                if (call.deadline) {
                    asyncDeadlines_.emplace(*call.deadline, number);
                    if (!timerArmedFor_ || *call.deadline < *timerArmedFor_) {
                        timerArmedFor_ = *call.deadline;
                        started->armTimerAt = *call.deadline;
                    }
                }
            }
            if (served_) {
                if (std::shared_ptr<Server> server = server_.lock()) {
                    server->awaitsReply();
                }
            }
        }
    }
    const int32_t timeLeft =
        timeLeftOnWire(async != nullptr ? async->deadline : deadline, Clock::now());
    status_t sent =
        async != nullptr
            ? sendAsync(claim, ticket, number, handle, code, data, flags, timeLeft)
            : send(claim, ticket, number, handle, code, data, flags, deadline, timeLeft);
    if (sent == kDeadObject) {
        sent = takeEndNotice();  // a peer that refused before it hung up says why
    }
    if (sent != kOk) {
        std::lock_guard lock(mutex_);
        // A call that returns a failure from here never completes: its completions are dropped.
        for (const uint64_t given : {claim, number}) {
            if (const auto entry = pending_.find(given); entry != pending_.end()) {
                Pending& call = entry->second;
                if (call.deadline) {
                    asyncDeadlines_.erase({*call.deadline, given});
                    call.deadline.reset();
                }
                call.completion = nullptr;
            }
        }
        if (sent == kTimedOut && !dead_) {
            // Part of it went, and the rest goes before anything else (unsent_): the call gave up
            // like one whose reply is late, its numbers reserved until the replies come.
            for (const uint64_t given : {claim, number}) {
                if (const auto entry = pending_.find(given); entry != pending_.end()) {
                    entry->second.abandoned = true;
                }
            }
            return kTimedOut;
        }
        pending_.erase(claim);
        pending_.erase(number);
        if (sent == kWouldBlock) {
            return kTimedOut;  // the turn to write did not come in time; nothing was sent
        }
        if (sent == kDeadObject || sent == kTimedOut || sent == kNoMemory) {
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
    if (inherited()) {
        return kDeadObject;
    }
    const RunSettledOnExit settle{*this};
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto entry = pending_.find(number);
        if (entry == pending_.end()) {
            return endStatus_;  // the connection ended and took the call with it
        }
        if (entry->second.answered) {
            transport::Frame frame = std::move(entry->second.reply);
            pending_.erase(entry);
            lock.unlock();
            // Without a parcel to take it, what the reply passes is let go at once.
            Parcel dropped;
            if (const status_t status = ParcelTransport::setReceived(
                    reply != nullptr ? *reply : dropped, frame.payload, frame.header.objectCount,
                    std::move(frame.descriptors), shared_from_this());
                status != kOk) {
                return status;
            }
            return frame.header.status;
        }
        if (!reading_ && readsOwnReplyLocked()) {
            status_t readStatus = kOk;
            readTurn(lock, deadline, &readStatus);
            const auto mine = pending_.find(number);
            if (readStatus == kTimedOut && mine != pending_.end() && !mine->second.answered) {
                abandonLocked(lock, mine->second);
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
                abandonLocked(lock, late->second);
                return kTimedOut;
            }
        }
    }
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
        if (!dispatchLocked(frame)) {
            *readStatus = kProtocolError;
        }
    } else if (status != kTimedOut) {
        markDeadLocked();
    }
    if (loopWantsRead_ || (served_ && reader_.bufferedBytes() > 0)) {
        // The loop reads what comes next, or what this read brought beyond its own frame.
        loopWantsRead_ = false;
        wakeLocked();
    }
    changed_.notify_all();
}

void CallChannel::abandonLocked(std::unique_lock<std::mutex>& lock, Pending& call) {
    call.abandoned = true;
    if (lastHeard_ >= call.sentAt || suspect_ || unresponsive_ || dead_) {
        return;
    }
    // Nothing came since it went: does the peer answer at all? A probe goes now, when the stream
    // is free, so that the next call finds its answer in (or its absence for a while).
    suspect_ = true;
    sendProbeLocked(lock, Clock::now());
}

void CallChannel::sendProbeLocked(std::unique_lock<std::mutex>& lock,
                                  const transport::Deadline& deadline) {
    if (probesInFlight_ >= kMaxProbesInFlight) {
        return;  // a peer that answers calls but not probes: it is there, as far as can be told
    }
    const Clock::time_point now = Clock::now();
    probe_ = ++lastCall_;
    probeSentAt_ = now;
    // Its answer says only that the peer is there: nobody takes it.
    Pending& probing = pending_.emplace(probe_, pendingCall(now)).first->second;
    probing.abandoned = true;
    probing.probe = true;
    ++probesInFlight_;
    const uint64_t probe = probe_;
    lock.unlock();
    const status_t sent = send(0, nullptr, probe, 0, kLivenessProbeCode, Parcel(), 0, deadline);
    lock.lock();
    if (sent != kOk && sent != kTimedOut) {
        // Not sent (the stream was busy, or it has ended): the next call sends one.
        pending_.erase(probe);
        --probesInFlight_;
        if (probe_ == probe) {
            probe_ = 0;
        }
        if (sent != kWouldBlock) {
            markDeadLocked();
        }
    }
}

status_t CallChannel::checkResponsiveLocked(std::unique_lock<std::mutex>& lock,
                                            const transport::Deadline& deadline) {
    status_t readStatus = kOk;
    if (unresponsive_) {
        // What it sent since, without waiting for more.
        if (!reading_ && readsOwnReplyLocked()) {
            readTurn(lock, Clock::now(), &readStatus);
        }
        return unresponsive_ && !dead_ ? kTimedOut : kOk;
    }
    if (probe_ == 0) {
        sendProbeLocked(lock, Clock::now() + kProbeGrace);
        if (probe_ == 0) {
            return kOk;  // the stream is busy with another writer: the peer may be reading it
        }
    }
    // A call whose own limit ends before the probe's grace goes as any other: it cannot wait for
    // the answer, and its limit bounds what it costs anyway.
    const Clock::time_point until = probeSentAt_ + kProbeGrace;
    if (deadline && *deadline < until && Clock::now() < until) {
        return kOk;
    }
    while (suspect_ && !dead_ && Clock::now() < until) {
        if (!reading_ && readsOwnReplyLocked()) {
            readTurn(lock, until, &readStatus);
            if (readStatus != kOk && readStatus != kTimedOut) {
                break;
            }
        } else {
            changed_.wait_until(lock, until);
        }
    }
    if (suspect_ && !dead_) {
        suspect_ = false;
        unresponsive_ = true;
        return kTimedOut;
    }
    return kOk;
}

bool CallChannel::dispatchLocked(transport::Frame& frame) {
    // Anything from the peer says it is there.
    lastHeard_ = Clock::now();
    suspect_ = false;
    unresponsive_ = false;
    probe_ = 0;
    if (frame.header.kind != static_cast<uint16_t>(transport::FrameKind::kReply)) {
        std::shared_ptr<Server> server = server_.lock();
        if (!server) {
            // A call on an object of this process, which it never passed on this connection.
            markDeadLocked();
            return false;
        }
        server->received(std::move(frame));
        return true;
    }
    if (frame.header.call == 0 && frame.header.status != kOk) {
        // A reply to no call, which only a peer that refuses the connection sends before it
        // hangs up: the calls in flight meet its status.
        markDeadLocked(frame.header.status);
        return true;
    }
    const auto entry = pending_.find(frame.header.call);
    if (entry == pending_.end() || entry->second.answered) {
        // A reply to no call in flight: the peer is out of step, and nothing it sends can be
        // trusted to answer anything.
        markDeadLocked();
        return false;
    }
    if (entry->second.abandoned) {
        if (entry->second.probe) {
            --probesInFlight_;
        }
        pending_.erase(entry);  // the late answer of a call that gave up
    } else if (entry->second.completion) {
        const status_t status = frame.header.status;
        settleLocked(entry->first, entry->second, status, std::move(frame));
        pending_.erase(entry);
    } else {
        entry->second.answered = true;
        entry->second.reply = std::move(frame);
    }
    return true;
}

}  // namespace velorin::runtime

namespace velorin::runtime {

void CallChannel::settleLocked(uint64_t number, Pending& call, status_t status,
                               transport::Frame reply) {
    if (call.deadline) {
        asyncDeadlines_.erase({*call.deadline, number});
        call.deadline.reset();
    }
    settled_.push_back(Settled{std::move(call.completion), status, std::move(reply)});
    call.completion = nullptr;
    hasSettled_.store(true, std::memory_order_release);
}

void CallChannel::runSettled() {
    if (!hasSettled_.load(std::memory_order_acquire)) {
        return;
    }
    // A completion may let go of the last reference to this channel.
    const std::shared_ptr<CallChannel> self = weak_from_this().lock();
    std::vector<Settled> settled;
    {
        std::lock_guard lock(mutex_);
        settled.swap(settled_);
        hasSettled_.store(false, std::memory_order_relaxed);
    }
    for (Settled& call : settled) {
        call.completion(call.status, std::move(call.reply));
    }
}

std::optional<CallChannel::Clock::time_point> CallChannel::expireAsync(Clock::time_point armedFor) {
    if (inherited()) {
        return std::nullopt;
    }
    const RunSettledOnExit settle{*this};
    std::unique_lock lock(mutex_);
    const Clock::time_point now = Clock::now();
    while (!asyncDeadlines_.empty() && asyncDeadlines_.begin()->first <= now) {
        const uint64_t number = asyncDeadlines_.begin()->second;
        asyncDeadlines_.erase(asyncDeadlines_.begin());
        const auto entry = pending_.find(number);
        if (entry == pending_.end() || !entry->second.completion) {
            continue;
        }
        entry->second.deadline.reset();
        settleLocked(number, entry->second, kTimedOut, {});
        // Its number stays reserved for the late reply; the peer may be asked whether it is there.
        abandonLocked(lock, entry->second);
    }
    if (timerArmedFor_ == armedFor) {
        timerArmedFor_.reset();  // its timer has fired
    }
    if (asyncDeadlines_.empty() || dead_) {
        return std::nullopt;
    }
    const Clock::time_point next = asyncDeadlines_.begin()->first;
    if (timerArmedFor_ && *timerArmedFor_ <= next) {
        return std::nullopt;  // a timer armed already comes first
    }
    timerArmedFor_ = next;
    return next;
}

bool CallChannel::cancelAsync(uint64_t number) {
    if (inherited()) {
        return false;
    }
    const RunSettledOnExit settle{*this};
    std::lock_guard lock(mutex_);
    const auto entry = pending_.find(number);
    if (entry == pending_.end() || !entry->second.completion) {
        return false;
    }
    settleLocked(number, entry->second, kCancelled, {});
    entry->second.abandoned = true;  // its reply is dropped when it comes
    return true;
}

}  // namespace velorin::runtime
