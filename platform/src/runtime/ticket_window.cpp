/*
 * Lets each ticket be used once by the uid it was made for. A claim passes the key check, then the
 * expiry check on the service manager's clock, then the uid's record of used serials, which it
 * joins on success. Records go as they expire, through the uid's own claims and a sweep that claim
 * itself starts, so no timer is needed.
 */
#include "runtime/ticket_window.h"

#include <algorithm>

namespace velorin::runtime {

namespace {

// How often every uid's remembered claims are swept, not only the claimant's.
constexpr uint64_t kSweepIntervalMs = 1000;

}  // namespace

uint64_t TicketWindow::managerClockMs(Clock::time_point now, std::chrono::milliseconds offset) {
    const auto local =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    const auto manager = local + offset;
    // A negative sum would wrap to a huge unsigned time, at which every ticket looks expired.
    return manager.count() < 0 ? 0 : static_cast<uint64_t>(manager.count());
}

TicketCheck TicketWindow::claim(const protocol::Ticket& ticket, uint32_t tag, uid_t uid,
                                Clock::time_point now) {
    protocol::TicketStamp stamp;
    // Checked before any bookkeeping, so a ticket that fails here adds no entry to byUser_.
    if (!protocol::checkTicket(key_, ticket, tag, static_cast<uint32_t>(uid), &stamp)) {
        return TicketCheck::kNotThisKey;
    }
    const uint64_t nowMs = managerClockMs(now, clockOffset_);
    if (nowMs >= nextSweepMs_) {
        sweep(nowMs);
        nextSweepMs_ = nowMs + kSweepIntervalMs;
    }
    if (stamp.expiresMs <= nowMs) {
        return TicketCheck::kRefused;
    }
    Claimed& claimed = byUser_[uid];
    forgetExpired(claimed, nowMs);
    // The emplace fails for a serial already recorded, which is how a second claim is refused.
    if (stamp.serial <= claimed.floor ||
        !claimed.expiryBySerial.emplace(stamp.serial, stamp.expiresMs).second) {
        if (claimed.expiryBySerial.empty() && claimed.floorExpiresMs <= nowMs) {
            byUser_.erase(uid);
        }
        return TicketCheck::kRefused;
    }
    // Claim 16385 pushes out the lowest serial: if that is 7, the floor becomes 7 and serials up
    // to 7 are refused.
    if (claimed.expiryBySerial.size() > kMaxClaimsRememberedPerUser) {
        const auto oldest = claimed.expiryBySerial.begin();
        claimed.floor = oldest->first;
        claimed.floorExpiresMs = std::max(claimed.floorExpiresMs, oldest->second);
        claimed.expiryBySerial.erase(oldest);
    }
    return TicketCheck::kClaimed;
}

void TicketWindow::forgetExpired(Claimed& claimed, uint64_t nowMs) {
    // Serials grow with time, so the expired are at the front, as a rule; one that is not waits
    // for those before it, which bounds nothing but its own memory by a few entries.
    auto& expiry = claimed.expiryBySerial;
    while (!expiry.empty() && expiry.begin()->second <= nowMs) {
        expiry.erase(expiry.begin());
    }
}

void TicketWindow::sweep(uint64_t nowMs) {
    for (auto entry = byUser_.begin(); entry != byUser_.end();) {
        forgetExpired(entry->second, nowMs);
        // Erasing an entry resets its floor to 0, so it must stay until the floor's expiry has
        // passed, or a forgotten serial could be claimed again.
        if (entry->second.expiryBySerial.empty() && entry->second.floorExpiresMs <= nowMs) {
            entry = byUser_.erase(entry);
        } else {
            ++entry;
        }
    }
}

size_t TicketWindow::rememberedFor(uid_t uid) const {
    const auto found = byUser_.find(uid);
    return found == byUser_.end() ? 0 : found->second.expiryBySerial.size();
}

size_t TicketWindow::remembered() const {
    size_t all = 0;
    for (const auto& [uid, claimed] : byUser_) {
        all += claimed.expiryBySerial.size();
    }
    return all;
}

}  // namespace velorin::runtime
