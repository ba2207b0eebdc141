/*
 * Checks how text given on a command line becomes parcel data and how parcel data becomes text
 * again. An argument goes through writeArgument into a parcel, the parcel is rewound, readResult
 * turns it into a Value, and a formatter prints that Value. Types for arguments come from parsing
 * a one-method interface, so the parser's output is what drives the conversion. Tables of cases
 * compare either the printed value or the exact error text, and the last test follows a file
 * descriptor through to the file it writes.
 */
#include "idl/tool/call_values.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "idl/parser.h"
#include "idl/tool/json_value.h"

namespace velorin::idl::tool {
namespace {

// A double result as velorin-interface prints it for people and as JSON: its shortest exact
// digits, and a quoted word for what JSON has no number for.
TEST(InterfaceToolValuesTest, PrintsEachDoubleResult) {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        double value;
        const char* printed;
    } cases[] = {
        {"a fraction", 0.5, "0.5"},
        {"a whole number", 3, "3"},
        {"one with no exact binary form", 0.1, "0.1"},
        {"a negative one", -2.25, "-2.25"},
        {"negative zero", -0.0, "-0"},
        {"a large one", 1e300, "1e+300"},
        {"a third", 1.0 / 3, "0.3333333333333333"},
        {"the smallest positive", std::numeric_limits<double>::denorm_min(), "5e-324"},
        {"not a number", std::nan(""), "\"nan\""},
        {"infinity", kInfinity, "\"inf\""},
        {"negative infinity", -kInfinity, "\"-inf\""},
    };
    // The type is built by hand here, because a double needs only its kind and no record to look
    // up.
    Type type;
    type.kind = TypeKind::kDouble;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parcel reply;
        ASSERT_EQ(reply.writeDouble(c.value), kOk);
        // Writing leaves the position at the end, so without this rewind readResult would start
        // after the double.
        reply.setDataPosition(0);
        Value value;
        ASSERT_EQ(readResult(type, {}, reply, &value), kOk);
        // Both formats share one expected text, so the quotes around the special words appear in
        // the form for people too: NaN prints as ratio: "nan" and as {"ratio": "nan"}.
        EXPECT_EQ(formatForPeople({{"ratio", value}}), std::string("ratio: ") + c.printed + "\n");
        EXPECT_EQ(formatAsJson({{"ratio", value}}),
                  std::string("{\"ratio\": ") + c.printed + "}\n");
    }
}

// Puts the declaration in as the type of the single parameter of a method, next to a record R that
// it may name, and takes the type back out of the parse. The whole parse result stays with the
// caller through holder, since the records are needed later to write a value of type R.
Type typeOf(const std::string& declaration, ParseResult* holder) {
    *holder = parseInterfaceFile("t.vif",
                                 "record R { a: i32; b: optional<string>; }\n"
                                 "interface I token \"t\" { m(x: " +
                                     declaration + ") = 1; }");
    // This check does not stop the function, so it names the declaration to explain whatever the
    // lookups below then do.
    EXPECT_TRUE(holder->diagnostics.empty()) << declaration;
    return holder->file.interfaces.at(0).methods.at(0).parameters.at(0).type;
}

// An argument as the tool takes it, and what it wrote (read back as a result prints it) or what
// it says is wrong.
std::string argument(const std::string& declaration, const std::string& text) {
    // Must outlive records, which holds pointers into parsed.file.records rather than copies.
    ParseResult parsed;
    const Type type = typeOf(declaration, &parsed);
    Records records;
    for (const Record& record : parsed.file.records)
        records.emplace(record.name, &record);
    Parcel parcel;
    // An empty string means the argument was written; any other text is the message for the user,
    // and nothing is read back in that case.
    if (std::string error = writeArgument(type, text, records, &parcel); !error.empty())
        return "error: " + error;
    parcel.setDataPosition(0);
    Value value;
    // The prefix differs from the one for a refused argument, so a value that was written but
    // cannot be read never passes for an expected error.
    if (const status_t status = readResult(type, records, parcel, &value); status != kOk)
        return "unreadable: " + std::to_string(status);
    return writeJson(value);
}

