#include "idl/check.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "idl/cpp_names.h"
#include "idl/emit.h"

namespace velorin::idl {
namespace {

// Names that the generated code uses unqualified, or whose namespace it qualifies names with: a
// type or namespace of the file by one of them would hide it.
const std::set<std::string, std::less<>> kReservedTypeNames = {"velorin", "std"};

// The parameters of generated functions that come before a record's type in their declarations
// (a handler's caller, a record function's in and out): a record by one of their names would be
// hidden by it.
const std::set<std::string, std::less<>> kParametersBeforeTypes = {"caller", "in", "out"};

// Names of the generated code's own in a proxy function and a handler's dispatch.
const std::set<std::string, std::less<>> kReservedFieldNames = {
    "caller", "context", "data", "reply", "status", "limit", "request",
    // The static members of the generated classes, which a parameter would shadow.
    "kToken", "kMethods", "kDescriptionCode"};

// The names in the runtime's namespace velorin that a namespace velorin.NAME would meet, beside
// its names with capitals (all of its others: callMethod, String16).
const std::set<std::string, std::less<>> kVelorinNames = {
    "aout", "aerr", "endl", "required", "sp", "wp", "status_t", "runtime", "method_items"};

// Members that a generated proxy or service class has already (LocalObject's, the proxy's own),
// and the functions of the generated source that their members call.
const std::set<std::string, std::less<>> kReservedMethodNames = {"object",
                                                                 "cancelDeathWatch",
                                                                 "dispatch",
                                                                 "interfaceToken",
                                                                 "invoke",
                                                                 "invokeWithin",
                                                                 "isAlive",
                                                                 "methods",
                                                                 "onInvoke",
                                                                 "onTokenQuery",
                                                                 "servingProcess",
                                                                 "watchDeath",
                                                                 "incStrong",
                                                                 "decStrong",
                                                                 "strongCount",
                                                                 "kToken",
                                                                 "kMethods",
                                                                 "kDescriptionCode",
                                                                 "interfaceDescription"};

// The functions that generated code declares beside a file's records.
const std::set<std::string, std::less<>> kRecordFunctionNames = {"readFields", "writeFields",
                                                                 "interfaceDescription"};

class Checker {
  public:
    // The file is borrowed and edited in place, so it must outlive the checker.
    explicit Checker(File* file) : file_(file) {}

