// Calls in: a transaction handed to its object, on the loop or in a handler thread, within the
// bounds of its connection and user, and its reply.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "parcel/parcel_transport.h"
#include "runtime/call_deadline.h"
#include "runtime/kept_call.h"
#include "runtime/served_connection.h"
#include "runtime/service_loop.h"
#include "transport/frame_io.h"
#include "velorin/binder.h"
#include "velorin/parcel.h"
#include "velorin/text_output.h"

namespace velorin::runtime {

namespace {

// Runs a transaction's handler (or the runtime's answer) into `reply`, within the caller's
// deadline; its status. `*kept` is the call when the handler kept it to answer later.
status_t dispatchTransaction(const sp<LocalObject>& object, const transport::FrameHeader& request,
                             const CallerInfo& caller, CallDeadline deadline, const Parcel& data,
                             Parcel* reply, std::shared_ptr<KeptCallState>* kept) {
    CallContext context;
    context.caller = caller;
    context.flags = request.flags;
    context.descriptorsReceived = data.descriptorCount();
    context.deadline = deadline;
    const CallKeeper keeper(context);
    status_t status = kOk;
    {
        const CallDeadlineScope scope(deadline);
        status = object->dispatch(request.code, data, reply, context);
    }
    if (reply->errorState() != kOk) {
        status = reply->errorState();
        reply->clear();
    }
    *kept = keeper.kept();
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
        handleClaim(connection, request, frame.payload, caller.uid);
        return;
    }
    if (request.code == kLivenessProbeCode) {
        Parcel none;
        sendReply(connection, request, kOk, none);  // whatever the handle: the process is there
        return;
    }
    if (connection->calls.holdBack(frame)) {
        return;  // after a one-way call on the same object: it runs once that one has returned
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
    // From when the loop took the call: the caller's time left, as it was when the call went.
    const CallDeadline deadline =
        deadlineFromWire(request.status, std::chrono::steady_clock::now());
    if (request.code == kNewConnectionCode) {
        // The runtime's own answer, on the loop's thread, which keeps the count of connections.
        status = answerConnectionQuery(object, caller, &reply);
    } else if (handlers_.threads() > 0 && request.code != kTokenQueryCode) {
        // The token query is the runtime's own answer: it never waits for a handler thread.
        runInHandlerThread(connection, request, object, caller, deadline, std::move(data));
        return;
    } else {
        // What waits to go must not wait for a handler, which may take long; the token query,
        // which the runtime answers, goes with the replies before it.
        if (request.code != kTokenQueryCode && !flushChannel(connection)) {
            return;
        }
        // The reference above holds the object while its handler runs.
        std::shared_ptr<KeptCallState> kept;
        status = dispatchTransaction(object, request, caller, deadline, data, &reply, &kept);
        if (kept && !kept->handOver(keptAnswer(connection, request), &status, &reply)) {
            // Counted from now on as a call in a handler, until it is answered.
            if (!enterCall(connection, request, false, caller)) {
                return;
            }
            keepCall(connection, request, false);
            return;
        }
    }
    sendReply(connection, request, status, reply);
}

bool ServiceLoop::enterCall(const ConnectionPtr& connection, const transport::FrameHeader& request,
                            bool oneWay, const CallerInfo& caller) {
    Charge charge;
    (void)Charge::take(accounts_, connection->caller.uid, Holding::kHandledCalls, 1, &charge);
    if (!connection->calls.enter(request.call, request.handle, oneWay, std::move(charge))) {
        // Two calls in flight under one number: their replies could not be told apart.
        static LogRateLimit reusedNumbers;
        logDropped(reusedNumbers, "ended a connection that reused the number of a call in flight",
                   caller);
        close(connection);
        return false;
    }
    return true;
}

void ServiceLoop::runInHandlerThread(const ConnectionPtr& connection,
                                     const transport::FrameHeader& request,
                                     const sp<LocalObject>& object, const CallerInfo& caller,
                                     CallDeadline deadline, Parcel data) {
    const bool oneWay = (request.flags & kInvokeOneWay) != 0;
    if (!enterCall(connection, request, oneWay, caller)) {
        return;
    }
    handlers_.submit(connection->caller.uid, [this, connection, request, object, caller, deadline,
                                              oneWay,
                                              data = std::make_shared<Parcel>(std::move(data))] {
        auto answer = std::make_shared<Parcel>();
        std::shared_ptr<KeptCallState> kept;
        const status_t result =
            dispatchTransaction(object, request, caller, deadline, *data, answer.get(), &kept);
        // Back on the loop's thread, which owns the connection's tables.
        loop_.post([this, connection, request, result, answer, oneWay, kept] {
            status_t status = result;
            if (kept && !kept->handOver(keptAnswer(connection, request), &status, answer.get())) {
                keepCall(connection, request, oneWay);
                if (!connection->closed()) {
                    processFrames(connection);
                }
                return;
            }
            givenBack(*connection, request.call, request.handle, oneWay);
            sendReply(connection, request, status, *answer);
            if (oneWay) {
                releaseHeldBack(connection, request.handle);
            }
            if (!connection->closed()) {
                processFrames(connection);
            }
        });
    });
}

void ServiceLoop::keepCall(const ConnectionPtr& connection, const transport::FrameHeader& request,
                           bool oneWay) {
    const bool held = connection->calls.keep(request.call, request.handle, oneWay);
    if (held && connection->stage != Connection::Stage::kServing) {
        // Its caller has gone: it would be answered into nothing, and counts no longer.
        givenBack(*connection, request.call, request.handle, false);
    }
    if (oneWay) {
        releaseHeldBack(connection, request.handle);
    }
}

KeptCallState::Deliver ServiceLoop::keptAnswer(const ConnectionPtr& connection,
                                               const transport::FrameHeader& request) {
    return [this, weak = std::weak_ptr<Connection>(connection), request](status_t status,
                                                                         Parcel reply) {
        auto answer = std::make_shared<Parcel>(std::move(reply));
        loop_.post([this, weak, request, status, answer] {
            const ConnectionPtr served = weak.lock();
            if (!served || served->closed() || !served->calls.isKept(request.call)) {
                return;  // its caller has gone, and with it the call's charge
            }
            givenBack(*served, request.call, request.handle, false);
            sendReply(served, request, status, *answer);
            processFrames(served);
        });
    };
}

void ServiceLoop::dropKept(Connection& connection) {
    const uid_t uid = connection.caller.uid;
    const bool wasAtBound = handledCallsOf(uid) >= kMaxHandledCallsPerUser;
    if (connection.calls.dropKept() > 0) {
        resumeAtUserBound(uid, wasAtBound);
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

void ServiceLoop::givenBack(Connection& connection, uint64_t call, uint64_t handle, bool oneWay) {
    const uid_t uid = connection.caller.uid;
    const bool wasAtBound = handledCallsOf(uid) >= kMaxHandledCallsPerUser;
    connection.calls.leave(call, handle, oneWay);  // gives its charge back
    resumeAtUserBound(uid, wasAtBound);
}

void ServiceLoop::resumeAtUserBound(uid_t uid, bool wasAtBound) {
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
            if (const ConnectionPtr resumed = weak.lock(); resumed && !resumed->closed()) {
                resumed->pausedAtUserBound = false;
                processFrames(resumed);
            }
        });
    }
}

void ServiceLoop::releaseHeldBack(const ConnectionPtr& connection, uint64_t handle) {
    // The calls that waited for a one-way call on `handle`, in their order, up to the next
    // one-way call, which holds back those after it again.
    transport::Frame frame;
    while (!connection->closed() && connection->calls.takeHeldBack(handle, &frame)) {
        handleTransaction(connection, frame);
    }
}

bool ServiceLoop::busy(Connection& connection) {
    const bool atUserBound = connection.calls.inHandlers() > 0 &&
                             handledCallsOf(connection.caller.uid) >= kMaxHandledCallsPerUser;
    if (atUserBound && !connection.pausedAtUserBound) {
        // Read on once the user's bound frees a call, whichever connection of it returns one.
        connection.pausedAtUserBound = true;
        pausedAtUserBound_[connection.caller.uid].push_back(connection.self);
    }
    return connection.calls.atBound() || atUserBound;
}

size_t ServiceLoop::handledCallsOf(uid_t uid) const {
    return accounts_.held(uid, Holding::kHandledCalls);
}

bool ServiceLoop::chargeCaller(Connection& connection) {
    const uid_t uid = connection.caller.uid;
    accounts_.setLimit(Holding::kConnections, maxConnectionsPerUser_);
    return exemptFromBounds(uid) ||
           Charge::take(accounts_, uid, Holding::kConnections, 1, &connection.connectionCharge);
}

void ServiceLoop::sendReply(const ConnectionPtr& connection, const transport::FrameHeader& request,
                            status_t status, Parcel& reply) {
    if (connection->closed() || connection->streamEnded() || (request.flags & kInvokeOneWay) != 0) {
        return;  // a peer that has gone reads no reply
    }
    transport::FrameHeader header;
    header.kind = static_cast<uint16_t>(transport::FrameKind::kReply);
    header.code = request.code;
    header.status = status;
    header.call = request.call;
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

}  // namespace velorin::runtime
