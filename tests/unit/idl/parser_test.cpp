/*
 * Checks the parser of the interface language from both sides: the exact messages and places for
 * bad input, and the model built from good input. Most tests hand a short text to the parser and
 * compare its formatted diagnostics, where an empty string means the text was accepted. The others
 * walk the parsed model, feed it to the emitter, or print it as a description and parse that
 * again. Limits are tried at their last allowed value and one past it, and a very long chain of
 * records shows that ordering them does not depend on call depth.
 */
#include "idl/parser.h"

#include <gtest/gtest.h>

#include <string>

#include "idl/diagnostic.h"
#include "idl/emit.h"

namespace velorin::idl {
namespace {

// Joins the diagnostics into one string, a line for each, with the file name and the place in
// front. Comparing the whole string catches a wrong column and an unexpected extra message as well
// as a missing one. Text that parses gives an empty string.
std::string errorsOf(const std::string& source) {
    return formatDiagnostics("f.vif", parseInterfaceFile("f.vif", source).diagnostics);
}

// The table runs from bytes and tokens, through grammar, to errors of meaning. A text with a
// grammar error is expected to give one message, without others that merely follow from it: the
// stray word recrd is reported, but not the P after it. Errors of meaning do not hide one another:
// the record with a second x of unknown type Q gives two messages, and the repeated record P gives
// a third, sorted by place.
TEST(InterfaceLanguageTest, ReportsEachErrorAtItsPlace) {
    // Many cases guard the C++ that is generated from a file. Names are checked after they are
    // turned into generated ones, so get and Get collide because both give kGetCode, and a method
    // called getAsync collides with the asynchronous call of get. C++ keywords are accepted as
    // names because they are mangled, yet a field and a record both called class still collide,
    // since both are mangled alike. Documentation comments are copied into generated lines, where
    // a final backslash or its trigraph would swallow the line that follows.
    const struct {
        const char* name;
        // Some literals are written with care for C++ itself. The text with byte 0xFF is split
        // after the escape, because the letter b is a hexadecimal digit and would be read as part
        // of it. The escaped question mark keeps a trigraph out of this source while the parser
        // still receives one.
        const char* source;
        // Lines and columns count from 1. In the duplicate code case, b stands on the third line
        // after two blanks, so its place is 3:3. In the deep type case, the first list starts at
        // column 15 and each further one 5 columns later, so the ninth, the first one too many, is
        // at 15 + 8 * 5 = 55. An empty text marks input that must be accepted, such as macro names
        // or a result named like its method.
        const char* errors;
    } cases[] = {
        {"stray word", "recrd P {}",
         "f.vif:1:1: error: expected 'record', 'interface' or 'exact interface', found 'recrd'\n"},
        {"exact alone", "exact record P {}",
         "f.vif:1:7: error: expected 'interface' after 'exact', found 'record'\n"},
        {"stray byte", "record P {\n  x: i32; @\n}",
         "f.vif:2:11: error: expected a field name or '}', found '@'\n"},
        {"control byte", "record P {\x01}",
         "f.vif:1:11: error: expected a field name or '}', found byte 0x01\n"},
        {"negative code", "interface I token \"t\" { m() = -1; }",
         "f.vif:1:31: error: expected the method's code, a number, found '-'\n"},
        {"a byte that is not ASCII", "record P { x: i32; }\n\xC3\xA9",
         "f.vif:2:1: error: expected 'record', 'interface' or 'exact interface', found byte "
         "0xc3\n"},
        // A byte-order mark is passed over, and columns count from what follows it.
        {"byte-order mark", "\xEF\xBB\xBFrecord P { x: ; }",
         "f.vif:1:15: error: expected a type, found ';'\n"},
        {"byte-order mark later", "record P {}\n\xEF\xBB\xBF",
         "f.vif:2:1: error: expected 'record', 'interface' or 'exact interface', found byte "
         "0xef\n"},
        {"comment ending in a backslash", "/// a path C:\\\nrecord P {}",
         "f.vif:1:14: error: a documentation comment that ends in '\\' would continue onto the "
         "next generated line: expected another last character\n"},
        {"comment ending in a backslash and blanks", "/// a\\ \t\r\nrecord P {}",
         "f.vif:1:6: error: a documentation comment that ends in '\\' would continue onto the "
         "next generated line: expected another last character\n"},
        {"comment ending in a trigraph", "///   a?\?/\nrecord P {}",
         "f.vif:1:8: error: a documentation comment that ends in '?\?/' would continue onto the "
         "next generated line: expected another last character\n"},
        {"comment with a carriage return", "/// a\rb\nrecord P {}",
         "f.vif:1:6: error: a carriage return inside a documentation comment: expected a line "
         "end, \"\\n\" or \"\\r\\n\"\n"},
        {"ill-formed UTF-8 in a comment", "/// caf\xC3\nrecord P {}",
         "f.vif:1:8: error: ill-formed UTF-8 in a documentation comment: expected UTF-8 text\n"},
        {"ill-formed UTF-8 in a text",
         "interface I token \"a\xFF"
         "b\" {}",
         "f.vif:1:19: error: ill-formed UTF-8 in a text: expected UTF-8 text\n"},
        {"UTF-8 in a comment and a text", "/// caf\xC3\xA9\ninterface I token \"\xC3\xA9\" {}", ""},
        {"a record by a token function's name", "record tokenOfI {}\ninterface I token \"t\" {}",
         "f.vif:1:8: error: 'tokenOfI' is the name of interface I's generated token function\n"},
        {"a record by a parameter the generated code declares before types",
         "record caller {}\nrecord in {}",
         "f.vif:1:8: error: 'caller' is a name of the generated code and cannot name a record\n"
         "f.vif:2:8: error: 'in' is a name of the generated code and cannot name a record\n"},
        {"a record by a member of the generated classes", "record object {}",
         "f.vif:1:8: error: 'object' is a name of the generated code and cannot name a record\n"},
        {"a record by a code constant's name",
         "record kPutCode {}\ninterface I token \"t\" { put() = 1; }",
         "f.vif:2:25: error: 'kPutCode', the name of method put's code constant, is the name of "
         "record kPutCode: expected another name for one of them\n"},
        {"a parameter by a static member's name", "interface I token \"t\" { m(kToken: i32) = 1; }",
         "f.vif:1:27: error: 'kToken' is a name of the generated code\n"},
        {"a namespace in velorin by one of its names", "namespace velorin.callMethod;",
         "f.vif:1:11: error: 'callMethod' may be a name of the runtime's namespace velorin: "
         "expected a part in lower case that it does not use, such as velorin.example\n"},
        {"a namespace in velorin by a lower-case name of it", "namespace velorin.sp.x;",
         "f.vif:1:11: error: 'sp' may be a name of the runtime's namespace velorin: expected a "
         "part in lower case that it does not use, such as velorin.example\n"},
        {"a record by a generated function's name", "record readFields {}",
         "f.vif:1:8: error: 'readFields' is the name of a function of the generated code\n"},
        {"comment with a control byte", "/// a\x01\nrecord P {}",
         "f.vif:1:6: error: unexpected byte 0x01 in a documentation comment\n"},
        {"missing semicolon", "record P {\n    x: i32\n}",
         "f.vif:3:1: error: expected ';' after the field, found '}'\n"},
        {"missing type", "record P { x: ; }", "f.vif:1:15: error: expected a type, found ';'\n"},
        {"unclosed record", "record P { x: i32;",
         "f.vif:1:19: error: expected a field name or '}', found end of file\n"},
        {"unclosed list", "record P { x: list<i32; }",
         "f.vif:1:23: error: expected '>' after the element type, found ';'\n"},
        {"token missing", "interface I { }",
         "f.vif:1:13: error: expected 'token' and the interface's token, found '{'\n"},
        {"token not text", "interface I token I {}",
         "f.vif:1:19: error: expected the interface's token, a text in double quotes, found 'I'\n"},
        {"unclosed text", "interface I token \"a.b {}",
         "f.vif:1:19: error: a text without its closing '\"'\n"},
        {"bad escape", "interface I token \"a\\n\" {}",
         "f.vif:1:22: error: expected '\"' or '\\' after '\\' in a text\n"},
        {"code missing", "interface I token \"t\" { m(); }",
         "f.vif:1:28: error: expected '=' and the method's code, found ';'\n"},
        {"code zero", "interface I token \"t\" {\n  m() = 0;\n}",
         "f.vif:2:9: error: a method's code is 1 to 16777215, not 0\n"},
        {"code too large", "interface I token \"t\" { m() = 0x1000000; }",
         "f.vif:1:31: error: a method's code is 1 to 16777215, not 0x1000000\n"},
        {"code not a number", "interface I token \"t\" { m() = 12ab; }",
         "f.vif:1:31: error: '12ab' is not a number\n"},
        {"huge number", "interface I token \"t\" { m() = 99999999999999999999; }",
         "f.vif:1:31: error: a method's code is 1 to 16777215, not 99999999999999999999\n"},
        {"parameter comma", "interface I token \"t\" { m(a: i32 b: i32) = 1; }",
         "f.vif:1:34: error: expected ',' or ')' after the parameter, found 'b'\n"},
        {"results without parentheses", "interface I token \"t\" { m() -> i32 = 1; }",
         "f.vif:1:32: error: expected '(' before the method's results, found 'i32'\n"},
        {"late namespace", "record P {}\nnamespace a;",
         "f.vif:2:1: error: the namespace comes first, once\n"},
        {"deep type", "record P { x: list<list<list<list<list<list<list<list<list<i32>>>>>>>>>; }",
         "f.vif:1:55: error: types nest at most 8 deep\n"},
        // Errors of meaning: every one is reported, in the file's order.
        {"unknown type", "record P { x: Q; }", "f.vif:1:15: error: unknown type 'Q'\n"},
        {"two errors of meaning", "record P {\n  x: i32;\n  x: Q;\n}\nrecord P {}",
         "f.vif:3:3: error: record P has a field 'x' already\n"
         "f.vif:3:6: error: unknown type 'Q'\n"
         "f.vif:5:8: error: 'P' is defined already, at line 1\n"},
        // C++ keywords and macros are the names of the file (mangled in C++ only).
        {"keyword",
         "record class { delete: i32; }\ninterface I token \"t\" { new(EOF: class) = 1; }", ""},
        {"macros", "namespace unix.linux;\nrecord errno { NULL: i32; }", ""},
        {"a field by a record's name", "record Point {}\nrecord P { Point: Point; }",
         "f.vif:2:12: error: field 'Point' has the name of record Point: expected a name that no "
         "type of the file has\n"},
        {"keywords meet as C++ spells them", "record class {}\nrecord P { class: class; }",
         "f.vif:2:12: error: field 'class' has the name of record class: expected a name that "
         "no type of the file has\n"},
        {"a method by a record's name", "record Point {}\ninterface I token \"t\" { Point() = 1; }",
         "f.vif:2:25: error: method 'Point' has the name of record Point: expected a name that "
         "no type of the file has\n"},
        {"a parameter by a generated class's name",
         "interface I token \"t\" { a(IService: i32) = 1; }",
         "f.vif:1:27: error: parameter 'IService' has the name of interface I's generated service "
         "class: expected a name that no type of the file has\n"},
        {"methods that differ in the case of their first letter",
         "interface I token \"t\" {\n  get() = 1;\n  Get() = 2;\n}",
         "f.vif:3:3: error: 'kGetCode', the name of method Get's code constant, is the name of "
         "method get's code constant already: expected method names that differ beyond the case "
         "of their first letter\n"},
        {"a method by a code constant's name",
         "interface I token \"t\" {\n  get() = 1;\n  kGetCode() = 2;\n}",
         "f.vif:3:3: error: 'kGetCode', the name of method kGetCode, is the name of method get's "
         "code constant already: expected another name\n"},
        {"a method by an asynchronous call's name",
         "interface I token \"t\" {\n  get() = 1;\n  getAsync() = 2;\n}",
         "f.vif:3:3: error: 'getAsync', the name of method getAsync, is the name of method get's "
         "asynchronous call already: expected another name\n"},
        {"a parameter by a code constant's name",
         "interface I token \"t\" { put(kPutCode: i32) = 1; }",
         "f.vif:1:29: error: parameter 'kPutCode' has the name of method put's code constant: "
         "expected another name\n"},
        {"results and parameters by their method's name",
         "record Stats {}\ninterface I token \"t\" {\n  stats() -> (stats: Stats) = 1;\n  "
         "sleep(sleep: u32) = 2;\n}",
         ""},
        {"reserved underscore", "record P { _x: i32; }",
         "f.vif:1:12: error: '_x': names with a leading '_' or with '__' are C++'s own\n"},
        {"duplicate code", "interface I token \"t\" {\n  a() = 1;\n  b() = 1;\n}",
         "f.vif:3:3: error: code 1 is method a's already\n"},
        {"duplicate method", "interface I token \"t\" {\n  a() = 1;\n  a() = 2;\n}",
         "f.vif:3:3: error: interface I has a method 'a' already\n"},
        {"one-way with results", "interface I token \"t\" { oneway a() -> (x: i32) = 1; }",
         "f.vif:1:32: error: one-way method a cannot have results\n"},
        {"optional scalar", "record P { x: optional<i32>; }",
         "f.vif:1:15: error: only a string, bytes, a list, a record or an interface reference "
         "can be optional\n"},
        {"interface in a record", "interface I token \"t\" {}\nrecord P { i: I; }",
         "f.vif:2:15: error: a reference to interface I cannot be a record's field: pass it as a "
         "parameter or result of its own\n"},
        {"interface in a list", "interface I token \"t\" { a(x: list<I>) = 1; }",
         "f.vif:1:35: error: a reference to interface I cannot be in a list: pass it as a "
         "parameter or result of its own\n"},
        {"record holds itself", "record A { b: B; }\nrecord B { a: optional<A>; }",
         "f.vif:1:8: error: record A holds itself: A -> B -> A\n"},
        {"reserved parameter", "interface I token \"t\" { a(data: i32) = 1; }",
         "f.vif:1:27: error: 'data' is a name of the generated code\n"},
        {"parameter and result share a name",
         "interface I token \"t\" { a(x: i32) -> (x: i32) = 1; }",
         "f.vif:1:39: error: method a has a parameter or result 'x' already\n"},
        {"reserved method", "interface I token \"t\" { object() = 1; }",
         "f.vif:1:25: error: 'object' is a member of the generated classes\n"},
        {"dispatch name", "interface I token \"t\" {\n  get() = 1;\n  onGet() = 2;\n}",
         "f.vif:3:3: error: 'onGet', the name of method onGet, is the name of method get's "
         "dispatch function already: expected another name\n"},
        {"generated class name", "interface I token \"t\" {}\nrecord IProxy {}",
         "f.vif:2:8: error: 'IProxy' is the name of interface I's generated proxy\n"},
        {"empty token", "interface I token \"\" {}",
         "f.vif:1:11: error: interface I has an empty token\n"},
        {"a type that hides what the generated code needs", "record velorin {}",
         "f.vif:1:8: error: 'velorin' is a name the generated code needs and cannot name a "
         "record\n"},
        {"a namespace that hides it", "namespace a.velorin;",
         "f.vif:1:11: error: 'velorin' is a name the generated code needs and cannot name a "
         "namespace\n"},
        {"the standard library's namespace", "namespace std.x;",
         "f.vif:1:11: error: 'std' is a name the generated code needs and cannot name a "
         "namespace\n"},
        {"trailing underscore", "interface I token \"t\" { a(binder_: i32) = 1; }",
         "f.vif:1:27: error: 'binder_': names with a trailing '_' are the generated code's own\n"},
        {"a method named as a generated class", "interface I token \"t\" { IProxy() = 1; }",
         "f.vif:1:25: error: method 'IProxy' has the name of interface I's generated proxy: "
         "expected a name that no type of the file has\n"},
        {"keyword namespace", "namespace a.new;", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The left side is a std::string, so this compares characters and not pointers; it is
        // non-fatal, so one bad case does not stop the rest.
        EXPECT_EQ(errorsOf(c.source), c.errors);
    }
}

// Each limit is itself allowed: one past it is an error above ("deep type", "code too large").
TEST(InterfaceLanguageTest, TakesEachLimitItself) {
    // Seven lists and one optional make the eight levels allowed; the record named inside them
    // does not count as a ninth. R is declared after its use, so this also shows that names are
    // resolved once the whole file has been read.
    EXPECT_EQ(errorsOf("record P { x: list<list<list<list<list<list<list<optional<R>>>>>>>>; }\n"
                       "record R {}"),
              "");
    // 0xFFFFFF is 16777215, the highest code allowed; 0x1000000 in the table above is the next
    // number.
    EXPECT_EQ(errorsOf("interface I token \"t\" { m() = 0xFFFFFF; }"), "");
}

// Builds a namespace line with parts n1, n2 and so on, so 3 gives "namespace n1.n2.n3;". The first
// part is written outright, which means the result has at least one part whatever the argument.
std::string namespaceOf(int parts) {
    std::string name = "namespace n1";
    for (int i = 2; i <= parts; ++i)
        name += ".n" + std::to_string(i);
    return name + ";";
}

// Builds an interface with one method m that has the given numbers of parameters and results. The
// names p0, p1 and r0, r1 never repeat, because a parameter and a result sharing a name would be
// an error of its own and hide what the count does.
std::string methodWithItems(int parameters, int results) {
    std::string text = "interface I token \"t\" { m(";
    for (int i = 0; i < parameters; ++i)
        text += (i == 0 ? "p" : ", p") + std::to_string(i) + ": i32";
    text += ") -> (";
    for (int i = 0; i < results; ++i)
        text += (i == 0 ? "r" : ", r") + std::to_string(i) + ": i32";
    return text + ") = 1; }";
}

TEST(InterfaceLanguageTest, TakesSixtyFourItemsOfAMethodAndNoMore) {
    // The limit covers parameters and results together: 40 + 24 is exactly 64, while 40 + 25 in
    // the next check is 65, although neither list alone comes near it.
    EXPECT_EQ(errorsOf(methodWithItems(40, 24)), "");
    // The message stands at the method's name, column 25, right after the 24 characters that open
    // the interface.
    EXPECT_EQ(errorsOf(methodWithItems(40, 25)),
              "f.vif:1:25: error: method m has 65 parameters and results: expected at most 64\n");
}

TEST(InterfaceLanguageTest, TakesThirtyTwoNamespacePartsAndNoMore) {
    EXPECT_EQ(errorsOf(namespaceOf(32)), "");
    // The column is computed from the accepted text: its last character is the semicolon, so its
    // length is that semicolon's column, 129. In the text with 33 parts a dot stands there
    // instead, and that is where the parser reports it.
    EXPECT_EQ(errorsOf(namespaceOf(33)),
              "f.vif:1:" + std::to_string(namespaceOf(32).size()) +
                  ": error: expected ';' after the namespace's part 32, the most it may have, "
                  "found '.'\n");
}

// A chain of records each holding the next, as long as a file of the size limit can hold: read
// and ordered without recursion (each after the one it holds).
TEST(InterfaceLanguageTest, OrdersTheLongestChainOfRecords) {
    // R0 holds R1, R1 holds R2, and so on to an empty last record, which makes 30,001 records. A
    // resolver that called itself once for each record held would go that many calls deep here.
    constexpr int kRecords = 30'000;
    std::string source;
    for (int i = 0; i < kRecords; ++i)
        source += "record R" + std::to_string(i) + " { next: R" + std::to_string(i + 1) + "; }\n";
    source += "record R" + std::to_string(kRecords) + " {}\n";
    // Lines take at most 32 bytes, so the text stays below 960,100 bytes and fits into 1 MiB. The
    // check is fatal because a larger text would be testing the size limit and not the ordering.
    ASSERT_LT(source.size(), size_t{1} << 20);
    const ParseResult parsed = parseInterfaceFile("f.vif", source);
    ASSERT_EQ(formatDiagnostics("f.vif", parsed.diagnostics), "");
    // The braces reject a narrowing conversion from int, but kRecords is a constant that fits, so
    // this compiles and both sides are compared unsigned.
    ASSERT_EQ(parsed.file.records.size(), size_t{kRecords + 1});
    // The order is the reverse of the text: the record that holds nothing comes first and R0 last,
    // because a C++ struct needs the full definition of what it contains before it.
    EXPECT_EQ(parsed.file.records.front().name, "R" + std::to_string(kRecords));
    EXPECT_EQ(parsed.file.records.back().name, "R0");
    // Emission walks the same long chain, so it has to cope with this depth too.
    EXPECT_FALSE(emitSource(parsed.file, "f").empty());

    // And a cycle through all of them is found, and named whole.
    source.replace(source.rfind("{}"), 2, "{ first: optional<R0>; }");
    const std::string errors = errorsOf(source);
    EXPECT_TRUE(errors.starts_with("f.vif:1:8: error: record R0 holds itself: R0 -> R1 -> "))
        << errors.substr(0, 200);
}

// Follows one file with every kind of declaration into the model: namespace parts, records,
// interfaces, comments, flags, codes and places. Listener is used by Greeter, and Person is
// declared before the Friend it holds, so references go both ways in the text.
TEST(InterfaceLanguageTest, ReadsAFileIntoItsModel) {
    const ParseResult result = parseInterfaceFile("f.vif", R"(// a comment
namespace velorin.greet;

/// Told of each greeting.
interface Listener token "velorin.example.IListener" {
    oneway greeted(name: string) = 1;  // trailing comment
}

record Person { name: string; friends: list<Friend>; }
record Friend { nickname: optional<string>; }

exact interface Greeter token "velorin.example.IGreeter" {
    /// Greets one person.
    greet(person: Person, listener: optional<Listener>) -> (greeting: string, file: fd) = 0x10;
    count() -> (n: u64) = 2;
}
)");
    // Comparing text, not just emptiness, makes a failure show the messages; it is fatal because
    // the checks below index into the model.
    ASSERT_EQ(formatDiagnostics("f.vif", result.diagnostics), "");
    const File& file = result.file;
    EXPECT_EQ(file.cppNamespace, (std::vector<std::string>{"velorin", "greet"}));
    // A record comes after the records it holds.
    ASSERT_EQ(file.records.size(), 2u);
    EXPECT_EQ(file.records[0].name, "Friend");
    EXPECT_EQ(file.records[1].name, "Person");
    EXPECT_EQ(file.records[1].where.line, 9);
    // Interfaces keep the order of the file, unlike records, so Listener is at 0 and Greeter at 1.
    ASSERT_EQ(file.interfaces.size(), 2u);
    const Interface& listener = file.interfaces[0];
    EXPECT_EQ(listener.token, "velorin.example.IListener");
    // The three slashes and the blank after them are removed. Comments with two slashes do not get
    // into the model: the trailing one after greeted leaves no trace here.
    EXPECT_EQ(listener.comment, (std::vector<std::string>{"Told of each greeting."}));
    ASSERT_EQ(listener.methods.size(), 1u);
    EXPECT_TRUE(listener.methods[0].oneWay);
    EXPECT_FALSE(listener.exact);
    EXPECT_TRUE(file.interfaces[1].exact);
    const Method& greet = file.interfaces[1].methods[0];
    EXPECT_EQ(greet.code, 0x10u);
    EXPECT_EQ(greet.comment, (std::vector<std::string>{"Greets one person."}));
    ASSERT_EQ(greet.parameters.size(), 2u);
    EXPECT_EQ(greet.parameters[0].type.kind, TypeKind::kRecord);
    EXPECT_EQ(greet.parameters[1].type.kind, TypeKind::kOptional);
    // An optional is a type of its own that wraps another, so what the parameter refers to is
    // found one step down, through element.
    EXPECT_EQ(greet.parameters[1].type.element->kind, TypeKind::kInterface);
    ASSERT_EQ(greet.results.size(), 2u);
    EXPECT_EQ(greet.results[1].type.kind, TypeKind::kFileDescriptor);
    EXPECT_EQ(greet.where.line, 14);
    EXPECT_EQ(greet.where.column, 5);
}

// The description a generated service answers with parses back into the same declarations.
TEST(InterfaceLanguageTest, ADescriptionReadsBackAsTheSameInterfaces) {
    // The input holds what a description could easily lose or change: a record used before its
    // declaration, quotes within a token, an exact interface, a one-way method, nested types and a
    // hexadecimal code.
    const ParseResult first = parseInterfaceFile("f.vif", R"(namespace a.b;
/// documented
record R { x: optional<list<R2>>; }
record R2 { y: fd; }
exact interface I token "t.\"quoted\"" {
    // a comment
    m(r: R, i: optional<I>) -> (s: list<list<string>>) = 0x10;
    oneway n() = 2;
}
)");
    ASSERT_EQ(formatDiagnostics("f.vif", first.diagnostics), "");
    const std::string description = describeFile(first.file);
    // The description is in normal form: comments are dropped, R2 comes before R, which holds it,
    // and 0x10 is written as 16. The quotes in the token are escaped again, without which the text
    // could not be parsed back.
    EXPECT_EQ(description,
              "namespace a.b;\n"
              "record R2 { y: fd; }\n"
              "record R { x: optional<list<R2>>; }\n"
              "exact interface I token \"t.\\\"quoted\\\"\" {\n"
              "    m(r: R, i: optional<I>) -> (s: list<list<string>>) = 16;\n"
              "    oneway n() = 2;\n"
              "}\n");
    // Parsing the description and describing the result must give the same text again. That shows
    // nothing the description expresses is lost on the way, without comparing the two models field
    // by field; places and comments differ between them by design of the text form.
    const ParseResult again = parseInterfaceFile("description", description);
    ASSERT_EQ(formatDiagnostics("description", again.diagnostics), "");
    EXPECT_EQ(describeFile(again.file), description);
}

}  // namespace
}  // namespace velorin::idl