TEST(InterfaceToolValuesTest, TakesEachArgumentOrSaysWhatIsWrong) {
    // Some rows need a second look. A lone surrogate is not a valid JSON string, so the text is
    // taken as it stands, quotes and backslash included, and these are escaped when printed. Byte
    // positions in the UTF-8 errors count from 1: in a, 0xC3, ( the bad byte is the second. For
    // descriptors, &2 is this process's standard error, while 999 is expected not to be open.
    const struct {
        const char* name;
        const char* type;
        const char* text;
        const char* result;
    } cases[] = {
        {"a plain string", "string", "a b", "\"a b\""},
        {"a JSON string", "string", "\"a\\u0001b\"", "\"a\\u0001b\""},
        {"every escape", "string", "\"\\\" \\\\ \\/ \\b \\f \\n \\r \\t\"",
         "\"\\\" \\\\ / \\u0008 \\u000c \\n \\u000d \\t\""},
        {"a character past U+FFFF", "string", "\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
        {"a lone surrogate", "string", "\"\\ud83d\"", "\"\\\"\\\\ud83d\\\"\""},
        {"escapes in a record", "R", "{\"a\": 1, \"b\": \"x\\u0041\\n\"}",
         "{\"a\": 1, \"b\": \"xA\\n\"}"},
        {"escapes in a list", "list<string>", "[\"\\u00e9\", \"\\t\"]", "[\"\xC3\xA9\", \"\\t\"]"},
        {"a field twice", "R", "{\"a\": 1, \"a\": 2}",
         "error: expected R as JSON: the field \"a\" is given twice: expected it once"},
        {"a list that does not read", "list<i32>", "[1,",
         "error: expected list<i32> as JSON: a "
         "value is missing"},
        {"ill-formed UTF-8", "string", "a\xC3(",
         "error: ill-formed UTF-8 at byte 2: expected UTF-8 "
         "text (the service's strings are Unicode)"},
        {"an overlong form", "string", "\xC0\xAF",
         "error: ill-formed UTF-8 at byte 1: expected "
         "UTF-8 text (the service's strings are Unicode)"},
        {"a number", "i32", "5", "5"},
        {"a number after a blank", "i32", " 5",
         "error: expected i32 without blanks around it, "
         "found ' 5'"},
        {"a number before one", "i32", "5 ",
         "error: expected i32 without blanks around it, "
         "found '5 '"},
        {"a double", "double", "0.1", "0.1"},
        {"an optional number list", "optional<list<i64>>", "[1, -2]", "[1, -2]"},
        {"absent", "optional<list<i64>>", "null", "null"},
        {"a descriptor of its own", "fd", "&2", "\"(a file descriptor)\""},
        {"no such descriptor", "fd", "&999", "error: descriptor 999: Bad file descriptor"},
        {"not a descriptor", "fd", "&x",
         "error: expected fd (&N, N one of this program's "
         "descriptors)"},
        {"a mode without a path", "fd", "@w:",
         "error: expected fd (a path, @r:PATH, @w:PATH, "
         "@a:PATH, @rw:PATH or &N)"},
        {"an unknown mode", "fd", "@x:/dev/null",
         "error: expected fd (a path, @r:PATH, @w:PATH, "
         "@a:PATH, @rw:PATH or &N)"},
        {"a path to write", "fd", "@w:/dev/null", "\"(a file descriptor)\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(argument(c.type, c.text), c.result);
    }
}

// What the tool prints as JSON it takes back as an argument, giving the same value.
TEST(InterfaceToolValuesTest, ReadsBackWhatItPrints) {
    for (const char* text : {"\"tab\\there\\u0001 \\\" \xC3\xA9\"", "[\"a\\nb\", \"\\u007f\"]",
                             "{\"a\": -7, \"b\": \"\\r\\n\"}"}) {
        SCOPED_TRACE(text);
        // The first character picks the type: [ for the list, { for the record, and otherwise a
        // string.
        const char* type = text[0] == '[' ? "list<string>" : text[0] == '{' ? "R" : "string";
        const std::string printed = argument(type, text);
        EXPECT_EQ(argument(type, printed), printed);
    }
}

TEST(InterfaceToolValuesTest, ADescriptorForWritingWritesThere) {
    // A writable array, because mkstemp replaces the six X characters in place with the name it
    // chose.
    char path[] = "/tmp/velorin-interface-fd-XXXXXX";
    const int made = ::mkstemp(path);
    ASSERT_GE(made, 0);
    ::close(made);
    ParseResult parsed;
    const Type type = typeOf("fd", &parsed);
    Parcel parcel;
    // The descriptor that mkstemp returned is closed already, so the one in the parcel can only
    // come from writeArgument opening the path.
    ASSERT_EQ(writeArgument(type, std::string("@w:") + path, {}, &parcel), "");
    parcel.setDataPosition(0);
    UniqueFd fd;
    ASSERT_EQ(parcel.readFileDescriptor(&fd), kOk);
    EXPECT_EQ(::write(fd.get(), "x", 1), 1);
    // The file starts empty and its size is looked up by path, so a size of 1 shows that the byte
    // went to this file.
    EXPECT_EQ(std::filesystem::file_size(path), 1u);
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace velorin::idl::tool
