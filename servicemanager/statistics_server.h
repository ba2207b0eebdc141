// The daemon's own object: the statistics (statistics.vif), served under kStatisticsName over
// connections that the daemon makes for it as it makes them for any service, on its loop.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>

#include "protocol/service_manager_protocol.h"
#include "transport/event_loop.h"
#include "transport/frame_io.h"
#include "transport/socket.h"
#include "user_accounts.h"
#include "velorin/parcel.h"
#include "velorin/status.h"
#include "velorin/unique_fd.h"

namespace velorin::servicemanager {

inline constexpr const char* kStatisticsName = "velorin.servicemanager.statistics";
inline constexpr const char* kStatisticsToken = "velorin.servicemanager.IStatistics";
// The handle of the statistics on their connections: the tag of their registration.
inline constexpr uint32_t kStatisticsHandle = 1;
// The process key that lookups of the statistics give: random with the top bit set, which no
// start time reaches (process_key.h), new at each start of the daemon, so that a client's
// connection to an earlier daemon's statistics is never taken for one to this daemon's, and
// distinct from every registrant's even where one runs in the daemon's own process (its tests).
protocol::ProcessKey newStatisticsProcessKey(const protocol::Ticket& random);
// The code of the description query, which the object answers with its declarations.
inline constexpr uint32_t kDescriptionCode = 0x5F494446;
// Tickets kept per user for claims to come: a user's lookups beyond this forget its oldest.
inline constexpr size_t kMaxStatisticsTicketsPerUser = 64;

// A lookup of the statistics gives a ticket as any lookup does; a connect request to the daemon's
// own process gives a connection whose daemon end is served here: a claim of the ticket, then
// calls (the token query, the description query, the interface's methods), each answered at once.
// A connection is charged to the user that asked for it as a client connection is; it reads no
// further request while a reply waits, and a peer that breaks the protocol is disconnected.
class StatisticsServer {
  public:
    // Writes the reply to a method call of `caller` (its interface token read already).
    using Answer = std::function<status_t(const transport::PeerCredentials& caller, uint32_t code,
                                          const Parcel& data, Parcel* reply)>;

    StatisticsServer(transport::EventLoop& loop, UserAccounts& accounts, Answer answer);
    ~StatisticsServer();
    StatisticsServer(const StatisticsServer&) = delete;
    StatisticsServer& operator=(const StatisticsServer&) = delete;

    // Keeps `caller`'s ticket for its claim.
    void grant(const protocol::Ticket& ticket, const transport::PeerCredentials& caller);
    // Serves `end`, a connection that `caller` asked for. kLimitExceeded past its connections.
    status_t serve(UniqueFd end, const transport::PeerCredentials& caller);
    size_t connections() const { return connections_.size(); }

  private:
    struct Connection;

    void onEvent(uint64_t id);
    // Answers what the connection has sent, until a reply has to wait; false when it has ended.
    bool serveRequests(Connection& connection);
    status_t answer(Connection& connection, const transport::Frame& frame, Parcel* reply);
    bool claim(Connection& connection, std::span<const uint8_t> ticket);
    void drop(uint64_t id);

    transport::EventLoop& loop_;
    UserAccounts& accounts_;
    Answer answer_;
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
    std::map<uid_t, std::deque<protocol::Ticket>> tickets_;
    uint64_t nextConnection_ = 1;
};

}  // namespace velorin::servicemanager
