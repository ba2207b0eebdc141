// Hostile local users against a root daemon: an unprivileged attacker process, another uid than
// everyone else's, tries to take, block or exhaust what belongs to others. During each attack
// root's lookups keep working, and afterwards the daemon holds what it held before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "client.h"
#include "log_output.h"
#include "name_reservations.h"
#include "protocol/service_manager_protocol.h"
#include "quotas.h"
#include "system.h"
#include "velorin/binder.h"
#include "wire.h"

namespace velorin::e2e {
namespace {

// uid and gid differ from each other and from every other identity of the tests.
const UserIdentity kAttacker{60001, 60101};

// Longest that a test waits on one answer of the daemon: far past any answer of a daemon that
// serves, so that only one that has stopped serving runs into it.
constexpr std::chrono::seconds kAnswerLimit{10};

// A request the daemon refuses, and logs: a code it does not know.
constexpr uint32_t kUnknownCode = 999;

// Every wait on `fd` ends after kAnswerLimit.
void limitWaits(int fd) {
    const timeval limit{static_cast<time_t>(kAnswerLimit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

WireConnection limitedConnection(const System& system) {
    WireConnection connection = WireConnection::to(system.socketPath());
    limitWaits(connection.fd());
    return connection;
}

// A client that makes the daemon refuse (and log) `count` requests, one after another; it fails
// unless each is answered.
ClientBody refusedInALoop(const System& system, size_t count) {
    return [&system, count](ServiceManager&) {
        WireConnection connection = limitedConnection(system);
        Parcel reply;
        for (size_t i = 0; i < count; ++i) {
            if (connection.transact(kUnknownCode, serviceManagerRequest(), &reply) !=
                kUnknownTransaction) {
                return 1;
            }
        }
        return 0;
    };
}

Parcel findRequest(const char* name) {
    Parcel data = serviceManagerRequest();
    data.writeString16(String16(name));
    return data;
}

class HostileUsers : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to run the attacker as another user";
        }
    }
    // Starts the daemon and `services`, then takes the daemon's footprint as the baseline.
    void start(std::initializer_list<const char*> services) {
        system.startServiceManager();
        for (const char* name : services) {
            system.startTestService(name);
        }
        probe = limitedConnection(system);
        baseline = settledFootprint(system.serviceManager().pid(), probe);
    }
    // Root looks `name` up and reaches its service: the lookup is answered, in time.
    void expectRootReaches(const char* name) {
        WireConnection service;
        ASSERT_EQ(probe.find(String16(name), &service), kOk) << "root's lookup of " << name;
        EXPECT_TRUE(service.valid()) << name;
    }
    // The daemon holds the descriptors it held at the start, and no more memory than then.
    void expectNothingLeftOver() {
        const pid_t daemon = system.serviceManager().pid();
        EXPECT_EQ(settledDescriptors(daemon, baseline.descriptors, probe), baseline.descriptors);
        if (kResidentMemoryComparable) {
            EXPECT_LE(footprintOf(daemon).residentKiB,
                      baseline.residentKiB + 4 * kResidentToleranceKiB);
        }
    }

    // Runs `attack` as the attacker: it takes its hold and then calls the function it is given,
    // which runs `whileHeld` here and returns, true, once the test lets the attack go. The
    // attacker's exit status.
    int underAttack(const std::function<int(const std::function<bool()>& hold)>& attack,
                    const std::function<void()>& whileHeld) {
        const Handoff inPlace;
        const Handoff over;
        ClientProcess attacker(
            system,
            [&](ServiceManager&) {
                return attack([&] {
                    inPlace.pass();
                    return static_cast<bool>(over.take());
                });
            },
            &kAttacker);
        if (const auto held = inPlace.take(); held) {
            whileHeld();
        } else {
            ADD_FAILURE() << held.message();
        }
        over.pass();
        return attacker.wait();
    }

    // Sends the daemon's log, from its next start, to a FIFO at `path`: its reading end, or
    // none.
    UniqueFd logToFifo(const std::string& path) {
        if (::mkfifo(path.c_str(), 0600) != 0) {
            return UniqueFd();
        }
        system.setServiceManagerLog(path);
        return UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }

    System system;
    WireConnection probe;
    Footprint baseline;
};

TEST_F(HostileUsers, OneWayRequestsAreRefusedAndEndTheirConnection) {
    start({"echo"});
    constexpr int kConnections = 50;
    constexpr int kRequestsEach = 64;
    const int attack = runClient(
        system,
        [&](ServiceManager&) {
            const Parcel data = findRequest("echo");
            for (int i = 0; i < kConnections; ++i) {
                WireConnection connection = limitedConnection(system);
                for (int request = 0; request < kRequestsEach; ++request) {
                    if (connection.send(protocol::kFindService, data, kInvokeOneWay) != kOk) {
                        break;  // hung up on already
                    }
                }
                if (!connection.peerClosed()) {
                    return 1;
                }
            }
            return 0;
        },
        &kAttacker);
    EXPECT_EQ(attack, 0) << "each connection ends at its first one-way request";
    expectRootReaches("echo");
    EXPECT_NE(system.serviceManagerLog().find("disconnected uid 60001 pid "), std::string::npos);
    expectNothingLeftOver();
}

// Reads what `fd` (non-blocking) holds until a line holds `wanted`, for up to kAnswerLimit.
std::string readUntil(int fd, const std::string& wanted) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
    while (text.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        ::poll(&ready, 1, 100);
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(fd, buffer, sizeof(buffer))) > 0) {
            text.append(buffer, static_cast<size_t>(got));
        }
    }
    return text;
}

