// IncomingCalls: the calls of one served connection in handler threads, and those held back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "runtime/holdings.h"
#include "transport/frame.h"
#include "velorin/service.h"

namespace velorin::runtime {

// Transactions of one connection, and of one calling uid, that may be in handler threads at once
// (or held back behind a one-way call); past them the loop reads no more of that connection until
// one returns, and the caller's further requests wait in its socket. Other callers go on.
inline constexpr size_t kMaxHandledCallsPerConnection = kMaxHandlerThreads;
inline constexpr size_t kMaxHandledCallsPerUser = 4 * kMaxHandlerThreads;

// Two-way calls of one connection run side by side (each caller waits for its own reply), so a
// slow one holds up no other, and a call that its handler kept to answer later counts as one in a
// handler until it is answered; a one-way call keeps the calls after it on the same object waiting,
// in their order, until it returns, so that what its caller sends after it runs after it. Each
// call in a handler is charged to its caller's uid until it returns, and its number is taken
// meanwhile. The loop's thread alone uses it.
class IncomingCalls {
  public:
    // Holds `frame` back when a one-way call runs on its object: true when it was.
    bool holdBack(transport::Frame& frame);
    // A call goes to a handler: false when its number is that of a call in a handler already
    // (two calls in flight under one number, whose replies could not be told apart).
    bool enter(uint64_t call, uint64_t handle, bool oneWay, Charge charge);
    // It returned: its number and charge are given back.
    void leave(uint64_t call, uint64_t handle, bool oneWay);
    // Its handler returned and kept it, to answer it later: it stays, number and charge, until
    // it is answered (leave); a one-way call no longer holds back those after it. False when it
    // is not in a handler (the connection's end took it).
    bool keep(uint64_t call, uint64_t handle, bool oneWay);
    bool isKept(uint64_t call) const { return kept_.count(call) != 0; }
    // The kept calls out, for a caller that has gone: their charges are given back.
    size_t dropKept();
    // The next call held back on `handle`, once no one-way call runs on it.
    bool takeHeldBack(uint64_t handle, transport::Frame* frame);

    size_t inHandlers() const { return inHandlers_.size(); }
    size_t heldBack() const { return heldBackCount_; }
    // At the connection's bound: it reads no more until one returns.
    bool atBound() const { return inHandlers() + heldBack() >= kMaxHandledCallsPerConnection; }
    bool empty() const { return inHandlers_.empty() && heldBackCount_ == 0; }
    size_t kept() const { return kept_.size(); }
    // Everything out, for the connection's end: the charges go with what is returned.
    std::unordered_map<uint64_t, Charge> takeAll();

  private:
    std::unordered_map<uint64_t, Charge> inHandlers_;  // by call number
    std::unordered_set<uint64_t> oneWayRunning_;       // the objects, by handle
    std::unordered_set<uint64_t> kept_;                // calls in inHandlers_ that were kept
    std::unordered_map<uint64_t, std::deque<transport::Frame>> heldBack_;
    size_t heldBackCount_ = 0;
};

}  // namespace velorin::runtime
