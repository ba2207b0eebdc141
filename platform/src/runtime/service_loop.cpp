#include "runtime/service_loop.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/descriptor_limit.h"
#include "base/fork_child.h"
#include "parcel/parcel_transport.h"
#include "protocol/service_manager_protocol.h"
#include "runtime/log_rate_limit.h"
#include "runtime/served_connection.h"
#include "runtime/termination_signals.h"
#include "transport/frame_io.h"
#include "transport/socket.h"
#include "velorin/binder.h"
#include "velorin/parcel.h"
#include "velorin/readiness.h"
#include "velorin/text_output.h"

namespace velorin::runtime {

// At start: every caller's connection takes a descriptor, and all the kernel allows is none too
// many.
ServiceLoop::ServiceLoop() {
    base::raiseDescriptorLimit();
    loop_.setBeforeWait(flushConsole);  // what handlers wrote shows before the loop idles
}

ServiceLoop& ServiceLoop::instance() {
    // Never destroyed: a loop thread may still run while static objects go at exit. A forked
    // child serves with a loop of its own: its parent's thread, epoll and connections are not its.
    static base::PerProcess<ServiceLoop> loops;
    return loops.get([] { return new ServiceLoop; });
}

ServiceLoop::ConnectionPtr ServiceLoop::makeConnection(std::shared_ptr<CallChannel> channel,
                                                       sp<LocalObject> object, CallerInfo caller) {
    auto connection = std::make_shared<Connection>(std::move(channel), std::move(object), caller);
    connection->self = connection;
    return connection;
}

void ServiceLoop::serveConnection(UniqueFd connection, sp<LocalObject> object, CallerInfo caller) {
    auto served = makeConnection(std::make_shared<CallChannel>(std::move(connection)),
                                 std::move(object), caller);
    served->channel->serve(served);
    submit(std::move(served));
}

status_t ServiceLoop::makePassedConnection(sp<LocalObject> object, const CallerInfo& countedFor,
                                           ConnectionPtr* served, UniqueFd* handedOut) {
    UniqueFd end;
    if (const status_t status = transport::makeServedSocketPair(&end, handedOut); status != kOk) {
        return status;
    }
    *served = makeConnection(
        std::make_shared<CallChannel>(std::move(end), CallChannel::Reading::kTakeSenders),
        std::move(object), countedFor);
    (*served)->channel->serve(*served);
    return kOk;
}

uint64_t ServiceLoop::passedHandleOf(const LocalObject& object) {
    // Above every registration's tag, and never used twice in the process's life: a handle
    // that a peer kept past its release never names another object.
    static std::atomic<uint64_t> last{kFirstPassedHandle - 1};
    uint64_t handle = object.passedHandle_.load(std::memory_order_acquire);
    if (handle == 0) {
        const uint64_t fresh = ++last;
        handle = object.passedHandle_.compare_exchange_strong(handle, fresh) ? fresh : handle;
    }
    return handle;
}

std::shared_ptr<CallChannel::Server> ServiceLoop::serverOf(
    const std::shared_ptr<CallChannel>& channel, const CallerInfo& peer) {
    std::shared_ptr<CallChannel::Server> server = channel->server();
    if (!server) {
        // A connection this process made, which the loop serves from now on.
        ConnectionPtr fresh = makeConnection(channel, nullptr, peer);
        fresh->attached = true;
        server = channel->serve(fresh);
        if (server == fresh) {
            submit(fresh);
            ensureServing();
        }
    }
    return server;
}

void ServiceLoop::serveReplies(const std::shared_ptr<CallChannel>& channel,
                               const CallerInfo& peer) {
    serverOf(channel, peer);
}

bool ServiceLoop::onLoopThread() {
    return tOnLoopThread;
}

void ServiceLoop::exportObjects(const std::shared_ptr<CallChannel>& channel, const Parcel& data,
                                const CallerInfo& peer) {
    for (;;) {
        // The first objects this process passes over a connection it made have it served.
        std::shared_ptr<CallChannel::Server> server = serverOf(channel, peer);
        if (exportObjects(static_cast<Connection&>(*server), data, true)) {
            return;
        }
        // The loop is letting that server go: the next one takes them.
    }
}

void ServiceLoop::withdrawObjects(const std::shared_ptr<CallChannel>& channel, const Parcel& data) {
    if (std::shared_ptr<CallChannel::Server> server = channel->server()) {
        exportObjects(static_cast<Connection&>(*server), data, false);
    }
}

bool ServiceLoop::exportObjects(Connection& connection, const Parcel& data, bool give) {
    if (give) {
        return connection.exports.give(data);
    }
    ExportTable::Dropped dropped;
    connection.exports.withdraw(data, &dropped);
    return true;  // what went is let go of here, outside the table's lock
}

void ServiceLoop::schedule(std::chrono::milliseconds delay, std::function<void()> task) {
    loop_.post([this, delay, task = std::move(task)]() mutable {
        loop_.schedule(delay, std::move(task));
    });
}

void ServiceLoop::submit(ConnectionPtr connection) {
    loop_.post([this, connection = std::move(connection)] { add(connection); });
}

void ServiceLoop::add(const ConnectionPtr& connection) {
    if (connection->closed()) {
        return;
    }
    const int fd = connection->descriptor();
    connection->events = kReadEvents;
    // The socket may stay blocking: every read and write of the loop passes MSG_DONTWAIT.
    if (loop_.add(fd, kReadEvents,
                  [this, connection](uint32_t events) { onEvents(connection, events); }) != kOk) {
        connection->events = 0;
        close(connection);
        return;
    }
    connection->watched = true;
    // Those that went are dropped whenever the list has doubled since, so that it holds about as
    // many as are served (a weak reference keeps its record's memory).
    if (served_.size() >= servedPruneAt_) {
        std::erase_if(served_, [](const std::weak_ptr<Connection>& weak) {
            const ConnectionPtr served = weak.lock();
            return !served || served->closed();
        });
        servedPruneAt_ = std::max<size_t>(2 * served_.size(), kServedPruneFloor);
    }
    served_.push_back(connection);
}

void ServiceLoop::onEvents(const ConnectionPtr& connection, uint32_t events) {
    if (connection->closed()) {
        return;  // closed by a callback earlier in the batch
    }
    if ((events & EPOLLOUT) != 0 && !flushChannel(connection)) {
        return;
    }
    if ((events & (EPOLLIN | kEndEvents)) != 0) {
        if (!readsChannel(*connection)) {
            // Not reading now: what the peer sent before its end is read once the loop reads
            // again.
            if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
                connection->stage = Connection::Stage::kPeerEnded;
                unwatch(*connection);
                dropKept(*connection);  // their answers would go nowhere
            }
        } else if (!pumpChannel(connection)) {
            return;
        }
    }
    processFrames(connection);
}

