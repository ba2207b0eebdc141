// velorin-e2e-apploop poll|glib THREADS NAME PEER [IDLE_MS]: a service whose runtime runs on the
// program's own loop (a poll() loop, or GLib's main loop), with no thread of the runtime's but its
// THREADS handler threads when THREADS is more than 1 (setHandlerThreads). Before
// its loop, the main code looks PEER (a velorin-test-service --echo) up and calls it. It registers
// NAME, announces readiness, and ends with status 0 when the service loop is asked to stop
// (SIGTERM, or after IDLE_MS unused). Its object:
//   code 1: int32 in; answers it
//   code 2: the threads of the process: their count (int32) and their names (a string, joined
//           by ',')
//   code 3: int32 in; the handler calls PEER with it and answers what PEER echoed
//   code 4: a listener object in; the handler calls it (code 1, two-way) at once, looks PEER up,
//           watches its death and its name, and calls the listener (two-way) from the notice
//           (code 2) and from the name's end (code 4)
//   code 5: a listener object in; the program's main code calls it (code 3, two-way) after the
//           round of the loop that ran the handler, outside the runtime
//   code 6: a listener object, an int32 and a time limit in milliseconds (int32) in; the handler
//           calls PEER with the int32 without waiting, within that limit, and answers at once;
//           the call's completion calls the listener (two-way) with kCompletedWithEcho,
//           kCompletedTimedOut or kCompletedOtherwise
#include <dirent.h>
#include <poll.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#ifdef VELORIN_E2E_GLIB
#include <glib.h>
#endif

#include "app_loop.h"
#include "velorin/application_loop.h"
#include "velorin/async_call.h"
#include "velorin/ipc.h"
#include "velorin/readiness.h"
#include "velorin/service.h"

namespace {

using namespace velorin;

using namespace velorin::e2e::apploop;

String16 gPeerName;
// Handlers may run on threads of their own: these are shared with the main code.
std::mutex gMutex;
// A listener that the main code calls after the loop's round (code 5).
sp<IBinder> gCallFromMain;
// The peer watched (code 4): a watch lasts while its object is held.
sp<IBinder> gWatchedPeer;

// The threads of this process, as /proc/self/task lists them.
void listThreads(int32_t* count, std::string* names) {
    *count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        ++*count;
        std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
        char name[64] = {};
        if (FILE* comm = std::fopen(path.c_str(), "r")) {
            if (std::fgets(name, sizeof name, comm) == nullptr) {
                name[0] = '\0';
            }
            std::fclose(comm);
        }
        name[std::strcspn(name, "\n")] = '\0';
        if (!names->empty()) {
            *names += ",";
        }
        *names += name;
    }
    ::closedir(tasks);
}

status_t callListener(const sp<IBinder>& listener, uint32_t code) {
    Parcel data;
    Parcel reply;
    return listener->invoke(code, data, &reply, 0);
}

status_t echoOf(const sp<IBinder>& peer, int32_t value, int32_t* echoed) {
    Parcel data;
    data.writeInterfaceToken(String16("velorin.test.ITestService"));
    data.writeInt32(value);
    Parcel reply;
    if (const status_t status = peer->invoke(1, data, &reply, 0); status != kOk) {
        return status;
    }
    return reply.readInt32(echoed);
}

// Calls a listener when the peer it watches ends.
class PeerEnd : public DeathObserver {
  public:
    explicit PeerEnd(sp<IBinder> listener) : listener_(std::move(listener)) {}
    void onObjectDeath() override { (void)callListener(listener_, kFromNotice); }

  private:
    sp<IBinder> listener_;
};

// Calls a listener when the name it watches ends.
class PeerNameEnd : public NameObserver {
  public:
    explicit PeerNameEnd(sp<IBinder> listener) : listener_(std::move(listener)) {}
    void onNameEvent(const String16&, NameEvent event) override {
        if (event == NameEvent::kEnded) {
            (void)callListener(listener_, kFromNameEvent);
        }
    }

  private:
    sp<IBinder> listener_;
};

