// How each type of the language is read from and written to a parcel in generated code: the
// statements of a proxy's call and a service's dispatch, and the functions of a file's lists,
// optionals, records and references.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "idl/model.h"

namespace velorin::idl {

// What the generated code calls a parcel it reads or writes: `data.`/`data`, `reply->`/`*reply`.
struct ParcelName {
    std::string member;
    std::string reference;
};

extern const ParcelName kData;
extern const ParcelName kReplyPointer;
extern const ParcelName kReplyLocal;

// The expression, of type status_t, that reads an item of `type` from `parcel` into the object
// that `target` points to.
std::string readExpression(const Type& type, const ParcelName& parcel, const std::string& target);
// The statement that returns a failed read's status, at `depth` levels of indentation.
void emitRead(std::ostream& out, int depth, const std::string& expression);
// As emitRead, for a call of `function` with `arguments`, wrapped when long.
void emitCall(std::ostream& out, int depth, const std::string& function,
              const std::vector<std::string>& arguments);
// The statements that write `value`, an expression of the sent type, to `parcel`. A failed
// write leaves the parcel in its error state, which is checked once after the last.
void emitWrite(std::ostream& out, int depth, const Type& type, const ParcelName& parcel,
               const std::string& value);
// A C++ string literal of `text`, cut after its ", " and "; " into pieces that fit lines of
// `indent`.
std::string wrappedLiteral(size_t indent, const std::string& text);

// The read and write functions of the lists, optionals, records and references that the
// methods of `file` use, each once: their declarations, then their definitions.
void emitItemFunctions(std::ostream& out, const File& file);

}  // namespace velorin::idl