TEST_F(HostileUsers, ALogThatNoOneReadsNeverStopsTheDaemon) {
    const std::string fifo = system.dir().file("log.fifo");
    const UniqueFd reader = logToFifo(fifo);
    ASSERT_TRUE(reader.valid());
    start({"echo"});
    {
        // The log's reader has fallen behind: its pipe is full.
        const UniqueFd filler(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        const std::string chunk(4096, '.');
        while (::write(filler.get(), chunk.data(), chunk.size()) > 0) {
        }
    }

    constexpr size_t kRefusals = 500;
    EXPECT_EQ(runClient(system, refusedInALoop(system, kRefusals), &kAttacker), 0)
        << "every refusal is answered";
    expectRootReaches("echo");

    // Once the log is read again, the next line comes after a count of those left out.
    char buffer[65536];
    while (::read(reader.get(), buffer, sizeof(buffer)) > 0) {
    }
    Parcel reply;
    ASSERT_EQ(probe.transact(kUnknownCode, serviceManagerRequest(), &reply), kUnknownTransaction);
    const std::string log = readUntil(reader.get(), "from uid 0 ");
    EXPECT_NE(log.find("velorin-servicemanager: warning: left out "), std::string::npos) << log;
    EXPECT_NE(log.find("refused request with code 999 from uid 0 "), std::string::npos) << log;
    expectNothingLeftOver();
}

TEST_F(HostileUsers, OneUsersRefusalsTakeAFewLinesOfTheLogAndOthersKeepTheirs) {
    start({});
    constexpr size_t kRefusals = 2000;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(runClient(system, refusedInALoop(system, kRefusals), &kAttacker), 0);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    Parcel reply;
    ASSERT_EQ(probe.transact(kUnknownCode, serviceManagerRequest(), &reply), kUnknownTransaction);
    expectNothingLeftOver();

    const std::string log = system.serviceManagerLog();
    size_t attackersLines = 0;
    for (size_t at = log.find("from uid 60001 "); at != std::string::npos;
         at = log.find("from uid 60001 ", at + 1)) {
        ++attackersLines;
    }
    const size_t allowed =
        servicemanager::kLogLinesPerUserBurst +
        servicemanager::kLogLinesPerUserPerSecond * static_cast<size_t>(seconds + 1);
    EXPECT_GE(attackersLines, servicemanager::kLogLinesPerUserBurst);
    EXPECT_LE(attackersLines, allowed) << "in " << seconds << " s";
    EXPECT_NE(
        log.find(
            "velorin-servicemanager: warning: left out 0 lines the log could not take now and "),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("refused request with code 999 from uid 0 "), std::string::npos) << log;
}

// Another unprivileged user, in another group than the attacker's.
const UserIdentity kNeighbour{60002, 60102};

// The status of `user`'s registration of `name` (over a connection of its own, which ends with
// the client) and of its lookup of `lookedUp`, as two decimal digits: 1 for kOk, 2 for
// kPermissionDenied, 3 for anything else; 0 when the lookup found nothing.
int registerAndLookUp(const System& system, const UserIdentity& user, const char* name,
                      const char* lookedUp) {
    return runClient(
        system,
        [&](ServiceManager&) {
            const auto digit = [](status_t status) {
                return status == kOk ? 1 : status == kPermissionDenied ? 2 : 3;
            };
            WireConnection connection = limitedConnection(system);
            UniqueFd serviceEnd;
            const int registered = digit(connection.registerName(String16(name), &serviceEnd));
            UniqueFd found;
            const status_t status = connection.find(String16(lookedUp), &found);
            return 10 * registered + (status == kOk && !found.valid() ? 0 : digit(status));
        },
        &user);
}

TEST_F(HostileUsers, ThePolicyDecidesWhoRegistersAndLooksUpWhichNames) {
    const std::string policy = system.dir().file("names.policy");
    writeFile(policy,
              "# the attacker's own names, and a private name for its group alone\n"
              "register user:60001 attacker.*\n"
              "lookup group:60101 private.name\n");
    system.startServiceManager({"--policy", policy});
    system.startTestService("echo");
    system.startTestService("private.name");
    probe = limitedConnection(system);
    struct Case {
        const char* what;
        const UserIdentity* user;
        const char* name;
        const char* lookedUp;
        int outcome;
    };
    const Case cases[] = {
        {"a name of its prefix, a private name of its group", &kAttacker, "attacker.one",
         "private.name", 11},
        {"another's name, an open one", &kAttacker, "echo.two", "echo", 21},
        {"no rule at all, a private name of another group", &kNeighbour, "attacker.three",
         "private.name", 22},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(registerAndLookUp(system, *c.user, c.name, c.lookedUp), c.outcome) << c.what;
    }
    expectRootReaches("private.name");
    const std::string log = system.serviceManagerLog();
    EXPECT_NE(log.find("refused register \"echo.two\" from uid 60001 "), std::string::npos) << log;
    EXPECT_NE(log.find("refused find \"private.name\" from uid 60002 "), std::string::npos) << log;
}

TEST_F(HostileUsers, ABadPolicyStopsTheStartAndIsNotTakenOnSighup) {
    const std::string policy = system.dir().file("names.policy");
    writeFile(policy, "register user:60001 attacker.*\nregister nobody-knows echo\n");
    ProcessOptions options;
    options.argv = {VELORIN_SERVICEMANAGER_BINARY, "--socket", system.socketPath(), "--policy",
                    policy};
    options.stderrPath = system.dir().file("refused-start.log");
    ChildProcess refused(options);
    const int status = refused.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(readFile(options.stderrPath),
              "velorin-servicemanager: error: bad policy: " + policy +
                  ":2: unknown subject \"nobody-knows\" (user:, group: or *)\n");

    writeFile(policy, "register user:60001 attacker.*\n");
    system.startServiceManager({"--policy", policy});
    probe = limitedConnection(system);
    struct Step {
        const char* policy;  // written before SIGHUP
        const char* said;    // what the daemon says then
        const char* name;    // the attacker registers
        int outcome;         // of that registration (and of a lookup that finds nothing)
    };
    const Step steps[] = {
        {"register user:60001 other.*\n", "read the policy again from ", "other.one", 10},
        {"register user:60001 attacker.*\n", "read the policy again from ", "other.two", 20},
        {"register user:60001 other.*\nbad line\n",
         "kept the policy in force, as the new one is bad: ", "attacker.three", 10},
    };
    size_t logged = system.serviceManagerLog().size();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.policy);
        writeFile(policy, step.policy);
        system.serviceManager().signal(SIGHUP);
        // The daemon reads its signals on its loop, so round trips there pass the reload.
        constexpr int kMaxRoundTrips = 1000;
        std::string said;
        for (int trip = 0; trip < kMaxRoundTrips && said.find(step.said) == std::string::npos;
             ++trip) {
            ASSERT_EQ(probe.tokenQuery(), kOk);
            said = system.serviceManagerLog().substr(logged);
        }
        EXPECT_NE(said.find(step.said), std::string::npos) << said;
        logged += said.size();
        EXPECT_EQ(registerAndLookUp(system, kAttacker, step.name, "none"), step.outcome);
    }
}

