// The C++ that the generator writes for an interface file: one header and one source.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "idl/model.h"

namespace velorin::idl {

struct Generated {
    std::string header;
    std::string source;
};

// The header `STEM.h` and the source `STEM.cpp` (which includes the header by that name) of
// `file`, a checked model. They use only the runtime's public headers.
std::string emitHeader(const File& file, const std::string& stem);
std::string emitSource(const File& file, const std::string& stem);

// For both emitters: the name of a method's code constant ("kGreetCode"), of its dispatch
// function ("onGreet"), a C++ string literal of `text`, and the file's C++ namespace (its parts
// as C++ spells them, idl/cpp_names.h).
std::string codeConstant(const Method& method);
std::string dispatchFunction(const Method& method);
// A proxy's call of the method that does not wait for its answer, and its parameters (with
// their defaults for the declaration).
std::string asyncFunction(const Method& method);
std::vector<std::string> asyncProxyParameters(const Method& method, bool withDefault);
// The service's form of a method that answers later ("greetLater"), and the type of its Reply.
std::string laterFunction(const Method& method);
std::string replyType(const Method& method);
std::string cppStringLiteral(const std::string& text);
std::string qualifiedNamespace(const File& file);

// The declarations of `file` in the language, one per line and without comments: the
// description that a generated service answers to kDescriptionCode, and that parses back into
// the same model.
std::string describeFile(const File& file);
// A type as the language writes it: "list<string>".
std::string typeText(const Type& type);
// Fields as the language writes them in a method: "name: string, count: i32".
std::string fieldsText(const std::vector<Field>& fields);

// The end of a generated file: one line end after what `text` holds, and the end of the file's
// namespace.
std::string endOfFile(std::string text, const File& file);

// Generated lines stay within the project's 100 columns where they can: `head` (which ends with
// "(") and `items` joined by ", " then `tail`, on one line of `indent` spaces when it fits, else
// with the items packed after the head and then on lines of `indent` + 8 spaces.
inline constexpr size_t kLineWidth = 100;
std::string wrapList(size_t indent, const std::string& head, const std::vector<std::string>& items,
                     const std::string& tail);

// A C++ string literal of `text`, cut after its ", " and "; " into pieces that fit lines of
// `indent`.
std::string wrappedLiteral(size_t indent, const std::string& text);

}  // namespace velorin::idl
