// Stopping when unused: the loop's tables of handles say whether any other process holds a
// reference to an object of this one.
#include <algorithm>
#include <utility>

#include "runtime/served_connection.h"
#include "runtime/service_loop.h"

namespace velorin::runtime {

namespace {

// How often the loop looks, against the time asked for: often enough that a stop comes within a
// quarter of it late, never more than once a second nor a hundred times.
std::chrono::milliseconds checkPeriod(std::chrono::milliseconds idleFor) {
    return std::clamp(idleFor / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

}  // namespace

void ServiceLoop::stopWhenIdle(std::chrono::milliseconds idleFor, std::function<void()> onIdle) {
    loop_.post([this, idleFor, onIdle = std::move(onIdle)]() mutable {
        idleStop_.idleFor = idleFor;
        idleStop_.onIdle = std::move(onIdle);
        idleStop_.idleSince.reset();
        ++idleStop_.generation;
        checkIdle();
    });
    ensureServing();
}

bool ServiceLoop::anyoneHolds() {
    std::erase_if(served_, [](const std::weak_ptr<Connection>& weak) {
        const ConnectionPtr connection = weak.lock();
        return !connection || connection->closed();
    });
    // A connection offered just now is its caller's, who claims its ticket next.
    const auto freshSince = std::chrono::steady_clock::now() - kFreshOfferHold;
    return std::any_of(served_.begin(), served_.end(), [&](const std::weak_ptr<Connection>& weak) {
        const ConnectionPtr connection = weak.lock();
        return connection && (!connection->exports.empty() || !connection->calls.empty() ||
                              connection->offeredAt > freshSince);
    });
}

void ServiceLoop::checkIdle() {
    if (idleStop_.idleFor.count() == 0) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (anyoneHolds()) {
        idleStop_.idleSince.reset();
    } else if (!idleStop_.idleSince) {
        idleStop_.idleSince = now;
    } else if (now - *idleStop_.idleSince >= idleStop_.idleFor) {
        // Once: the service decides what comes next. Run with no lock of the runtime held.
        std::function<void()> onIdle = std::move(idleStop_.onIdle);
        idleStop_ = IdleStop{{}, {}, std::nullopt, idleStop_.generation + 1};
        if (onIdle) {
            onIdle();
        } else {
            stop();
        }
        return;
    }
    loop_.schedule(checkPeriod(idleStop_.idleFor), [this, generation = idleStop_.generation] {
        if (generation == idleStop_.generation) {
            checkIdle();
        }
    });
}

}  // namespace velorin::runtime

namespace velorin {

status_t stopWhenIdle(std::chrono::milliseconds idleFor, std::function<void()> onIdle) {
    if (idleFor <= std::chrono::milliseconds(0) || idleFor > std::chrono::hours(24)) {
        return kBadValue;
    }
    runtime::ServiceLoop::instance().stopWhenIdle(idleFor, std::move(onIdle));
    return kOk;
}

}  // namespace velorin