// A name whose service is not back stays reserved through the writes of the state that later
// changes cause and through another restart, until its service comes back (or its time runs out,
// NameReservationsTest).
TEST_F(HostileUsers, NamesHeldWhenTheDaemonEndsStayWithTheirUsersThroughRestartsTillTheyAreBack) {
    // Here the attacker may register any name that no one holds.
    const std::string policy = system.dir().file("names.policy");
    writeFile(policy, "register user:60001 *\nregister user:60002 *\n");
    system.startServiceManager({"--policy", policy});
    ChildProcess& rootService = system.startTestService("echo");
    ChildProcess& neighbours = system.startTestService("neighbour.echo", {}, &kNeighbour);
    // Held still while the daemon restarts, so that the attacker comes first.
    rootService.signal(SIGSTOP);
    neighbours.signal(SIGSTOP);
    for (const char* restart : {"first restart", "second restart"}) {
        const int ended = system.stopServiceManager();
        ASSERT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << restart << ": " << ended;
        system.startServiceManager({"--policy", policy});

        EXPECT_EQ(registerAndLookUp(system, kAttacker, "echo", "echo"), 20)
            << restart << ": root's name";
        EXPECT_EQ(registerAndLookUp(system, kAttacker, "neighbour.echo", "neighbour.echo"), 20)
            << restart << ": another user's name";
        // A change of the names, which the daemon writes down with the reservations.
        EXPECT_EQ(registerAndLookUp(system, kAttacker, "attacker.echo", "none"), 10)
            << restart << ": a name no one held";
    }
    rootService.signal(SIGCONT);
    neighbours.signal(SIGCONT);
    EXPECT_TRUE(system.awaitRegistration("echo"));
    EXPECT_TRUE(system.awaitRegistration("neighbour.echo"));
    probe = limitedConnection(system);
    expectRootReaches("echo");
    expectRootReaches("neighbour.echo");
    const std::string log = system.serviceManagerLog();
    EXPECT_NE(log.find("refused register \"echo\" from uid 60001 "), std::string::npos) << log;
}

