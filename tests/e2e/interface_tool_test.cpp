// velorin-interface against real services: it shows the interface that a generated service
// describes, calls its methods by name with typed arguments and prints the results for people or
// as JSON; arguments that do not fit, unknown methods, services that do not describe themselves
// and calls past their time limit each end with their own exit status and message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "system.h"

namespace velorin::e2e {
namespace {

// GoogleTest builds a new fixture for each test, so every test talks to its own service manager
// and a store started afresh. The tests count on that: the sample put first is read back at index
// 0, and the list of poke reasons holds one entry.
class InterfaceToolEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        system.startServiceManager();
        // The last argument is the name the commands below look the service up by.
        system.startService({VELORIN_STORE_BINARY, "store"});
    }

    // Runs the tool once and waits for its exit status and both output streams. Each argument
    // stays a separate element, so a blank inside one, as in " 5", reaches the tool intact. The
    // client environment ties the run to this test's system.
    RunResult run(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv = {VELORIN_INTERFACE_TOOL_BINARY};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return runCommand(argv, system.clientEnvironment());
    }

    System system;
};

TEST_F(InterfaceToolEndToEnd, ShowsTheInterfaceAsTheServiceDescribesIt) {
    const RunResult shown = run({"show", "store"});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_EQ(shown.err, "");
    // Only the beginning is compared; of the rest of the description, just the poke line below is
    // looked for.
    EXPECT_TRUE(
        shown.out.starts_with("store: interface Store, token velorin.test.IStore\n"
                              "namespace velorin.test.rich;\n"
                              "record Point { x: i32; y: i32; }\n"))
        << shown.out;
    EXPECT_NE(shown.out.find("    oneway poke(reason: string) = 8;\n"), std::string::npos);

    const RunResult json = run({"--json", "show", "store"});
    EXPECT_EQ(json.exitCode, 0);
    // The description is the same interface text as above without its first line, held in one JSON
    // string, so its line ends must come out as a backslash and an n.
    EXPECT_TRUE(json.out.starts_with(
        "{\"name\": \"Store\", \"token\": \"velorin.test.IStore\", \"description\": "
        "\"namespace velorin.test.rich;\\nrecord Point"))
        << json.out;
}

