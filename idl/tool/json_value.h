// JSON values for velorin-interface: what an argument says, and how a result is written.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velorin::idl::tool {

// A value in the shape of JSON. Numbers keep their digits as written, to be checked by type.
struct Value {
    enum class Kind { kNull, kBool, kInteger, kDouble, kString, kList, kObject };
    Kind kind = Kind::kNull;
    bool boolean = false;
    std::string text;  // a string (UTF-8); an integer's or a double's digits as written
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> fields;  // an object's, in their order
};

// Reads `text` as one JSON value: an empty string on success, else what is wrong.
std::string readJson(std::string_view text, Value* value);
// `value` as JSON text, which readJson reads back: control characters in strings escaped (\n, \t,
// \u0001), the rest as it is; a double's text as it stands.
std::string writeJson(const Value& value);

}  // namespace velorin::idl::tool
