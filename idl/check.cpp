/*
 * Checks a parsed interface file before C++ is generated from it, and finishes the parsed form on
 * the way. Type names are collected first, so that fields, parameters and results can refer to
 * types defined later in the file. Each use of a type is then resolved against those names, which
 * turns references to interfaces into their own kind. Problems are gathered as diagnostics instead
 * of stopping the work, and come back sorted by position. Only a file without problems has its
 * records reordered, each after the records it holds, and that last step can still report a cycle.
 */
#include "idl/check.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace velorin::idl {
namespace {

// Names a generated C++ file cannot use for what the file names.
const std::set<std::string, std::less<>> kCppKeywords = {
    "alignas",       "alignof",     "and",
    "and_eq",        "asm",         "auto",
    "bitand",        "bitor",       "bool",
    "break",         "case",        "catch",
    "char",          "char8_t",     "char16_t",
    "char32_t",      "class",       "compl",
    "concept",       "const",       "consteval",
    "constexpr",     "constinit",   "const_cast",
    "continue",      "co_await",    "co_return",
    "co_yield",      "decltype",    "default",
    "delete",        "do",          "double",
    "dynamic_cast",  "else",        "enum",
    "explicit",      "export",      "extern",
    "false",         "float",       "for",
    "friend",        "goto",        "if",
    "inline",        "int",         "long",
    "mutable",       "namespace",   "new",
    "noexcept",      "not",         "not_eq",
    "nullptr",       "operator",    "or",
    "or_eq",         "private",     "protected",
    "public",        "register",    "reinterpret_cast",
    "requires",      "return",      "short",
    "signed",        "sizeof",      "static",
    "static_assert", "static_cast", "struct",
    "switch",        "template",    "this",
    "thread_local",  "throw",       "true",
    "try",           "typedef",     "typeid",
    "typename",      "union",       "unsigned",
    "using",         "virtual",     "void",
    "volatile",      "wchar_t",     "while",
    "final",         "override",    "import",
    "module"};

// Names that the generated code uses unqualified, or whose namespace it qualifies names with: a
// type or namespace of the file by one of them would hide it.
const std::set<std::string, std::less<>> kReservedTypeNames = {
    "velorin", "std", "int32_t", "int64_t", "uint32_t", "uint64_t", "uint8_t", "size_t"};

// Names of the generated code's own in a proxy function and a handler's dispatch.
const std::set<std::string, std::less<>> kReservedFieldNames = {"caller", "context", "data",
                                                                "reply",  "status",  "limit"};

// Members that a generated proxy or service class has already (LocalObject's, the proxy's own).
const std::set<std::string, std::less<>> kReservedMethodNames = {
    "binder",         "cancelDeathWatch", "dispatch",  "interfaceToken", "invoke",
    "invokeWithin",   "isAlive",          "methods",   "onInvoke",       "onTokenQuery",
    "servingProcess", "watchDeath",       "incStrong", "decStrong",      "strongCount",
    "kToken",         "kMethods"};

// Holds the state of one check: the names found by declareTypes() are what resolve() looks types
// up in, and both add to the same list of diagnostics. An instance serves for one run(), which
// moves that list out.
class Checker {
  public:
    // The file is borrowed and edited in place, so it must outlive the checker.
    explicit Checker(File* file) : file_(file) {}

    std::vector<Diagnostic> run() {
        for (size_t i = 0; i < file_->cppNamespace.size(); ++i) {
            // The project's own namespace may hold a file's code (velorin.example); a namespace
            // velorin within another would hide it.
            const std::string& part = file_->cppNamespace[i];
            if (i != 0 || part != "velorin")
                checkName(part, file_->namespaceWhere, "namespace");
        }
        // This has to come before the record and interface checks: resolve() reports a name as
        // unknown unless declareTypes() has entered it.
        declareTypes();
        for (Record& record : file_->records)
            checkRecord(record);
        for (Interface& interface : file_->interfaces)
            checkInterface(interface);
        // Ordering relies on what the earlier passes establish: record names are unique, and a
        // type still marked kRecord names a record of this file. With a diagnostic pending neither
        // is certain, and the lookup by name could throw.
        if (diagnostics_.empty())
            orderRecords();
        // The passes go by kind of definition, so their findings are not in file order. The stable
        // sort keeps findings at one position in the order they were raised.
        std::stable_sort(diagnostics_.begin(), diagnostics_.end(),
                         [](const Diagnostic& a, const Diagnostic& b) {
                             return std::pair(a.where.line, a.where.column) <
                                    std::pair(b.where.line, b.where.column);
                         });
        return std::move(diagnostics_);
    }

  private:
    void error(Location where, std::string message) {
        diagnostics_.push_back({where, std::move(message)});
    }