void ServiceLoop::unwatch(Connection& connection) {
    if (connection.watched) {
        loop_.remove(connection.descriptor());
        connection.watched = false;
        connection.events = 0;
    }
}

void ServiceLoop::onWake(const ConnectionPtr& connection) {
    connection->wakePosted = false;
    if (connection->closed()) {
        return;
    }
    connection->stream = Connection::Stream::kFree;
    if (connection->channel->dead()) {
        endStream(*connection);
    }
    if (!flushChannel(connection)) {
        return;
    }
    if (readsChannel(*connection) && !pumpChannel(connection)) {
        return;
    }
    processFrames(connection);
}

bool ServiceLoop::readsChannel(Connection& connection) {
    return !connection.callerHoldsStream() && (!busy(connection) || connection.channel->awaited());
}

bool ServiceLoop::pumpChannel(const ConnectionPtr& connection) {
    connection->pumping = true;
    const status_t status = connection->channel->pump();
    connection->pumping = false;
    if (status == kWouldBlock) {
        // A caller reads: it wakes the loop when it leaves.
        connection->stream = Connection::Stream::kCallerReads;
    } else if (status == kDeadObject) {
        endStream(*connection);  // what came before the end is handled first
    } else if (status != kOk) {
        close(connection);  // out of step: nothing more of it can be trusted
        return false;
    }
    return true;
}

void ServiceLoop::endStream(Connection& connection) {
    connection.stage = Connection::Stage::kStreamEnded;
    unwatch(connection);
    dropKept(connection);  // their answers would go nowhere
}

bool ServiceLoop::flushChannel(const ConnectionPtr& connection) {
    connection->stream = Connection::Stream::kFree;
    switch (connection->channel->flushQueued()) {
        case CallChannel::Flush::kDone:
            return true;
        case CallChannel::Flush::kSocketFull:
            connection->stream = Connection::Stream::kSocketFull;
            return true;
        case CallChannel::Flush::kTurnBusy:
            connection->stream = Connection::Stream::kCallerWrites;
            return true;
        case CallChannel::Flush::kFailed:
            if (connection->streamEnded()) {
                return true;  // nobody is left to read the replies; the calls still run
            }
            break;
    }
    close(connection, true);
    return false;
}

