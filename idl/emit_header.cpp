// The generated header: the records, then for each interface its proxy and its service class.
#include <set>
#include <sstream>

#include "idl/check.h"
#include "idl/cpp_names.h"
#include "idl/cpp_types.h"
#include "idl/emit.h"

namespace velorin::idl {
namespace {

// An empty line becomes a bare "//", without a trailing space.
void comment(std::ostream& out, const std::vector<std::string>& lines, const char* indent) {
    for (const std::string& line : lines)
        out << indent << "//" << (line.empty() ? "" : " ") << line << "\n";
}

std::string place(const File& file, Location where) {
    return file.path + ":" + std::to_string(where.line);
}

// A proxy call's parameters: the arguments, the results, and the time limit.
std::vector<std::string> proxyParameters(const Method& method, bool withDefault) {
    // The order is part of the generated interface: a method get(key: string) -> (value: i32)
    // gives "const velorin::String16& key", "int32_t* value", then "std::chrono::milliseconds
    // limit". The declaration and the definition must both take their list in this order.
    std::vector<std::string> items;
    for (const Field& parameter : method.parameters)
        items.push_back(proxyParameter(parameter.type) + " " + cppName(parameter.name));
    for (const Field& result : method.results)
        items.push_back(valueType(result.type) + "* " + cppName(result.name));
    // A one-way call waits for no answer, so it has no limit to take.
    if (!method.oneWay) {
        items.push_back(std::string("std::chrono::milliseconds limit") +
                        (withDefault ? " = velorin::defaultCallTimeout()" : ""));
    }
    return items;
}

// A record: its fields, compared field by field; beside it the functions that read, write and
// print it (velorin/parcel_items.h and velorin/item_text.h find them by the record's type).
// `comparable`: whether the record holds no descriptor, itself or in the records it holds (a
// descriptor has no equality; the records come after those they hold).
void emitRecord(std::ostream& out, const File& file, const Record& record, bool comparable) {
    // The struct takes the mangled name, while the comment above it keeps the name as written, by
    // which it can be found in the interface file.
    const std::string name = cppTypeName(record.name);
    out << "// record " << record.name << ", " << place(file, record.where) << "\n";
    comment(out, record.comment, "");
    out << "struct " << name << " {\n";
    for (const Field& field : record.fields)
        out << "    " << valueType(field.type) << " " << cppName(field.name)
            << initializer(field.type) << ";\n";
    // A defaulted comparison needs every field to be comparable, so a record with a descriptor
    // goes without one. The blank line only separates the operator from fields, and is left out
    // when there are none.
    if (comparable) {
        out << (record.fields.empty() ? "" : "\n") << "    friend bool operator==(const " << name
            << "&, const " << name << "&) = default;\n";
    }
    out << "};\n"
        << "velorin::status_t readFields(const velorin::ItemReader& in, " << name << "* value);\n"
        << "void writeFields(velorin::Parcel& out, const " << name << "& value);\n"
        << "velorin::TextOutput& operator<<(velorin::TextOutput& out, const " << name
        << "& value);\n\n";
}

// Writes a small value class around one object reference, which is null when default-constructed
// or made from nullptr. The interface's name needs no mangling, since the suffix "Proxy" already
// sets it apart from keywords and library names.
void emitProxy(std::ostream& out, const File& file, const Interface& interface) {
    const std::string proxy = interface.name + "Proxy";
    out << "// interface " << interface.name << ", " << place(file, interface.where) << "\n";
    comment(out, interface.comment, "");
    out << "// The client side: one call per method, which returns the object's status or a\n"
           "// transport's (kDeadObject, kTimedOut, ...) and fills the results only on kOk.\n"
           "// Calls other than one-way ones wait at most `limit`. Beside each, one that does not\n"
           "// wait (velorin/async_call.h): its completion gets the status and the results.\n"
           "class "
        << proxy << " {\n"
        << "  public:\n"
        << "    static constexpr const char* kToken = " << cppStringLiteral(interface.token)
        << ";\n";
    for (const Method& method : interface.methods)
        out << "    static constexpr uint32_t " << codeConstant(method) << " = " << method.code
            << ";\n";
    // The constructor template's constraint names the service class, which is only declared at
    // this point of the header. It is evaluated where the constructor is used, and by then the
    // class that emitService writes is complete.
    out << "\n"
        << "    " << proxy << "() = default;\n"
        << "    " << proxy << "(std::nullptr_t) {}  // NOLINT: none, as an optional reference\n"
        << "    // An object of another process, or of this one, that serves the interface.\n"
        << "    explicit " << proxy << "(velorin::sp<velorin::IBinder> object)\n"
        << "        : object_(std::move(object)) {}\n"
        << "    // A service object of this process, as a reference to pass or to call.\n"
        << "    template <typename Service>\n"
        << "        requires std::is_base_of_v<" << interface.name << "Service, Service>\n"
        << "    " << proxy << "(const velorin::sp<Service>& service)  // NOLINT: passed as one\n"
        << "        : object_(service) {}\n"
        << "\n"
        << "    const velorin::sp<velorin::IBinder>& object() const { return object_; }\n"
        << "    explicit operator bool() const { return object_ != nullptr; }\n"
        << "    friend bool operator==(const " << proxy << "&, const " << proxy
        << "&) = default;\n";
    // Each method gets two declarations. The blocking one stands alone and is mangled, while the
    // other is made from the name as written: a method "delete" gives "delete_" and "deleteAsync".
    // Both lists are asked for with their defaults, as these are the declarations.
    for (const Method& method : interface.methods) {
        out << "\n";
        comment(out, method.comment, "    ");
        out << wrapList(4, "velorin::status_t " + cppName(method.name) + "(",
                        proxyParameters(method, true), ") const;");
        out << "    // " << method.name << " without waiting: `done_` runs once with the status"
            << (method.results.empty() ? ".\n" : " and, on kOk, the results.\n");
        out << wrapList(4, "velorin::status_t " + asyncFunction(method) + "(",
                        asyncProxyParameters(method, true), ") const;");
    }
    out << "\n"
        << "  private:\n"
        << "    velorin::sp<velorin::IBinder> object_;\n"
        << "};\n\n";
}

// Writes the class that a service derives from. Its public part is the token, the description code
// and dispatch; the handlers are protected virtuals, and the functions that unpack a request for
// them are private.
void emitService(std::ostream& out, const File& file, const Interface& interface) {
    const std::string service = interface.name + "Service";
    // The base of a stream stays set until changed, so std::dec must follow kDescriptionCode at
    // once: without it, the codes of the methods written below would come out in hexadecimal.
    out << "// interface " << interface.name << ", " << place(file, interface.where) << "\n"
        << "// The service side: derive from it, implement each method in one of its two forms,\n"
        << "// register an object made with velorin::sp<...>::make. A request's items are all "
           "read\n"
        << "// and checked before its handler runs. The blocking form answers as it returns: its\n"
        << "// status other than kOk is the caller's, with no results. The form that answers "
           "later\n"
        << "// (NAMELater) gets a velorin::Reply, which it may keep and answer from any thread,\n"
        << "// once; by default it runs the blocking form, whose default is kUnknownTransaction.\n"
        << (interface.exact
                ? "// Exact: a request with an item after its parameters is kBadValue.\n"
                : "")
        << "class " << service << " : public velorin::MethodTableObject<" << service << "> {\n"
        << "  public:\n"
        << "    static constexpr const char* kToken = " << cppStringLiteral(interface.token)
        << ";\n"
        << "    // Answered, whatever the token, with the declarations of " << file.path << ".\n"
        << "    static constexpr uint32_t kDescriptionCode = 0x" << std::hex << std::uppercase
        << kDescriptionCode << std::dec << ";\n"
        << "\n"
        << "    velorin::status_t dispatch(uint32_t code, const velorin::Parcel& data,\n"
        << "            velorin::Parcel* reply, const velorin::CallContext& context) override;\n"
        << "\n"
        << "  protected:\n"
        << "    " << service << "();\n";
    // Both forms are virtual but not pure, so a service may override either one and still be
    // instantiated. For get(key: string) -> (value: i32) they are get(caller, key, int32_t*
    // value), which returns a status, and getLater(caller, key, velorin::Reply<int32_t> reply),
    // which returns nothing.
    for (const Method& method : interface.methods) {
        out << "\n";
        comment(out, method.comment, "    ");
        out << "    // code " << method.code << (method.oneWay ? ", one-way" : "") << "\n";
        std::vector<std::string> items = {"const velorin::CallerInfo& caller"};
        for (const Field& parameter : method.parameters)
            items.push_back(handlerParameter(parameter.type) + " " + cppName(parameter.name));
        // Copied before the results are added: the later form shares the caller and the arguments,
        // but hands its results over through the Reply instead of pointers.
        std::vector<std::string> later = items;
        for (const Field& result : method.results)
            items.push_back(valueType(result.type) + "* " + cppName(result.name));
        later.push_back(replyType(method) + " reply");
        out << wrapList(4, "virtual velorin::status_t " + cppName(method.name) + "(", items, ");");
        out << wrapList(4, "virtual void " + laterFunction(method) + "(", later, ");");
    }
    out << "\n"
        << "  private:\n";
    // These all have the same signature, whatever the method takes, so that one table can refer to
    // them all. Their names come from dispatchFunction, which a definition must use as well.
    for (const Method& method : interface.methods) {
        out << wrapList(4, "velorin::status_t " + dispatchFunction(method) + "(",
                        {"const velorin::Parcel& data", "velorin::Parcel* reply",
                         "const velorin::CallContext& context"},
                        ");");
    }
    // An interface without methods gets no table, as C++ has no arrays of zero length.
    if (!interface.methods.empty()) {
        out << "\n"
            << "    static const velorin::Method<" << service << "> kMethods[];\n";
    }
    out << "};\n\n";
}

}  // namespace

// Assembles the header in the order that its declarations depend on: includes, namespace, records,
// forward declarations of the interface classes, proxies, then services.
std::string emitHeader(const File& file, const std::string& stem) {
    std::ostringstream out;
    out << "// Generated by velorin-ifgen from " << file.path << ": edit that file, not this one.\n"
        << "#pragma once\n"
        << "\n"
        << "#include <velorin/interface_methods.h>\n"
        << "#include <velorin/ipc.h>\n"
        << "#include <velorin/item_text.h>\n"
        << "#include <velorin/method_table.h>\n"
        << "#include <velorin/parcel_items.h>\n"
        << "#include <velorin/service.h>\n"
        << "\n"
        << "#include <chrono>\n"
        << "#include <functional>\n"
        << "#include <cstddef>\n"
        << "#include <cstdint>\n"
        << "#include <optional>\n"
        << "#include <type_traits>\n"
        << "#include <utility>\n"
        << "#include <vector>\n"
        << "\n";
    (void)stem;
    // endOfFile closes the namespace under the same condition and by the same name, so the two
    // must stay in step.
    const std::string name = qualifiedNamespace(file);
    if (!name.empty())
        out << "namespace " << name << " {\n\n";
    // Holds the names, as written, of the records so far that hold a descriptor, directly or
    // through another record. It relies on each record coming after those it holds.
    std::set<std::string> withDescriptors;
    for (const Record& record : file.records) {
        bool holds = false;
        for (const Field& field : record.fields) {
            // Follows the element of each list and optional down to the innermost type, where
            // `element` is null. If record A has a descriptor field and record B a list of A, A is
            // entered first; for B the walk goes from the list to A, finds it in the set, and
            // neither record gets an operator==.
            for (const Type* type = &field.type; type != nullptr; type = type->element.get()) {
                holds = holds || type->kind == TypeKind::kFileDescriptor ||
                        (type->kind == TypeKind::kRecord && withDescriptors.contains(type->name));
            }
        }
        // Entered before the next record is looked at, which may hold this one.
        if (holds)
            withDescriptors.insert(record.name);
        emitRecord(out, file, record, !holds);
    }
    // A call may pass any interface's service object and return any one's proxy.
    for (const Interface& interface : file.interfaces)
        out << "class " << interface.name << "Proxy;\n"
            << "class " << interface.name << "Service;\n";
    // Closes the block of forward declarations, and is left out when there were none.
    if (!file.interfaces.empty())
        out << "\n";
    // All proxies come before the first service, so each proxy class is complete where the
    // handlers' signatures use it by value.
    for (const Interface& interface : file.interfaces)
        emitProxy(out, file, interface);
    for (const Interface& interface : file.interfaces)
        emitService(out, file, interface);
    return endOfFile(out.str(), file);
}

}  // namespace velorin::idl
