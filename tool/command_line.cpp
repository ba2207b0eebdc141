#include "command_line.h"

#include <unistd.h>

#include <cstring>

#include "call_command.h"
#include "check_command.h"
#include "list_command.h"
#include "usage.h"

namespace service_tool {
namespace {

// The leading '+' keeps getopt from reordering the words, so nothing after the command word is
// taken for an option.
constexpr const char* kOptions = "+h?";

// Reads the options and returns whether one of them was a letter getopt does not know. getopt
// reports both -? and an unknown letter as '?', so the letter itself tells them apart: since no
// option takes an argument, getopt hands back the letters of the option words one per call, in
// order, and this loop follows them.
bool readOptions(int argc, char** argv, bool* showUsage) {
    bool unknownLetter = false;
    int word = optind > 0 ? optind : 1;
    size_t letter = 1;
    while (getopt(argc, argv, kOptions) >= 0) {
        *showUsage = true;
        const char current = argv[word][letter];
        if (current != 'h' && current != '?') {
            unknownLetter = true;
        }
        if (argv[word][++letter] == '\0') {
            ++word;
            letter = 1;
        }
    }
    return unknownLetter;
}

CommandResult dispatch(velorin::ServiceManager& manager, int argc, char** argv,
                       const Console& console) {
    const char* command = argv[optind];
    if (std::strcmp(command, "check") == 0) {
        return runCheck(manager, argc, argv, console);
    }
    if (std::strcmp(command, "list") == 0) {
        return runList(manager, console);
    }
    if (std::strcmp(command, "call") == 0) {
        return runCall(manager, argc, argv, console);
    }
    console.err << "service: Unknown command " << command << velorin::endl;
    return {kExitUsageError, true};
}

}  // namespace

int runCommandLine(velorin::ServiceManager& manager, int argc, char** argv,
                   const Console& console) {
    bool showUsage = false;
    int exitStatus = readOptions(argc, argv, &showUsage) ? kExitUsageError : kExitSuccess;
    if (showUsage || optind >= argc) {
        showUsage = true;
    } else {
        const CommandResult result = dispatch(manager, argc, argv, console);
        exitStatus = result.exitStatus;
        showUsage = result.showUsage;
    }
    if (showUsage) {
        writeUsage(console.out);
    }
    return exitStatus;
}

}  // namespace service_tool