// The state file decides who may take which name after a start: one that another user could have
// written is read for nothing, and the daemon says why.
TEST_F(HostileUsers, AStateFileOfAnotherUserReservesNothing) {
    const std::string policy = system.dir().file("names.policy");
    writeFile(policy, "register user:60001 *\nregister user:60002 *\n");
    const std::string state = servicemanager::nameStatePath(system.socketPath());
    ASSERT_EQ(servicemanager::writeNameState(state, {{u"neighbour.echo", kAttacker.uid}}), kOk);
    ASSERT_EQ(::chown(state.c_str(), kAttacker.uid, kAttacker.gid), 0);
    system.startServiceManager({"--policy", policy});

    EXPECT_EQ(registerAndLookUp(system, kNeighbour, "neighbour.echo", "none"), 10)
        << "the attacker's file reserved the name for the attacker";
    const std::string log = system.serviceManagerLog();
    EXPECT_NE(log.find("ignored the names in " + state +
                       ": it belongs to uid 60001, not to uid 0 of this daemon\n"),
              std::string::npos)
        << log;
}

// A state file that cannot be written (here a directory stands where its temporary file goes)
// costs the names across a restart, which the log says, from the writer's thread through the
// loop, and nothing else: the daemon serves on, and stops cleanly.
TEST_F(HostileUsers, AStateThatCannotBeWrittenIsLoggedAndTheDaemonServesOn) {
    const std::string fifo = system.dir().file("log.fifo");
    const UniqueFd reader = logToFifo(fifo);
    ASSERT_TRUE(reader.valid());
    const std::string state = servicemanager::nameStatePath(system.socketPath());
    ASSERT_EQ(::mkdir((state + ".new").c_str(), 0700), 0);
    start({"echo"});  // a registration: the names are written half a second later

    const std::string failure = "cannot keep the names in " + state + ": already exists\n";
    const std::string log = readUntil(reader.get(), failure);
    EXPECT_NE(log.find(failure), std::string::npos) << log;
    expectRootReaches("echo");
    const int ended = system.stopServiceManager();
    EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;
}