void ServiceLoop::processFrames(const ConnectionPtr& connection) {
    // While replies wait for the caller to read them, its further requests wait in its socket.
    const auto drain = [&] {
        transport::Frame frame;
        while (!connection->closed() && !busy(*connection) &&
               connection->stream != Connection::Stream::kSocketFull &&
               connection->stream != Connection::Stream::kCallerWrites &&
               connection->takeReceived(&frame)) {
            handleFrame(connection, frame);
            if (!connection->closed() && connection->channel->queuedBytes() >= kReplyBatchBytes &&
                !flushChannel(connection)) {
                return false;
            }
        }
        return !connection->closed() && flushChannel(connection);
    };
    for (bool pumpedUnread = false;;) {
        if (!drain()) {
            return;
        }
        if (busy(*connection) || connection->stream != Connection::Stream::kFree) {
            break;
        }
        if (connection->stage == Connection::Stage::kPeerEnded) {
            // The socket is no longer watched: the loop reads on to its end, each read bringing
            // frames or the end (a read that brings neither ends it all the same).
            if (!pumpChannel(connection)) {
                return;
            }
            if (!connection->streamEnded() && !connection->hasReceived()) {
                endStream(*connection);
            }
            continue;
        }
        // Frames that a caller read past its own reply wait in the buffer, and the socket will
        // not report them.
        if (pumpedUnread || !connection->channel->holdsUnread()) {
            break;
        }
        pumpedUnread = true;
        if (!pumpChannel(connection)) {
            return;
        }
    }
    bool overflow = false;
    {
        std::lock_guard lock(connection->inboxMutex);
        overflow = connection->inboxOverflow;
    }
    if (overflow) {
        static LogRateLimit overflows;
        logDropped(overflows, "ended a connection that sent more calls than wait to be handled",
                   connection->caller);
        close(connection);
        return;
    }
    if (connection->streamEnded()) {
        if (connection->calls.empty() && !connection->hasReceived()) {
            close(connection, true);
        }
        return;
    }
    if (connection->attached && unneeded(*connection)) {
        detach(connection);
        return;
    }
    updateInterest(*connection);
}

bool ServiceLoop::unneeded(Connection& connection) {
    if (!connection.calls.empty() || !connection.channel->queueEmpty() ||
        connection.channel->references() > 0) {
        return false;
    }
    return connection.exports.empty() && !connection.hasReceived();
}

void ServiceLoop::detach(const ConnectionPtr& connection) {
    // The peer holds nothing of this process's, and nothing here calls it: the loop stops
    // serving the connection, which the table of peers may keep for the next lookup.
    if (!connection->exports.closeIfEmpty()) {
        updateInterest(*connection);  // objects passed again meanwhile
        return;
    }
    // A thread that passes objects now serves it anew.
    connection->channel->unserve(connection);
    connection->stage = Connection::Stage::kClosed;
    if (connection->watched) {
        loop_.remove(connection->descriptor());
    }
}

void ServiceLoop::handleFrame(const ConnectionPtr& connection, transport::Frame& frame) {
    switch (static_cast<transport::FrameKind>(frame.header.kind)) {
        case transport::FrameKind::kTransaction:
            handleTransaction(connection, frame);
            return;
        case transport::FrameKind::kConnectionOffer:
            if (connection->registrations) {
                handleOffer(connection, frame);
                return;
            }
            break;
        case transport::FrameKind::kRegistrationEnded:
            if (connection->registrations) {
                handleRegistrationEnded(connection, frame);
                return;
            }
            break;
        case transport::FrameKind::kRelease:
            if (!connection->registrations) {
                handleRelease(connection, frame.header);
                return;
            }
            break;
        case transport::FrameKind::kReply:
            break;
    }
    close(connection);
}

void ServiceLoop::updateInterest(Connection& connection) {
    // A busy connection waits for its handler: only its end is noticed (EPOLLHUP comes anyway).
    // So does one whose channel a caller reads or writes: it wakes the loop when it leaves.
    uint32_t wanted = 0;
    // Paused first, then whether a caller waits: a caller that starts waiting after that sees the
    // pause and wakes the loop.
    connection.readPaused = busy(connection) && !connection.callerHoldsStream();
    if (connection.stream == Connection::Stream::kSocketFull) {
        wanted = kWriteEvents;
    } else if (readsChannel(connection)) {
        wanted = kReadEvents;
    }
    if (connection.watched && wanted != connection.events &&
        loop_.modify(connection.descriptor(), wanted) == kOk) {
        connection.events = wanted;
    }
}

void ServiceLoop::close(const ConnectionPtr& connection, bool byPeer) {
    if (connection->closed()) {
        return;
    }
    connection->stage = Connection::Stage::kClosed;
    // Also while busy (asking for no events): the loop must forget the descriptor before it
    // closes, or a later connection given the same number could not be added.
    if (connection->watched) {
        loop_.remove(connection->descriptor());
    }
    connection->channel->end();
    // The end of a connection releases everything on it: out of the tables first, let go of
    // once no lock is held (an object's destructor may call back into the connection).
    ExportTable::Dropped released = connection->exports.close();
    const bool wasAtUserBound = handledCallsOf(connection->caller.uid) >= kMaxHandledCallsPerUser;
    std::unordered_map<uint64_t, Charge> handled;
    handled = connection->calls.takeAll();
    handled.clear();
    resumeAtUserBound(connection->caller.uid, wasAtUserBound);
    connection->connectionCharge.release();
    released.clear();
    if (connection->registrations && connection->registrations->onClosed) {
        connection->registrations->onClosed(byPeer);
    }
}

}  // namespace velorin::runtime
