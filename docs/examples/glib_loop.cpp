// example-glib-loop: a client built on GLib's main loop, with the runtime as one more source of it
// (velorin/application_loop.h): it greets the greeter for each line of its standard input and
// prints the greeting, hears of the greeter's end on the same loop, and ends at the end of its
// input. The runtime starts no thread.
#include <glib.h>
#include <velorin/application_loop.h>
#include <velorin/text.h>

#include "greeting.h"

using namespace velorin;

namespace {

GMainLoop* mainLoop = nullptr;
int exitStatus = 0;

// The runtime as a source: GLib polls its descriptor, and waits no longer than its timeout.
struct ServiceLoopSource {
    GSource source;
    gpointer descriptor;
};

gboolean prepare(GSource* /*source*/, gint* timeout) {
    *timeout = serviceLoopTimeout();
    return *timeout == 0;
}

gboolean check(GSource* source) {
    const auto* self = reinterpret_cast<ServiceLoopSource*>(source);
    return (g_source_query_unix_fd(source, self->descriptor) & G_IO_IN) != 0 ||
           serviceLoopTimeout() == 0;
}

gboolean dispatch(GSource* /*source*/, GSourceFunc /*callback*/, gpointer /*data*/) {
    if (!dispatchServiceLoop())
        g_main_loop_quit(mainLoop);  // the runtime was asked to stop
    return G_SOURCE_CONTINUE;
}

GSourceFuncs serviceLoopFuncs = {prepare, check, dispatch, nullptr, nullptr, nullptr};

GSource* serviceLoopSource() {
    GSource* source = g_source_new(&serviceLoopFuncs, sizeof(ServiceLoopSource));
    reinterpret_cast<ServiceLoopSource*>(source)->descriptor =
        g_source_add_unix_fd(source, serviceLoopDescriptor(), G_IO_IN);
    return source;
}

class GreeterEnd : public DeathObserver {
    void onObjectDeath() override {  // on GLib's thread, in the source's dispatch
        aerr << "example.greeter has ended" << endl;
        exitStatus = 1;
        g_main_loop_quit(mainLoop);
    }
};

// Greets for each line of the input; the loop ends with it.
gboolean onInput(GIOChannel* input, GIOCondition /*condition*/, gpointer data) {
    const auto* greeter = static_cast<const example::GreeterProxy*>(data);
    gchar* line = nullptr;
    gsize length = 0;
    if (g_io_channel_read_line(input, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        g_main_loop_quit(mainLoop);
        return G_SOURCE_REMOVE;
    }
    String16 greeting;
    // A call from the loop's own thread waits here, reading its own reply.
    if (greeter->greet(String16(g_strchomp(line)), &greeting) == kOk)
        aout << greeting << endl;
    else
        aerr << "example-glib-loop: the greeter did not answer" << endl;
    g_free(line);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
    const sp<ServiceManager> manager = defaultServiceManager();
    const example::GreeterProxy greeter(manager ? manager->findService("example.greeter")
                                                : sp<IBinder>());
    if (!greeter.object()) {
        g_printerr("example-glib-loop: example.greeter is not there\n");
        return 1;
    }
    // Before anything that the runtime serves (the death notice): GLib's thread runs its loop.
    if (useApplicationLoop() != kOk || greeter.object()->watchDeath(sp<GreeterEnd>::make()) != kOk)
        return 1;
    mainLoop = g_main_loop_new(nullptr, FALSE);
    GSource* runtime = serviceLoopSource();
    g_source_attach(runtime, nullptr);
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), onInput,
                   const_cast<example::GreeterProxy*>(&greeter));
    g_main_loop_run(mainLoop);
    g_io_channel_unref(input);
    g_source_destroy(runtime);
    g_source_unref(runtime);
    g_main_loop_unref(mainLoop);
    return exitStatus;
}