TEST_F(InterfaceToolEndToEnd, CallsAMethodByNameWithTypedArguments) {
    // The integers probe the widths: -9000000000 does not fit 32 bits, and 18446744073709551615 is
    // the largest unsigned 64-bit value. The arguments starting with a minus sign follow the
    // command and must not be taken for options.
    const std::vector<std::string> echo = {"call", "store",       "echo", "true",
                                           "-7",   "-9000000000", "7",    "18446744073709551615",
                                           "0.5",  "caf\xC3\xA9", "00ff"};
    const RunResult human = run(echo);
    EXPECT_EQ(human.exitCode, 0) << human.err;
    EXPECT_EQ(human.out,
              "flag2: true\nsmall2: -7\nlarge2: -9000000000\npositive2: 7\n"
              "huge2: 18446744073709551615\nratio2: 0.5\nname2: caf\xC3\xA9\nblob2: 00ff\n");

    std::vector<std::string> jsonEcho = echo;
    jsonEcho.insert(jsonEcho.begin(), "--json");
    // Inserting the option at the front moved the name from index 9 to 10, so this replaces the
    // name and leaves the blob at 11. The argument is itself a JSON string: its outer quotes are
    // syntax and must not show up as part of the value.
    jsonEcho[10] = "\"a \\\"quoted\\\" text\"";
    const RunResult json = run(jsonEcho);
    EXPECT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(json.out,
              "{\"flag2\": true, \"small2\": -7, \"large2\": -9000000000, \"positive2\": 7, "
              "\"huge2\": 18446744073709551615, \"ratio2\": 0.5, "
              "\"name2\": \"a \\\"quoted\\\" text\", \"blob2\": \"00ff\"}\n");

    // Lists, records and optionals as JSON; a trailing optional argument left out is absent.
    const RunResult lists =
        run({"call", "store", "lists", "[1, 2, 3]", "[true]", "[[\"a\", \"b\"], []]"});
    EXPECT_EQ(lists.exitCode, 0) << lists.err;
    EXPECT_EQ(lists.out, "total: 6\nnames: null\n");
    // The record's fields are matched by name, not by order: name and file come first here, though
    // the record lists flag first. The optional nickname, origin and extra are left out and read
    // back as null. The file field is given as a path.
    const RunResult put = run({"call", "store", "put",
                               "{\"name\": \"n\", \"file\": \"/dev/null\", \"flag\": true, "
                               "\"small\": 1, \"large\": 2, \"positive\": 3, \"huge\": 4, "
                               "\"ratio\": 1, \"blob\": \"\", \"names\": [], "
                               "\"points\": [{\"x\": 1, \"y\": 2}]}"});
    EXPECT_EQ(put.exitCode, 0) << put.err;
    EXPECT_EQ(put.out, "count: 1\n");
    const RunResult got = run({"--json", "call", "store", "get", "0"});
    // This is what get returns, not a full echo of put: the name and the points come back, while
    // the flag and the numbers read false and 0 although true, 1, 2, 3, 4 and 1 were sent. A
    // descriptor has no printable value, so fixed text stands in its place.
    EXPECT_EQ(got.out,
              "{\"sample\": {\"flag\": false, \"small\": 0, \"large\": 0, \"positive\": 0, "
              "\"huge\": 0, \"ratio\": 0, \"name\": \"n\", \"blob\": \"\", "
              "\"file\": \"(a file descriptor)\", \"names\": [], "
              "\"points\": [{\"x\": 1, \"y\": 2}], \"nickname\": null, \"origin\": null, "
              "\"extra\": null}}\n");

    const RunResult oneWay = run({"call", "store", "poke", "why"});
    EXPECT_EQ(oneWay.exitCode, 0);
    EXPECT_EQ(oneWay.out, "");
    // A one-way call prints nothing, which would look the same had the reason been lost, so a
    // second call asks the store what it received.
    EXPECT_EQ(run({"call", "store", "pokes"}).out, "reasons: [\"why\"]\n");

    // A descriptor: a path with its mode, or one of the tool's own.
    char path[] = "/tmp/velorin-interface-e2e-XXXXXX";
    // Replaces the six X characters in place, which is why the path is a writable array.
    const int made = ::mkstemp(path);
    ASSERT_GE(made, 0);
    ASSERT_EQ(::write(made, "hi", 2), 2);
    ::close(made);
    // The prefix asks for a descriptor open for reading. The content is bytes and so prints as
    // hex: "hi" is 68 69.
    const RunResult read = run({"call", "store", "readFile", std::string("@r:") + path});
    EXPECT_EQ(read.out, "content: 6869\nagain: (a file descriptor)\n") << read.err;
    // Has to come after the read above, since opening the file this way discards its content even
    // though the call then fails.
    const RunResult written = run({"call", "store", "readFile", std::string("@w:") + path});
    EXPECT_EQ(written.exitCode, 1);  // the service reads from a descriptor open for writing
    EXPECT_EQ(std::filesystem::file_size(path), 0u);  // which emptied it
    ::unlink(path);
}

