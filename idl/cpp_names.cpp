/*
 * Decides how a name from an interface file is spelled in generated C++: as written, or with a
 * trailing '_' when C++ or its libraries have taken it. The tests run from sets of strings built
 * at startup, from the shape of a name (capitals, the prefixes PRI, SCN and M_), and from a list
 * of C library names that is split on first use. cppName applies the tests that hold wherever a
 * name stands; cppTypeName asks the library list first and falls back to cppName. A name gets at
 * most one '_', however many tests it meets.
 */
#include "idl/cpp_names.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace velorin::idl {
namespace {

// std::less<> lets the lookups take a std::string_view as it is; with the default comparator,
// contains() would accept only a std::string. The same holds for the other sets here.
const std::set<std::string, std::less<>> kCppKeywords = {
    "alignas",
    "alignof",
    "and",
    "and_eq",
    "asm",
    "auto",
    "bitand",
    "bitor",
    "bool",
    "break",
    "case",
    "catch",
    "char",
    "char8_t",
    "char16_t",
    "char32_t",
    "class",
    "compl",
    "concept",
    "const",
    "consteval",
    "constexpr",
    "constinit",
    "const_cast",
    "continue",
    "co_await",
    "co_return",
    "co_yield",
    "decltype",
    "default",
    "delete",
    "do",
    "double",
    "dynamic_cast",
    "else",
    "enum",
    "explicit",
    "export",
    "extern",
    "false",
    "float",
    "for",
    "friend",
    "goto",
    "if",
    "inline",
    "int",
    "long",
    "mutable",
    "namespace",
    "new",
    "noexcept",
    "not",
    "not_eq",
    "nullptr",
    "operator",
    "or",
    "or_eq",
    "private",
    "protected",
    "public",
    "register",
    "reinterpret_cast",
    "requires",
    "return",
    "short",
    "signed",
    "sizeof",
    "static",
    "static_assert",
    "static_cast",
    "struct",
    "switch",
    "template",
    "this",
    "thread_local",
    "throw",
    "true",
    "try",
    "typedef",
    "typeid",
    "typename",
    "union",
    "unsigned",
    "using",
    "virtual",
    "void",
    "volatile",
    "wchar_t",
    "while",
    // Identifiers with a meaning where they stand, and the names of the C++ modules.
    "final",
    "override",
    "import",
    "module",
};

// The macros not in capitals: those compilers predefine in their GNU modes (which CMake's
// default gives), and those of the C and POSIX library headers.
const std::set<std::string, std::less<>> kLowercaseMacros = {
    "unix",
    "linux",
    "i386",
    "sun",
    "sparc",
    "mips",
    "vax",
    "alloca",
    "assert",
    "assert_perror",
    "errno",
    "offsetof",
    "setjmp",
    "sigsetjmp",
    "sigmask",
    "va_arg",
    "va_copy",
    "va_end",
    "va_start",
    "stdin",
    "stdout",
    "stderr",
    "math_errhandling",
    "issubnormal",
    "major",
    "minor",
    "makedev",
    "be16toh",
    "be32toh",
    "be64toh",
    "htobe16",
    "htobe32",
    "htobe64",
    "htole16",
    "htole32",
    "htole64",
    "le16toh",
    "le32toh",
    "le64toh",
    "L_ctermid",
    "L_cuserid",
    "L_tmpnam",
    "P_tmpdir",
    "sa_handler",
    "sa_sigaction",
    "si_addr",
    "si_addr_lsb",
    "si_arch",
    "si_band",
    "si_call_addr",
    "si_fd",
    "si_int",
    "si_lower",
    "si_overrun",
    "si_pid",
    "si_pkey",
    "si_ptr",
    "si_status",
    "si_stime",
    "si_syscall",
    "si_timerid",
    "si_uid",
    "si_upper",
    "si_utime",
    "si_value",
    "sigev_notify_attributes",
    "sigev_notify_function",
};

// The types that the generated code names unqualified: a record, field, parameter or method by
// one of their names would hide them.
const std::set<std::string, std::less<>> kUnqualifiedTypes = {"int32_t",  "int64_t", "uint32_t",
                                                              "uint64_t", "uint8_t", "size_t"};

// Space-separated.
constexpr std::string_view kCLibraryNameList =
#include "idl/c_library_names.inc"
    ;

// Built once, on the first call: the initialization of a function's static is thread-safe, and
// later calls only return the reference.
const std::set<std::string, std::less<>>& cLibraryNames() {
    static const std::set<std::string, std::less<>> names = [] {
        std::set<std::string, std::less<>> set;
        std::string_view rest = kCLibraryNameList;
        // Each turn drops the separators before a name, then takes the name itself: " open stat"
        // gives "open", then "stat". Only spaces and line ends separate, so a tab would become
        // part of a name.
        while (!rest.empty()) {
            const size_t start = rest.find_first_not_of(" \n");
            if (start == std::string_view::npos)
                break;
            rest.remove_prefix(start);
            // After the last name no separator may follow: find_first_of then gives npos, and the
            // minimum turns it into the length of what is left, which remove_prefix needs.
            const size_t end = std::min(rest.find_first_of(" \n"), rest.size());
            set.emplace(rest.substr(0, end));
            rest.remove_prefix(end);
        }
        return set;
    }();
    return names;
}

// Digits and '_' are allowed but one capital letter is required: "MAX_2" passes, while "_1" and
// the empty name do not.
bool isInCapitals(std::string_view name) {
    const auto capital = [](char c) {
        return std::isupper(static_cast<unsigned char>(c)) != 0 ||
               std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '_';
    };
    return std::all_of(name.begin(), name.end(), capital) &&
           std::any_of(name.begin(), name.end(),
                       [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

bool isCppKeyword(std::string_view name) {
    return kCppKeywords.contains(name);
}

// The prefixes are tested beside the capitals because these macros may hold small letters:
// "PRId64" fails isInCapitals for its 'd'. Any name that starts so counts, whether or not a macro
// by it exists, so "PRIce" is mangled too.
bool isLibraryMacro(std::string_view name) {
    // <cinttypes>'s format macros (PRId64, SCNu32) and <cmath>'s constants (M_PI, M_PIf).
    return isInCapitals(name) || name.starts_with("PRI") || name.starts_with("SCN") ||
           name.starts_with("M_") || kLowercaseMacros.contains(name);
}

// "class" becomes "class_" and "int32_t" becomes "int32_t_". Every place that declares or uses a
// name must spell it through here, or the two would differ.
std::string cppName(const std::string& name) {
    return isCppKeyword(name) || isLibraryMacro(name) || kUnqualifiedTypes.contains(name)
               ? name + "_"
               : name;
}

// A record "time" becomes "time_" here, while a field "time" goes through cppName and stays as it
// is.
std::string cppTypeName(const std::string& name) {
    return cLibraryNames().contains(name) ? name + "_" : cppName(name);
}

}  // namespace velorin::idl
