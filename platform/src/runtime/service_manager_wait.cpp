// ServiceManagerProxy::waitForService: a watch of the name on a connection of its own to the
// service manager, then a lookup, then the watch's events until one brings the name. The caller's
// thread waits in poll on the watch channel, never on the service loop.
#include <algorithm>
#include <chrono>
#include <thread>

#include "runtime/service_manager_proxy.h"
#include "transport/frame_io.h"
#include "transport/socket.h"

namespace velorin::runtime {
namespace {

using Clock = std::chrono::steady_clock;

// Pause between attempts to reach a service manager that is not there (one that restarts): short
// beside the time one takes to start.
constexpr std::chrono::milliseconds kReconnectInterval{20};

// The tag of the one watch on a waiting connection's channel.
constexpr uint32_t kWaitTag = 1;

Clock::time_point deadlineAfter(std::chrono::milliseconds limit) {
    const Clock::time_point now = Clock::now();
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    return limit >= room ? Clock::time_point::max() : now + limit;
}

// Waits for an event of the watch on `channel` that says the name is registered now: kOk,
// kTimedOut at `deadline`, kDeadObject when the channel ends, kProtocolError for a frame that is
// not an event.
status_t awaitRegistration(int channel, transport::FrameReader& reader,
                           Clock::time_point deadline) {
    for (;;) {
        transport::Frame frame;
        const status_t status = reader.receiveFrame(channel, &frame, deadline);
        if (status == kTimedOut) {
            return kTimedOut;
        }
        if (status != kOk) {
            return kDeadObject;
        }
        protocol::WatchEvent event;
        if (protocol::read(frame, &event) != kOk || event.tag != kWaitTag) {
            return kProtocolError;
        }
        if (event.change != protocol::NameChange::kEnded) {
            return kOk;
        }
    }
}

}  // namespace

sp<IBinder> ServiceManagerProxy::waitForService(const String16& name,
                                                std::chrono::milliseconds limit, status_t* status) {
    if (ServiceManagerProxy* heir = heirInChild()) {
        return heir->waitForService(name, limit, status);
    }
    const Clock::time_point deadline = deadlineAfter(limit);
    sp<IBinder> object;
    status_t result = kOk;
    for (;;) {
        result = waitOnce(name, deadline, &object);
        if (result != kDeadObject && result != kNoServiceManager) {
            break;
        }
        // The service manager ended meanwhile, or is not back yet: another may come in time.
        const Clock::duration left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            result = result == kNoServiceManager ? kNoServiceManager : kTimedOut;
            break;
        }
        if (result == kNoServiceManager) {
            std::this_thread::sleep_for(std::min<Clock::duration>(left, kReconnectInterval));
        }
    }
    if (status != nullptr) {
        *status = result;
    }
    return object;
}

status_t ServiceManagerProxy::waitOnce(const String16& name, Clock::time_point deadline,
                                       sp<IBinder>* object) {
    UniqueFd connection;
    if (transport::connectTo(path_, &connection) != kOk) {
        return kNoServiceManager;
    }
    // The watch's own connection, which its channel ends with; lookups go through this proxy.
    const auto own = sp<ServiceManagerProxy>::make(path_, std::move(connection));
    UniqueFd channel;
    uint64_t opened = 0;
    uint64_t watched = 0;
    status_t status = own->openWatchChannel(&channel, &opened);
    if (status == kOk) {
        status = own->watchOnChannel(name, kWaitTag, &watched);
    }
    // A connection that ended in between has taken the channel with it.
    if ((status == kOk && watched != opened) || status == kInvalidOperation) {
        status = kDeadObject;
    }
    if (status != kOk) {
        return status;
    }
    transport::FrameReader reader;
    reader.limitFrameBytes(protocol::kWatchEventFrameBytes);
    reader.limitQueuedDescriptors(0);
    // Watched first, looked up then: a registration from now on has its event on the way.
    for (;;) {
        status_t found = kOk;
        *object = findService(name, &found);
        if (*object) {
            return kOk;
        }
        if (found != kOk && found != kDeadObject && found != kNoServiceManager &&
            found != kProtocolError) {
            return found;  // a refusal; a service manager that has gone ends the channel too
        }
        if (const status_t waited = awaitRegistration(channel.get(), reader, deadline);
            waited != kOk) {
            return waited;
        }
    }
}

}  // namespace velorin::runtime
