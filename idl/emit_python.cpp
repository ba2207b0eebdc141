// The generated Python: the file's description, its records as dataclasses, and for each
// interface a proxy and a service class with one typed method per method. The reading and
// writing is velorin.typed's, driven by the description, so that the module holds the types and
// little else.
#include "idl/emit_python.h"

#include <cctype>
#include <set>
#include <sstream>
#include <vector>

#include "idl/emit.h"

namespace velorin::idl {
namespace {

// Built on the first call and shared from then on. pythonName looks a name up here after lowering
// it. self and timeout are listed because the emitted signatures use them: a parameter of the same
// name would stand twice in one signature, which Python refuses.
const std::set<std::string>& takenNames() {
    static const std::set<std::string> names = {
        "False",    "None",    "True",   "and",       "as",
        "assert",   "async",   "await",  "break",     "class",
        "continue", "def",     "del",    "elif",      "else",
        "except",   "finally", "for",    "from",      "global",
        "if",       "import",  "in",     "is",        "lambda",
        "nonlocal", "not",     "or",     "pass",      "raise",
        "return",   "try",     "while",  "with",      "yield",
        "self",     "timeout", "binder", "on_invoke", "interface_token"};
    return names;
}

// A Python string literal of `text` (which is printable ASCII or UTF-8 text).
std::string literal(const std::string& text) {
    // A plain Python literal may not span lines, so a line end becomes a backslash and an n.
    // Quotes and backslashes get a backslash in front, and other bytes, UTF-8 included, pass
    // unchanged.
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::string capitalised(const std::string& name) {
    std::string text = name;
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

// How a value of `type` stands in Python: as it is received (`received`), or as it may be sent.
std::string pythonType(const Type& type, bool received) {
    // Lists and optionals pass `received` down to their element, so the direction reaches an
    // interface at any depth: an optional X is "XProxy | None" when received, and a list of X to
    // be sent is "list[XService | XProxy | XAsyncProxy]".
    switch (type.kind) {
        case TypeKind::kBool:
            return "bool";
        case TypeKind::kDouble:
            return "float";
        case TypeKind::kString:
            return "str";
        case TypeKind::kBytes:
            return "bytes";
        case TypeKind::kList:
            return "list[" + pythonType(*type.element, received) + "]";
        case TypeKind::kOptional:
            return pythonType(*type.element, received) + " | None";
        case TypeKind::kRecord:
            return type.name;
        case TypeKind::kInterface:
            // A sender may give a service of its own or either sort of proxy. What arrives is
            // typed as the blocking proxy, even in the results of an XAsyncProxy.
            return received ? type.name + "Proxy"
                            : type.name + "Service | " + type.name + "Proxy | " + type.name +
                                  "AsyncProxy";
        default:  // the integers and fd (a descriptor number)
            return "int";
    }
}

// A record field's default, so that a record is made with only the fields that matter.
std::string fieldDefault(const Type& type) {
    // A dataclass refuses a field without a default after one that has one, so a default for each
    // field leaves their order free.
    switch (type.kind) {
        case TypeKind::kBool:
            return " = False";
        case TypeKind::kDouble:
            return " = 0.0";
        case TypeKind::kString:
            return " = \"\"";
        case TypeKind::kBytes:
            return " = b\"\"";
        case TypeKind::kFileDescriptor:
            return " = -1";
        case TypeKind::kList:
            // A dataclass refuses a plain list as a default, because all instances would share it;
            // the factory makes a new one each time.
            return " = dataclasses.field(default_factory=list)";
        case TypeKind::kOptional:
            return " = None";
        case TypeKind::kRecord:
            // The lambda puts off looking up the class until a record is made, so a field may be
            // of a record whose class stands further down the module.
            return " = dataclasses.field(default_factory=lambda: " + type.name + "())";
        default:
            return " = 0";
    }
}

// Writes one docstring from the comment's lines, or from `fallback` when there are none. With
// neither it writes nothing, which is how a method without a comment gets no docstring.
void emitDoc(std::ostream& out, const std::string& indent, const std::vector<std::string>& comment,
             const std::string& fallback = {}) {
    if (comment.empty() && fallback.empty())
        return;
    std::vector<std::string> lines = comment;
    if (lines.empty())
        lines.push_back(fallback);
    std::string text;
    for (const std::string& line : lines) {
        // Backslashes are doubled before the quotes are treated: in the other order the backslash
        // that breaks up three quotes would be doubled too and escape nothing. The search resumes
        // at that new backslash, so six quotes in a row are broken up twice.
        std::string escaped;
        for (const char c : line)
            escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
        // A """ inside a line would end the docstring.
        for (size_t at = escaped.find("\"\"\""); at != std::string::npos;
             at = escaped.find("\"\"\"", at + 2))
            escaped.replace(at, 3, "\"\\\"\"");
        text += (text.empty() ? "" : "\n" + indent) + escaped;
    }
    // A final quote would merge with the closing three, ending the docstring one character early
    // and leaving a stray quote behind it.
    if (!text.empty() && text.back() == '"')
        text += " ";
    out << indent << "\"\"\"" << text << "\"\"\"\n";
}

// Method getRange of interface Store gives StoreGetRangeResult. The interface's name in front
// keeps methods of the same name in two interfaces apart.
std::string resultClass(const Interface& interface, const Method& method) {
    return interface.name + capitalised(method.name) + "Result";
}

// The type of what a method gives its caller (`received`) or what its handler returns.
std::string resultType(const Interface& interface, const Method& method, bool received) {
    // Two or more results are a named tuple. This limit has to agree with the ones in
    // emitDeclarations and emitPythonModule, or a signature would name a class that was not
    // written.
    if (method.results.empty())
        return "None";
    if (method.results.size() == 1)
        return pythonType(method.results[0].type, received);
    return resultClass(interface, method);
}

// What a service's method returns: its results, or a coroutine of them (an async def, whose
// call is answered once it is done).
std::string handlerResult(const std::string& type) {
    return type + " | typing.Awaitable[" + type + "]";
}

// The proxies ask for the sent form and the service for the received one: the two sides of the
// same parameter.
std::string parameterList(const Method& method, bool received) {
    std::string text = "self";
    for (const Field& parameter : method.parameters)
        text += ", " + pythonName(parameter.name) + ": " + pythonType(parameter.type, received);
    return text;
}

// Each name is followed by ", " and the tail is then cut: by two characters for several
// parameters, but by one for a single parameter, since Python reads "(a)" as a plain value. No
// parameters give "()".
std::string argumentTuple(const Method& method) {
    std::string text = "(";
    for (const Field& parameter : method.parameters)
        text += pythonName(parameter.name) + ", ";
    // "(a, b)", and "(a,)" for one.
    if (!method.parameters.empty())
        text.resize(text.size() - (method.parameters.size() > 1 ? 2 : 1));
    return text + ")";
}

// Ends a method's signature: with " ..." in the stub (false: no body), else with its docstring,
// before its body (true).
bool beginBody(std::ostream& out, const Method& method, bool stub) {
    // The caller has written the signature up to its colon. After false it must skip the body, as
    // the ellipsis already stands for it.
    if (stub) {
        out << " ...\n";
        return false;
    }
    out << "\n";
    emitDoc(out, "        ", method.comment);
    return true;
}

// A proxy class of `interface`: its methods block (XProxy), or are coroutines for asyncio
// (XAsyncProxy); both give the same typed results.
void emitProxy(std::ostream& out, const Interface& interface, bool stub, bool asynchronous) {
    const std::string base = asynchronous ? "AsyncProxy" : "Proxy";
    out << "\n\nclass " << interface.name << base << "(_typed." << base << "):\n";
    emitDoc(out, "    ", interface.comment,
            (asynchronous ? "An asyncio client of " : "A client of ") + interface.name + ".");
    out << "\n    TOKEN = " << literal(interface.token) << "\n";
    for (const Method& method : interface.methods) {
        const std::string name = pythonName(method.name);
        // The star makes timeout keyword-only, so that it cannot be taken for one more of the
        // method's arguments. A one-way call waits for no reply, so it has no such parameter and
        // passes None below.
        out << "\n    " << (asynchronous ? "async def " : "def ") << name << "("
            << parameterList(method, false)
            << (method.oneWay ? "" : ", *, timeout: float | None = None") << ") -> "
            << resultType(interface, method, true) << ":";
        if (!beginBody(out, method, stub))
            continue;
        // For a method readAt(offset) the blocking proxy gets: return self._call("read_at",
        // (offset,), timeout). The name passed is the Python one.
        out << "        return " << (asynchronous ? "await " : "") << "self._call(" << literal(name)
            << ", " << argumentTuple(method) << ", " << (method.oneWay ? "None" : "timeout")
            << ")\n";
    }
}

// The declarations both files share: records, result tuples, and the classes' signatures, with
// the bodies of the module (`stub` false) or of the stub.
void emitDeclarations(std::ostream& out, const File& file, bool stub) {
    for (const Record& record : file.records) {
        out << "\n\n@dataclasses.dataclass\n"
            << "class " << record.name << ":\n";
        emitDoc(out, "    ", record.comment, "record " + record.name);
        // In the stub a default appears as "...", which tells a type checker that the field may be
        // left out.
        for (const Field& field : record.fields)
            out << "    " << pythonName(field.name) << ": " << pythonType(field.type, true)
                << (stub ? (fieldDefault(field.type).empty() ? "" : " = ...")
                         : fieldDefault(field.type))
                << "\n";
    }
    for (const Interface& interface : file.interfaces) {
        for (const Method& method : interface.methods) {
            if (method.results.size() < 2)
                continue;
            out << "\n\nclass " << resultClass(interface, method) << "(typing.NamedTuple):\n"
                << "    \"\"\"The results of " << interface.name << "." << method.name
                << ".\"\"\"\n";
            for (const Field& result : method.results)
                out << "    " << pythonName(result.name) << ": " << pythonType(result.type, true)
                    << "\n";
        }
    }
    for (const Interface& interface : file.interfaces) {
        emitProxy(out, interface, stub, false);
        emitProxy(out, interface, stub, true);
        out << "\n\nclass " << interface.name << "Service(_typed.Service):\n";
        emitDoc(out, "    ", interface.comment, "A service of " + interface.name + ".");
        out << "\n    TOKEN = " << literal(interface.token) << "\n";
        for (const Method& method : interface.methods) {
            const std::string name = pythonName(method.name);
            out << "\n    def " << name << "(" << parameterList(method, true) << ") -> "
                << handlerResult(resultType(interface, method, false)) << ":";
            if (!beginBody(out, method, stub))
                continue;
            out << "        raise velorin.UnknownTransaction(" << literal(name + " is not served")
                << ")\n";
        }
    }
}

// The __future__ import has to precede all other statements but the docstring. It leaves
// annotations unevaluated, so that a signature may name a class defined later, as XProxy's methods
// may name XAsyncProxy.
void emitHead(std::ostream& out, const File& file) {
    out << "# Generated by velorin-ifgen from " << file.path << ": edit that file, not this one.\n"
        << "\"\"\"The records and interfaces of " << file.path << ".\"\"\"\n"
        << "\n"
        << "from __future__ import annotations\n"
        << "\n"
        << "import dataclasses\n"
        << "import typing\n"
        << "\n"
        << "import velorin\n"
        << "import velorin.typed as _typed\n";
}

}  // namespace

// An underscore goes before a capital just where a lower-case letter or a digit precedes it:
// readV2Data becomes read_v2_data, but getHTTPStatus becomes get_httpstatus. The taken names are
// checked after lowering, so From becomes from_.
std::string pythonName(const std::string& name) {
    std::string snake;
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const auto before = i == 0 ? 0 : static_cast<unsigned char>(name[i - 1]);
        if (std::isupper(c) != 0 && i > 0 &&
            (std::islower(before) != 0 || std::isdigit(before) != 0))
            snake += '_';
        snake += static_cast<char>(std::tolower(c));
    }
    return takenNames().contains(snake) ? snake + "_" : snake;
}

std::string emitPythonModule(const File& file, const std::string& /*stem*/) {
    std::ostringstream out;
    emitHead(out, file);
    out << "\n# The file's declarations: what each of its services answers to the description "
           "query,\n# and what its classes read and write by.\n"
        << "DESCRIPTION = (\n";
    const std::string description = describeFile(file);
    // Writes one literal for each line, which Python joins inside the parentheses. The loop counts
    // on the description's last line ending in a line end too: otherwise npos + 1 is 0 and it
    // would start over.
    for (size_t start = 0; start < description.size();) {
        const size_t end = description.find('\n', start) + 1;
        out << "    " << literal(description.substr(start, end - start)) << "\n";
        start = end;
    }
    out << ")\n";
    emitDeclarations(out, file, false);
    // The model's dictionaries hold the classes themselves, so it must follow the declarations.
    // Their keys are the names of the interface file, not the Python ones.
    out << "\n\n_MODEL = _typed.Model(\n"
        << "    DESCRIPTION,\n"
        << "    records={";
    for (size_t i = 0; i < file.records.size(); ++i)
        out << (i == 0 ? "" : ", ") << literal(file.records[i].name) << ": "
            << file.records[i].name;
    out << "},\n    proxies={";
    for (size_t i = 0; i < file.interfaces.size(); ++i)
        out << (i == 0 ? "" : ", ") << literal(file.interfaces[i].name) << ": "
            << file.interfaces[i].name << "Proxy";
    out << "},\n    results={";
    // A flag and not an index, because methods with fewer than two results are passed over and the
    // first entry may come from any interface.
    bool first = true;
    for (const Interface& interface : file.interfaces) {
        for (const Method& method : interface.methods) {
            if (method.results.size() < 2)
                continue;
            out << (first ? "" : ", ") << literal(interface.name + "." + method.name) << ": "
                << resultClass(interface, method);
            first = false;
        }
    }
    out << "},\n    path=" << literal(file.path) << ",\n)\n";
    // Set last because of a circle: the model is built from the classes, and the classes need
    // their part of the finished model.
    for (const Interface& interface : file.interfaces)
        out << interface.name << "Proxy._interface = " << interface.name
            << "AsyncProxy._interface = " << interface.name
            << "Service._interface = _MODEL.interface(" << literal(interface.name) << ")\n";
    return out.str();
}

std::string emitPythonStub(const File& file, const std::string& /*stem*/) {
    std::ostringstream out;
    emitHead(out, file);
    out << "\nDESCRIPTION: str\n";
    emitDeclarations(out, file, true);
    return out.str();
}

}  // namespace velorin::idl
