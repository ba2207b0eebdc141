// velorin-reference-footprint [--references N] [--objects K] [--servicemanager PATH]: what it
// costs to hold many references to the objects of one process. Starts a private service manager,
// a serving process that registers K names (default 4), each for an object of its own, and a
// client process that looks the names up in turn N times (default 10,000), calls each reference
// once (its first call claims it, so the serving process holds it too) and keeps them all.
//
// Prints, for the client and the serving process: the descriptors each had open before the first
// lookup and with every reference held, and the memory that each reference past the first K
// added: the heap in use (mallinfo2, read in the process itself) and the resident anonymous
// memory (RssAnon), divided by their number. A header line comes first, then one tab-separated
// line per side: side, uid, descriptors before, descriptors after, heap bytes per reference,
// resident bytes per reference.
//
// Run as root, the client becomes the user nobody, so that the serving process counts what that
// client holds as it counts any other user's (root and its own user are not bounded).
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/write_all.h"
#include "processes.h"
#include "velorin/ipc.h"
#include "velorin/readiness.h"
#include "velorin/service.h"

namespace {

using namespace velorin;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Within what one client may hold of one process: the serving process's handles per connection
// bound distinct objects, and the service manager's names per connection bound K.
constexpr size_t kMaxReferences = 1'000'000;
constexpr size_t kMaxObjects = 1024;

constexpr std::string_view kUsage =
    "usage: velorin-reference-footprint [--references N] [--objects K] [--servicemanager PATH]\n";

constexpr uint32_t kCallCode = 1;
constexpr const char16_t* kToken = u"velorin.bench.IHeld";

struct Options {
    size_t references = 10'000;
    size_t objects = 4;
    std::string serviceManager = VELORIN_SERVICEMANAGER_BINARY;
};

// What a process holds at one moment, read in the process itself.
struct Footprint {
    uint64_t descriptors = 0;
    uint64_t heapBytes = 0;      // in use: allocated and not freed, in every arena and mapping
    uint64_t residentBytes = 0;  // RssAnon
};

Footprint footprintOfSelf() {
    Footprint footprint;
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end;
         !error && entry != end; entry.increment(error)) {
        ++footprint.descriptors;
    }
    --footprint.descriptors;  // the iterator's own
    const struct mallinfo2 heap = ::mallinfo2();
    footprint.heapBytes = heap.uordblks + heap.hblkhd;
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            if (std::strncmp(line, "RssAnon:", 8) == 0) {
                footprint.residentBytes = std::strtoull(line + 8, nullptr, 10) * 1024;
            }
        }
        std::fclose(status);
    }
    return footprint;
}

