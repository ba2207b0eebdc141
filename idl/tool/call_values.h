// The values of velorin-interface: an argument typed by its parameter, written into a request,
// and a result read from a reply, printed for people or as JSON.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "idl/model.h"
#include "idl/tool/json_value.h"
#include "velorin/parcel.h"

namespace velorin::idl::tool {

// The records of a file by name, for the values that hold them.
using Records = std::map<std::string, const Record*, std::less<>>;

// Writes the argument `text` for a parameter of `type` into `parcel`: JSON for a list (an
// array), a record (an object of its fields, each once) or null for an absent optional; a bool
// as true or false, a number as written (no blanks around it), bytes as hex digits, a descriptor
// as a path opened for reading, @r:PATH, @w:PATH, @a:PATH, @rw:PATH or &N (this program's own
// descriptor N); a string as a JSON string (every JSON escape) or as the text itself. The text
// must be well-formed UTF-8. An empty `error` on success, else what is wrong.
std::string writeArgument(const Type& type, std::string_view text, const Records& records,
                          Parcel* parcel);

// Reads a result of `type` from `reply`, and a record's optional field missing where the record
// ends as null; an optional result missing where the reply ends is the caller's to take as null.
// kOk, or the status of the read that failed.
status_t readResult(const Type& type, const Records& records, const Parcel& reply, Value* value);

// One line per result for people ("NAME: VALUE", strings as they are, the rest as JSON), or one
// JSON object of the results.
std::string formatForPeople(const std::vector<std::pair<std::string, Value>>& results);
std::string formatAsJson(const std::vector<std::pair<std::string, Value>>& results);

}  // namespace velorin::idl::tool
