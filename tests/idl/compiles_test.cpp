// What the generator accepts compiles: files whose names C++ or its C library has taken, or that
// meet the generated code's own, generated and compiled (after the C library's headers, which
// define the macros) under a user's strict warnings in the GNU mode that CMake gives by default.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velorin::test {
namespace {

namespace fs = std::filesystem;

// The output of `command` (stdout and stderr) and whether it exited with 0.
bool run(const std::string& command, std::string* output) {
    // popen hands the command to a shell, so callers must pass a string that is ready for one. The
    // added 2>&1 sends error text down the same pipe as normal output.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return false;
    char buffer[4096];
    size_t got = 0;
    // The pipe is drained before pclose, since a child still writing to a closed pipe could be
    // killed and look like a failure. Appending by length keeps zero bytes, and text already in
    // output stays.
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output->append(buffer, got);
    // pclose gives a wait status, not an exit code. WIFEXITED has to hold first, because a command
    // killed by a signal has no exit code to read.
    const int status = ::pclose(pipe);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Gives each test a temporary directory of its own, which compile fills and TearDown removes
// together with its contents.
class GeneratedCodeCompiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/velorin-compiles-XXXXXX";
        // A failure here ends SetUp and skips the test body, but TearDown still runs. dir_ is
        // still empty then, so remove_all finds nothing to delete.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Generates `source` as NAME.vif and compiles its C++; the compiler's complaints otherwise.
    std::string compile(const std::string& name, const std::string& source) {
        // The unnamed stream is closed at the end of this statement, so the text is written out
        // before the generator opens the file.
        std::ofstream(dir_ / (name + ".vif"), std::ios::binary) << source;
        std::string output;
        if (!run(std::string(VELORIN_IFGEN) + " --output-dir " + dir_.string() + " " +
                     (dir_ / (name + ".vif")).string(),
                 &output)) {
            return "velorin-ifgen: " + output;
        }
        // Including the generated .cpp instead of compiling it alone puts these headers ahead of
        // it in one translation unit, so macros such as errno and EOF are already active when its
        // names are read.
        std::ofstream(dir_ / (name + "_user.cpp"))
            << "#include <cassert>\n#include <cerrno>\n#include <climits>\n#include <cmath>\n"
               "#include <csignal>\n#include <cstdint>\n#include <cstdio>\n#include <cstdlib>\n"
               "#include <cinttypes>\n#include <ctime>\n#include <unistd.h>\n"
               "#include <sys/stat.h>\n#include <sys/socket.h>\n#include <fcntl.h>\n"
               "#include \""
            << name << ".cpp\"\n";
        // Either compiler may be configured as an empty string, which means there is none to try.
        for (const std::string compiler : {VELORIN_CXX, VELORIN_OTHER_CXX}) {
            if (compiler.empty())
                continue;
            // -fsyntax-only checks the code without producing an object file, so linking is not
            // tested here. -Werror turns a warning into a nonzero exit, which is what run looks
            // at. The directories are given with -I because -isystem would silence warnings from
            // the headers in them.
            const std::string command = compiler +
                                        " -std=gnu++20 -fsyntax-only -Wall -Wextra -Wpedantic "
                                        "-Wconversion -Wsign-conversion -Wshadow -Wold-style-cast "
                                        "-Werror -I" VELORIN_INCLUDE_DIR " -I" +
                                        dir_.string() + " " +
                                        (dir_ / (name + "_user.cpp")).string();
            // run appends, so the message may begin with text from the generator or from the
            // compiler tried before.
            if (!run(command, &output))
                return compiler + ": " + output;
        }
        // Success is the empty string, so a test that compares with "" prints the complaint itself
        // when it fails.
        return "";
    }

    fs::path dir_;
};

TEST_F(GeneratedCodeCompiles, WhateverTheNames) {
    // Each source is a whole .vif text. Adjacent literals join with nothing between them, so its
    // line breaks must be written as \n. The ?\? spelling puts two question marks into the text
    // without forming a trigraph in this source.
    const struct {
        const char* name;
        const char* source;
    } cases[] = {
        {"keywords",
         "namespace a.new.class;\n"
         "record class { delete: i32; new: list<string>; this: optional<string>; }\n"
         "record operator { int: class; switch: optional<class>; }\n"
         "interface I token \"t\" {\n"
         "    delete(struct: class, this: i32) -> (return: operator) = 1;\n"
         "    oneway new(typename: string) = 2;\n"
         "    default(register: list<class>) -> (auto: optional<operator>) = 3;\n"
         "}\n"},
        {"macros",
         "namespace unix.linux.errno;\n"
         "record errno { EOF: i32; NULL: optional<string>; stdin: i32; major: u32; }\n"
         "record EINTR { SIGINT: errno; assert: list<errno>; M_PI: double; PRId64: i64; }\n"
         "interface EOF token \"t\" {\n"
         "    assert(stderr: errno, offsetof: i32) -> (EAGAIN: EINTR) = 1;\n"
         "    NULL(unix: string) -> (linux: list<EINTR>) = 2;\n"
         "    i386() = 3;\n"
         "}\n"},
        {"results and parameters named like their methods",
         "record Stats { count: i32; }\n"
         "interface I token \"t\" {\n"
         "    stats() -> (stats: Stats) = 1;\n"
         "    sleep(sleep: u32) = 2;\n"
         "    get(put: i32) -> (get: i32) = 3;\n"
         "    put(get: i32, stats: string) = 4;\n"
         "}\n"},
        {"names the generated code uses in other places",
         "namespace velorin.x;\n"
         "record R { velorin: string; std: i32; in: i32; out: i32; value: list<i32>; kNames: "
         "i32; parcel: string; object: i32; }\n"
         "interface I token \"t\" {\n"
         "    velorin(std: R, object: i32, in: string, value: i32, required: bool) -> "
         "(out: R) = 1;\n"
         "    std() = 2;\n"
         "    makeRequest(callMethod: i32) = 3;\n"
         "}\n"},
        {"the names of the runtime's types and bases",
         "record int32_t { size_t: i32; uint8_t: string; }\n"
         "record Parcel { String16: int32_t; MethodTableObject: i32; }\n"
         "interface I token \"t\" {\n"
         "    MethodTableObject(uint64_t: i32) -> (int64_t: Parcel) = 1;\n"
         "    uint32_t(CallContext: string, LocalObject: i32) = 2;\n"
         "}\n"},
        {"the C library's names at global scope",
         "record stat { open: i32; time: tm; }\nrecord tm { read: string; }\n"
         "interface select token \"t\" { time(read: stat, close: tm) -> (div: stat) = 1; }\n"},
        {"the C library's names as namespaces",
         "namespace time.read;\nrecord signal { x: i32; }\n"},
        {"a callback only ever optional",
         "interface W token \"w\" { oneway changed(name: string) = 1; }\n"
         "interface S token \"s\" { watch(w: optional<W>) = 1; }\n"},
        {"a callback only ever given back",
         "interface W token \"w\" { oneway changed(name: string) = 1; }\n"
         "interface S token \"s\" { make() -> (w: W, maybe: optional<W>) = 1; }\n"},
        {"comments and texts with what C++ reads in its own way",
         "/// a */ and /* and \"quotes\" and \\ inside, ?\?= and ?\?/ before the end.\n"
         "///\n"
         "/// \t tab\n"
         "record P { x: i32; }\n"
         "/// ends with a question mark??\n"
         "interface I token \"a?\?=b?\?/c\\\\d\\\"e\" {\n"
         "    /// ok\\ then\n"
         "    m(p: P) = 1;\n"
         "}\n"},
        {"the most namespace parts",
         "namespace n1.n2.n3.n4.n5.n6.n7.n8.n9.n10.n11.n12.n13.n14.n15.n16.n17.n18.n19.n20.n21."
         "n22.n23.n24.n25.n26.n27.n28.n29.n30.n31.n32;\n"
         "record P { x: i32; }\n"
         "interface I token \"t\" { m(p: P) -> (q: P) = 1; }\n"},
        {"empty things and deep types",
         "record Empty {}\n"
         "record Maybe { a: optional<string>; b: optional<list<Empty>>; c: optional<Empty>; }\n"
         "record Files { deep: list<list<list<fd>>>; one: fd; }\n"
         "interface Nothing token \"n\" {}\n"
         "exact interface Exact token \"e\" {\n"
         "    none() = 1;\n"
         "    files(f: Files, g: fd, h: list<fd>) -> (f2: Files, g2: fd) = 2;\n"
         "    maybe(m: optional<Maybe>, e: Empty, n: optional<Nothing>) -> (m2: Maybe) = 3;\n"
         "}\n"},
        {"no namespace", "record P { x: i32; }\ninterface I token \"t\" { m(p: P) = 1; }\n"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Files are numbered, case0.vif being the first, because the case names hold spaces and
        // apostrophes that would break the unquoted shell command. EXPECT lets the remaining cases
        // run after a failure.
        EXPECT_EQ(compile("case" + std::to_string(index++), c.source), "");
    }
}

}  // namespace
}  // namespace velorin::test
