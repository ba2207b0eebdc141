// The daemon's statistics, read over the interface it describes: what a user holds at a limit,
// one past it and after release, as root sees it and as the user itself does; the declared
// services' states; and velorin-interface, which shows and calls it as any generated service.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client.h"
#include "quotas.h"
#include "statistics_server.h"
#include "system.h"
#include "velorin/ipc.h"
#include "velorin/service.h"
#include "velorin/unique_fd.h"
#include "wire.h"

namespace velorin::e2e {
namespace {

using servicemanager::kMaxConnectionsPerUser;
using servicemanager::kMaxWatchesPerConnection;
using servicemanager::kMaxWatchesPerUser;
using servicemanager::kStatisticsName;
using servicemanager::kStatisticsToken;

// A user other than root, so that what the client children hold is counted apart from what the
// test's own process holds. Switching to it takes root, which is why the fixture skips otherwise.
const UserIdentity kOutsider{65534, 65534};

// Each user's holdings, by kind, as the statistics tell: held and limit.
using Holdings = std::map<std::string, std::pair<uint64_t, uint64_t>>;
using Accounts = std::map<uid_t, Holdings>;

// Reads one record's items with `read`, then skips what follows them in the record.
template <typename Read>
status_t readRecord(const Parcel& reply, Read read) {
    // An absent record leaves `end` empty: `read` does not run and the result stays kOk. For a
    // present one the position moves to the record's end even when `read` took fewer items or
    // failed, so fields added behind the known ones do not shift the next record.
    std::optional<size_t> end;
    status_t status = reply.readSizedItem(&end);
    if (status == kOk && end) {
        status = read();
        reply.setDataPosition(*end);
    }
    return status;
}

// The reply holds a count of users, then one sized record per user: uid, count of kinds, and per
// kind a nested sized record of name, held and limit. Both loops stop at the first failure and
// return it; a count of zero or below reads as none. Entries stored before a failure stay in
// `accounts`, so the map counts only when this returns kOk.
status_t readAccounts(const Parcel& reply, Accounts* accounts) {
    int32_t users = 0;
    status_t status = reply.readInt32(&users);
    for (int32_t i = 0; i < users && status == kOk; ++i) {
        status = readRecord(reply, [&] {
            uint32_t uid = 0;
            int32_t kinds = 0;
            status_t item = reply.readUint32(&uid);
            // Each read runs only if those before it succeeded, so the first failure is the one
            // returned.
            item = item != kOk ? item : reply.readInt32(&kinds);
            for (int32_t k = 0; k < kinds && item == kOk; ++k) {
                item = readRecord(reply, [&] {
                    String16 kind;
                    uint64_t held = 0;
                    uint64_t limit = 0;
                    status_t field = reply.readString16(&kind);
                    field = field != kOk ? field : reply.readUint64(&held);
                    field = field != kOk ? field : reply.readUint64(&limit);
                    (*accounts)[uid][String8(kind).c_str()] = {held, limit};
                    return field;
                });
            }
            return item;
        });
    }
    return status;
}

// The accounts that `manager`'s user may see.
::testing::AssertionResult accountsSeen(ServiceManager& manager, Accounts* accounts) {
    // The statistics are looked up by name and called like any other service, over the connection
    // of `manager`; the user behind that connection decides which accounts come back.
    const sp<IBinder> statistics = manager.findService(String16(kStatisticsName));
    if (statistics == nullptr) {
        return ::testing::AssertionFailure() << "the statistics were not found";
    }
    Parcel request;
    request.writeInterfaceToken(String16(kStatisticsToken));
    Parcel reply;
    if (const status_t status = statistics->invoke(1, request, &reply, 0); status != kOk) {
        return ::testing::AssertionFailure() << "accounts() failed: " << statusName(status);
    }
    // Emptied only once the call has succeeded, so that accounts from an earlier reading do not
    // mix with these.
    accounts->clear();
    if (const status_t status = readAccounts(reply, accounts); status != kOk) {
        return ::testing::AssertionFailure() << "accounts() did not read: " << statusName(status);
    }
    return ::testing::AssertionSuccess();
}

class DaemonStatistics : public ::testing::Test {
  protected:
    void SetUp() override {
        // The skip returns from SetUp before a daemon is started, and the test body does not run.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to run a user of its own";
        }
        system.startServiceManager();
    }