// Code 6: a call to the peer that does not wait, whose completion tells the listener.
status_t callPeerAsync(const Parcel& data) {
    sp<IBinder> listener;
    int32_t value = 0;
    int32_t limit = 0;
    if (data.readStrongBinder(&listener) != kOk || !listener || data.readInt32(&value) != kOk ||
        data.readInt32(&limit) != kOk || limit <= 0) {
        return kBadValue;
    }
    const sp<IBinder> peer = defaultServiceManager()->findService(gPeerName);
    if (!peer) {
        return kNameNotFound;
    }
    Parcel request;
    request.writeInterfaceToken(String16("velorin.test.ITestService"));
    request.writeInt32(value);
    CallOptions options;
    options.limit = std::chrono::milliseconds(limit);
    return peer->invokeAsync(
        1, request,
        [listener, value](status_t status, Parcel& reply) {
            int32_t echoed = 0;
            uint32_t outcome = kCompletedOtherwise;
            if (status == kOk && reply.readInt32(&echoed) == kOk && echoed == value) {
                outcome = kCompletedWithEcho;
            } else if (status == kTimedOut) {
                outcome = kCompletedTimedOut;
            }
            (void)callListener(listener, outcome);
        },
        options);
}

class AppLoopObject : public LocalObject {
  public:
    AppLoopObject() : LocalObject(String16(kToken)) {}

  protected:
    status_t onInvoke(uint32_t code, const Parcel& data, Parcel* reply,
                      const CallContext&) override {
        if (const status_t status = data.enforceInterfaceToken(String16(kToken)); status != kOk) {
            return status;
        }
        switch (code) {
            case kEchoCode: {
                int32_t value = 0;
                if (const status_t status = data.readInt32(&value); status != kOk) {
                    return status;
                }
                return reply->writeInt32(value);
            }
            case kThreadsCode: {
                int32_t count = 0;
                std::string names;
                listThreads(&count, &names);
                reply->writeInt32(count);
                return reply->writeString16(String16(names.c_str()));
            }
            case kCallPeerCode: {
                int32_t value = 0;
                if (const status_t status = data.readInt32(&value); status != kOk) {
                    return status;
                }
                const sp<IBinder> peer = defaultServiceManager()->findService(gPeerName);
                if (!peer) {
                    return kNameNotFound;
                }
                int32_t echoed = 0;
                if (const status_t status = echoOf(peer, value, &echoed); status != kOk) {
                    return status;
                }
                return reply->writeInt32(echoed);
            }
            case kWatchPeerCode: {
                sp<IBinder> listener;
                if (const status_t status = data.readStrongBinder(&listener);
                    status != kOk || !listener) {
                    return kBadValue;
                }
                // Over the connection that this process serves: the handler reads its own reply.
                if (const status_t status = callListener(listener, kFromHandler); status != kOk) {
                    return status;
                }
                const sp<IBinder> peer = defaultServiceManager()->findService(gPeerName);
                if (!peer) {
                    return kNameNotFound;
                }
                {
                    std::lock_guard lock(gMutex);
                    gWatchedPeer = peer;
                }
                if (const status_t status = peer->watchDeath(sp<PeerEnd>::make(listener));
                    status != kOk) {
                    return status;
                }
                return defaultServiceManager()->watchName(gPeerName,
                                                          sp<PeerNameEnd>::make(listener));
            }
            case kCallFromMainCode: {
                sp<IBinder> listener;
                if (const status_t status = data.readStrongBinder(&listener);
                    status != kOk || !listener) {
                    return kBadValue;
                }
                std::lock_guard lock(gMutex);
                gCallFromMain = listener;
                return kOk;
            }
            case kCallPeerAsyncCode:
                return callPeerAsync(data);
            default:
                return kUnknownTransaction;
        }
    }
};

// What the main code does after each round of the loop: the call that a handler left for it.
void afterRound() {
    sp<IBinder> listener;
    {
        std::lock_guard lock(gMutex);
        listener = std::move(gCallFromMain);
        gCallFromMain.clear();
    }
    if (listener) {
        if (callListener(listener, kFromMain) != kOk) {
            std::fprintf(stderr, "velorin-e2e-apploop: the call from the main code failed\n");
        }
    }
}

