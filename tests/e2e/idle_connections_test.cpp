// The connections that a client keeps to processes whose objects it no longer holds: at most
// kMaxIdleConnections of them, the one idle longest going first, and never one in use. The test
// plays the service manager and the processes (each a connection it holds), so that it sees which
// connections the client closes. How long an idle connection lingers (kIdleConnectionLinger) is
// read from the clock inside the runtime and is not tested here: the test runs far within it.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "client.h"
#include "protocol/service_manager_protocol.h"
#include "runtime/peers.h"
#include "scripted_peer.h"
#include "system.h"
#include "velorin/ipc.h"

namespace velorin::e2e {
namespace {

// The process whose object the client holds throughout; the others are numbered from 1.
constexpr int kHeld = 0;
constexpr uint64_t kHandle = 3;

std::string nameOf(int process) {
    return "process." + std::to_string(process);
}

protocol::ProcessKey keyOf(int process) {
    return 1000 + static_cast<protocol::ProcessKey>(process);
}

// One lookup of the client.
struct Lookup {
    int process;
    bool connects;  // the client has no connection to the process, and asks for one
    bool keeps;     // the client keeps the reference; else it drops it at once
};

// Lookups, then one of a name that nobody serves, after which the test sees which connections
// the client has kept.
struct Phase {
    const char* what;
    std::vector<Lookup> lookups;
    std::set<int> open;
};

std::set<int> processes(int first, int last) {
    std::set<int> numbers = {kHeld};
    for (int process = first; process <= last; ++process) {
        numbers.insert(process);
    }
    return numbers;
}

TEST(IdleConnections, AtMostTheirBoundAreKeptTheOldestGoingFirstAndNoneInUse) {
    constexpr int kBound = static_cast<int>(runtime::kMaxIdleConnections);
    // A connection turns idle at the client's next lookup that finds an object, which prunes the
    // idle ones: the lookup of the held process's object again does that alone.
    const Lookup prune = {kHeld, false, false};
    std::vector<Lookup> fill = {{kHeld, true, true}};
    for (int process = 1; process <= kBound; ++process) {
        fill.push_back({process, true, false});
    }
    fill.push_back(prune);
    std::set<int> withoutTheThird = processes(2, kBound + 3);
    withoutTheThird.erase(3);
    const Phase phases[] = {
        {"at the bound, every idle connection is kept", fill, processes(1, kBound)},
        {"one past it, the one idle longest goes, and not the older one in use",
         {{kBound + 1, true, false}, prune},
         processes(2, kBound + 1)},
        {"an idle connection taken into use again leaves room for another",
         {{2, false, true}, {kBound + 2, true, false}, prune},
         processes(2, kBound + 2)},
        {"one past the bound again: the one idle longest goes, not the one in use again",
         {{kBound + 3, true, false}, prune},
         withoutTheThird},
    };

    System system;  // no daemon: the test plays the service manager at its socket
    ScriptedServiceManager manager(system.socketPath());
    ClientProcess client(system, [&](ServiceManager& serviceManager) {
        std::vector<sp<IBinder>> kept;
        int step = 0;
        for (const Phase& phase : phases) {
            for (const Lookup& lookup : phase.lookups) {
                ++step;
                const sp<IBinder> object =
                    serviceManager.findService(String16(nameOf(lookup.process).c_str()));
                if (!object) {
                    return step;
                }
                if (lookup.keeps) {
                    kept.push_back(object);
                }
            }
            if (serviceManager.findService(String16("nobody")) != nullptr) {
                return -1;
            }
        }
        return 0;  // its connections end with it
    });

    std::map<int, ScriptedPeer> connections;
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.what);
        for (const Lookup& lookup : phase.lookups) {
            String16 name;
            ASSERT_TRUE(manager.expectRequest(protocol::kFindService, &name));
            ASSERT_EQ(name, String16(nameOf(lookup.process).c_str()));
            if (lookup.connects) {
                connections[lookup.process] =
                    manager.replyWithConnection(keyOf(lookup.process), kHandle);
                ASSERT_GE(connections[lookup.process].fd(), 0);
            } else {
                ASSERT_EQ(manager.replyFound(keyOf(lookup.process), kHandle), kOk);
            }
        }
        // The client prunes before it asks for anything more: by this lookup, what it dropped is
        // closed, and it waits for the answer while the test looks.
        ASSERT_TRUE(manager.expectRequest(protocol::kFindService));
        std::set<int> open;
        for (auto& [process, connection] : connections) {
            if (!connection.ended()) {
                open.insert(process);
            }
        }
        EXPECT_EQ(open, phase.open);
        ASSERT_EQ(manager.reply(kOk, ScriptedServiceManager::nullReply()), kOk);
    }
    EXPECT_EQ(client.wait(), 0);
    for (auto& [process, connection] : connections) {
        EXPECT_TRUE(connection.ended()) << nameOf(process) << " outlived its client";
    }
}

}  // namespace
}  // namespace velorin::e2e
