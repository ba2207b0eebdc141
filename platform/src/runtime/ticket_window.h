// TicketWindow: the tickets of one registration channel, checked by this process with the key
// that the service manager gave it with the channel (protocol/ticket.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>

#include "protocol/service_manager_protocol.h"
#include "protocol/ticket.h"

namespace velorin::runtime {

// Tickets of one calling uid that a channel remembers as claimed until they expire, so that none
// is claimed twice. Past it the uid's oldest is forgotten, and every ticket of that uid made
// before it (by the channel's count) is refused from then on: its own older, unclaimed tickets
// alone, never another user's. A uid claims this many within a ticket's life only by looking the
// service up as often; the memory it costs is about 64 bytes each.
inline constexpr size_t kMaxClaimsRememberedPerUser = 16384;

// What became of a claim.
enum class TicketCheck {
    kNotThisKey,  // made with another key, or for another tag or uid, or made up
    kRefused,     // this key's, but expired, claimed before or older than its uid's floor
    kClaimed,     // good, and now used up
};

// A ticket is good once, for the tag and uid it was made for, until it expires on the service
// manager's clock (read here as the steady clock with the offset measured at registration). The
// loop's thread alone uses it.
class TicketWindow {
  public:
    using Clock = std::chrono::steady_clock;
    // `clockOffset`: the service manager's clock minus this process's steady clock.
    TicketWindow(const protocol::ChannelKey& key, std::chrono::milliseconds clockOffset)
        : key_(key), clockOffset_(clockOffset) {}

    TicketCheck claim(const protocol::Ticket& ticket, uint32_t tag, uid_t uid,
                      Clock::time_point now = Clock::now());
    // The tickets remembered for `uid`, and for every uid.
    size_t rememberedFor(uid_t uid) const;
    size_t remembered() const;

    // The service manager's clock, as `now` reads on it.
    static uint64_t managerClockMs(Clock::time_point now, std::chrono::milliseconds offset);

  private:
    struct Claimed {
        std::map<uint64_t, uint64_t> expiryBySerial;
        uint64_t floor = 0;           // tickets up to this serial are refused
        uint64_t floorExpiresMs = 0;  // and expire by then, as a rule
    };
    // Forgets what has expired by `nowMs`, for `uid` (or, at most once a second, for every uid).
    void forgetExpired(Claimed& claimed, uint64_t nowMs);
    void sweep(uint64_t nowMs);

    protocol::ChannelKey key_;
    std::chrono::milliseconds clockOffset_;
    std::unordered_map<uid_t, Claimed> byUser_;
    uint64_t nextSweepMs_ = 0;
};

}  // namespace velorin::runtime
