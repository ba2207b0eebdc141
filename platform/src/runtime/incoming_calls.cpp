/*
 * Follows a connection's calls from entry to answer. enter() files a call's charge under its
 * number, and a one-way call marks its handle too. While the mark stands, holdBack() queues frames
 * for that handle; leave() or keep() lifts it, and takeHeldBack() then yields them in order.
 */
#include "runtime/incoming_calls.h"

#include <utility>

namespace velorin::runtime {

// Moves from `frame` only when it returns true; otherwise the caller still has it whole.
bool IncomingCalls::holdBack(transport::Frame& frame) {
    if (oneWayRunning_.count(frame.header.handle) == 0) {
        return false;
    }
    heldBack_[frame.header.handle].push_back(std::move(frame));
    ++heldBackCount_;
    return true;
}

bool IncomingCalls::enter(uint64_t call, uint64_t handle, bool oneWay, Charge charge) {
    if (!inHandlers_.try_emplace(call, std::move(charge)).second) {
        return false;
    }
    if (oneWay) {
        oneWayRunning_.insert(handle);
    }
    return true;
}

void IncomingCalls::leave(uint64_t call, uint64_t handle, bool oneWay) {
    inHandlers_.erase(call);
    kept_.erase(call);
    if (oneWay) {
        oneWayRunning_.erase(handle);
    }
}

bool IncomingCalls::keep(uint64_t call, uint64_t handle, bool oneWay) {
    if (oneWay) {
        oneWayRunning_.erase(handle);
    }
    if (inHandlers_.count(call) == 0) {
        return false;
    }
    kept_.insert(call);
    return true;
}

size_t IncomingCalls::dropKept() {
    const size_t dropped = kept_.size();
    for (const uint64_t call : kept_) {
        inHandlers_.erase(call);
    }
    kept_.clear();
    return dropped;
}

bool IncomingCalls::takeHeldBack(uint64_t handle, transport::Frame* frame) {
    // Asked again for each frame: if the one just taken was a one-way call that has entered, the
    // rest wait for it in turn.
    if (oneWayRunning_.count(handle) != 0) {
        return false;
    }
    const auto waiting = heldBack_.find(handle);
    if (waiting == heldBack_.end()) {
        return false;
    }
    *frame = std::move(waiting->second.front());
    waiting->second.pop_front();
    --heldBackCount_;
    // No empty queue stays, so front() above has a frame whenever the handle is found.
    if (waiting->second.empty()) {
        heldBack_.erase(waiting);
    }
    return true;
}

std::unordered_map<uint64_t, Charge> IncomingCalls::takeAll() {
    std::unordered_map<uint64_t, Charge> taken;
    taken.swap(inHandlers_);
    oneWayRunning_.clear();
    kept_.clear();
    heldBack_.clear();
    heldBackCount_ = 0;
    return taken;
}

}  // namespace velorin::runtime