    // What root reads of `uid`'s holding `kind`: held and limit (a user who holds nothing is not
    // listed: 0 held).
    std::pair<uint64_t, uint64_t> rootSees(uid_t uid, const std::string& kind) {
        // A fresh connection for each reading, made by the test's own process: it counts for root
        // and so leaves the numbers of `uid` as they are.
        const sp<ServiceManager> manager = connectServiceManager(system.socketPath().c_str());
        Accounts accounts;
        EXPECT_TRUE(manager != nullptr && accountsSeen(*manager, &accounts));
        const auto user = accounts.find(uid);
        if (user == accounts.end()) {
            return {0, 0};
        }
        // A kind that is missing from a listed user's account is inserted here as {0, 0}, so a
        // misspelt kind shows up as a limit of 0 in the comparisons.
        return user->second[kind];
    }

    System system;
};

// The two handoffs make the processes take turns: the child fills its limit and passes `atLimit`,
// then keeps everything open until the test has read the numbers and passed `checked`. The child
// reports failures through its return value, since a gtest failure recorded there would stay in
// the child.
TEST_F(DaemonStatistics, AUsersConnectionsAtTheLimitOnePastItAndAfterRelease) {
    Handoff atLimit;
    Handoff checked;
    const std::string socket = system.socketPath();
    ClientProcess outsider(
        system,
        [&](ServiceManager&) {
            // The runtime's own connection is one; the rest make the limit.
            std::vector<WireConnection> held;
            // Counting starts at 1 for the connection the runtime already made: were the limit 10,
            // nine would be added here. The token query is a round trip that shows the daemon has
            // admitted each one, and `held` keeps them open.
            for (size_t i = 1; i < kMaxConnectionsPerUser; ++i) {
                held.push_back(WireConnection::to(socket));
                if (held.back().tokenQuery() != kOk) {
                    return 1;
                }
            }
            WireConnection refused = WireConnection::to(socket);
            if (refused.tokenQuery() != kLimitExceeded) {
                return 2;
            }
            atLimit.pass();
            if (!checked.take()) {
                return 3;
            }
            return 0;  // all of them go with the process
        },
        &kOutsider);
    ASSERT_TRUE(atLimit.take());
    EXPECT_EQ(rootSees(kOutsider.uid, "connections"),
              std::make_pair(uint64_t{kMaxConnectionsPerUser}, uint64_t{kMaxConnectionsPerUser}))
        << "at the limit, and one past it refused and not counted";
    checked.pass();
    EXPECT_EQ(outsider.wait(), 0);
    // The daemon sees the ends in its own time: a round trip after each of its turns.
    std::pair<uint64_t, uint64_t> after{1, 0};
    // The child's end does not mean that the daemon has already handled its closed connections, so
    // the count is polled. `after` starts at 1 to enter the loop, and 1000 turns bound it if the
    // count never falls to 0.
    for (int turn = 0; turn < 1000 && after.first != 0; ++turn) {
        after = rootSees(kOutsider.uid, "connections");
    }
    EXPECT_EQ(after.first, 0u) << "given back";
}

TEST_F(DaemonStatistics, AUsersWatchesAtTheLimitOnePastItAndAfterRelease) {
    Handoff atLimit;
    Handoff checked;
    const std::string socket = system.socketPath();
    // How many connections it takes to reach the user's limit with each one full. The expected
    // total below holds only if the division leaves no remainder.
    constexpr size_t kChannels = kMaxWatchesPerUser / kMaxWatchesPerConnection;
    ClientProcess outsider(
        system,
        [&](ServiceManager&) {
            std::vector<WireConnection> watchers;
            std::vector<UniqueFd> channels(kChannels + 1);
            // One connection more than the full ones need: the watch that goes too far is made on
            // this empty one, so its refusal can come only from the user's limit and not from the
            // connection's.
            for (size_t c = 0; c <= kChannels; ++c) {
                watchers.push_back(WireConnection::to(socket));
                if (watchers.back().openWatchChannel(&channels[c]) != kOk) {
                    return 1;
                }
            }
            uint32_t tag = 0;
            for (size_t c = 0; c < kChannels; ++c) {
                for (size_t w = 0; w < kMaxWatchesPerConnection; ++w) {
                    // Names repeat from one connection to the next, while tags run on across all
                    // of them: the first connection gets 1 to kMaxWatchesPerConnection, which is
                    // the range cancelled below.
                    if (watchers[c].watch(String16("watched." + std::to_string(w)), ++tag) != kOk) {
                        return 2;
                    }
                }
            }
            if (watchers[kChannels].watch(String16("one.more"), ++tag) != kLimitExceeded) {
                return 3;
            }
            atLimit.pass();
            if (!checked.take()) {
                return 4;
            }
            // Cancelled, each gives its place back.
            for (uint32_t cancelled = 1; cancelled <= kMaxWatchesPerConnection; ++cancelled) {
                if (watchers[0].cancelWatch(cancelled) != kOk) {
                    return 5;
                }
            }
            // The second turn over the same pipes. The child waits once more because its exit
            // would release the remaining watches too, and the test could no longer tell what
            // cancelling alone gave back.
            atLimit.pass();
            return checked.take() ? 0 : 6;
        },
        &kOutsider);
    ASSERT_TRUE(atLimit.take());
    EXPECT_EQ(rootSees(kOutsider.uid, "watches"),
              std::make_pair(uint64_t{kMaxWatchesPerUser}, uint64_t{kMaxWatchesPerUser}))
        << "at the limit, and one past it refused and not counted";
    checked.pass();
    ASSERT_TRUE(atLimit.take());
    EXPECT_EQ(rootSees(kOutsider.uid, "watches").first,
              kMaxWatchesPerUser - kMaxWatchesPerConnection)
        << "given back";
    checked.pass();
    EXPECT_EQ(outsider.wait(), 0);
}

// The same call gives different answers by caller: the outsider must find exactly one account, its
// own, with at least the connection it is asking over; root must find its own listed with limits.
TEST_F(DaemonStatistics, AUserSeesItsOwnAccountAndRootSeesEveryone) {
    ClientProcess outsider(
        system,
        [](ServiceManager& manager) {
            Accounts accounts;
            if (!accountsSeen(manager, &accounts)) {
                return 1;
            }
            const bool own = accounts.size() == 1 && accounts.contains(kOutsider.uid);
            return own && accounts[kOutsider.uid]["connections"].first >= 1 ? 0 : 2;
        },
        &kOutsider);
    EXPECT_EQ(outsider.wait(), 0);
    const sp<ServiceManager> manager = connectServiceManager(system.socketPath().c_str());
    Accounts accounts;
    ASSERT_TRUE(manager != nullptr && accountsSeen(*manager, &accounts));
    EXPECT_TRUE(accounts.contains(0)) << "root's own account";
    // Only the limit is compared. A kind that was not listed would read as 0 here and fail, so
    // this also shows that the kind is present.
    EXPECT_EQ(accounts[0]["lookups waiting for a start"].second,
              servicemanager::kMaxWaitingLookupsPerUser)
        << "each holding with its limit";
}

TEST_F(DaemonStatistics, TheInterfaceToolShowsAndCallsIt) {
    const RunResult shown = runCommand({VELORIN_INTERFACE_TOOL_BINARY, "show", kStatisticsName},
                                       system.clientEnvironment());
    EXPECT_NE(shown.out.find("interface Statistics, token velorin.servicemanager.IStatistics"),
              std::string::npos)
        << shown.out << shown.err;
    const RunResult called =
        runCommand({VELORIN_INTERFACE_TOOL_BINARY, "--json", "call", kStatisticsName, "daemon"},
                   system.clientEnvironment());
    EXPECT_NE(called.out.find("\"descriptors\": "), std::string::npos) << called.out << called.err;
    // Started before the names are asked for, so that the list has a known entry to look for.
    system.startTestService("counted.echo");
    const RunResult names =
        runCommand({VELORIN_INTERFACE_TOOL_BINARY, "--json", "call", kStatisticsName, "names"},
                   system.clientEnvironment());
    // The searched texts include the quotes and the space after the colon, so they depend on how
    // the tool lays out its JSON.
    EXPECT_NE(names.out.find("\"name\": \"counted.echo\""), std::string::npos) << names.out;
    EXPECT_NE(names.out.find("\"more\": false"), std::string::npos) << names.out;
}

}  // namespace
}  // namespace velorin::e2e