TEST_F(HostileUsers, ALookupSaysWhichProcessServesWhatItFound) {
    const std::string policy = system.dir().file("names.policy");
    writeFile(policy, "register user:60001 attacker.*\n");
    system.startServiceManager({"--policy", policy});
    const ServingProcess root{system.startTestService("echo").pid(), 0, 0};
    const ServingProcess attacker{system.startTestService("attacker.echo", {}, &kAttacker).pid(),
                                  kAttacker.uid, kAttacker.gid};
    // A third user sees them so, whether it looks them up one at a time or together.
    const int seen = runClient(
        system,
        [&](ServiceManager& serviceManager) {
            const auto serves = [](const sp<IBinder>& object, const ServingProcess& process) {
                return object != nullptr && object->servingProcess() == process;
            };
            if (!serves(serviceManager.findService(String16("echo")), root)) {
                return 1;
            }
            if (!serves(serviceManager.findService(String16("attacker.echo")), attacker)) {
                return 2;
            }
            Vector<String16> names;
            names.add(String16("attacker.echo"));
            names.add(String16("echo"));
            const Vector<sp<IBinder>> found = serviceManager.findServices(names);
            return found.size() == 2 && serves(found[0], attacker) && serves(found[1], root) ? 0
                                                                                             : 3;
        },
        &kNeighbour);
    EXPECT_EQ(seen, 0) << "1, 2: a lookup's; 3: a batch's";
}

// The daemon's descriptors in the test below: few enough that one user could take them all.
constexpr rlim_t kSmallDescriptorLimit = 1024;

TEST_F(HostileUsers, RequestsThatNeverEndHoldAtMostTheirUsersShareOfTheDaemonsMemory) {
    start({"echo"});
    // Each connection sends a request of the largest size but for its last byte, which the
    // daemon must keep until the rest comes; it never does.
    constexpr size_t kConnections = 160;
    const size_t mostHeld =
        servicemanager::kMaxBufferedBytesPerUser / (servicemanager::kMaxRequestBytes - 1);
    Parcel data = serviceManagerRequest();
    const std::vector<uint8_t> filler(servicemanager::kMaxRequestBytes -
                                      transactionBytes(kUnknownCode, data).size());
    ASSERT_EQ(data.writeBytes(filler), kOk);
    std::vector<uint8_t> request = transactionBytes(kUnknownCode, data);
    ASSERT_EQ(request.size(), servicemanager::kMaxRequestBytes);
    request.pop_back();

    const int attack = underAttack(
        [&](const std::function<bool()>& hold) {
            std::vector<WireConnection> connections;
            for (size_t i = 0; i < kConnections; ++i) {
                connections.push_back(limitedConnection(system));
                (void)connections.back().sendBytes(request);
            }
            // Past its share the daemon ends the connection that would take more: wait until it
            // has ended all but as many as the share holds.
            const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
            size_t open = kConnections;
            while (open > mostHeld && std::chrono::steady_clock::now() < deadline) {
                std::vector<pollfd> entries;
                for (const WireConnection& connection : connections) {
                    entries.push_back({connection.fd(), POLLRDHUP, 0});
                }
                (void)::poll(entries.data(), entries.size(), 100);
                open = static_cast<size_t>(
                    std::count_if(entries.begin(), entries.end(), [](const pollfd& entry) {
                        return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
                    }));
            }
            return open > mostHeld ? 2 : open == 0 ? 3 : hold() ? 0 : 1;
        },
        [&] {
            expectRootReaches("echo");
            if (kResidentMemoryComparable) {
                EXPECT_LE(footprintOf(system.serviceManager().pid()).residentKiB,
                          baseline.residentKiB + servicemanager::kMaxBufferedBytesPerUser / 1024 +
                              kResidentToleranceKiB);
            }
        });
    EXPECT_EQ(attack, 0);
    const pid_t daemon = system.serviceManager().pid();
    EXPECT_EQ(settledDescriptors(daemon, baseline.descriptors, probe), baseline.descriptors);
}

