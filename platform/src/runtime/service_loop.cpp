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
#include "runtime/termination_signals.h"
#include "transport/frame_io.h"
#include "transport/socket.h"
#include "velorin/binder.h"
#include "velorin/parcel.h"
#include "velorin/readiness.h"
#include "velorin/text_output.h"

namespace velorin::runtime {

namespace {

// Set on the thread that runs the loop, while it does.
thread_local bool tOnLoopThread = false;

}  // namespace

struct ServiceLoop::ParkedClaim {
    transport::FrameHeader request;
    protocol::Ticket ticket{};
};

struct ServiceLoop::Connection : CallChannel::Server {
    // A connection to a peer: its calls to this process's objects come over `link`, which this
    // process's calls to the peer's objects share.
    Connection(std::shared_ptr<CallChannel> link, sp<LocalObject> target, CallerInfo from)
        : channel(std::move(link)), exports(std::move(target)), caller(from) {}
    Connection(UniqueFd descriptor, RegistrationChannel served)
        : fd(base::ProcessFd(std::move(descriptor))),
          registrations(std::make_unique<RegistrationChannel>(std::move(served))) {
        // An offer that comes without its connection because this process is out of descriptors
        // is dropped; the channel and its registrations stay.
        reader.tolerateLostDescriptors();
    }

    int descriptor() const { return channel ? channel->fd() : fd.get(); }

    // From whichever thread reads the channel: the frames go to the loop in their order.
    void received(transport::Frame frame) override {
        {
            std::lock_guard lock(inboxMutex);
            const size_t bytes = sizeof frame.header + frame.payload.size();
            if (inboxOverflow || bytes > kMaxQueuedCallBytes - inboxBytes) {
                inboxOverflow = true;  // the loop ends the connection
            } else {
                inboxBytes += bytes;
                inbox.push_back(std::move(frame));
            }
        }
        if (!pumping) {
            wake();  // read by a caller: the loop learns of it
        }
    }
    void awaitsReply() override {
        if (readPaused) {
            wake();  // the loop reads again, for the reply
        }
    }
    bool onLoopThread() const override { return tOnLoopThread; }
    void wake() override {
        if (!wakePosted.exchange(true)) {
            ServiceLoop::instance().post([weak = self] {
                if (const ConnectionPtr connection = weak.lock()) {
                    ServiceLoop::instance().onWake(connection);
                }
            });
        }
    }
    bool hasReceived() {
        std::lock_guard lock(inboxMutex);
        return !inbox.empty();
    }
    // The next frame that came for the loop, if any.
    bool takeReceived(transport::Frame* frame) {
        std::lock_guard lock(inboxMutex);
        if (inbox.empty()) {
            return false;
        }
        *frame = std::move(inbox.front());
        inbox.pop_front();
        inboxBytes -= sizeof frame->header + frame->payload.size();
        return true;
    }

