// example-poll-loop: a client whose one thread runs a poll() loop of its own, and the runtime in
// it (velorin/application_loop.h): it greets the greeter for each line of its standard input and
// prints the greeting, hears of the greeter's end on the same loop, and ends at the end of its
// input. The runtime starts no thread.
#include <poll.h>
#include <unistd.h>
#include <velorin/application_loop.h>
#include <velorin/text.h>

#include <cerrno>
#include <string>

#include "greeting.h"

using namespace velorin;

namespace {

bool greeterEnded = false;

class GreeterEnd : public DeathObserver {
    void onObjectDeath() override { greeterEnded = true; }  // on this thread, in a round
};

// Greets each whole line that `pending` holds, and keeps the rest.
void greetLines(const example::GreeterProxy& greeter, std::string* pending) {
    for (size_t end; (end = pending->find('\n')) != std::string::npos; pending->erase(0, end + 1)) {
        String16 greeting;
        // A call from the loop's own thread waits here, reading its own reply.
        if (greeter.greet(String16(pending->substr(0, end).c_str()), &greeting) == kOk)
            aout << greeting << endl;
        else
            aerr << "example-poll-loop: the greeter did not answer" << endl;
    }
}

}  // namespace

int main() {
    if (useApplicationLoop() != kOk)  // first: this thread runs the runtime's loop
        return 1;
    const sp<ServiceManager> manager = defaultServiceManager();
    if (!manager)
        return 1;
    const example::GreeterProxy greeter(manager->findService("example.greeter"));
    if (!greeter.object() || greeter.object()->watchDeath(sp<GreeterEnd>::make()) != kOk) {
        aerr << "example-poll-loop: example.greeter is not there" << endl;
        return 1;
    }
    std::string pending;
    for (;;) {
        pollfd entries[] = {{serviceLoopDescriptor(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (::poll(entries, 2, serviceLoopTimeout()) < 0 && errno != EINTR)
            return 1;
        // The runtime's work first, whenever its descriptor is readable or its timeout is up.
        if (!dispatchServiceLoop() || greeterEnded) {
            aerr << "example.greeter has ended" << endl;
            return 1;
        }
        if ((entries[1].revents & (POLLIN | POLLHUP)) != 0) {
            char bytes[512];
            const ssize_t count = ::read(STDIN_FILENO, bytes, sizeof bytes);
            if (count <= 0)
                return 0;  // the end of the input
            pending.append(bytes, static_cast<size_t>(count));
            greetLines(greeter, &pending);
        }
    }
}