    std::vector<Diagnostic> run() {
        for (size_t i = 0; i < file_->cppNamespace.size(); ++i) {
            // The project's own namespace may hold a file's code (velorin.example); a namespace
            // velorin within another would hide it.
            const std::string& part = file_->cppNamespace[i];
            if (i == 1 && file_->cppNamespace[0] == "velorin" &&
                (kVelorinNames.contains(part) || std::any_of(part.begin(), part.end(), [](char c) {
                     return std::isupper(static_cast<unsigned char>(c));
                 }))) {
                error(file_->namespaceWhere,
                      "'" + part + "' may be a name of the runtime's namespace velorin: expected " +
                          "a part in lower case that it does not use, such as velorin.example");
            } else if (i != 0 || part != "velorin") {
                checkName(part, file_->namespaceWhere, "namespace");
            }
        }
        declareTypes();
        for (Record& record : file_->records)
            checkRecord(record);
        for (Interface& interface : file_->interfaces)
            checkInterface(interface);
        if (diagnostics_.empty())
            orderRecords();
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

    void checkName(const std::string& name, Location where, const char* what) {
        if (name.starts_with('_') || name.find("__") != std::string::npos) {
            error(where, "'" + name + "': names with a leading '_' or with '__' are C++'s own");
        } else if (name.ends_with('_')) {
            error(where, "'" + name + "': names with a trailing '_' are the generated code's own");
        } else if (std::string_view(what) != "field" && std::string_view(what) != "parameter" &&
                   std::string_view(what) != "method" && kReservedTypeNames.contains(name)) {
            error(where,
                  "'" + name + "' is a name the generated code needs and cannot name a " + what);
        } else if (std::string_view(what) == "record" &&
                   (kParametersBeforeTypes.contains(name) || kReservedMethodNames.contains(name))) {
            // Within a generated class or function, the member or parameter would hide it.
            error(where, "'" + name + "' is a name of the generated code and cannot name a record");
        } else if (std::string_view(what) == "record" && kRecordFunctionNames.contains(name)) {
            error(where, "'" + name + "' is the name of a function of the generated code");
        }
    }

    // A field, parameter or method by the name of a type would hide the type where the
    // generated code names it (as C++ spells both: 'class' and 'class' meet as 'class_').
    void checkNotATypeName(const std::string& name, Location where, const char* what) {
        if (const auto at = cppTypeNames_.find(cppName(name)); at != cppTypeNames_.end()) {
            error(where, std::string(what) + " '" + name + "' has the name of " + at->second +
                             ": expected a name that no type of the file has");
        }
    }

    void declareTypes() {
        const auto declare = [&](const std::string& name, Location where, const char* what) {
            checkName(name, where, what);
            const auto [at, added] = typeNames_.emplace(name, where);
            if (!added) {
                error(where, "'" + name + "' is defined already, at line " +
                                 std::to_string(at->second.line));
            }
        };
        for (const Record& record : file_->records) {
            declare(record.name, record.where, "record");
            cppTypeNames_.emplace(cppTypeName(record.name), "record " + record.name);
        }
        for (const Interface& interface : file_->interfaces) {
            declare(interface.name, interface.where, "interface");
            interfaces_.insert(interface.name);
        }
        // The classes generated for an interface must not meet another type's name.
        for (const Interface& interface : file_->interfaces) {
            for (const char* suffix : {"Proxy", "Service"}) {
                const std::string generated = interface.name + suffix;
                const char* what = suffix[0] == 'P' ? "proxy" : "service class";
                if (const auto at = typeNames_.find(generated); at != typeNames_.end()) {
                    error(at->second, "'" + generated + "' is the name of interface " +
                                          interface.name + "'s generated " + what);
                }
                cppTypeNames_.emplace(generated,
                                      "interface " + interface.name + "'s generated " + what);
            }
            const std::string token = "tokenOf" + interface.name;
            if (const auto at = typeNames_.find(token); at != typeNames_.end()) {
                error(at->second, "'" + token + "' is the name of interface " + interface.name +
                                      "'s generated token function");
            }
            cppTypeNames_.emplace(token,
                                  "interface " + interface.name + "'s generated token function");
        }
    }

    void checkRecord(Record& record) {
        std::map<std::string, Location, std::less<>> seen;
        for (Field& field : record.fields) {
            checkName(field.name, field.where, "field");
            checkNotATypeName(field.name, field.where, "field");
            if (!seen.emplace(field.name, field.where).second)
                error(field.where,
                      "record " + record.name + " has a field '" + field.name + "' already");
            resolve(field.type, Place::kRecordField);
        }
    }

    // What a method's names become in its interface's classes: the method itself, its code
    // constant, its dispatch function, its asynchronous call and its handler that answers later,
    // which must all differ from every other method's.
    struct Member {
        const Method* method;
        const char* role;  // "" for the method itself
    };
    using Members = std::map<std::string, Member, std::less<>>;

    static std::string describe(const Member& member) {
        return "method " + member.method->name +
               (*member.role == 0 ? "" : std::string("'s ") + member.role);
    }

    void checkGeneratedNames(const Method& method, Members* members) {
        const std::pair<std::string, const char*> names[] = {
            {cppName(method.name), ""},
            {codeConstant(method), "code constant"},
            {dispatchFunction(method), "dispatch function"},
            {asyncFunction(method), "asynchronous call"},
            {laterFunction(method), "handler that answers later"},
        };
        for (const auto& [name, role] : names) {
            const Member member{&method, role};
            // Within the generated classes, a member by a type's name hides the type.
            if (*role != 0) {
                if (const auto at = cppTypeNames_.find(name); at != cppTypeNames_.end()) {
                    error(method.where, "'" + name + "', the name of " + describe(member) +
                                            ", is the name of " + at->second +
                                            ": expected another name for one of them");
                }
            }
            const auto [at, added] = members->emplace(name, member);
            if (added)
                continue;
            const std::string& other = at->second.method->name;
            const bool caseOnly =
                other.size() == method.name.size() && other.substr(1) == method.name.substr(1);
            error(method.where, "'" + name + "', the name of " + describe(member) +
                                    ", is the name of " + describe(at->second) + " already" +
                                    (caseOnly ? ": expected method names that differ beyond "
                                                "the case of their first letter"
                                              : ": expected another name"));
            return;
        }
    }

    void checkInterface(Interface& interface) {
        if (interface.token.empty())
            error(interface.where, "interface " + interface.name + " has an empty token");
        std::map<std::string, Location, std::less<>> names;
        Members members;
        std::map<uint32_t, std::string> codes;
        for (Method& method : interface.methods) {
            checkName(method.name, method.where, "method");
            checkNotATypeName(method.name, method.where, "method");
            if (kReservedMethodNames.contains(method.name))
                error(method.where, "'" + method.name + "' is a member of the generated classes");
            if (!names.emplace(method.name, method.where).second)
                error(method.where, "interface " + interface.name + " has a method '" +
                                        method.name + "' already");
            else
                checkGeneratedNames(method, &members);
            if (const auto [at, added] = codes.emplace(method.code, method.name); !added) {
                error(method.where, "code " + std::to_string(method.code) + " is method " +
                                        at->second + "'s already");
            }
            if (method.parameters.size() + method.results.size() > kMaxMethodItems) {
                error(method.where,
                      "method " + method.name + " has " +
                          std::to_string(method.parameters.size() + method.results.size()) +
                          " parameters and results: expected at most " +
                          std::to_string(kMaxMethodItems));
            }
            if (method.oneWay && !method.results.empty())
                error(method.where, "one-way method " + method.name + " cannot have results");
        }
        for (Method& method : interface.methods)
            checkFields(method, members);
    }

    // Parameters and results are the locals of the generated calls and dispatch functions.
    void checkFields(Method& method, const Members& members) {
        std::map<std::string, Location, std::less<>> fields;
        for (std::vector<Field>* list : {&method.parameters, &method.results}) {
            for (Field& field : *list) {
                checkName(field.name, field.where, "parameter");
                checkNotATypeName(field.name, field.where, "parameter");
                if (kReservedFieldNames.contains(field.name))
                    error(field.where, "'" + field.name + "' is a name of the generated code");
                // A parameter may have a method's name (a handler is called through `this`),
                // not that of a constant or function that the generated calls use.
                if (const auto at = members.find(cppName(field.name));
                    at != members.end() && *at->second.role != 0) {
                    error(field.where, "parameter '" + field.name + "' has the name of " +
                                           describe(at->second) + ": expected another name");
                }
                if (!fields.emplace(field.name, field.where).second)
                    error(field.where, "method " + method.name + " has a parameter or result '" +
                                           field.name + "' already");
                resolve(field.type, Place::kParameter);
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
    // holds itself, directly or through others, has no size. A walk with a stack of its own: a
    // chain of records as long as a file allows must not exhaust the generator's.
    void orderRecords() {
        std::map<std::string, size_t, std::less<>> byName;
        for (size_t i = 0; i < file_->records.size(); ++i)
            byName.emplace(file_->records[i].name, i);
        std::vector<int> state(file_->records.size(), 0);  // 1 while visiting, 2 when done
        std::vector<size_t> ordered;
        struct Visit {
            size_t record;
            size_t field;
        };
        std::vector<Visit> path;
        for (size_t root = 0; root < file_->records.size(); ++root) {
            if (state[root] != 0)
                continue;
            state[root] = 1;
            path.push_back({root, 0});
            while (!path.empty()) {
                Visit& top = path.back();
                const Record& record = file_->records[top.record];
                if (top.field == record.fields.size()) {
                    state[top.record] = 2;
                    ordered.push_back(top.record);
                    path.pop_back();
                    continue;
                }
                const size_t held = heldRecord(record.fields[top.field++].type, byName);
                if (held == kNone || state[held] == 2)
                    continue;
                if (state[held] == 1) {
                    reportCycle(held, path);
                    return;
                }
                state[held] = 1;
                path.push_back({held, 0});
            }
        }
        std::vector<Record> records;
        records.reserve(ordered.size());
        for (const size_t i : ordered)
            records.push_back(std::move(file_->records[i]));
        file_->records = std::move(records);
    }

    static constexpr size_t kNone = static_cast<size_t>(-1);

    // The record that a field of `type` holds (itself, or in a list or optional), or kNone.
    static size_t heldRecord(const Type& type,
                             const std::map<std::string, size_t, std::less<>>& byName) {
        for (const Type* at = &type; at != nullptr; at = at->element.get()) {
            if (at->kind == TypeKind::kRecord)
                return byName.at(at->name);
        }
        return kNone;
    }

    template <typename Path>
    void reportCycle(size_t held, const Path& path) {
        const std::string& name = file_->records[held].name;
        std::string cycle;
        bool inCycle = false;
        for (const auto& visit : path) {
            inCycle = inCycle || visit.record == held;
            if (inCycle)
                cycle += file_->records[visit.record].name + " -> ";
        }
        error(file_->records[held].where, "record " + name + " holds itself: " + cycle + name);
    }

    File* file_;
    std::vector<Diagnostic> diagnostics_;
    std::map<std::string, Location, std::less<>> typeNames_;
    std::map<std::string, std::string, std::less<>> cppTypeNames_;  // C++ spelling -> what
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