TEST_F(InterfaceToolEndToEnd, EachFailureHasItsStatusAndMessage) {
    // A second service, which gives no description of its interface, for the case that needs one.
    system.startTestService("plain");
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        // 2 is for a faulty command line, 3 for a service that is not found or does not describe
        // itself, 4 for an unknown method or arguments that do not fit, and 1 for a call that was
        // made and failed.
        int exitCode;
        // The whole expected error text, or null where only the start of the usage text is
        // checked.
        const char* err;
    } cases[] = {
        {"no command", {}, 2, nullptr},
        {"unknown option",
         {"--verbose", "show", "store"},
         2,
         "velorin-interface: unknown option '--verbose'\n"
         "usage: velorin-interface [--json] [--timeout DURATION] show NAME\n"
         "       velorin-interface [--json] [--timeout DURATION] call NAME METHOD [ARGUMENT...]\n"
         "       velorin-interface names\n"},
        {"bad duration",
         {"--timeout", "soon", "show", "store"},
         2,
         "velorin-interface: not a duration: soon\n"},
        {"no such service", {"show", "nobody"}, 3, "velorin-interface: no service nobody\n"},
        {"a service that does not describe itself",
         {"show", "plain"},
         3,
         "velorin-interface: plain does not describe its interface\n"},
        {"no such method",
         {"call", "store", "nothing"},
         4,
         "velorin-interface: Store has no method nothing; its methods: echo, put, get, lists, "
         "readFile, watch, unwatch, poke, whoCalls, self, optionalBlob, sleep, pokes\n"},
        {"an error under --json",
         {"--json", "call", "store", "get", " 5"},
         4,
         "{\"error\": \"index: expected i32 without blanks around it, found ' 5'\", "
         "\"exit\": 4}\n"},
        {"an unknown option under --json",
         {"--json", "--verbose"},
         2,
         "{\"error\": \"unknown option '--verbose'\", \"exit\": 2}\n"},
        {"ill-formed UTF-8",
         {"call", "store", "poke", "a\xFF"},
         4,
         "velorin-interface: reason: ill-formed UTF-8 at byte 2: expected UTF-8 text (the "
         "service's strings are Unicode)\n"},
        {"too few arguments",
         {"call", "store", "get"},
         4,
         "velorin-interface: get takes index:i32\n"},
        {"too many arguments",
         {"call", "store", "get", "1", "2"},
         4,
         "velorin-interface: get takes index:i32\n"},
        {"out of range",
         {"call", "store", "get", "2147483648"},
         4,
         "velorin-interface: index: expected i32 (an integer in its range)\n"},
        {"not a bool",
         {"call", "store", "echo", "yes", "1", "1", "1", "1", "1", "s", "00"},
         4,
         "velorin-interface: flag: expected bool (true or false)\n"},
        {"odd hex",
         {"call", "store", "optionalBlob", "abc"},
         4,
         "velorin-interface: blob: expected bytes (hex digits, two a byte)\n"},
        {"a record's missing field",
         {"call", "store", "put", "{}"},
         4,
         "velorin-interface: sample: Sample.flag is missing\n"},
        {"an object reference",
         {"call", "store", "watch", "x"},
         4,
         "velorin-interface: watcher: an object reference cannot be given on the command line\n"},
        {"the service's status",
         {"call", "store", "get", "5"},
         1,
         "velorin-interface: call to store failed: bad value (-4)\n"},
        {"past the time limit",
         {"--timeout", "100ms", "call", "store", "sleep", "2000"},
         1,
         "velorin-interface: call to store failed: timed out (-10)\n"},
    };
    // The cases share one store and none of them adds a sample, so index 5 is a valid i32 that the
    // service itself refuses. By contrast 2147483648 is one past the largest i32 and is refused as
    // an argument.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = run(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode);
        // Errors leave standard output empty, even with --json, where the JSON error object goes
        // to the error stream.
        EXPECT_EQ(result.out, "");
        if (c.err != nullptr)
            EXPECT_EQ(result.err, c.err);
        else
            EXPECT_TRUE(result.err.starts_with("usage: velorin-interface")) << result.err;
    }
}

// The completion offers the registered names and, after `call NAME`, the methods of NAME's
// interface, as the service describes it.
TEST_F(InterfaceToolEndToEnd, TheCompletionOffersNamesAndMethods) {
    // Plays the part of bash at a Tab press: it loads the completion, sets the words typed so far
    // and the index of the one being completed, calls the function and prints each offer on its
    // own line. The words are pasted into the script unquoted, so the shell splits them at blanks.
    // Index 0 is the tool itself.
    const auto complete = [&](const std::string& words, int current) {
        const std::string script = "source '" + std::string(VELORIN_INTERFACE_COMPLETION) +
                                   "' && COMP_WORDS=(" + words +
                                   ") && COMP_CWORD=" + std::to_string(current) +
                                   " && _velorin_interface && printf '%s\\n' \"${COMPREPLY[@]}\"";
        // Without the user's startup file, so that only the sourced completion counts; the client
        // environment lets it reach this test's services.
        return runCommand({"/bin/bash", "--norc", "-c", script}, system.clientEnvironment());
    };
    // Quoted for the shell, so that a path with blanks remains one word and the indexes below
    // hold.
    const std::string tool = std::string("'") + VELORIN_INTERFACE_TOOL_BINARY + "'";
    EXPECT_EQ(complete(tool + " show st", 2).out, "store\n");
    // The option shifts the words by one: tool 0, --json 1, call 2, store 3, p 4. The offers keep
    // the order in which the interface lists its methods, put before poke.
    EXPECT_EQ(complete(tool + " --json call store p", 4).out, "put\npoke\npokes\n");
    EXPECT_EQ(complete(tool + " c", 1).out, "call\n");
}

}  // namespace
}  // namespace velorin::e2e
