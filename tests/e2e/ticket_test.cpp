// A lookup's ticket, which the serving process checks itself with the key of its registration's
// channel: good for the user who looked the name up alone, once, before it expires, and only with
// the keys of the daemon that made it; a key that a service leaks opens its own registrations
// alone. Each case runs the real daemon and a real service, and attackers as real processes.
#include "protocol/ticket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "client.h"
#include "system.h"
#include "wire.h"

namespace velorin::e2e {
namespace {

const UserIdentity kNobody{65534, 65534};

// A lookup of `name` on a connection of its own, and a connection to its process.
struct Lookup {
    WireConnection manager;
    protocol::FindReply found;
    UniqueFd socket;
};

::testing::AssertionResult lookUp(const System& system, const char* name, Lookup* lookup) {
    lookup->manager = WireConnection::to(system.socketPath());
    if (lookup->manager.lookUp(String16(name), &lookup->found) != kOk || !lookup->found.found) {
        return ::testing::AssertionFailure() << "\"" << name << "\" was not found";
    }
    if (lookup->manager.connect(lookup->found.process, &lookup->socket) != kOk) {
        return ::testing::AssertionFailure() << "no connection to the process of " << name;
    }
    return ::testing::AssertionSuccess();
}

// The daemon (with `arguments`) and the echo service on `system`.
void startEcho(System& system, const std::vector<std::string>& arguments = {}) {
    system.startServiceManager(arguments);
    system.startTestService("echo", {"--echo"});
}

// The connection of `lookup`, spoken frame by frame.
WireConnection connectionOf(Lookup& lookup) {
    return WireConnection(std::move(lookup.socket), lookup.found.handle);
}

// A ticket that root learned is worth nothing to another user (the attacker, a process of that
// user with a connection of its own to the service), and its refusal uses nothing up: root claims
// it after.
TEST(Tickets, AStolenTicketIsWorthNothingToAnotherUserAndStaysItsOwners) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to claim as another user";
    }
    System system;
    startEcho(system);
    Lookup root;
    ASSERT_TRUE(lookUp(system, "echo", &root));

    // nobody learns root's ticket, as a file root left readable would give it away.
    const std::string ticketPath = system.dir().file("ticket");
    writeFile(ticketPath, std::string(reinterpret_cast<const char*>(root.found.ticket.data()),
                                      root.found.ticket.size()));
    ::chmod(ticketPath.c_str(), 0644);
    const int stolen = runClient(
        system,
        [&](ServiceManager&) {
            const std::string text = readFile(ticketPath);
            protocol::Ticket ticket{};
            if (text.size() != ticket.size()) {
                return 1;
            }
            std::copy(text.begin(), text.end(), ticket.begin());
            Lookup mine;
            if (!lookUp(system, "echo", &mine)) {
                return 2;
            }
            WireConnection thief(std::move(mine.socket), root.found.handle);
            return thief.claim(root.found.handle, ticket) == kUnknownObject ? 0 : 3;
        },
        &kNobody);
    EXPECT_EQ(stolen, 0) << "1: no ticket read; 2: no connection; 3: the claim was not refused";

    WireConnection owner = connectionOf(root);
    EXPECT_EQ(owner.claim(root.found.handle, root.found.ticket), kOk);
}

// A ticket is good once: a replay on the same connection or another of the same user is refused,
// and a later lookup's ticket is good.
TEST(Tickets, AReplayedTicketIsRefused) {
    System system;
    startEcho(system);
    Lookup first;
    ASSERT_TRUE(lookUp(system, "echo", &first));
    const uint64_t handle = first.found.handle;
    WireConnection one = connectionOf(first);
    ASSERT_EQ(one.claim(handle, first.found.ticket), kOk);
    EXPECT_EQ(one.claim(handle, first.found.ticket), kUnknownObject);

    Lookup second;
    ASSERT_TRUE(lookUp(system, "echo", &second));
    WireConnection other = connectionOf(second);
    EXPECT_EQ(other.claim(handle, first.found.ticket), kUnknownObject) << "on another connection";
    EXPECT_EQ(other.claim(handle, second.found.ticket), kOk);
}

// A ticket expires after the daemon's ticket life (here its least, one second): claimed later, it
// is refused, and a fresh lookup's is good.
TEST(Tickets, AnExpiredTicketIsRefused) {
    System system;
    startEcho(system, {"--ticket-life", "1"});
    Lookup late;
    ASSERT_TRUE(lookUp(system, "echo", &late));
    const auto lookedUp = std::chrono::steady_clock::now();
    Lookup fresh;
    ASSERT_TRUE(lookUp(system, "echo", &fresh));
    // Waiting out the life is what this case is about.
    while (std::chrono::steady_clock::now() < lookedUp + std::chrono::milliseconds(1100)) {
        ::usleep(20'000);
    }
    const uint64_t handle = late.found.handle;
    WireConnection claimant = connectionOf(late);
    EXPECT_EQ(claimant.claim(handle, late.found.ticket), kUnknownObject);
    Lookup again;
    ASSERT_TRUE(lookUp(system, "echo", &again));
    EXPECT_EQ(claimant.claim(handle, again.found.ticket), kOk);
}

// A new daemon gives the re-registered service new keys: a ticket of the old one is refused
// cleanly, and the connection serves on with a ticket of the new one.
TEST(Tickets, ATicketOfADaemonThatEndedIsRefusedAfterItsRestart) {
    System system;
    startEcho(system);
    Lookup before;
    ASSERT_TRUE(lookUp(system, "echo", &before));
    const uint64_t handle = before.found.handle;
    WireConnection kept = connectionOf(before);
    system.stopServiceManager();
    system.startServiceManager();
    // The service registers again, after a short pause of its own.
    Lookup after;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!lookUp(system, "echo", &after) && std::chrono::steady_clock::now() < limit) {
        ::usleep(20'000);
    }
    ASSERT_TRUE(after.found.found) << "the service did not register again";
    EXPECT_EQ(kept.claim(handle, before.found.ticket), kUnknownObject);
    EXPECT_EQ(kept.claim(after.found.handle, after.found.ticket), kOk);
}

// The key of a channel opens that channel's registrations alone: whoever has the key of one
// service (here the attacker's own registration, whose key it is given) can make tickets for its
// tags, but none that another service takes.
TEST(Tickets, AKeyLeakedByAServiceOpensNothingOfAnother) {
    System system;
    startEcho(system);
    WireConnection attacker = WireConnection::to(system.socketPath());
    UniqueFd channel;
    ASSERT_EQ(attacker.registerName(String16("leaky"), &channel), kOk);
    const protocol::ChannelKey leaked = attacker.lastChannelKey();

    Lookup echo;
    ASSERT_TRUE(lookUp(system, "echo", &echo));
    const uint64_t handle = echo.found.handle;
    WireConnection connection = connectionOf(echo);
    const uint64_t farFuture = ~uint64_t{0} >> 1;
    for (uint64_t serial : {uint64_t{1}, uint64_t{2}, uint64_t{1000}}) {
        const protocol::Ticket forged =
            protocol::makeTicket(leaked, {serial, farFuture}, static_cast<uint32_t>(handle),
                                 static_cast<uint32_t>(::geteuid()));
        EXPECT_EQ(connection.claim(handle, forged), kUnknownObject) << serial;
    }
    EXPECT_EQ(connection.claim(handle, echo.found.ticket), kOk);
}

}  // namespace
}  // namespace velorin::e2e
