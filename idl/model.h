// The checked model of an interface file: what the parser makes and every emitter reads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velorin::idl {

// A place in the file: 1-based line and column (a column counts bytes).
struct Location {
    int line = 0;
    int column = 0;
};

enum class TypeKind {
    kBool,
    kInt32,
    kInt64,
    kUint32,
    kUint64,
    kDouble,
    kString,
    kBytes,
    kFileDescriptor,
    kList,       // element
    kOptional,   // element: a string, bytes, a list, a record or an interface
    kRecord,     // name
    kInterface,  // name
};

// The built-in types by their names in the language.
inline constexpr std::pair<std::string_view, TypeKind> kBuiltInTypes[] = {
    {"bool", TypeKind::kBool},     {"i32", TypeKind::kInt32},   {"i64", TypeKind::kInt64},
    {"u32", TypeKind::kUint32},    {"u64", TypeKind::kUint64},  {"double", TypeKind::kDouble},
    {"string", TypeKind::kString}, {"bytes", TypeKind::kBytes}, {"fd", TypeKind::kFileDescriptor},
};

struct Type {
    TypeKind kind = TypeKind::kInt32;
    std::string name;                     // of a record or an interface
    std::shared_ptr<const Type> element;  // of a list or an optional
    Location where;
};

// A parameter, a result or a record's field.
struct Field {
    std::string name;
    Type type;
    Location where;
};

struct Record {
    std::string name;
    std::vector<std::string> comment;  // the /// lines before it
    std::vector<Field> fields;
    Location where;
};

struct Method {
    std::string name;
    std::vector<std::string> comment;
    uint32_t code = 0;
    bool oneWay = false;
    std::vector<Field> parameters;
    std::vector<Field> results;
    Location where;
};

struct Interface {
    std::string name;
    std::string token;
    // A request holds exactly its parameters: an item after them is kBadValue, and an optional
    // parameter is never read as absent where the request ends (the interface gives up the
    // evolution rule's new trailing parameters for a strict wire form).
    bool exact = false;
    std::vector<std::string> comment;
    std::vector<Method> methods;
    Location where;
};

struct File {
    std::string path;                       // as given to the generator; generated comments name it
    std::vector<std::string> cppNamespace;  // "namespace a.b;" gives {"a", "b"}
    Location namespaceWhere;
    std::vector<Record> records;  // in the order that defines each before its users
    std::vector<Interface> interfaces;
};

// Whether an optional item may be absent: those of these kinds read as absent where the data
// ends, which is how a newer reader meets an older writer.
inline bool isOptional(const Type& type) {
    return type.kind == TypeKind::kOptional;
}

}  // namespace velorin::idl