int runPollLoop() {
    for (;;) {
        pollfd entry{serviceLoopDescriptor(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, serviceLoopTimeout());
        if (ready < 0 && errno != EINTR) {
            return 1;
        }
        if (!dispatchServiceLoop()) {
            return 0;
        }
        afterRound();
    }
}

#ifdef VELORIN_E2E_GLIB
// The service loop as a source of GLib's main loop: its descriptor, and its timeout from prepare.
struct ServiceLoopSource {
    GSource source;
    gpointer tag;
    GMainLoop* loop;
};

gboolean prepareServiceLoop(GSource*, gint* timeout) {
    *timeout = serviceLoopTimeout();
    return *timeout == 0;
}

gboolean checkServiceLoop(GSource* source) {
    auto* self = reinterpret_cast<ServiceLoopSource*>(source);
    return (g_source_query_unix_fd(source, self->tag) & G_IO_IN) != 0 || serviceLoopTimeout() == 0;
}

gboolean dispatchServiceLoopSource(GSource* source, GSourceFunc, gpointer) {
    if (!dispatchServiceLoop()) {
        g_main_loop_quit(reinterpret_cast<ServiceLoopSource*>(source)->loop);
    }
    return G_SOURCE_CONTINUE;
}

gboolean afterRoundIdle(gpointer) {
    afterRound();
    return G_SOURCE_CONTINUE;
}

int runGlibLoop() {
    static GSourceFuncs funcs = {
        prepareServiceLoop, checkServiceLoop, dispatchServiceLoopSource, nullptr, nullptr, nullptr};
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    GSource* source = g_source_new(&funcs, sizeof(ServiceLoopSource));
    auto* self = reinterpret_cast<ServiceLoopSource*>(source);
    self->loop = loop;
    self->tag = g_source_add_unix_fd(source, serviceLoopDescriptor(), G_IO_IN);
    g_source_attach(source, nullptr);
    // The main code's own work, between the rounds: a source of the program's, not the runtime's.
    GSource* main = g_timeout_source_new(10);
    g_source_set_callback(main, afterRoundIdle, nullptr, nullptr);
    g_source_attach(main, nullptr);
    g_main_loop_run(loop);
    g_source_destroy(main);
    g_source_unref(main);
    g_source_destroy(source);
    g_source_unref(source);
    g_main_loop_unref(loop);
    return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc >= 5 ? argv[1] : "";
    const long threads = argc >= 5 ? std::strtol(argv[2], nullptr, 10) : 0;
    const long idleMs = argc == 6 ? std::strtol(argv[5], nullptr, 10) : 0;
    if ((mode != "poll" && mode != "glib") || threads <= 0 || argc > 6) {
        std::fprintf(stderr, "usage: velorin-e2e-apploop poll|glib THREADS NAME PEER [IDLE_MS]\n");
        return 2;
    }
#ifndef VELORIN_E2E_GLIB
    if (mode == "glib") {
        std::fprintf(stderr, "velorin-e2e-apploop: built without GLib\n");
        return 2;
    }
#endif
    if (setHandlerThreads(static_cast<size_t>(threads)) != kOk) {
        return 1;
    }
    catchTerminationSignals();
    if (useApplicationLoop() != kOk) {
        return 1;
    }
    gPeerName = String16(argv[4]);
    const sp<ServiceManager> manager = defaultServiceManager();
    if (!manager) {
        return 1;
    }
    // The main code calls before any loop runs: it reads its own reply on its own thread.
    const sp<IBinder> peer = manager->findService(gPeerName);
    int32_t echoed = 0;
    if (!peer || echoOf(peer, 41, &echoed) != kOk || echoed != 41) {
        std::fprintf(stderr, "velorin-e2e-apploop: cannot call %s\n", argv[4]);
        return 1;
    }
    if (manager->registerService(String16(argv[3]), sp<AppLoopObject>::make()) != kOk) {
        std::fprintf(stderr, "velorin-e2e-apploop: cannot register %s\n", argv[3]);
        return 1;
    }
    if (idleMs > 0 && stopWhenIdle(std::chrono::milliseconds(idleMs)) != kOk) {
        return 1;
    }
    notifyReady();
#ifdef VELORIN_E2E_GLIB
    if (mode == "glib") {
        return runGlibLoop();
    }
#endif
    return runPollLoop();
}