    std::weak_ptr<Connection> self;
    base::ProcessFd fd;  // a registration channel's: a forked child holds none of it
    // A peer's connection. `attached`: one that this process made to call the peer, served
    // since it passed the peer objects of its own; it stops serving when neither side needs it.
    std::shared_ptr<CallChannel> channel;
    bool attached = false;
    // What the caller may call, by handle: nothing else on the connection names an object.
    ExportTable exports;
    // Frames the channel's readers received for the loop, and whether they were more than it
    // takes.
    std::mutex inboxMutex;
    std::deque<transport::Frame> inbox;
    size_t inboxBytes = 0;
    bool inboxOverflow = false;
    std::atomic<bool> wakePosted{false};
    // The loop reads the channel now, and takes what it reads next without being woken.
    std::atomic<bool> pumping{false};
    // The loop does not read the channel while its handlers are at their bounds, unless a
    // caller waits for a reply.
    std::atomic<bool> readPaused{false};
    bool waitingForTurn = false;  // a caller reads or writes the channel: wake() follows
    // The peer hung up while the loop did not read: what its socket still holds is read, and
    // handled, before the connection closes (the socket is no longer watched meanwhile: its
    // end would be reported again and again).
    bool peerEnded = false;
    // The stream has ended (read to its end, or dead): the frames taken from it are handled, and
    // the connection closes once none is left and no handler holds a call of it.
    bool streamEnded = false;
    bool socketFull = false;    // replies wait for the socket to take them
    bool writeWaiting = false;  // replies wait for a caller to finish writing
    // For an offered connection, the caller the service manager named. A connection opened for a
    // passed reference takes each call's caller from the kernel (Frame::sender) instead; `caller`
    // is then the one it is counted against.
    CallerInfo caller;
    // Only a registration channel (whose peer is the service manager) may offer connections:
    // an offer carries the credentials that every call on the new connection reports.
    std::unique_ptr<RegistrationChannel> registrations;
    transport::FrameReader reader;  // a registration channel's
    transport::FrameWriter writer;
    // A registration channel's frames read for the grants among them, which go first; the rest
    // wait here for the channel's turn, in their order.
    std::deque<transport::Frame> deferred;
    uint32_t events = 0;   // what the loop is asked to report: none while busy
    bool watched = false;  // in the loop, whatever `events` holds, until close()
    bool closed = false;
    // Transactions of the connection in handler threads now. Two-way calls of one connection run
    // side by side (each caller waits for its own reply), so a slow one holds up no other; a
    // one-way call keeps the connection from reading on until it returns, so that what its
    // caller sends after it runs after it.
    size_t inHandlers = 0;
    // The objects (by handle) that a one-way call of this connection runs on now, and the calls
    // on them that came after it, which wait for it in their order; calls on other objects go on.
    std::unordered_set<uint64_t> oneWayRunning;
    std::unordered_map<uint64_t, std::deque<transport::Frame>> heldBack;
    size_t heldBackCount = 0;
    bool busy =
        false;  // the calls in handlers (and held back) are at their bound, or a claim waits
    Charge connectionCharge;         // an offered connection, to its caller's uid
    bool pausedAtUserBound = false;  // in pausedAtUserBound_
    // Numbers of the calls in handler threads: the caller may not use one again meanwhile.
    // Each is charged to the caller's uid until it returns.
    std::unordered_map<uint64_t, Charge> callsInHandlers;
    // A claim whose ticket the service manager has not sent yet: the connection reads on once it
    // comes, or once kClaimWait has passed.
    std::optional<ParkedClaim> parked;
};

namespace {

// Replies that wait to go together: past this, they go before the next request is handled.
constexpr size_t kReplyBatchBytes = 64u << 10;

// Root, and the service's own user, could take the process's resources by other means: what
// callers hold is bounded for the other users alone.
bool exemptFromBounds(uid_t uid) {
    return uid == 0 || uid == ::geteuid();
}

constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP;
// While replies wait for the caller to read them, its further requests wait in its socket.
constexpr uint32_t kWriteEvents = EPOLLOUT;
constexpr uint32_t kEndEvents = EPOLLHUP | EPOLLERR | EPOLLRDHUP;

// What callers can cause again and again goes to the log at a bounded rate.
void logDropped(LogRateLimit& limit, const char* what, const CallerInfo& caller) {
    size_t heldBack = 0;
    if (!limit.admit(&heldBack)) {
        return;
    }
    logLine() << what << " (caller pid " << caller.pid << ", uid " << caller.uid << ")";
    if (heldBack > 0) {
        aerr << "; " << heldBack << " more such lines were not written";
    }
    aerr << endl;
}

}  // namespace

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
    *served = makeConnection(std::make_shared<CallChannel>(std::move(end), /*takeSenders=*/true),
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

void ServiceLoop::exportObjects(const std::shared_ptr<CallChannel>& channel, const Parcel& data,
                                const CallerInfo& peer) {
    for (;;) {
        std::shared_ptr<CallChannel::Server> server = channel->server();
        if (!server) {
            // The first objects this process passes over a connection it made: serve it from
            // now on.
            ConnectionPtr fresh = makeConnection(channel, nullptr, peer);
            fresh->attached = true;
            server = channel->serve(fresh);
            if (server == fresh) {
                submit(fresh);
                ensureServing();
            }
        }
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

void ServiceLoop::serveRegistration(UniqueFd channel, RegistrationChannel registrations) {
    auto connection = std::make_shared<Connection>(std::move(channel), std::move(registrations));
    connection->self = connection;
    loop_.post([this, connection] {
        registrationChannels_.push_back(connection);
        add(connection);
    });
}

void ServiceLoop::schedule(std::chrono::milliseconds delay, std::function<void()> task) {
    loop_.post([this, delay, task = std::move(task)]() mutable {
        loop_.schedule(delay, std::move(task));
    });
}

uint64_t ServiceLoop::watchEnd(const std::shared_ptr<CallChannel>& connection,
                               std::function<void()> onEnd) {
    const uint64_t key = ++lastWatchKey_;
    // Keyed by address: a connection that goes takes its watches with it (stopWatching, posted
    // before any that a later connection at the same address could post).
    loop_.post([this, key, weak = std::weak_ptr<CallChannel>(connection),
                onEnd = std::move(onEnd)]() mutable {
        const std::shared_ptr<CallChannel> watched = weak.lock();
        if (!watched) {
            return;  // gone with its references, which closed their watches
        }
        auto [entry, fresh] = endWatches_.try_emplace(watched.get());
        if (fresh) {
            entry->second.connection = watched;
            entry->second.duplicate =
                base::ProcessFd(UniqueFd(::fcntl(watched->fd(), F_DUPFD_CLOEXEC, 0)));
            const CallChannel* address = watched.get();
            // Level-triggered: only the end, never the data that the object's callers read.
            if (!entry->second.duplicate || loop_.add(entry->second.duplicate.get(), EPOLLRDHUP,
                                                      [this, address](uint32_t /*events*/) {
                                                          connectionEnded(address);
                                                      }) != kOk) {
                endWatches_.erase(entry);
                onEnd();  // no watch to be had: told at once rather than never
                return;
            }
        }
        entry->second.watchers.emplace(key, std::move(onEnd));
        watchedConnections_.emplace(key, watched.get());
    });
    return key;
}

void ServiceLoop::stopWatching(uint64_t key) {
    loop_.post([this, key] {
        if (const auto input = inputWatches_.find(key); input != inputWatches_.end()) {
            loop_.remove(input->second.get());
            inputWatches_.erase(input);
            return;
        }
        const auto watched = watchedConnections_.find(key);
        if (watched == watchedConnections_.end()) {
            return;
        }
        const auto entry = endWatches_.find(watched->second);
        watchedConnections_.erase(watched);
        if (entry == endWatches_.end()) {
            return;
        }
        entry->second.watchers.erase(key);
        if (entry->second.watchers.empty()) {
            loop_.remove(entry->second.duplicate.get());
            endWatches_.erase(entry);
        }
    });
}

void ServiceLoop::connectionEnded(const CallChannel* connection) {
    const auto entry = endWatches_.find(connection);
    if (entry == endWatches_.end()) {
        return;
    }
    loop_.remove(entry->second.duplicate.get());
    std::unordered_map<uint64_t, std::function<void()>> watchers;
    watchers.swap(entry->second.watchers);
    endWatches_.erase(entry);
    for (auto& [key, onEnd] : watchers) {
        watchedConnections_.erase(key);
        onEnd();
    }
}

void ServiceLoop::ensureServing() {
    std::lock_guard lock(threadMutex_);
    if (joined_ || (loopThread_.joinable() && !loopThreadEnded_)) {
        return;
    }
    if (loopThread_.joinable()) {
        loopThread_.join();  // stopped by stopServiceLoop; serve again
    }
    loopThreadEnded_ = false;
    loopThread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), kLoopThreadName);
        tOnLoopThread = true;
        (void)loop_.run();
        loopThreadEnded_ = true;
    });
}