TEST_F(HostileUsers, OneUsersHoldingsAreBoundedAndRootKeepsItsShareOfTheDaemon) {
    const std::string policy = system.dir().file("names.policy");
    writeFile(policy, "register user:60001 attacker.*\n");
    system.startServiceManager({"--policy", policy}, kSmallDescriptorLimit);
    system.startTestService("echo");
    probe = limitedConnection(system);
    baseline = settledFootprint(system.serviceManager().pid(), probe);

    const int attack = underAttack(
        [&](const std::function<bool()>& hold) {
            // Channels that are never read, each of a registration of its own, and lookups of
            // them, whose offers wait in the daemon.
            std::vector<UniqueFd> channels;
            WireConnection registrar = limitedConnection(system);
            for (int i = 0; i < 1000; ++i) {
                UniqueFd channel;
                const std::string name = "attacker." + std::to_string(i);
                if (registrar.registerName(String16(name.c_str()), &channel) != kOk) {
                    break;
                }
                channels.push_back(std::move(channel));
            }
            WireConnection looker = limitedConnection(system);
            for (size_t i = 0; i < 5000 && !channels.empty(); ++i) {
                const std::string name = "attacker." + std::to_string(i % channels.size());
                UniqueFd connection;
                if (looker.find(String16(name.c_str()), &connection) != kOk) {
                    break;
                }
            }
            // Descriptors ahead of their frames: a frame's worth behind the first byte of each.
            std::vector<WireConnection> held;
            const UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            const std::vector<int> parked(transport::kMaxDescriptorsPerFrame, null.get());
            const uint8_t firstByte = 0;
            for (int i = 0; i < 100; ++i) {
                held.push_back(limitedConnection(system));
                (void)held.back().sendBytes(std::span(&firstByte, 1), parked);
            }
            return channels.empty() ? 2 : hold() ? 0 : 1;
        },
        [&] {
            // Root connects, looks up and calls as before, and the daemon has descriptors to
            // spare.
            probe = limitedConnection(system);
            expectRootReaches("echo");
            EXPECT_LE(footprintOf(system.serviceManager().pid()).descriptors,
                      kSmallDescriptorLimit - servicemanager::kRootReserveDescriptors / 2);
        });
    EXPECT_EQ(attack, 0);
    expectNothingLeftOver();
}

