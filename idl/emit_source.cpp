// The generated source: the description, the records' functions, the proxies' calls, and the
// services' tables and dispatch. How each type travels is the runtime's (velorin/parcel_items.h):
// what is written here is each record's fields and each method's items.
#include <cstdint>
#include <sstream>
#include <string>

#include "idl/cpp_names.h"
#include "idl/cpp_types.h"
#include "idl/emit.h"

namespace velorin::idl {
namespace {

// Names the function through which both forms of a proxy's call get the interface's token.
// emitSource defines it just for interfaces that have methods, so other code must not count on it.
std::string tokenFunction(const Interface& interface) {
    return "tokenOf" + interface.name;
}

// The signature text for the service's table. A method with neither parameters nor results reads
// "nothing -> nothing"; a one-way method without parameters reads "nothing (one-way)".
std::string itemsText(const Method& method) {
    const auto list = [](const std::vector<Field>& fields) {
        std::string items = fieldsText(fields);
        return items.empty() ? std::string("nothing") : items;
    };
    return list(method.parameters) + (method.oneWay ? " (one-way)" : " -> " + list(method.results));
}

// One walk over the fields feeds all three functions, so readFields and writeFields name them in
// the same order, as they must for a parcel to be read back as it was written. A record P with a
// field x, if cppName leaves x alone, gives in.read(&value->x), velorin::writeItems(out, value.x)
// and velorin::printRecord(out, "P", kNames, value.x).
void emitRecordFunctions(std::ostream& out, const File& file, const Record& record) {
    const std::string name = cppTypeName(record.name);
    std::vector<std::string> targets;
    std::vector<std::string> values = {"out"};
    std::vector<std::string> printed = {"out", cppStringLiteral(record.name), "kNames"};
    std::vector<std::string> names;
    for (const Field& field : record.fields) {
        targets.push_back("&value->" + cppName(field.name));
        values.push_back("value." + cppName(field.name));
        names.push_back(cppStringLiteral(field.name));
        printed.push_back("value." + cppName(field.name));
    }
    // C++ has no arrays of length zero, so a record without fields gets no kNames and the call
    // must not mention it. Its value parameters lose their names below, because a named parameter
    // that is not used draws a warning.
    if (names.empty())
        printed = {"out", cppStringLiteral(record.name)};
    out << "// record " << record.name << ", " << file.path << ":" << record.where.line << "\n"
        << wrapList(0, "velorin::status_t readFields(",
                    {"const velorin::ItemReader& in",
                     name + "* " + (targets.empty() ? "/*value*/" : "value")},
                    ") {")
        << wrapList(4, "return in.read(", targets, ");") << "}\n\n"
        << wrapList(0, "void writeFields(",
                    {"velorin::Parcel& out",
                     "const " + name + "& " + (record.fields.empty() ? "/*value*/" : "value")},
                    ") {")
        << wrapList(4, "velorin::writeItems(", values, ");") << "}\n\n"
        << wrapList(0, "velorin::TextOutput& operator<<(",
                    {"velorin::TextOutput& out",
                     "const " + name + "& " + (record.fields.empty() ? "/*value*/" : "value")},
                    ") {")
        << (names.empty() ? ""
                          : wrapList(4, "static constexpr const char* kNames[] = {", names, "};"))
        << wrapList(4, "return velorin::printRecord(", printed, ");") << "}\n\n";
}

// `parameters` becomes the signature and `arguments` the forwarded call. The time limit stands
// last in the first but ahead of the items in the second: a parameter a and a result b give
// callMethod(object_, code, token(), limit, a, b).
void emitProxyCall(std::ostream& out, const Interface& interface, const Method& method) {
    const std::string proxy = interface.name + "Proxy";
    std::vector<std::string> parameters;
    std::vector<std::string> arguments = {"object_", codeConstant(method),
                                          tokenFunction(interface) + "()"};
    if (!method.oneWay)
        arguments.push_back("limit");
    // Just a plain interface type is wrapped in nonNull. An optional one has the kind kOptional
    // and passes unwrapped, since it may be null.
    for (const Field& parameter : method.parameters) {
        parameters.push_back(proxyParameter(parameter.type) + " " + cppName(parameter.name));
        arguments.push_back(parameter.type.kind == TypeKind::kInterface
                                ? "velorin::nonNull(" + cppName(parameter.name) + ")"
                                : cppName(parameter.name));
    }
    for (const Field& result : method.results) {
        parameters.push_back(valueType(result.type) + "* " + cppName(result.name));
        arguments.push_back(result.type.kind == TypeKind::kInterface
                                ? "velorin::required(" + cppName(result.name) + ")"
                                : cppName(result.name));
    }
    if (!method.oneWay)
        parameters.push_back("std::chrono::milliseconds limit");
    out << wrapList(0, "velorin::status_t " + proxy + "::" + cppName(method.name) + "(", parameters,
                    ") const {");
    out << wrapList(4,
                    method.oneWay ? "return velorin::sendMethod(" : "return velorin::callMethod(",
                    arguments, ");")
        << "}\n\n";

    // The asynchronous form: the same request, and the results read for the completion (bit i
    // of the mask for a result reference that must not be null).
    uint64_t requiredResults = 0;
    // The bits number the results alone: for an integer and then an interface the mask is 2. The 1
    // is 64 bits wide so that results past the width of an int still have a bit; the shift is
    // defined for indexes up to 63.
    for (size_t i = 0; i < method.results.size(); ++i) {
        if (method.results[i].type.kind == TypeKind::kInterface)
            requiredResults |= uint64_t{1} << i;
    }
    // The order is callMethodAsync's: the fixed part, the mask, then the parameters. The results
    // themselves are not passed, because they are read when the call completes. options_, call_
    // and done_ have to match the names that asyncProxyParameters declares.
    std::vector<std::string> asyncArguments = {
        "object_",
        codeConstant(method),
        tokenFunction(interface) + "()",
        method.oneWay ? "velorin::oneWay(options_)" : "options_",
        "call_",
        "std::move(done_)",
        std::to_string(requiredResults)};
    for (const Field& parameter : method.parameters) {
        asyncArguments.push_back(parameter.type.kind == TypeKind::kInterface
                                     ? "velorin::nonNull(" + cppName(parameter.name) + ")"
                                     : cppName(parameter.name));
    }
    out << wrapList(0, "velorin::status_t " + proxy + "::" + asyncFunction(method) + "(",
                    asyncProxyParameters(method, false), ") const {")
        << wrapList(4, "return velorin::callMethodAsync(", asyncArguments, ");") << "}\n\n";
}

// The form of a method's request: an exact interface's, and the references that must not be
// null (velorin/interface_methods.h's MethodForm).
std::string methodForm(const Interface& interface, const Method& method) {
    uint64_t nonNull = 0;
    // One index runs on from the parameters into the results, unlike the mask of the asynchronous
    // proxy call. With two parameters, the second an interface, and one interface result, bits 1
    // and 2 are set and the text is .nonNull = 0x6.
    size_t index = 0;
    for (const std::vector<Field>* list : {&method.parameters, &method.results}) {
        for (const Field& field : *list) {
            if (field.type.kind == TypeKind::kInterface)
                nonNull |= uint64_t{1} << index;
            ++index;
        }
    }
    // C++ takes designated initialisers only in the order in which the members are declared, so
    // these parts cannot be swapped freely.
    std::vector<std::string> parts;
    if (interface.exact)
        parts.push_back(".exact = true");
    if (nonNull != 0) {
        std::ostringstream mask;
        mask << ".nonNull = 0x" << std::hex << nonNull;
        parts.push_back(mask.str());
    }
    // Empty when the method needs nothing special; emitDispatch then leaves the argument out.
    if (parts.empty())
        return "";
    std::string form = "velorin::MethodForm{";
    for (size_t i = 0; i < parts.size(); ++i)
        form += (i == 0 ? "" : ", ") + parts[i];
    return form + "}";
}

// The function that the service's table points to. It reads nothing itself but hands
// serveMethodLater the handler that answers later, whose default in turn runs the blocking one.
void emitDispatch(std::ostream& out, const Interface& interface, const Method& method) {
    const std::string service = interface.name + "Service";
    out << wrapList(0, "velorin::status_t " + service + "::" + dispatchFunction(method) + "(",
                    {"const velorin::Parcel& data", "velorin::Parcel* reply",
                     "const velorin::CallContext& context"},
                    ") {");
    std::vector<std::string> arguments = {"*this", "&" + service + "::" + laterFunction(method),
                                          "data", "reply", "context"};
    if (const std::string form = methodForm(interface, method); !form.empty())
        arguments.push_back(form);
    out << wrapList(4, "return velorin::serveMethodLater(", arguments, ");") << "}\n\n";
}

// The defaults of a method's two handlers: the blocking one answers kUnknownTransaction, the one
// that answers later runs the blocking one and answers with what it gave. The names of the
// definition's parameters and locals are the generated code's own (a trailing '_'), so that none
// hides a type or a method of the interface.
void emitDefaultHandlers(std::ostream& out, const Interface& interface, const Method& method) {
    const std::string service = interface.name + "Service";
    // Three lists grow in step: `unnamed` is the blocking handler's signature, nameless because
    // its body uses no parameter; `later` is the other handler's signature; `arguments` is the
    // call from the second to the first. Two scalar parameters and one result give (caller, in0_,
    // in1_, &out0_).
    std::vector<std::string> unnamed = {"const velorin::CallerInfo&"};
    std::vector<std::string> later = {"const velorin::CallerInfo& caller"};
    std::vector<std::string> arguments = {"caller"};
    for (size_t i = 0; i < method.parameters.size(); ++i) {
        const Type& type = method.parameters[i].type;
        // A declaration that ends in '&' is a reference, and a scalar gains nothing from a move,
        // so both go on by name. What remains is an object held by value, which this handler does
        // not use again.
        const std::string declared = handlerParameter(type);
        const std::string name = "in" + std::to_string(i) + "_";
        unnamed.push_back(declared);
        later.push_back(declared + " " + name);
        // What the handler takes by value is moved on to the blocking one.
        arguments.push_back(declared.back() == '&' || isScalar(type) ? name
                                                                     : "std::move(" + name + ")");
    }
    std::vector<std::string> answer = {"status_"};
    for (size_t i = 0; i < method.results.size(); ++i) {
        unnamed.push_back(valueType(method.results[i].type) + "*");
        arguments.push_back("&out" + std::to_string(i) + "_");
        answer.push_back("out" + std::to_string(i) + "_");
    }
    later.push_back(replyType(method) + " reply_");
    out << wrapList(0, "velorin::status_t " + service + "::" + cppName(method.name) + "(", unnamed,
                    ") {")
        << "    return velorin::kUnknownTransaction;\n"
        << "}\n\n";
    out << wrapList(0, "void " + service + "::" + laterFunction(method) + "(", later, ") {");
    // Each result gets a local with the start value that initializer gives, because the answer
    // below passes the results on even when the blocking handler failed and left them unset.
    for (size_t i = 0; i < method.results.size(); ++i)
        out << "    " << valueType(method.results[i].type) << " out" << i << "_"
            << initializer(method.results[i].type) << ";\n";
    // this-> looks the name up in the class, so that a method called caller is found despite the
    // parameter of that name.
    out << wrapList(4, "const velorin::status_t status_ = this->" + cppName(method.name) + "(",
                    arguments, ");");
    // Reached whatever status_ is, so a failure is answered too. The handler returns void and has
    // nobody to pass the answer's own status to, hence the cast.
    out << wrapList(4, "(void)reply_.answer(", answer, ");") << "}\n\n";
}

// Writes the table, the constructor that hands it to the base, and dispatch. Without methods there
// is no kMethods at all, as C++ allows no empty array, and the constructor passes {} in its place.
void emitServiceTable(std::ostream& out, const Interface& interface) {
    const std::string service = interface.name + "Service";
    if (interface.methods.empty()) {
        // An interface with no methods yet: every code but the description's is unknown.
        out << service << "::" << service << "()\n"
            << "    : velorin::MethodTableObject<" << service << ">(kToken, {}) {}\n\n";
    } else {
        out << "const velorin::Method<" << service << "> " << service << "::kMethods[] = {\n";
        for (const Method& method : interface.methods) {
            const std::string code = interface.name + "Proxy::" + codeConstant(method);
            const std::string handler = "&" + service + "::" + dispatchFunction(method);
            const std::string line = "    {" + code + ", " + cppStringLiteral(method.name) + ", " +
                                     cppStringLiteral(itemsText(method)) + ", " + handler + "},";
            if (line.size() <= kLineWidth) {
                out << line << "\n";
                continue;
            }
            out << "    {" << code << ", " << cppStringLiteral(method.name) << ",\n"
                << "        " << wrappedLiteral(8, itemsText(method)) << ",\n"
                << "        " << handler << "},\n";
        }
        out << "};\n\n"
            << service << "::" << service << "()\n"
            << "    : velorin::MethodTableObject<" << service << ">(kToken, kMethods) {}\n\n";
    }
    // The description query is answered ahead of the table, so an interface without methods
    // answers it too. Each service's dispatch calls interfaceDescription, which is why emitSource
    // writes that function whenever the file has an interface.
    out << "velorin::status_t " << service
        << "::dispatch(uint32_t code, const velorin::Parcel& data,\n"
        << "        velorin::Parcel* reply, const velorin::CallContext& context) {\n"
        << "    if (code == kDescriptionCode) {\n"
        << "        return reply->writeString16(interfaceDescription());\n"
        << "    }\n"
        << "    // Qualified: a method of the interface may have the base's name.\n"
        << "    return velorin::MethodTableObject<" << service
        << ">::dispatch(code, data, reply, context);\n"
        << "}\n\n";
}

void emitDescription(std::ostream& out, const File& file) {
    out << "// The file's declarations: what each of its services answers to the description "
           "query.\n"
        << "const velorin::String16& interfaceDescription() {\n"
        << "    static const velorin::String16 text(\n";
    const std::string description = describeFile(file);
    // Each line, the last included, has to end in a line end, or npos + 1 would be 0 and the loop
    // would start over. For the lines ab and cd the pieces run from 0 to 3 and from 3 to 6.
    for (size_t start = 0; start < description.size();) {
        const size_t end = description.find('\n', start) + 1;
        // Each line of the description ends with its line end inside the literal.
        std::string line = wrappedLiteral(8, description.substr(start, end - 1 - start));
        // Goes in just before the closing quote, turning "ab" into "ab\n" in the generated text.
        // Added after the wrapping, the escape cannot be split between two literals.
        line.insert(line.size() - 1, "\\n");
        out << "        " << line << (end == description.size() ? ");\n" : "\n");
        start = end;
    }
    out << "    return text;\n"
        << "}\n\n";
}

}  // namespace

std::string emitSource(const File& file, const std::string& stem) {
    std::ostringstream out;
    out << "// Generated by velorin-ifgen from " << file.path << ": edit that file, not this one.\n"
        << "#include \"" << stem << ".h\"\n"
        << "\n";
    const std::string name = qualifiedNamespace(file);
    if (!name.empty())
        out << "namespace " << name << " {\n";
    // These helpers serve this source alone. In an unnamed namespace, the interfaceDescription of
    // one generated source does not clash with that of another in the same program.
    if (!file.interfaces.empty()) {
        out << "namespace {\n\n";
        emitDescription(out, file);
        for (const Interface& interface : file.interfaces) {
            // Just the proxy's methods call the token function. Without methods it would be an
            // unused local function, which compilers warn about.
            if (interface.methods.empty())
                continue;
            out << "const velorin::String16& " << tokenFunction(interface) << "() {\n"
                << "    static const velorin::String16 token(" << interface.name
                << "Proxy::kToken);\n"
                << "    return token;\n"
                << "}\n\n";
        }
        out << "}  // namespace\n\n";
    } else if (!name.empty()) {
        out << "\n";
    }
    for (const Record& record : file.records)
        emitRecordFunctions(out, file, record);
    for (const Interface& interface : file.interfaces) {
        out << "// interface " << interface.name << ", " << file.path << ":" << interface.where.line
            << "\n\n";
        for (const Method& method : interface.methods)
            emitProxyCall(out, interface, method);
        // The table names dispatch functions that are defined after it; that works because they
        // are members, already declared with their class.
        emitServiceTable(out, interface);
        for (const Method& method : interface.methods) {
            emitDispatch(out, interface, method);
            emitDefaultHandlers(out, interface, method);
        }
    }
    return endOfFile(out.str(), file);
}

}  // namespace velorin::idl
