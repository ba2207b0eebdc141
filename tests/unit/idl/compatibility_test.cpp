/*
 * Checks which edits to an interface file break peers built from its earlier form, by comparing
 * the full printed report with the expected text. One base file is paired with a changed copy in
 * each case; both are parsed, the two models are compared, and the breaking changes are formatted
 * with the name and place of the file they point into. An empty report means the edit is
 * compatible, so the table fixes what is allowed as well as what is refused.
 */
#include "idl/compatibility.h"

#include <gtest/gtest.h>

#include <string>

#include "idl/parser.h"

namespace velorin::idl {
namespace {

// The breaking changes from `before` to `after`, as velorin-ifgen --check-compatible prints them.
std::string changesOf(const std::string& before, const std::string& after) {
    // The two names only label the report: they show whether a message points into the old or the
    // new text. What is gone has no place in the new file, so those messages carry old.vif.
    const ParseResult oldFile = parseInterfaceFile("old.vif", before);
    const ParseResult newFile = parseInterfaceFile("new.vif", after);
    // Both texts must parse without errors, or the comparison would run on models that do not
    // stand for what the case describes. These are non-fatal expectations, since a function that
    // returns a value cannot use the ASSERT forms.
    EXPECT_TRUE(oldFile.diagnostics.empty());
    EXPECT_TRUE(newFile.diagnostics.empty());
    return formatBreakingChanges("old.vif", "new.vif", breakingChanges(oldFile.file, newFile.file));
}

constexpr const char* kBook =
    "record Entry { key: string; value: i32; }\n"
    "interface Book token \"t\" {\n"
    "    add(entry: Entry) -> (count: i32) = 1;\n"
    "    oneway touch(key: string) = 2;\n"
    "}\n";

// Each rule of the evolution rule, kept and broken: the new file (one line changed from kBook,
// by line) and what --check-compatible says.
TEST(InterfaceCompatibilityTest, NamesEachChangeThatBreaksTheRule) {
    const struct {
        const char* name;
        // Items are matched by position and methods by code and name. Renaming the field key to
        // name therefore reports nothing, while swapping key and value reports two changed types,
        // one for each position. An item missing at the end has no place of its own and is
        // reported at its record or method. Giving code 1 to put is reported once, as a reused
        // code, without a second message that add is gone.
        const char* after;
        // Messages are in full, one per line and in file order. In the case with a new field note,
        // the record's opening takes 15 columns, key fills 13 and value 12, so note starts at
        // column 41. When a whole interface is gone, its methods are not listed one by one.
        const char* changes;
    } cases[] = {
        {"the same file", kBook, ""},
        {"a new method with a new code, a new optional field, parameter and result, new names",
         "record Entry { name: string; value: i32; note: optional<string>; }\n"
         "interface Book token \"t\" {\n"
         "    add(e: Entry, tags: optional<list<string>>) -> (n: i32, more: optional<Entry>) = 1;\n"
         "    oneway touch(key: string) = 2;\n"
         "    clear() = 3;\n"
         "}\n",
         ""},
        {"rule 1: a code given to another method",
         "record Entry { key: string; value: i32; }\n"
         "interface Book token \"t\" {\n"
         "    put(entry: Entry) -> (count: i32) = 1;\n"
         "    oneway touch(key: string) = 2;\n"
         "}\n",
         "new.vif:3:5: error: code 1 was method add's: expected a new code for method put\n"},
        {"rule 1: a method's code changed",
         "record Entry { key: string; value: i32; }\n"
         "interface Book token \"t\" {\n"
         "    add(entry: Entry) -> (count: i32) = 3;\n"
         "    oneway touch(key: string) = 2;\n"
         "}\n",
         "new.vif:3:5: error: method add's code is 3, was 1: expected the code unchanged\n"},
        {"rule 2: a new field that is not optional",
         "record Entry { key: string; value: i32; note: string; }\n"
         "interface Book token \"t\" {\n"
         "    add(entry: Entry) -> (count: i32) = 1;\n"
         "    oneway touch(key: string) = 2;\n"
         "}\n",
         "new.vif:1:41: error: record Entry's new field 'note' is string: expected an optional "
         "one, which old peers lack\n"},
        {"rule 2: new parameters and results that are not optional",
         "record Entry { key: string; value: i32; }\n"
         "interface Book token \"t\" {\n"
         "    add(entry: Entry, tag: string) -> (count: i32, total: i64) = 1;\n"
         "    oneway touch(key: string) = 2;\n"
         "}\n",
         "new.vif:3:23: error: method add's new parameter 'tag' is string: expected an optional "
         "one, which old peers lack\n"
         "new.vif:3:52: error: method add's new result 'total' is i64: expected an optional one, "
         "which old peers lack\n"},
        {"rule 2: a new optional parameter of an exact interface",
         "record Entry { key: string; value: i32; }\n"
         "exact interface Book token \"t\" {\n"
         "    add(entry: Entry, tag: optional<string>) -> (count: i32) = 1;\n"
         "    oneway touch(key: string) = 2;\n"
         "}\n",
         "new.vif:2:17: error: interface Book became exact: expected it as it was\n"
         "new.vif:3:23: error: method add of an exact interface has a new parameter 'tag': "
         "expected none, which its old services refuse\n"},
        {"rule 3: a type changed",
         "record Entry { key: string; value: i64; }\n"
         "interface Book token \"t\" {\n"
         "    add(entry: Entry) -> (count: u32) = 1;\n"
         "    oneway touch(key: list<string>) = 2;\n"
         "}\n",
         "new.vif:1:29: error: record Entry's field 2 is 'value: i64', was 'value: i32': expected "
         "its type unchanged\n"
         "new.vif:3:27: error: method add's result 1 is 'count: u32', was 'count: i32': expected "
         "its type unchanged\n"
         "new.vif:4:18: error: method touch's parameter 1 is 'key: list<string>', was 'key: "
         "string': expected its type unchanged\n"},
        {"rule 3: items reordered",
         "record Entry { value: i32; key: string; }\n"
         "interface Book token \"t\" {\n"
         "    add(entry: Entry) -> (count: i32) = 1;\n"
         "    oneway touch(key: string) = 2;\n"
         "}\n",
         "new.vif:1:16: error: record Entry's field 1 is 'value: i32', was 'key: string': "
         "expected its type unchanged\n"
         "new.vif:1:28: error: record Entry's field 2 is 'key: string', was 'value: i32': "
         "expected its type unchanged\n"},
        {"rule 3: items removed",
         "record Entry { key: string; }\n"
         "interface Book token \"t\" {\n"
         "    add(entry: Entry) -> () = 1;\n"
         "    oneway touch(key: string) = 2;\n"
         "}\n",
         "new.vif:1:8: error: record Entry has lost its field 'value': expected every field it "
         "had, in order\n"
         "new.vif:3:5: error: method add has lost its result 'count': expected every result it "
         "had, in order\n"},
        {"rule 3: a token changed, and a method no longer one-way",
         "record Entry { key: string; value: i32; }\n"
         "interface Book token \"t2\" {\n"
         "    add(entry: Entry) -> (count: i32) = 1;\n"
         "    touch(key: string) = 2;\n"
         "}\n",
         "new.vif:2:11: error: interface Book's token is \"t2\", was \"t\": expected the token "
         "unchanged\n"
         "new.vif:4:5: error: method touch is no longer one-way: expected it as it was\n"},
        {"rule 3: a method, a record and an interface gone", "interface Other token \"o\" {}\n",
         "old.vif:1:8: error: record Entry is gone\n"
         "old.vif:2:11: error: interface Book is gone\n"},
        {"rule 3: a method gone",
         "record Entry { key: string; value: i32; }\n"
         "interface Book token \"t\" {\n"
         "    add(entry: Entry) -> (count: i32) = 1;\n"
         "}\n",
         "old.vif:4:12: error: method touch (code 2) is gone: its callers would get "
         "kUnknownTransaction\n"},
    };
    for (const auto& c : cases) {
        // The trace adds the case's name to a failure; since the expectation below is non-fatal,
        // the remaining cases still run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(changesOf(kBook, c.after), c.changes);
    }
}

}  // namespace
}  // namespace velorin::idl
