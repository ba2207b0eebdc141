// How the names of an interface file read in generated C++: each as written, unless C++ or its
// C library has taken it (a keyword, a macro, a type the generated code names unqualified, such
// as int32_t), when it gets a trailing '_'. The language refuses
// names that end in '_', so a mangled name never meets one of the file's. Only the C++ changes:
// the wire, the description and velorin-interface keep the name as written.
#pragma once

#include <string>
#include <string_view>

namespace velorin::idl {

bool isCppKeyword(std::string_view name);
// A macro that a C++ compiler or C library defines, or may (the names in capitals, which are
// the preprocessor's by convention, among them).
bool isLibraryMacro(std::string_view name);

// `name` as the generated C++ spells it, where it stands alone (a record, field, parameter,
// method or namespace); the names made from it (kGetCode, onGet, StoreProxy) are not mangled.
std::string cppName(const std::string& name);

// `name` as the generated C++ spells a record or a namespace part: as cppName, and mangled too
// where the C library declares it at global scope (time, stat, open), which a type or namespace
// there would meet. Fields, parameters and methods by such names are members and locals: those
// stay as written.
std::string cppTypeName(const std::string& name);

}  // namespace velorin::idl
