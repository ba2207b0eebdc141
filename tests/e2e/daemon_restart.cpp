#include "daemon_restart.h"

#include <gtest/gtest.h>

#include "client.h"
#include "velorin/ipc.h"

namespace velorin::e2e {

void expectServiceAndClientOutliveTheDaemon(System& system, const std::string& name, int signal,
                                            const std::function<void(int waitStatus)>& checkEnd) {
    system.startTestService(name, {"--echo"});
    const sp<ServiceManager> manager = connectServiceManager(system.socketPath().c_str());
    ASSERT_TRUE(manager) << "no service manager answers";
    sp<IBinder> object;
    {
        const ClientGuard guard;
        object = manager->findService(String16(name.c_str()));
    }
    ASSERT_TRUE(object) << name << " is not found";
    Parcel request;
    request.writeInterfaceToken(String16(kTestServiceToken));
    request.writeInt32(42);
    Parcel reply;
    {
        // The service has its end of the connection once it answers: the daemon hands it over
        // just after its reply to the lookup, and one killed in between takes it along.
        const ClientGuard guard;
        ASSERT_EQ(object->invoke(1, request, &reply, 0), kOk);
    }

    system.serviceManager().signal(signal);
    checkEnd(system.serviceManager().wait());
    EXPECT_EQ(system.runTool({"check", name}).exitCode, 20);

    system.startServiceManager();  // over whatever file the old one left
    {
        const ClientGuard guard;
        EXPECT_EQ(object->invoke(1, request, &reply, 0), kOk)
            << "a connection made through the old daemon still serves";
    }
    EXPECT_EQ(reply.readInt32(), 42);

    EXPECT_TRUE(system.awaitRegistration(name));
}

}  // namespace velorin::e2e
