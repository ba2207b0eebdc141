// The text form of the items of generated interfaces, for people and logs: what a generated
// record's operator<< writes.
//
//   Point{x: 1, y: -2}
//   Sample{name: "a\"b", blob: <01 ff>, file: fd 4, names: ["x"], origin: null, ratio: 0.5}
//
// Numbers as TextOutput writes them, bool as true or false, strings in double quotes with the
// escapes of JSON, bytes in hex between < and >, a descriptor as "fd" and its number (-1 for
// none), a list between [ and ], an absent optional as null.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "velorin/export.h"
#include "velorin/string16.h"
#include "velorin/text_output.h"
#include "velorin/unique_fd.h"

namespace velorin {

// A string between double quotes, with \" \\ \n \r \t and \u00XX for the other control
// characters; what is not ASCII as UTF-8.
VELORIN_API void printQuoted(TextOutput& out, const String16& text);

inline void printItem(TextOutput& out, bool value) {
    out << (value ? "true" : "false");
}
inline void printItem(TextOutput& out, const String16& value) {
    printQuoted(out, value);
}
VELORIN_API void printItem(TextOutput& out, const std::vector<uint8_t>& value);
inline void printItem(TextOutput& out, const UniqueFd& value) {
    out << "fd " << value.get();
}
template <typename T>
void printItem(TextOutput& out, const std::vector<T>& value);
template <typename T>
void printItem(TextOutput& out, const std::optional<T>& value);
// Any other type: a number, or a record of generated code, whose operator<< its type finds.
template <typename T>
void printItem(TextOutput& out, const T& value) {
    out << value;
}

template <typename T>
void printItem(TextOutput& out, const std::vector<T>& value) {
    out << "[";
    for (size_t i = 0; i < value.size(); ++i) {
        if (i != 0)
            out << ", ";
        printItem(out, value[i]);
    }
    out << "]";
}

template <typename T>
void printItem(TextOutput& out, const std::optional<T>& value) {
    if (value)
        printItem(out, *value);
    else
        out << "null";
}

// NAME{FIELD: VALUE, ...}, with the field names as the interface file writes them.
inline TextOutput& printRecord(TextOutput& out, const char* name) {
    return out << name << "{}";
}
template <typename... Fields>
TextOutput& printRecord(TextOutput& out, const char* name,
                        const char* const (&names)[sizeof...(Fields)], const Fields&... fields) {
    out << name << "{";
    size_t at = 0;
    const auto printField = [&](const auto& field) {
        out << (at == 0 ? "" : ", ") << names[at] << ": ";
        printItem(out, field);
        ++at;
    };
    (printField(fields), ...);
    return out << "}";
}

}  // namespace velorin