    // Reports at most one problem per name, the first that matches. `what` goes into the message
    // and also selects the last rule: fields, parameters and methods may use a reserved type name,
    // so `size_t` is refused for a record but not by this function for a field.
    void checkName(const std::string& name, Location where, const char* what) {
        if (kCppKeywords.contains(name)) {
            error(where, "'" + name + "' is a C++ keyword and cannot name a " + what);
        } else if (name.starts_with('_') || name.find("__") != std::string::npos) {
            error(where, "'" + name + "': names with a leading '_' or with '__' are C++'s own");
        } else if (name.ends_with('_')) {
            error(where, "'" + name + "': names with a trailing '_' are the generated code's own");
        } else if (std::string_view(what) != "field" && std::string_view(what) != "parameter" &&
                   std::string_view(what) != "method" && kReservedTypeNames.contains(name)) {
            error(where,
                  "'" + name + "' is a name the generated code needs and cannot name a " + what);
        }
    }

    // Records and interfaces share one set of names. The first definition keeps its entry, and a
    // later one is reported with the first one's line. Records are entered before interfaces, so
    // when the two clash the interface gets the error, even if it stands earlier in the file.
    void declareTypes() {
        const auto declare = [&](const std::string& name, Location where, const char* what) {
            checkName(name, where, what);
            const auto [at, added] = typeNames_.emplace(name, where);
            if (!added) {
                error(where, "'" + name + "' is defined already, at line " +
                                 std::to_string(at->second.line));
            }
        };
        for (const Record& record : file_->records)
            declare(record.name, record.where, "record");
        for (const Interface& interface : file_->interfaces) {
            declare(interface.name, interface.where, "interface");
            interfaces_.insert(interface.name);
        }
        // The classes generated for an interface must not meet another type's name.
        for (const Interface& interface : file_->interfaces) {
            // This needs the complete set of names, hence a second loop. For an interface Clock, a
            // record named ClockProxy or ClockService is reported at the record's own position.
            for (const char* suffix : {"Proxy", "Service"}) {
                const std::string generated = interface.name + suffix;
                if (const auto at = typeNames_.find(generated); at != typeNames_.end()) {
                    error(at->second, "'" + generated + "' is the name of interface " +
                                          interface.name + "'s generated " +
                                          (suffix[0] == 'P' ? "proxy" : "service class"));
                }
            }
        }
    }

    void checkRecord(Record& record) {
        std::map<std::string, Location, std::less<>> seen;
        for (Field& field : record.fields) {
            checkName(field.name, field.where, "field");
            if (!seen.emplace(field.name, field.where).second)
                error(field.where,
                      "record " + record.name + " has a field '" + field.name + "' already");
            resolve(field.type, Place::kRecordField);
        }
    }

    void checkInterface(Interface& interface) {
        if (interface.token.empty())
            error(interface.where, "interface " + interface.name + " has an empty token");
        std::map<std::string, Location, std::less<>> names;
        // Codes need to be unique within one interface only, as the map starts empty for each. It
        // keeps the first method's name for the message about a later duplicate.
        std::map<uint32_t, std::string> codes;
        for (Method& method : interface.methods) {
            checkName(method.name, method.where, "method");
            // A generated class takes this name, and in C++ a member function cannot be named like
            // its class, where the name means the constructor.
            if (method.name == interface.name + "Proxy" ||
                method.name == interface.name + "Service")
                error(method.where, "'" + method.name + "' is the name of a generated class");
            if (kReservedMethodNames.contains(method.name))
                error(method.where, "'" + method.name + "' is a member of the generated classes");
            if (!names.emplace(method.name, method.where).second)
                error(method.where, "interface " + interface.name + " has a method '" +
                                        method.name + "' already");
            if (const auto [at, added] = codes.emplace(method.code, method.name); !added) {
                error(method.where, "code " + std::to_string(method.code) + " is method " +
                                        at->second + "'s already");
            }
            // For a method `ping`, both `onping` and `onPing` are refused, wherever they stand in
            // the interface. The second form is compared in parts: equal length after the "on",
            // the same tail from the second letter, and a third character that is the first letter
            // in upper case. The size checks come first and guarantee at least three characters,
            // which substr(3) and the index need. A method never matches itself, being two
            // characters too short.
            for (const Method& other : interface.methods) {
                if ("on" + other.name == method.name ||
                    (other.name.size() > 0 && method.name.size() == other.name.size() + 2 &&
                     method.name.starts_with("on") &&
                     method.name.substr(3) == other.name.substr(1) &&
                     method.name[2] == static_cast<char>(std::toupper(
                                           static_cast<unsigned char>(other.name[0]))))) {
                    error(method.where, "'" + method.name + "' is the name of method " +
                                            other.name + "'s generated dispatch");
                }
            }
            if (method.oneWay && !method.results.empty())
                error(method.where, "one-way method " + method.name + " cannot have results");
            // Parameters and results share one map, so a result cannot reuse a parameter's name:
            // `count` in both lists is an error.
            std::map<std::string, Location, std::less<>> fields;
            for (std::vector<Field>* list : {&method.parameters, &method.results}) {
                for (Field& field : *list) {
                    checkName(field.name, field.where, "parameter");
                    if (kReservedFieldNames.contains(field.name))
                        error(field.where, "'" + field.name + "' is a name of the generated code");
                    if (!fields.emplace(field.name, field.where).second)
                        error(field.where, "method " + method.name +
                                               " has a parameter or result '" + field.name +
                                               "' already");
                    resolve(field.type, Place::kParameter);
                }
            }
        }
    }