bool readAll(int fd, void* data, size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::read(fd, bytes, size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// The serving process's side of `control`: each byte read asks for its footprint, which goes back
// whole. On a thread of its own, beside the service loop, from before the first lookup on.
void answerFootprints(int control) {
    char byte = 0;
    while (readAll(control, &byte, 1)) {
        const Footprint footprint = footprintOfSelf();
        if (writeAll(control, std::string_view(reinterpret_cast<const char*>(&footprint),
                                               sizeof footprint)) != kOk) {
            return;
        }
    }
}

bool askFootprint(int control, Footprint* footprint) {
    return writeAll(control, std::string_view("", 1)) == kOk &&
           readAll(control, footprint, sizeof *footprint);
}

class HeldObject : public LocalObject {
  public:
    HeldObject() : LocalObject(String16(std::u16string_view(kToken))) {}

  protected:
    status_t onInvoke(uint32_t code, const Parcel&, Parcel*, const CallContext&) override {
        return code == kCallCode ? kOk : kUnknownTransaction;
    }
};

String16 nameOf(size_t object) {
    return String16("velorin.footprint." + std::to_string(object));
}

[[noreturn]] void serve(const std::string& socketPath, size_t objects, int control, int readyFd) {
    ::setenv(kServiceManagerSocketVariable, socketPath.c_str(), 1);
    ::setenv(kReadyFdVariable, std::to_string(readyFd).c_str(), 1);
    const sp<ServiceManager> manager = defaultServiceManager();
    if (!manager) {
        std::fprintf(stderr, "velorin-reference-footprint: no service manager\n");
        ::_exit(kExitFailed);
    }
    for (size_t object = 0; object < objects; ++object) {
        const status_t status = manager->registerService(nameOf(object), sp<HeldObject>::make());
        if (status != kOk) {
            std::fprintf(stderr, "velorin-reference-footprint: cannot register: %s\n",
                         statusName(status));
            ::_exit(kExitFailed);
        }
    }
    std::thread(answerFootprints, control).detach();
    ::_exit(joinServiceLoop(true));
}

// Prints a side's line: the descriptors before the first lookup and with every reference held,
// and what each reference past the first `objects` added.
void report(const char* side, uid_t uid, const Footprint& before, const Footprint& first,
            const Footprint& all, size_t counted) {
    const auto perReference = [counted](uint64_t from, uint64_t to) {
        return (static_cast<double>(to) - static_cast<double>(from)) / static_cast<double>(counted);
    };
    std::printf("%s\t%u\t%llu\t%llu\t%.1f\t%.1f\n", side, static_cast<unsigned>(uid),
                static_cast<unsigned long long>(before.descriptors),
                static_cast<unsigned long long>(all.descriptors),
                perReference(first.heapBytes, all.heapBytes),
                perReference(first.residentBytes, all.residentBytes));
}

// The client: `options.references` references, looked up, called once and kept.
[[noreturn]] void hold(const std::string& socketPath, const Options& options, int control,
                       uid_t serverUid) {
    ::setenv(kServiceManagerSocketVariable, socketPath.c_str(), 1);
    std::vector<String16> names;
    for (size_t object = 0; object < options.objects; ++object) {
        names.push_back(nameOf(object));
    }
    std::vector<sp<IBinder>> held;
    held.reserve(options.references);
    const String16 token{std::u16string_view(kToken)};
    const sp<ServiceManager> manager = defaultServiceManager();
    Footprint clientBefore;
    Footprint serverBefore;
    Footprint clientFirst;
    Footprint serverFirst;
    if (!manager || !askFootprint(control, &serverBefore)) {
        std::fprintf(stderr, "velorin-reference-footprint: no service manager\n");
        ::_exit(kExitFailed);
    }
    clientBefore = footprintOfSelf();
    for (size_t i = 0; i < options.references; ++i) {
        sp<IBinder> object = manager->findService(names[i % names.size()]);
        Parcel request;
        request.writeInterfaceToken(token);
        Parcel reply;
        const status_t status =
            object ? object->invoke(kCallCode, request, &reply, 0) : kNameNotFound;
        if (status != kOk) {
            std::fprintf(stderr, "velorin-reference-footprint: reference %zu: %s\n", i,
                         statusName(status));
            ::_exit(kExitFailed);
        }
        held.push_back(std::move(object));
        if (i + 1 == options.objects) {
            clientFirst = footprintOfSelf();
            if (!askFootprint(control, &serverFirst)) {
                ::_exit(kExitFailed);
            }
        }
    }
    const Footprint clientAll = footprintOfSelf();
    Footprint serverAll;
    if (!askFootprint(control, &serverAll)) {
        ::_exit(kExitFailed);
    }
    const size_t counted = options.references - options.objects;
    std::printf(
        "side\tuid\tdescriptors before\tdescriptors with the references\t"
        "heap bytes per reference\tresident bytes per reference\n");
    report("client", ::getuid(), clientBefore, clientFirst, clientAll, counted);
    report("service", serverUid, serverBefore, serverFirst, serverAll, counted);
    std::fflush(stdout);
    ::_exit(0);
}

// Makes this process the user nobody; false when it cannot.
bool becomeNobody() {
    const passwd* nobody = ::getpwnam("nobody");
    return nobody != nullptr && ::setgroups(0, nullptr) == 0 && ::setgid(nobody->pw_gid) == 0 &&
           ::setuid(nobody->pw_uid) == 0;
}

bool parseCount(std::string_view text, size_t low, size_t high, size_t* value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return error == std::errc() && end == text.data() + text.size() && *value >= low &&
           *value <= high;
}

bool parseArguments(int argc, char** argv, Options* options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view argument = argv[i];
        const std::string_view value = argv[i + 1];
        if (argument == "--references") {
            if (!parseCount(value, 2, kMaxReferences, &options->references)) {
                return false;
            }
        } else if (argument == "--objects") {
            if (!parseCount(value, 1, kMaxObjects, &options->objects)) {
                return false;
            }
        } else if (argument == "--servicemanager") {
            options->serviceManager = value;
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && options->objects < options->references;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseArguments(argc, argv, &options)) {
        std::fprintf(stderr, "%s", kUsage.data());
        return kExitUsage;
    }
    char pattern[] = "/tmp/velorin-footprint-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("velorin-reference-footprint: mkdtemp");
        return kExitFailed;
    }
    const std::string directory = pattern;
    const bool dropToNobody = ::geteuid() == 0;
    // A client of another user reaches the socket through the folder (the socket itself is open
    // to all).
    if (dropToNobody && ::chmod(directory.c_str(), 0711) != 0) {
        std::perror("velorin-reference-footprint: chmod");
        return kExitFailed;
    }
    const std::string socketPath = directory + "/servicemanager.socket";
    int ok = kExitFailed;
    {
        load::Child daemon = load::startServiceManager(options.serviceManager, socketPath,
                                                       directory + "/servicemanager.log");
        int control[2] = {-1, -1};
        if (daemon.pid() <= 0 ||
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
            std::fprintf(stderr, "velorin-reference-footprint: %s did not start (its log: %s)\n",
                         options.serviceManager.c_str(), directory.c_str());
            return kExitFailed;
        }
        const UniqueFd clientEnd(control[0]);
        const UniqueFd serverEnd(control[1]);
        load::Child server = load::startProcess(
            [&](int readyFd) { serve(socketPath, options.objects, serverEnd.get(), readyFd); });
        const uid_t serverUid = ::getuid();
        const pid_t client = server.pid() > 0 ? ::fork() : -1;
        if (client == 0) {
            if (dropToNobody && !becomeNobody()) {
                std::fprintf(stderr, "velorin-reference-footprint: cannot become nobody\n");
                ::_exit(kExitFailed);
            }
            hold(socketPath, options, clientEnd.get(), serverUid);
        }
        int status = 0;
        while (client > 0 && ::waitpid(client, &status, 0) < 0 && errno == EINTR) {
        }
        if (client > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            ok = 0;
        }
    }
    if (ok == 0) {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    } else {
        std::fprintf(stderr,
                     "velorin-reference-footprint: failed; the service manager's log is "
                     "kept in %s\n",
                     directory.c_str());
    }
    return ok;
}