void ServiceLoop::submit(ConnectionPtr connection) {
    loop_.post([this, connection = std::move(connection)] { add(connection); });
}

void ServiceLoop::add(const ConnectionPtr& connection) {
    if (connection->closed) {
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
}

void ServiceLoop::onEvents(const ConnectionPtr& connection, uint32_t events) {
    if (connection->closed) {
        return;
    }
    if (connection->channel) {
        onChannelEvents(connection, events);
        return;
    }
    if ((events & EPOLLOUT) != 0) {
        const status_t status = connection->writer.flush(connection->fd.get());
        if (status != kOk && status != kWouldBlock) {
            close(connection, status == kDeadObject);
            return;
        }
        if (status == kOk) {
            processFrames(connection);
            return;
        }
    }
    if ((events & (EPOLLIN | kEndEvents)) == 0) {
        return;
    }
    if ((connection->events & EPOLLIN) == 0) {
        // Not reading: only the end of the connection matters now.
        if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
            close(connection, true);
        }
        return;
    }
    const status_t status = connection->reader.fill(connection->fd.get(), MSG_DONTWAIT);
    if (status == kWouldBlock) {
        return;
    }
    if (status != kOk) {
        close(connection, status == kDeadObject);
        return;
    }
    processFrames(connection);
}

void ServiceLoop::onChannelEvents(const ConnectionPtr& connection, uint32_t events) {
    if ((events & EPOLLOUT) != 0 && !flushChannel(connection)) {
        return;
    }
    if ((events & (EPOLLIN | kEndEvents)) != 0) {
        if (!readsChannel(*connection)) {
            // Not reading now: what the peer sent before its end is read once the loop reads
            // again.
            if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
                connection->peerEnded = true;
                unwatch(*connection);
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
    if (connection->closed) {
        return;
    }
    connection->waitingForTurn = false;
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

bool ServiceLoop::readsChannel(const Connection& connection) {
    return !connection.waitingForTurn && (!connection.busy || connection.channel->awaited());
}

bool ServiceLoop::pumpChannel(const ConnectionPtr& connection) {
    connection->pumping = true;
    const status_t status = connection->channel->pump();
    connection->pumping = false;
    if (status == kWouldBlock) {
        connection->waitingForTurn = true;  // a caller reads: it wakes the loop when it leaves
    } else if (status == kDeadObject) {
        endStream(*connection);  // what came before the end is handled first
    } else if (status != kOk) {
        close(connection);  // out of step: nothing more of it can be trusted
        return false;
    }
    return true;
}

void ServiceLoop::endStream(Connection& connection) {
    connection.streamEnded = true;
    unwatch(connection);
}

bool ServiceLoop::flushChannel(const ConnectionPtr& connection) {
    connection->socketFull = false;
    connection->writeWaiting = false;
    switch (connection->channel->flushQueued()) {
        case CallChannel::Flush::kDone:
            return true;
        case CallChannel::Flush::kSocketFull:
            connection->socketFull = true;
            return true;
        case CallChannel::Flush::kTurnBusy:
            connection->waitingForTurn = true;
            connection->writeWaiting = true;
            return true;
        case CallChannel::Flush::kFailed:
            if (connection->streamEnded) {
                return true;  // nobody is left to read the replies; the calls still run
            }
            break;
    }
    close(connection, true);
    return false;
}

void ServiceLoop::processChannelFrames(const ConnectionPtr& connection) {
    // While replies wait for the caller to read them, its further requests wait in its socket.
    const auto drain = [&] {
        transport::Frame frame;
        while (!connection->closed && !connection->busy && !connection->socketFull &&
               !connection->writeWaiting && connection->takeReceived(&frame)) {
            handleFrame(connection, frame);
            if (!connection->closed && connection->channel->queuedBytes() >= kReplyBatchBytes &&
                !flushChannel(connection)) {
                return false;
            }
        }
        return !connection->closed && flushChannel(connection);
    };
    for (bool pumpedUnread = false;;) {
        if (!drain()) {
            return;
        }
        if (connection->busy || connection->waitingForTurn || connection->socketFull) {
            break;
        }
        if (connection->peerEnded && !connection->streamEnded) {
            // The socket is no longer watched: the loop reads on to its end, each read bringing
            // frames or the end (a read that brings neither ends it all the same).
            if (!pumpChannel(connection)) {
                return;
            }
            if (!connection->streamEnded && !connection->hasReceived()) {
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
    if (connection->streamEnded) {
        if (connection->inHandlers == 0 && connection->heldBackCount == 0 && !connection->parked &&
            !connection->hasReceived()) {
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
    if (connection.inHandlers > 0 || connection.heldBackCount > 0 ||
        !connection.channel->queueEmpty() || connection.channel->references() > 0) {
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
    connection->closed = true;
    if (connection->watched) {
        loop_.remove(connection->descriptor());
    }
}

void ServiceLoop::processFrames(const ConnectionPtr& connection) {
    if (connection->channel) {
        processChannelFrames(connection);
        return;
    }
    while (!connection->closed && !connection->busy && connection->writer.empty()) {
        transport::Frame frame;
        status_t status = kOk;
        if (!connection->deferred.empty()) {
            frame = std::move(connection->deferred.front());
            connection->deferred.pop_front();
        } else {
            status = connection->reader.next(&frame);
        }
        if (status == kWouldBlock) {
            break;
        }
        if (status != kOk) {
            close(connection);
            return;
        }
        handleFrame(connection, frame);
    }
    if (!connection->closed) {
        updateInterest(*connection);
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
        case transport::FrameKind::kGrant:
            if (connection->registrations) {
                handleGrant(connection, frame);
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

namespace {

// Runs a transaction's handler (or the runtime's answer) into `reply`; its status.
status_t dispatchTransaction(const sp<LocalObject>& object, const transport::FrameHeader& request,
                             const CallerInfo& caller, const Parcel& data, Parcel* reply) {
    CallContext context;
    context.caller = caller;
    context.flags = request.flags;
    context.descriptorsReceived = data.descriptorCount();
    status_t status = object->dispatch(request.code, data, reply, context);
    if (reply->errorState() != kOk) {
        status = reply->errorState();
        reply->clear();
    }
    return status;
}

}  // namespace

void ServiceLoop::handleTransaction(const ConnectionPtr& connection, transport::Frame& frame) {
    static LogRateLimit unknownObjects;
    const transport::FrameHeader request = frame.header;
    // A connection whose reader takes senders names the writer of every frame.
    CallerInfo caller = connection->caller;
    if (frame.sender) {
        caller = CallerInfo{frame.sender->pid, frame.sender->uid, frame.sender->gid};
    }
    if (connection->registrations) {
        // A registration channel serves no object of its own.
        Parcel none;
        sendReply(connection, request, kUnknownTransaction, none);
        return;
    }
    if (request.code == kClaimCode) {
        handleClaim(connection, request, frame.payload);
        return;
    }
    if (request.code == kLivenessProbeCode) {
        Parcel none;
        sendReply(connection, request, kOk, none);  // whatever the handle: the process is there
        return;
    }
    if (connection->oneWayRunning.count(request.handle) != 0) {
        // After a one-way call on the same object: it runs once that one has returned.
        connection->heldBack[request.handle].push_back(std::move(frame));
        ++connection->heldBackCount;
        updateBusy(*connection);
        return;
    }
    Parcel data;
    Parcel reply;
    status_t status =
        ParcelTransport::setReceived(data, frame.payload, request.objectCount,
                                     std::move(frame.descriptors), connection->channel);
    const sp<LocalObject> object = connection->exports.find(request.handle);
    if (status == kOk && !object) {
        // A number it was never given, or one it has released: it names nothing, here as for any
        // other caller.
        logDropped(unknownObjects, "refused a call that named an object the caller does not hold",
                   caller);
        status = kUnknownObject;
    }
    if (status != kOk) {
        sendReply(connection, request, status, reply);
        return;
    }
    if (request.code == kNewConnectionCode) {
        // The runtime's own answer, on the loop's thread, which keeps the count of connections.
        status = answerConnectionQuery(object, caller, &reply);
    } else if (handlers_.threads() > 0 && request.code != kTokenQueryCode) {
        // The token query is the runtime's own answer: it never waits for a handler thread.
        Charge charge;
        (void)ledger_.take(connection->caller.uid, Holding::kHandledCalls, SIZE_MAX, &charge);
        if (!connection->callsInHandlers.try_emplace(request.call, std::move(charge)).second) {
            // Two calls in flight under one number: their replies could not be told apart.
            static LogRateLimit reusedNumbers;
            logDropped(reusedNumbers,
                       "ended a connection that reused the number of a call in flight", caller);
            close(connection);
            return;
        }
        const bool oneWay = (request.flags & kInvokeOneWay) != 0;
        ++connection->inHandlers;
        if (oneWay) {
            connection->oneWayRunning.insert(request.handle);
        }
        updateBusy(*connection);
        handlers_.submit(connection->caller.uid,
                         [this, connection, request, object, caller, oneWay,
                          data = std::make_shared<Parcel>(std::move(data))] {
                             auto answer = std::make_shared<Parcel>();
                             const status_t result =
                                 dispatchTransaction(object, request, caller, *data, answer.get());
                             loop_.post([this, connection, request, result, answer, oneWay] {
                                 --connection->inHandlers;
                                 givenBack(*connection, request.call);
                                 sendReply(connection, request, result, *answer);
                                 if (oneWay) {
                                     connection->oneWayRunning.erase(request.handle);
                                     releaseHeldBack(connection, request.handle);
                                 }
                                 updateBusy(*connection);
                                 if (!connection->closed) {
                                     processFrames(connection);
                                 }
                             });
                         });
        return;
    } else {
        // What waits to go must not wait for a handler, which may take long; the token query,
        // which the runtime answers, goes with the replies before it.
        if (request.code != kTokenQueryCode && !flushChannel(connection)) {
            return;
        }
        // The reference above holds the object while its handler runs.
        status = dispatchTransaction(object, request, caller, data, &reply);
    }
    sendReply(connection, request, status, reply);
}

void ServiceLoop::handleClaim(const ConnectionPtr& connection,
                              const transport::FrameHeader& request,
                              std::span<const uint8_t> payload) {
    Parcel none;
    if (payload.size() != protocol::kTicketBytes) {
        sendReply(connection, request, kBadValue, none);
        return;
    }
    ParkedClaim claim{request, {}};
    std::copy(payload.begin(), payload.end(), claim.ticket.begin());
    if (grants_.find(claim.ticket) == grants_.end()) {
        // The service manager sends the ticket before it answers the lookup, so it is on the
        // registration channel by now, as a rule: read its grants first.
        drainGrants();
    }
    if (grants_.find(claim.ticket) == grants_.end()) {
        // Or still in the service manager's queue for this process: the connection waits for
        // it, a while, and reads nothing else meanwhile.
        connection->parked = claim;
        updateBusy(*connection);
        std::weak_ptr<Connection> weak = connection;
        parkedClaims_.push_back(weak);
        loop_.schedule(kClaimWait, [this, weak, ticket = claim.ticket] {
            // Only this claim: the connection may wait with a later one by then.
            const ConnectionPtr parked = weak.lock();
            if (parked && parked->parked && parked->parked->ticket == ticket) {
                finishClaim(parked, kUnknownObject);
            }
        });
        return;
    }
    sendReply(connection, request, claimGrant(*connection, claim), none);
}

status_t ServiceLoop::claimGrant(Connection& connection, const ParkedClaim& claim) {
    const auto found = grants_.find(claim.ticket);
    if (found == grants_.end()) {
        return kUnknownObject;
    }
    const PendingGrant grant = found->second;
    if (grant.caller != connection.caller.uid) {
        // The service manager gave it to another user, whose claim it stays for: a ticket seen
        // by someone else is not used up by them.
        return kPermissionDenied;
    }
    forgetGrant(found);  // a ticket is good once
    if (claim.request.handle != grant.tag) {
        return kUnknownObject;
    }
    return addExport(connection, grant.tag, grant.object);
}

status_t ServiceLoop::addExport(Connection& connection, uint64_t handle,
                                const sp<LocalObject>& object) {
    const uid_t uid = connection.caller.uid;
    const status_t status = connection.exports.claim(handle, object, [&](Charge* charge) {
        return exemptFromBounds(uid) ||
               ledger_.take(uid, Holding::kHandles, kMaxHandlesPerUser, charge);
    });
    if (status == kLimitExceeded) {
        static LogRateLimit tooMany;
        logDropped(tooMany, "refused an object: its caller holds as many as one may",
                   connection.caller);
    }
    return status;
}

void ServiceLoop::finishClaim(const ConnectionPtr& connection, status_t status) {
    if (!connection->parked || connection->closed) {
        return;
    }
    const ParkedClaim claim = *connection->parked;
    connection->parked.reset();
    if (status == kOk) {
        status = claimGrant(*connection, claim);
    }
    updateBusy(*connection);
    Parcel none;
    sendReply(connection, claim.request, status, none);
    if (!connection->closed) {
        processFrames(connection);
    }
}

void ServiceLoop::handleRelease(const ConnectionPtr& connection,
                                const transport::FrameHeader& release) {
    ExportTable::Dropped dropped;  // let go of here, once the table's lock is left
    if (!connection->exports.release(release.handle, release.code, &dropped)) {
        // More than it was given: a peer out of step with its own table, or one that probes.
        static LogRateLimit badReleases;
        logDropped(badReleases, "ended a connection that released an object it does not hold",
                   connection->caller);
        close(connection);
    }
}

void ServiceLoop::forgetGrant(std::map<protocol::Ticket, PendingGrant>::iterator grant) {
    const auto held = grantsByUser_.find(grant->second.caller);
    if (held != grantsByUser_.end()) {
        held->second.erase(grant->second.order);
        if (held->second.empty()) {
            grantsByUser_.erase(held);
        }
    }
    grants_.erase(grant);
}

void ServiceLoop::handleGrant(const ConnectionPtr& connection, const transport::Frame& frame) {
    protocol::Grant grant;
    if (protocol::read(frame.payload, &grant) != kOk) {
        close(connection);
        return;
    }
    sp<LocalObject> object = connection->registrations->objectOf(grant.tag);
    if (!object) {
        return;  // a registration that has ended meanwhile: its claim finds nothing
    }
    // The newest kMaxPendingGrantsPerUser of each calling uid wait: a uid that looks up without
    // claiming pushes out its own, never another's.
    if (const auto held = grantsByUser_.find(grant.uid);
        held != grantsByUser_.end() && held->second.size() >= kMaxPendingGrantsPerUser) {
        forgetGrant(grants_.find(held->second.begin()->second));
    }
    const auto [added, fresh] = grants_.try_emplace(
        grant.ticket, PendingGrant{grant.tag, grant.uid, std::move(object), ++lastGrant_});
    if (!fresh) {
        return;  // the same ticket twice: the first stands
    }
    grantsByUser_[grant.uid].emplace(added->second.order, grant.ticket);
    // A claim may wait for it.
    std::vector<std::weak_ptr<Connection>> parked;
    parked.swap(parkedClaims_);
    for (const std::weak_ptr<Connection>& weak : parked) {
        const ConnectionPtr waiting = weak.lock();
        if (!waiting || !waiting->parked) {
            continue;
        }
        if (waiting->parked->ticket == grant.ticket) {
            loop_.post([this, waiting] { finishClaim(waiting, kOk); });
        } else {
            parkedClaims_.push_back(weak);
        }
    }
}

void ServiceLoop::drainGrants() {
    // Only grants are taken here: the other frames wait, in their order, for the channel's own
    // turn, so that a claim never runs frame dispatch (an offer read now would read its new
    // connection, whose first claim would come back here) and the list is never changed while
    // it is walked.
    std::erase_if(registrationChannels_, [](const std::weak_ptr<Connection>& channel) {
        const ConnectionPtr open = channel.lock();
        return !open || open->closed;
    });
    const std::vector<std::weak_ptr<Connection>> channels = registrationChannels_;
    for (const std::weak_ptr<Connection>& channel : channels) {
        const ConnectionPtr open = channel.lock();
        if (!open || open->closed) {
            continue;
        }
        // An error or the end shows again when the loop reads the channel itself.
        (void)open->reader.fill(open->fd.get(), MSG_DONTWAIT);
        const size_t deferredBefore = open->deferred.size();
        transport::Frame frame;
        while (!open->closed && open->reader.next(&frame) == kOk) {
            if (frame.header.kind == static_cast<uint16_t>(transport::FrameKind::kGrant) &&
                open->deferred.empty()) {
                handleGrant(open, frame);
            } else {
                open->deferred.push_back(std::move(frame));
            }
        }
        if (open->deferred.size() > deferredBefore) {
            loop_.post([this, open] {
                if (!open->closed) {
                    processFrames(open);
                }
            });
        }
    }
}

status_t ServiceLoop::answerConnectionQuery(const sp<LocalObject>& object,
                                            const CallerInfo& requester, Parcel* reply) {
    static LogRateLimit refusedQueries;
    ConnectionPtr opened;
    UniqueFd handedOut;
    if (const status_t status = makePassedConnection(object, requester, &opened, &handedOut);
        status != kOk) {
        return status;
    }
    if (!chargeCaller(*opened)) {
        logDropped(refusedQueries,
                   "refused a connection for a passed reference: its user holds as many as one may",
                   requester);
        return kLimitExceeded;
    }
    if (const status_t status = ParcelTransport::writeConnection(*reply, std::move(handedOut));
        status != kOk) {
        close(opened);  // gives back what chargeCaller counted
        return status;
    }
    add(opened);
    return kOk;
}

void ServiceLoop::givenBack(Connection& connection, uint64_t call) {
    const uid_t uid = connection.caller.uid;
    const bool wasAtBound = handledCallsOf(uid) >= kMaxHandledCallsPerUser;
    connection.callsInHandlers.erase(call);  // gives its charge back
    if (!wasAtBound) {
        return;
    }
    // The user's other connections that stopped at its bound read on: the call given back may
    // have been one of any of them.
    const auto paused = pausedAtUserBound_.find(uid);
    if (paused == pausedAtUserBound_.end()) {
        return;
    }
    std::vector<std::weak_ptr<Connection>> waiting;
    waiting.swap(paused->second);
    pausedAtUserBound_.erase(paused);
    for (const std::weak_ptr<Connection>& weak : waiting) {
        loop_.post([this, weak] {
            if (const ConnectionPtr resumed = weak.lock(); resumed && !resumed->closed) {
                resumed->pausedAtUserBound = false;
                updateBusy(*resumed);
                processFrames(resumed);
            }
        });
    }
}

void ServiceLoop::releaseHeldBack(const ConnectionPtr& connection, uint64_t handle) {
    // The calls that waited for a one-way call on `handle`, in their order, up to the next
    // one-way call, which holds back those after it again.
    const auto waiting = connection->heldBack.find(handle);
    while (waiting != connection->heldBack.end() && !waiting->second.empty() &&
           !connection->closed && connection->oneWayRunning.count(handle) == 0) {
        transport::Frame frame = std::move(waiting->second.front());
        waiting->second.pop_front();
        --connection->heldBackCount;
        handleTransaction(connection, frame);
    }
    if (waiting != connection->heldBack.end() && waiting->second.empty()) {
        connection->heldBack.erase(waiting);
    }
}

void ServiceLoop::updateBusy(Connection& connection) {
    const bool atUserBound = connection.inHandlers > 0 &&
                             handledCallsOf(connection.caller.uid) >= kMaxHandledCallsPerUser;
    connection.busy =
        connection.parked.has_value() ||
        connection.inHandlers + connection.heldBackCount >= kMaxHandledCallsPerConnection ||
        atUserBound;
    if (atUserBound && !connection.pausedAtUserBound) {
        connection.pausedAtUserBound = true;
        pausedAtUserBound_[connection.caller.uid].push_back(connection.self);
    }
}

size_t ServiceLoop::handledCallsOf(uid_t uid) const {
    return ledger_.held(uid, Holding::kHandledCalls);
}

bool ServiceLoop::chargeCaller(Connection& connection) {
    const uid_t uid = connection.caller.uid;
    return exemptFromBounds(uid) || ledger_.take(uid, Holding::kConnections, maxConnectionsPerUser_,
                                                 &connection.connectionCharge);
}

void ServiceLoop::sendReply(const ConnectionPtr& connection, const transport::FrameHeader& request,
                            status_t status, Parcel& reply) {
    if (connection->closed || connection->streamEnded || (request.flags & kInvokeOneWay) != 0) {
        return;  // a peer that has gone reads no reply
    }
    transport::FrameHeader header;
    header.kind = static_cast<uint16_t>(transport::FrameKind::kReply);
    header.code = request.code;
    header.status = status;
    header.call = request.call;
    if (!connection->channel) {
        status = connection->writer.enqueue(header, reply.data(),
                                            std::move(ParcelTransport::descriptors(reply)),
                                            kMaxQueuedReplyBytes);
        if (status == kOk) {
            status = connection->writer.flush(connection->fd.get());
        }
        if (status != kOk && status != kWouldBlock) {
            close(connection);
        }
        return;
    }
    // The objects the reply passes are the caller's to call from the moment it reads them.
    header.objectCount = static_cast<uint32_t>(reply.objectCount());
    exportObjects(*connection, reply, true);
    std::vector<uint8_t> storage;
    if (connection->channel->queueFrame(header, ParcelTransport::payload(reply, &storage),
                                        std::move(ParcelTransport::descriptors(reply)),
                                        kMaxQueuedReplyBytes) != kOk) {
        close(connection);
    }
    // Written once the frames read with its request are handled (processChannelFrames): the
    // replies to one write of the caller go in one write.
}

void ServiceLoop::handleOffer(const ConnectionPtr& connection, transport::Frame& frame) {
    static LogRateLimit lostOffers;
    static LogRateLimit refusedOffers;
    protocol::ConnectionOffer offer;
    if (protocol::read(frame.payload, &offer) != kOk ||
        frame.descriptors.size() + frame.descriptorsLost != 1) {
        close(connection);
        return;
    }
    const CallerInfo caller{static_cast<pid_t>(offer.pid), static_cast<uid_t>(offer.uid),
                            static_cast<gid_t>(offer.gid)};
    if (frame.descriptorsLost != 0) {
        // This process's shortage, not the service manager's word: the registration stands.
        logDropped(lostOffers, "out of descriptors: a caller's connection was lost", caller);
        return;
    }
    // Only a stream tells the loop when its peer ends: anything else, which no service manager
    // offers, is dropped rather than kept open for good.
    if (!transport::isStreamSocket(frame.descriptors.front().get())) {
        return;
    }
    // Tag 0: a connection to the process, whose caller claims its objects one by one. Another
    // tag: a connection to that registration's object alone.
    sp<LocalObject> object;
    if (offer.tag != 0) {
        object = connection->registrations->objectOf(offer.tag);
        if (!object) {
            return;  // a registration that has ended meanwhile: its caller finds it closed
        }
    }
    auto served =
        makeConnection(std::make_shared<CallChannel>(std::move(frame.descriptors.front())),
                       std::move(object), caller);
    served->channel->serve(served);
    if (!chargeCaller(*served)) {
        logDropped(refusedOffers, "refused a connection: its user holds as many as one may",
                   caller);
        return;
    }
    add(served);
    // An offer follows its caller's reply, so the caller has usually written its first request
    // by now: read it at once, not after another wait.
    onEvents(served, EPOLLIN);
}

void ServiceLoop::handleRegistrationEnded(const ConnectionPtr& connection,
                                          const transport::Frame& frame) {
    connection->registrations->onEnded(frame.header.code);
}

void ServiceLoop::updateInterest(Connection& connection) {
    // A busy connection waits for its handler: only its end is noticed (EPOLLHUP comes anyway).
    // So does one whose channel a caller reads or writes: it wakes the loop when it leaves.
    uint32_t wanted = 0;
    if (connection.channel) {
        // Paused first, then whether a caller waits: a caller that starts waiting after that
        // sees the pause and wakes the loop.
        connection.readPaused = connection.busy && !connection.waitingForTurn;
        if (connection.socketFull) {
            wanted = kWriteEvents;
        } else if (readsChannel(connection)) {
            wanted = kReadEvents;
        }
    } else if (!connection.busy) {
        wanted = connection.writer.empty() ? kReadEvents : kWriteEvents;
    }
    if (connection.watched && wanted != connection.events &&
        loop_.modify(connection.descriptor(), wanted) == kOk) {
        connection.events = wanted;
    }
}

void ServiceLoop::close(const ConnectionPtr& connection, bool byPeer) {
    if (connection->closed) {
        return;
    }
    connection->closed = true;
    // Also while busy (asking for no events): the loop must forget the descriptor before it
    // closes, or a later connection given the same number could not be added.
    if (connection->watched) {
        loop_.remove(connection->descriptor());
    }
    connection->fd.reset();
    if (connection->channel) {
        connection->channel->end();
    }
    // The end of a connection releases everything on it: out of the tables first, let go of
    // once no lock is held (an object's destructor may call back into the connection).
    ExportTable::Dropped released = connection->exports.close();
    std::unordered_map<uint64_t, Charge> handled;
    handled.swap(connection->callsInHandlers);
    connection->connectionCharge.release();
    released.clear();
    if (connection->registrations && connection->registrations->onClosed) {
        connection->registrations->onClosed(byPeer);
    }
}

status_t ServiceLoop::setHandlerThreads(size_t count) {
    if (count == 0 || count > kMaxHandlerThreads) {
        return kBadValue;
    }
    // One thread is the loop's own: handlers run there, one at a time.
    return count == 1 ? kOk : handlers_.start(count);
}

int ServiceLoop::join(bool handleTerminationSignals) {
    if (loop_.valid() != kOk) {
        return 1;
    }
    {
        std::lock_guard lock(threadMutex_);
        if (joined_ || std::this_thread::get_id() == loopThread_.get_id()) {
            return 1;
        }
        joined_ = true;
        if (loopThread_.joinable()) {
            // The runtime's thread hands over: what it served, this thread serves from now on.
            loop_.stop();
            loopThread_.join();
        }
    }

    if (handleTerminationSignals) {
        catchTerminationSignals();
        // A caller may hold them blocked until now, so that none is lost before the loop runs.
        unblockTerminationSignals();
    }
    notifyReady();
    tOnLoopThread = true;
    const status_t status = loop_.run();
    tOnLoopThread = false;
    if (handleTerminationSignals) {
        releaseTerminationSignals();
    }
    {
        std::lock_guard lock(threadMutex_);
        joined_ = false;
    }
    return status == kOk ? 0 : 1;
}

}  // namespace velorin::runtime

namespace velorin {

int joinServiceLoop(bool handleTerminationSignals) {
    return runtime::ServiceLoop::instance().join(handleTerminationSignals);
}

void stopServiceLoop() {
    runtime::ServiceLoop::instance().stop();
}

status_t setHandlerThreads(size_t count) {
    return runtime::ServiceLoop::instance().setHandlerThreads(count);
}

void setMaxConnectionsPerUser(size_t connections) {
    runtime::ServiceLoop::instance().setMaxConnectionsPerUser(std::max<size_t>(connections, 1));
}

}  // namespace velorin

namespace velorin::runtime {

uint64_t ServiceLoop::watchInput(UniqueFd fd, std::function<void()> onReadable) {
    const uint64_t key = ++lastWatchKey_;
    loop_.post([this, key, owned = std::make_shared<base::ProcessFd>(std::move(fd)),
                onReadable = std::move(onReadable)] {
        const int watched = owned->get();
        if (loop_.add(watched, EPOLLIN | EPOLLRDHUP,
                      [onReadable](uint32_t /*events*/) { onReadable(); }) != kOk) {
            ::shutdown(watched, SHUT_RDWR);
            onReadable();
            return;
        }
        inputWatches_.emplace(key, std::move(*owned));
    });
    return key;
}

}  // namespace velorin::runtime