    // Where a type stands, as far as it matters for interface references: resolve() refuses them
    // for kRecordField and kListElement, and accepts them as a parameter or result, directly or
    // inside an optional.
    enum class Place { kParameter, kOptional, kRecordField, kListElement };

    // Turns a name into a record or an interface type and checks that the type may stand there.
    void resolve(Type& type, Place place) {
        switch (type.kind) {
            // A named type arrives as kRecord whether it names a record or an interface; the set
            // of interfaces decides. An unknown name stays kRecord, so an optional around it adds
            // no second error.
            case TypeKind::kRecord:
                if (!typeNames_.contains(type.name)) {
                    error(type.where, "unknown type '" + type.name + "'");
                    return;
                }
                if (interfaces_.contains(type.name)) {
                    type.kind = TypeKind::kInterface;
                    if (place == Place::kRecordField || place == Place::kListElement) {
                        error(type.where, "a reference to interface " + type.name + " cannot be " +
                                              (place == Place::kRecordField ? "a record's field"
                                                                            : "in a list") +
                                              ": pass it as a parameter or result of its own");
                    }
                }
                return;
            case TypeKind::kList: {
                // The element is resolved in a copy that then replaces it, because the pointer is
                // shared and another type holding the same element must not change with this one.
                auto element = std::make_shared<Type>(*type.element);
                resolve(*element, Place::kListElement);
                type.element = std::move(element);
                return;
            }
            case TypeKind::kOptional: {
                auto element = std::make_shared<Type>(*type.element);
                // An optional does not loosen the rule of the place it stands in: an optional
                // interface in a record's field or in a list is still refused, while one directly
                // in a parameter is accepted.
                resolve(*element, place == Place::kParameter ? Place::kOptional : place);
                // An optional of an optional fails here too, as kOptional is not among the
                // accepted kinds.
                const TypeKind kind = element->kind;
                if (kind != TypeKind::kString && kind != TypeKind::kBytes &&
                    kind != TypeKind::kList && kind != TypeKind::kRecord &&
                    kind != TypeKind::kInterface) {
                    error(type.where,
                          "only a string, bytes, a list, a record or an interface "
                          "reference can be optional");
                }
                type.element = std::move(element);
                return;
            }
            default:
                return;
        }
    }

    // Each record after the records it holds, by value or in lists or optionals; a record that
    // holds itself, directly or through others, has no size.
    void orderRecords() {
        // The pointers refer into file_->records, which therefore stays untouched until the final
        // move.
        std::map<std::string, const Record*, std::less<>> byName;
        for (const Record& record : file_->records)
            byName.emplace(record.name, &record);
        std::vector<Record> ordered;
        std::map<std::string, int, std::less<>> state;  // 1 while visiting, 2 when done
        std::vector<std::string> path;
        // Depth-first walk that appends a record once the records it holds are in place: if A
        // holds B, the result is B, A, whatever their order in the file. It takes itself as an
        // argument because a lambda cannot name itself. False means a cycle was reported and ends
        // the whole walk, so one cycle is reported at most and the file keeps its order.
        const auto visit = [&](auto&& self, const Record& record) -> bool {
            if (state[record.name] == 2)
                return true;
            // Meeting a record still being visited closes a cycle. The path is read from that
            // record on, leaving out what merely led there: with path X, A, B and B holding A, the
            // message says A -> B -> A.
            if (state[record.name] == 1) {
                std::string cycle;
                for (auto at = std::find(path.begin(), path.end(), record.name); at != path.end();
                     ++at) {
                    cycle += *at + " -> ";
                }
                error(record.where,
                      "record " + record.name + " holds itself: " + cycle + record.name);
                return false;
            }
            state[record.name] = 1;
            path.push_back(record.name);
            for (const Field& field : record.fields) {
                // Follows the chain of elements, so a record inside a list or an optional, at any
                // depth, counts as held just like a direct field.
                for (const Type* type = &field.type; type != nullptr; type = type->element.get()) {
                    if (type->kind == TypeKind::kRecord && !self(self, *byName.at(type->name)))
                        return false;
                }
            }
            path.pop_back();
            state[record.name] = 2;
            ordered.push_back(record);
            return true;
        };
        for (const Record& record : file_->records) {
            if (!visit(visit, record))
                return;
        }
        file_->records = std::move(ordered);
    }

    File* file_;
    std::vector<Diagnostic> diagnostics_;
    // Names of records and interfaces, with the place of the first definition.
    std::map<std::string, Location, std::less<>> typeNames_;
    // The names in typeNames_ that were declared as interfaces.
    std::set<std::string, std::less<>> interfaces_;
};

}  // namespace

// An empty result means the file passed. The file is changed in either case: interface references
// are marked even when errors are returned, but the records are reordered only on success.
std::vector<Diagnostic> check(File* file) {
    return Checker(file).run();
}

}  // namespace velorin::idl
