// A service that returns from main while its runtime registers its names again with a service
// manager that restarted ends cleanly: status 0, and (in the sanitizers' builds) no report of
// memory used after it was freed or of a race with the exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "system.h"

namespace velorin::e2e {
namespace {

constexpr int kRounds = 5;

TEST(ServiceExit, AServiceThatEndsWhileItRegistersAgainEndsCleanly) {
    System system;
    system.startServiceManager();
    size_t started = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // One service ends as soon as the new daemon is ready, while its runtime is about to
        // register again; the other once it has registered again.
        const std::string atOnce = "exit.now." + std::to_string(round);
        const std::string after = "exit.after." + std::to_string(round);
        ChildProcess& first = system.startTestService(atOnce);
        const size_t firstIndex = started++;
        ChildProcess& second = system.startTestService(after);
        const size_t secondIndex = started++;

        system.stopServiceManager();
        system.startServiceManager();
        first.signal(SIGTERM);
        ASSERT_TRUE(system.awaitRegistration(after));
        second.signal(SIGTERM);

        for (const auto& [service, index] :
             {std::pair{&first, firstIndex}, std::pair{&second, secondIndex}}) {
            const int status = service->wait();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "service " << index << " ended with wait status " << status;
            const std::string log = system.serviceLog(index);
            EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << "service " << index << ":\n"
                                                                << log;
        }
    }
}

}  // namespace
}  // namespace velorin::e2e
