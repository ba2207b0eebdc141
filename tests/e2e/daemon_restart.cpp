#include "daemon_restart.h"

#include <gtest/gtest.h>

#include "client.h"
#include "velorin/ipc.h"

namespace velorin::e2e {

void expectServiceAndClientOutliveTheDaemon(System& system, const std::string& name, int signal,
                                            const std::function<void(int waitStatus)>& checkEnd) {
    system.startTestService(name, {"--echo"});
    Handoff connected;
    Handoff restarted;
    ClientProcess client(system, [&](ServiceManager& manager) {
        const sp<IBinder> object = manager.findService(String16(name.c_str()));
        if (!object)
            return 1;
        connected.pass();
        if (!restarted.take())
            return 2;
        Parcel request;
        request.writeInterfaceToken(String16(kTestServiceToken));
        request.writeInt32(42);
        Parcel reply;
        if (object->invoke(1, request, &reply, 0) != kOk)
            return 3;
        return reply.readInt32() == 42 ? 0 : 4;
    });
    ASSERT_TRUE(connected.take());

    system.serviceManager().signal(signal);
    checkEnd(system.serviceManager().wait());
    EXPECT_EQ(system.runTool({"check", name}).exitCode, 20);

    system.startServiceManager();  // over whatever file the old one left
    restarted.pass();
    EXPECT_EQ(client.wait(), 0) << "a connection made through the old daemon still serves";

    EXPECT_TRUE(system.awaitRegistration(name));
}

}  // namespace velorin::e2e
