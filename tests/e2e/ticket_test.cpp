// A lookup's ticket belongs to the user who looked the name up: another user who learned it is
// refused its claim, and the ticket stays good for its owner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "client.h"
#include "system.h"
#include "wire.h"

namespace velorin::e2e {
namespace {

const UserIdentity kNobody{65534, 65534};

TEST(Tickets, AnotherUsersRefusedClaimLeavesTheTicketToItsOwner) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to claim as another user";
    }
    System system;
    system.startServiceManager();
    system.startTestService("echo", {"--echo"});

    WireConnection manager = WireConnection::to(system.socketPath());
    protocol::FindReply found;
    ASSERT_EQ(manager.lookUp(String16("echo"), &found), kOk);
    ASSERT_TRUE(found.found);
    UniqueFd rootSocket;
    ASSERT_EQ(manager.connect(found.process, &rootSocket), kOk);

    // nobody learns root's ticket, as a file root left readable would give it away.
    const std::string ticketPath = system.dir().file("ticket");
    writeFile(ticketPath,
              std::string(reinterpret_cast<const char*>(found.ticket.data()), found.ticket.size()));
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
            // A connection of its own to the process that serves the name.
            WireConnection own = WireConnection::to(system.socketPath());
            protocol::FindReply mine;
            UniqueFd socket;
            if (own.lookUp(String16("echo"), &mine) != kOk || !mine.found ||
                own.connect(mine.process, &socket) != kOk) {
                return 2;
            }
            WireConnection thief(std::move(socket), found.handle);
            return thief.claim(found.handle, ticket) == kPermissionDenied ? 0 : 3;
        },
        &kNobody);
    EXPECT_EQ(stolen, 0) << "1: no ticket read; 2: no connection; 3: the claim was not refused";

    WireConnection root(std::move(rootSocket), found.handle);
    EXPECT_EQ(root.claim(found.handle, found.ticket), kOk);
}

}  // namespace
}  // namespace velorin::e2e
