// velorin-sample-services: hosts the sample services in one process until SIGTERM or SIGINT.
#include <algorithm>
#include <string_view>

#include "calculator_service.h"
#include "echo_service.h"
#include "launcher_service.h"
#include "settings_service.h"
#include "velorin/ipc.h"
#include "velorin/method_table.h"
#include "velorin/service.h"
#include "velorin/text.h"

namespace {

using namespace velorin;

constexpr const char* kProgram = "velorin-sample-services: ";
constexpr const char* kUsage = "usage: velorin-sample-services [--help]";

// What the program needs of a service, with its type hidden behind function pointers so that
// different service classes fit in one constant array.
struct HostedService {
    const char* name;
    const char* token;
    void (*describeCodes)(TextOutput& out);
    sp<IBinder> (*make)();
};

// One line per code, such as "    1  PUT        s16 KEY, s16 VALUE ->" (for a generated service, as
// "    1  add        a: i32, b: i32 -> sum: i32").
template <typename Service>
void describeCodes(TextOutput& out) {
    // Padding that lines up the items: a name of 3 letters is followed by 11 - 3 = 8 spaces. The
    // min keeps at least one space after names of 10 letters or more, and keeps substr's start
    // inside the string.
    constexpr std::string_view kNameColumn = "           ";
    for (const auto& method : sp<Service>::make()->methods()) {
        const std::string_view name = method.name;
        out << "    " << method.code << "  " << name
            << kNameColumn.substr(std::min(name.size(), kNameColumn.size() - 1)) << method.items
            << endl;
    }
}

// Service must offer kName, kToken and methods(), and sp<Service>::make() must work without
// arguments. The lambda captures nothing, so it converts to a plain function pointer; its
// spelled-out return type makes it match the type of make.
template <typename Service>
constexpr HostedService host() {
    return {Service::kName, Service::kToken, &describeCodes<Service>,
            []() -> sp<IBinder> { return sp<Service>::make(); }};
}

// The order here is the order of both the help text and the registrations.
constexpr HostedService kServices[] = {
    host<samples::EchoService>(),
    host<samples::SettingsService>(),
    host<samples::CalculatorService>(),
    host<samples::LauncherService>(),
};

void printHelp() {
    aout << kUsage << endl
         << "Registers these services with the service manager and serves them until SIGTERM or "
            "SIGINT."
         << endl;
    for (const HostedService& service : kServices) {
        aout << endl << service.name << " (" << service.token << ")" << endl;
        service.describeCodes(aout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Help is answered before the service manager is looked up, so it works when none is running.
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        printHelp();
        return 0;
    }
    if (argc != 1) {
        aerr << kProgram << "unexpected argument " << argv[1] << endl << kUsage << endl;
        return 2;
    }

    // Called before the first registration, so that no service is announced before the signals are
    // dealt with.
    catchTerminationSignals();
    const sp<ServiceManager> manager = defaultServiceManager();
    if (!manager) {
        aerr << kProgram << "no service manager answers" << endl;
        return 1;
    }
    // The first failure ends the whole process, and with it the services registered earlier in the
    // loop: either all are served or none.
    for (const HostedService& service : kServices) {
        const status_t status = manager->registerService(String16(service.name), service.make());
        if (status != kOk) {
            aerr << kProgram << "cannot register " << service.name << ": " << statusName(status)
                 << endl;
            return 1;
        }
    }
    return joinServiceLoop();
}