// An offer that waits for a service holds one descriptor of the daemon, counted against the user
// whose request caused it, never against the service's user. Root's requests for connections to
// one user's process that does not read queue more offers than the other users' share of the
// daemon's descriptors, and a third user connects and looks up as before.
TEST_F(HostileUsers, OffersWaitingForAUsersServicesTakeNothingOfTheOthersShare) {
    const std::string policy = system.dir().file("names.policy");
    writeFile(policy, "register user:60001 attacker.*\n");
    system.startServiceManager({"--policy", policy}, kSmallDescriptorLimit);
    system.startTestService("echo");
    constexpr size_t kOthersShare = kSmallDescriptorLimit - servicemanager::kDaemonOwnDescriptors -
                                    servicemanager::kRootReserveDescriptors;

    const int services = underAttack(
        [&](const std::function<bool()>& hold) {
            // A channel that is never read.
            UniqueFd channel;
            WireConnection registrar = limitedConnection(system);
            if (registrar.registerName(String16("attacker.0"), &channel) != kOk) {
                return 2;
            }
            return hold() ? 0 : 1;
        },
        [&] {
            probe = limitedConnection(system);
            protocol::FindReply found;
            ASSERT_EQ(probe.lookUp(String16("attacker.0"), &found), kOk);
            ASSERT_TRUE(found.found);
            // More connections than the others' share; their offers wait in the daemon's queue.
            for (size_t i = 0; i < kOthersShare + 16; ++i) {
                UniqueFd connection;
                ASSERT_EQ(probe.connect(found.process, &connection), kOk) << i;
            }
            EXPECT_EQ(runClient(
                          system,
                          [&](ServiceManager&) {
                              WireConnection connection = limitedConnection(system);
                              UniqueFd echo;
                              return connection.find(String16("echo"), &echo) == kOk && echo ? 0
                                                                                             : 1;
                          },
                          &kNeighbour),
                      0)
                << "a third user's lookup while the offers wait";
        });
    EXPECT_EQ(services, 0);
}

// The descriptors that one user's connections hold in the daemon, sent ahead of their frames, are
// bounded: connections up to the bound keep theirs, and the one that would pass it is told
// "limit exceeded" before it is disconnected.
TEST_F(HostileUsers, TheConnectionPastAUsersDescriptorsIsToldLimitExceeded) {
    start({"echo"});
    constexpr size_t kPerConnection = transport::kMaxDescriptorsPerFrame;
    constexpr size_t kAtLimit = servicemanager::kMaxConnectionDescriptorsPerUser / kPerConnection;
    static_assert(kAtLimit * kPerConnection == servicemanager::kMaxConnectionDescriptorsPerUser);
    const int attack = runClient(
        system,
        [&](ServiceManager&) {
            const UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            const std::vector<int> parked(kPerConnection, null.get());
            const uint8_t firstByte = 0;
            std::vector<WireConnection> connections;
            std::vector<pollfd> entries;
            for (size_t i = 0; i <= kAtLimit; ++i) {
                connections.push_back(limitedConnection(system));
                if (connections.back().sendBytes(std::span(&firstByte, 1), parked) != kOk) {
                    return 1;
                }
                entries.push_back({connections.back().fd(), POLLIN, 0});
            }
            // The daemon reads them in an order of its own; the one past the bound is the last
            // it reads, so that the others hold theirs by then and have no answer.
            if (::poll(entries.data(), entries.size(), 1000 * kAnswerLimit.count()) < 1) {
                return 2;
            }
            size_t told = 0;
            for (size_t i = 0; i < entries.size(); ++i) {
                if ((entries[i].revents & POLLIN) == 0) {
                    continue;
                }
                ++told;
                transport::Frame reply;
                if (connections[i].receive(&reply) != kOk ||
                    reply.header.status != kLimitExceeded || !connections[i].peerClosed()) {
                    return 3;
                }
            }
            return told == 1 ? 0 : 4;
        },
        &kAttacker);
    EXPECT_EQ(attack, 0) << "1: a send failed; 2: no answer; 3: not limit exceeded; 4: not one";
    EXPECT_NE(system.serviceManagerLog().find("disconnected uid 60001 pid "), std::string::npos);
    EXPECT_NE(system.serviceManagerLog().find(": limit exceeded (the user's limit of "),
              std::string::npos)
        << "the line names the limit";
    expectNothingLeftOver();
}

}  // namespace
}  // namespace velorin::e2e
