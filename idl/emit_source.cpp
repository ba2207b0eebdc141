// The generated source: the description, the read and write functions of the types the file's
// methods use (emit_items.h), the proxies' calls, and the services' tables and dispatch.
#include <sstream>

#include "idl/cpp_types.h"
#include "idl/emit.h"
#include "idl/emit_items.h"

namespace velorin::idl {
namespace {

// Names the generated function that returns an interface's token, such as tokenOfCamera for an
// interface Camera. emitSource defines that function and emitProxyCall writes the calls to it, so
// both must take the name from here.
std::string tokenFunction(const Interface& interface) {
    std::string name = interface.name;
    return "tokenOf" + name;
}

// Builds the items text of a method's table row, with an empty list spelled out. A method with
// neither parameters nor results gives "nothing -> nothing"; a one-way method without parameters
// gives "nothing (one-way)", and results are left out of the text for it.
std::string itemsText(const Method& method) {
    const auto list = [](const std::vector<Field>& fields) {
        std::string items = fieldsText(fields);
        return items.empty() ? std::string("nothing") : items;
    };
    return list(method.parameters) + (method.oneWay ? " (one-way)" : " -> " + list(method.results));
}

// Writes a proxy method that works in a fixed order: refuse null objects, write the token and the
// parameters, invoke, then read the results. Parameters are written in declared order because
// emitDispatch reads them back in that order, and results follow the same rule the other way.
void emitProxyCall(std::ostream& out, const Interface& interface, const Method& method) {
    const std::string proxy = interface.name + "Proxy";
    std::vector<std::string> parameters;
    for (const Field& parameter : method.parameters)
        parameters.push_back(proxyParameter(parameter.type) + " " + parameter.name);
    for (const Field& result : method.results)
        parameters.push_back(valueType(result.type) + "* " + result.name);
    // The time limit comes last, after the result pointers. A one-way method has none, since its
    // call is made with invoke rather than invokeWithin.
    if (!method.oneWay)
        parameters.push_back("std::chrono::milliseconds limit");
    out << wrapList(0, "velorin::status_t " + proxy + "::" + method.name + "(", parameters,
                    ") const {")
        << "    if (binder_ == nullptr) {\n"
        << "        return velorin::kInvalidOperation;\n"
        << "    }\n";
    // Only a plain interface parameter must be non-null. An optional one has kind kOptional, so it
    // passes this test and its null is left to emitWrite.
    for (const Field& parameter : method.parameters) {
        if (parameter.type.kind == TypeKind::kInterface) {
            out << "    if (" << parameter.name << " == nullptr) {\n"
                << "        return velorin::kBadValue;\n"
                << "    }\n";
        }
    }
    out << "    velorin::Parcel data;\n"
        << "    data.writeInterfaceToken(" << tokenFunction(interface) << "());\n";
    for (const Field& parameter : method.parameters)
        emitWrite(out, 1, parameter.type, kData, parameter.name);
    // One check covers the token and all parameters, and it stands before the call so that a
    // partly written request is not sent.
    out << "    if (data.errorState() != velorin::kOk) {\n"
        << "        return data.errorState();\n"
        << "    }\n"
        << "    velorin::Parcel reply;\n";
    // A one-way call returns the status of invoke itself. The reply parcel is only there to fill
    // the argument and is not read.
    if (method.oneWay) {
        out << "    return binder_->invoke(" << codeConstant(method)
            << ", data, &reply, velorin::kInvokeOneWay);\n"
            << "}\n\n";
        return;
    }
    emitCall(out, 1, "binder_->invokeWithin",
             {"limit", codeConstant(method), "data", "&reply", "0"});
    // The results are pointers already, so their names serve as read targets unchanged, where
    // emitDispatch has to add "&". A read that fails returns at once, which leaves the results
    // before it already stored in the caller's objects.
    for (const Field& result : method.results) {
        const std::string expression = readExpression(result.type, kReplyLocal, result.name);
        if (!isOptional(result.type)) {
            emitRead(out, 1, expression);
            continue;
        }
        // An optional result past the end of the reply counts as absent rather than as a failed
        // read, so a reply from an older service still works. The else branch must clear the
        // target, or the caller would keep whatever the object held before the call.
        out << "    if (reply.dataAvailable() != 0) {\n";
        emitRead(out, 2, expression);
        out << "    } else {\n";
        if (result.type.element->kind == TypeKind::kInterface)
            out << "        *" << result.name << " = " << valueType(result.type) << "();\n";
        else
            out << "        " << result.name << "->reset();\n";
        out << "    }\n";
    }
    out << "    return velorin::kOk;\n"
        << "}\n\n";
}

// Writes the service's half of a call: read the parameters into locals, call the handler, check
// its interface results, then write the results to the reply. Nothing is written to the reply
// until the handler has succeeded.
void emitDispatch(std::ostream& out, const Interface& interface, const Method& method) {
    const std::string service = interface.name + "Service";
    out << wrapList(
        0, "velorin::status_t " + service + "::" + dispatchFunction(method) + "(",
        {std::string("const velorin::Parcel& ") + (method.parameters.empty() ? "/*data*/" : "data"),
         std::string("velorin::Parcel* ") + (method.results.empty() ? "/*reply*/" : "reply"),
         "const velorin::CallContext& context"},
        ") {");
    for (const Field& parameter : method.parameters) {
        out << "    " << valueType(parameter.type) << " " << parameter.name
            << initializer(parameter.type) << ";\n";
        const std::string expression = readExpression(parameter.type, kData, "&" + parameter.name);
        // When the request ends early, an optional parameter keeps the value its local was
        // declared with, so older callers may leave out trailing ones. An exact interface reads it
        // unconditionally, which turns the missing item into an error.
        if (isOptional(parameter.type) && !interface.exact) {
            out << "    if (data.dataAvailable() != 0) {\n";
            emitRead(out, 2, expression);
            out << "    }\n";
        } else {
            emitRead(out, 1, expression);
        }
    }
    if (interface.exact) {
        out << "    if (data.dataAvailable() != 0) {\n"
            << "        return velorin::kBadValue;  // an item after the parameters\n"
            << "    }\n";
    }
    // The argument order is the handler's signature: the caller, the parameters, then a pointer
    // for each result.
    std::vector<std::string> arguments = {"context.caller"};
    for (const Field& parameter : method.parameters) {
        // A parameter the handler takes by value is moved, which spares a copy and does no harm
        // because the local is not used again. Scalars gain nothing from a move and are passed by
        // name.
        const bool byValue = handlerParameter(parameter.type) == valueType(parameter.type) &&
                             !isScalar(parameter.type);
        arguments.push_back(byValue ? "std::move(" + parameter.name + ")" : parameter.name);
    }
    for (const Field& result : method.results) {
        out << "    " << sentType(result.type) << " " << result.name << initializer(result.type)
            << ";\n";
        arguments.push_back("&" + result.name);
    }
    emitCall(out, 1, method.name, arguments);
    // A plain interface result must be set by the handler. The check precedes the writes, so a
    // handler that leaves one null gets kBadValue with the reply still untouched.
    for (const Field& result : method.results) {
        if (result.type.kind == TypeKind::kInterface) {
            out << "    if (" << result.name << " == nullptr) {\n"
                << "        return velorin::kBadValue;\n"
                << "    }\n";
        }
    }
    if (method.results.empty()) {
        out << "    return velorin::kOk;\n"
            << "}\n\n";
        return;
    }
    // As in the proxy, the writes go unchecked one by one and the parcel's error state becomes the
    // status of the whole dispatch.
    for (const Field& result : method.results)
        emitWrite(out, 1, result.type, kReplyPointer, result.name);
    out << "    return reply->errorState();\n"
        << "}\n\n";
}

// Writes the method table, the constructor that hands it to MethodTableObject, and the dispatch
// override. Each row joins a code, a name, the items text and the member function that
// emitDispatch defines for the method.
void emitServiceTable(std::ostream& out, const Interface& interface) {
    const std::string service = interface.name + "Service";
    // C++ has no arrays of zero length, so without methods no kMethods is defined and the
    // constructor passes an empty list.
    if (interface.methods.empty()) {
        // An interface with no methods yet: every code but the description's is unknown.
        out << service << "::" << service << "() : MethodTableObject(kToken, {}) {}\n\n";
    } else {
        out << "const velorin::Method<" << service << "> " << service << "::kMethods[] = {\n";
        for (const Method& method : interface.methods) {
            out << "    {" << interface.name << "Proxy::" << codeConstant(method) << ", "
                << cppStringLiteral(method.name) << ",\n"
                << "        " << wrappedLiteral(8, itemsText(method)) << ",\n"
                << "        &" << service << "::" << dispatchFunction(method) << "},\n";
        }
        out << "};\n\n"
            << service << "::" << service << "() : MethodTableObject(kToken, kMethods) {}\n\n";
    }
    // The description query is answered ahead of the table, so it works for a service without
    // methods too. Every other code goes on to the base class.
    out << "velorin::status_t " << service
        << "::dispatch(uint32_t code, const velorin::Parcel& data,\n"
        << "        velorin::Parcel* reply, const velorin::CallContext& context) {\n"
        << "    if (code == kDescriptionCode) {\n"
        << "        return reply->writeString16(description());\n"
        << "    }\n"
        << "    return MethodTableObject::dispatch(code, data, reply, context);\n"
        << "}\n\n";
}

}  // namespace

// Puts the helpers first, because the proxies and dispatch functions after them call them: the
// description, the token functions, then the item functions.
std::string emitSource(const File& file, const std::string& stem) {
    std::ostringstream out;
    out << "// Generated by velorin-ifgen from " << file.path << ": edit that file, not this one.\n"
        << "#include \"" << stem << ".h\"\n"
        << "\n";
    const std::string name = qualifiedNamespace(file);
    if (!name.empty())
        out << "namespace " << name << " {\n";
    // The helpers have internal linkage, so several generated files can share one namespace, each
    // with its own description() and kAbsent.
    out << "namespace {\n"
        << "\n"
        << "// The count of an absent list, the size of an absent record.\n"
        << "[[maybe_unused]] constexpr int32_t kAbsent = -1;\n"
        << "\n";
    if (!file.interfaces.empty()) {
        out << "// The file's declarations: what each of its services answers to the description "
               "query.\n"
            << "const velorin::String16& description() {\n"
            << "    static const velorin::String16 text(\n";
        const std::string description = describeFile(file);
        // Makes one literal per line, which the compiler joins. For "ab\ncd\n" the first round has
        // start 0 and end 3 and takes "ab"; the second has end 6, the full size, and closes the
        // constructor call. The description must end with a newline: without one, find fails, end
        // wraps to 0 and the loop does not finish.
        for (size_t start = 0; start < description.size();) {
            const size_t end = description.find('\n', start) + 1;
            // Each line of the description ends with its line end inside the literal.
            std::string line = wrappedLiteral(8, description.substr(start, end - 1 - start));
            // The escape goes in just before the closing quote, the last character of the literal,
            // even when wrappedLiteral has cut the line into pieces.
            line.insert(line.size() - 1, "\\n");
            out << "        " << line << (end == description.size() ? ");\n" : "\n");
            start = end;
        }
        out << "    return text;\n"
            << "}\n\n";
    }
    // Only proxy calls use a token function, so an interface without methods gets none; it would
    // be an unused function in the unnamed namespace.
    for (const Interface& interface : file.interfaces) {
        if (interface.methods.empty())
            continue;
        // The token is converted to String16 on the first call and then reused by every later
        // request.
        out << "const velorin::String16& " << tokenFunction(interface) << "() {\n"
            << "    static const velorin::String16 token(" << interface.name << "Proxy::kToken);\n"
            << "    return token;\n"
            << "}\n\n";
    }
    emitItemFunctions(out, file);
    out << "}  // namespace\n\n";
    for (const Interface& interface : file.interfaces) {
        out << "// interface " << interface.name << ", " << file.path << ":" << interface.where.line
            << "\n\n";
        for (const Method& method : interface.methods)
            emitProxyCall(out, interface, method);
        emitServiceTable(out, interface);
        for (const Method& method : interface.methods)
            emitDispatch(out, interface, method);
    }
    return endOfFile(out.str(), file);
}

}  // namespace velorin::idl
