// The generated source: the read and write functions of the types the file's methods use, the
// proxies' calls, and the services' tables and dispatch.
#include <algorithm>
#include <map>
#include <sstream>

#include "idl/cpp_types.h"
#include "idl/emit.h"

namespace velorin::idl {
namespace {

// What the generated code calls a parcel it reads or writes: `data.`/`data`, `reply->`/`*reply`.
struct ParcelName {
    std::string member;
    std::string reference;
};

const ParcelName kData{"data.", "data"};
const ParcelName kReplyPointer{"reply->", "*reply"};
const ParcelName kReplyLocal{"reply.", "reply"};
const ParcelName kHelperParcel{"parcel.", "parcel"};

// The expression, of type status_t, that reads an item of `type` from `parcel` into the object
// that `target` points to.
std::string readExpression(const Type& type, const ParcelName& parcel, const std::string& target) {
    const auto member = [&](const char* function) {
        return parcel.member + function + "(" + target + ")";
    };
    const auto helper = [&] {
        return "read" + typeKey(type) + "(" + parcel.reference + ", " + target + ")";
    };
    switch (type.kind) {
        case TypeKind::kBool:
            return member("readBool");
        case TypeKind::kInt32:
            return member("readInt32");
        case TypeKind::kInt64:
            return member("readInt64");
        case TypeKind::kUint32:
            return member("readUint32");
        case TypeKind::kUint64:
            return member("readUint64");
        case TypeKind::kDouble:
            return member("readDouble");
        case TypeKind::kString:
            return member("readString16");
        case TypeKind::kBytes:
            return member("readByteArray");
        case TypeKind::kFileDescriptor:
            return member("readFileDescriptor");
        case TypeKind::kOptional:
            if (type.element->kind == TypeKind::kString)
                return member("readNullableString16");
            if (type.element->kind == TypeKind::kBytes)
                return member("readNullableByteArray");
            return helper();
        case TypeKind::kList:
        case TypeKind::kRecord:
        case TypeKind::kInterface:
            return helper();
    }
    return {};
}

std::string indentation(int depth) {
    return std::string(static_cast<size_t>(depth) * 4, ' ');
}

// The statement that returns a failed read's status.
void emitRead(std::ostream& out, int depth, const std::string& expression) {
    const std::string in = indentation(depth);
    const std::string head = in + "if (const velorin::status_t status = " + expression + ";";
    const std::string test = "status != velorin::kOk) {";
    if (head.size() + 1 + test.size() <= kLineWidth) {
        out << head << " " << test << "\n";
    } else if (head.size() <= kLineWidth) {
        out << head << "\n" << in << "    " << test << "\n";
    } else {
        out << in << "if (const velorin::status_t status =\n"
            << in << "        " << expression << ";\n"
            << in << "    " << test << "\n";
    }
    out << in << "    return status;\n" << in << "}\n";
}

// As emitRead, for a call of `function` with `arguments`, wrapped when long.
void emitCall(std::ostream& out, int depth, const std::string& function,
              const std::vector<std::string>& arguments) {
    std::string call = function + "(";
    for (size_t i = 0; i < arguments.size(); ++i)
        call += (i == 0 ? "" : ", ") + arguments[i];
    call += ")";
    std::ostringstream oneLine;
    emitRead(oneLine, depth, call);
    const std::string text = oneLine.str();
    bool fits = true;
    for (size_t start = 0, end = 0; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        fits = fits && end - start <= kLineWidth;
    }
    if (fits) {
        out << text;
        return;
    }
    const std::string in = indentation(depth);
    out << wrapList(static_cast<size_t>(depth) * 4,
                    "const velorin::status_t status = " + function + "(", arguments, ");")
        << in << "if (status != velorin::kOk) {\n"
        << in << "    return status;\n"
        << in << "}\n";
}

// A C++ string literal of `text`, cut after its ", " and "; " into pieces that fit lines of
// `indent`.
std::string wrappedLiteral(size_t indent, const std::string& text) {
    const size_t room = kLineWidth - indent - 4;
    std::string literal;
    std::string piece;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = std::min(text.find(", ", start), text.find("; ", start));
        end = end == std::string::npos ? text.size() : end + 2;
        const std::string part = text.substr(start, end - start);
        if (!piece.empty() && piece.size() + part.size() > room) {
            literal +=
                (literal.empty() ? "" : "\n" + std::string(indent, ' ')) + cppStringLiteral(piece);
            piece.clear();
        }
        piece += part;
        start = end;
    }
    return literal + (literal.empty() ? "" : "\n" + std::string(indent, ' ')) +
           cppStringLiteral(piece);
}

// The statements that write `value`, an expression of the sent type, to `parcel`. A failed
// write leaves the parcel in its error state, which is checked once after the last.
void emitWrite(std::ostream& out, int depth, const Type& type, const ParcelName& parcel,
               const std::string& value) {
    const std::string in = indentation(depth);
    const auto member = [&](const std::string& function, const std::string& argument) {
        out << in << parcel.member << function << "(" << argument << ");\n";
    };
    switch (type.kind) {
        case TypeKind::kBool:
            return member("writeBool", value);
        case TypeKind::kInt32:
            return member("writeInt32", value);
        case TypeKind::kInt64:
            return member("writeInt64", value);
        case TypeKind::kUint32:
            return member("writeUint32", value);
        case TypeKind::kUint64:
            return member("writeUint64", value);
        case TypeKind::kDouble:
            return member("writeDouble", value);
        case TypeKind::kString:
            return member("writeString16", value);
        case TypeKind::kBytes:
            return member("writeByteArray", value);
        case TypeKind::kFileDescriptor:
            // A duplicate: what is written stays the writer's.
            return member("writeFileDescriptor", value + ".get()");
        case TypeKind::kInterface:
            return member("writeStrongBinder", value);
        case TypeKind::kList:
        case TypeKind::kRecord:
            out << in << "write" << typeKey(type) << "(" << parcel.reference << ", " << value
                << ");\n";
            return;
        case TypeKind::kOptional: {
            const Type& element = *type.element;
            if (element.kind == TypeKind::kInterface)
                return member("writeStrongBinder", value);  // null when absent
            out << in << "if (" << value << ") {\n";
            emitWrite(out, depth + 1, element, parcel, "*" + value);
            out << in << "} else {\n";
            if (element.kind == TypeKind::kString)
                out << in << "    " << parcel.member << "writeNullString16();\n";
            else if (element.kind == TypeKind::kBytes)
                out << in << "    " << parcel.member << "writeNullByteArray();\n";
            else
                out << in << "    " << parcel.member << "writeInt32(kAbsent);\n";
            out << in << "}\n";
            return;
        }
    }
}

// The read and write functions that a file's types need, each once, by the name of its type.
class Helpers {
  public:
    explicit Helpers(const File& file) {
        for (const Record& record : file.records)
            records_.emplace(record.name, &record);
        for (const Interface& interface : file.interfaces) {
            for (const Method& method : interface.methods) {
                for (const Field& field : method.parameters)
                    use(field.type);
                for (const Field& field : method.results)
                    use(field.type);
            }
        }
    }

    void emitDeclarations(std::ostream& out) const {
        if (needsTakeAbsent_) {
            out << "// Takes the count or size -1 of an absent list or record, when that comes "
                   "next.\n"
                   "bool takeAbsent(const velorin::Parcel& parcel) {\n"
                   "    const size_t start = parcel.dataPosition();\n"
                   "    int32_t count = 0;\n"
                   "    if (parcel.readInt32(&count) == velorin::kOk && count == kAbsent) {\n"
                   "        return true;\n"
                   "    }\n"
                   "    parcel.setDataPosition(start);\n"
                   "    return false;\n"
                   "}\n\n";
        }
        for (const auto& [key, type] : types_) {
            out << wrapList(0, "velorin::status_t read" + key + "(",
                            {"const velorin::Parcel& parcel", valueType(type) + "* value"}, ");");
            if (hasWriter(type)) {
                out << wrapList(0, "void write" + key + "(",
                                {"velorin::Parcel& parcel", "const " + valueType(type) + "& value"},
                                ");");
            }
        }
        if (!types_.empty())
            out << "\n";
    }

    void emitDefinitions(std::ostream& out, const File& file) const {
        for (const auto& [key, type] : types_) {
            switch (type.kind) {
                case TypeKind::kList:
                    emitList(out, key, type);
                    break;
                case TypeKind::kRecord:
                    emitRecord(out, file, *records_.at(type.name));
                    break;
                case TypeKind::kInterface:
                    emitInterface(out, type, false);
                    break;
                case TypeKind::kOptional:
                    if (type.element->kind == TypeKind::kInterface) {
                        emitInterface(out, *type.element, true);
                    } else {
                        emitOptional(out, key, type);
                    }
                    break;
                default:
                    break;
            }
        }
    }

  private:
    static bool hasWriter(const Type& type) {
        return type.kind == TypeKind::kList || type.kind == TypeKind::kRecord;
    }

    // Records the helpers that reading and writing `type` calls.
    void use(const Type& type) {
        switch (type.kind) {
            case TypeKind::kList:
                use(*type.element);
                types_.emplace(typeKey(type), type);
                return;
            case TypeKind::kRecord:
                if (types_.emplace(typeKey(type), type).second) {
                    for (const Field& field : records_.at(type.name)->fields)
                        use(field.type);
                }
                return;
            case TypeKind::kInterface:
                types_.emplace(typeKey(type), type);
                return;
            case TypeKind::kOptional:
                use(*type.element);
                if (type.element->kind == TypeKind::kList ||
                    type.element->kind == TypeKind::kRecord) {
                    needsTakeAbsent_ = true;
                    types_.emplace(typeKey(type), type);
                } else if (type.element->kind == TypeKind::kInterface) {
                    types_.emplace(typeKey(type), type);
                }
                return;
            default:
                return;
        }
    }

    static void emitList(std::ostream& out, const std::string& key, const Type& type) {
        const Type& element = *type.element;
        const int smallest = smallestItemBytes(element);
        out << wrapList(0, "velorin::status_t read" + key + "(",
                        {"const velorin::Parcel& parcel", valueType(type) + "* value"}, ") {")
            << "    int32_t count = 0;\n";
        emitRead(out, 1, "parcel.readInt32(&count)");
        out << "    if (count < 0) {\n"
            << "        return count == kAbsent ? velorin::kBadType : velorin::kBadValue;\n"
            << "    }\n"
            << "    // Each item takes " << smallest
            << " bytes at least: a count that the bytes left cannot hold is\n"
            << "    // refused before anything is allocated.\n"
            << "    if (static_cast<size_t>(count) > parcel.dataAvailable() / " << smallest
            << ") {\n"
            << "        return velorin::kNotEnoughData;\n"
            << "    }\n"
            << "    value->clear();\n"
            << "    value->reserve(static_cast<size_t>(count));\n"
            << "    for (int32_t i = 0; i < count; ++i) {\n";
        if (isScalar(element)) {
            out << "        " << valueType(element) << " item" << initializer(element) << ";\n";
            emitRead(out, 2, readExpression(element, kHelperParcel, "&item"));
            out << "        value->push_back(item);\n";
        } else {
            emitRead(out, 2, readExpression(element, kHelperParcel, "&value->emplace_back()"));
        }
        out << "    }\n"
            << "    return velorin::kOk;\n"
            << "}\n\n";

        out << wrapList(0, "void write" + key + "(",
                        {"velorin::Parcel& parcel", "const " + valueType(type) + "& value"}, ") {")
            << "    // A list too long for a parcel fails on its items (each of 4 bytes at least) "
               "with\n"
            << "    // kTooLarge, whatever its count says.\n"
            << "    parcel.writeInt32(static_cast<int32_t>(value.size()));\n"
            << "    for (const auto& item : value) {\n";
        emitWrite(out, 2, element, kHelperParcel, "item");
        out << "    }\n"
            << "}\n\n";
    }

    static void emitRecord(std::ostream& out, const File& file, const Record& record) {
        out << "// record " << record.name << ", " << file.path << ":" << record.where.line << "\n"
            << "// A sized item, so that a reader skips the fields of a newer writer and reads "
               "the\n"
            << "// optional fields of an older one as absent.\n"
            << "velorin::status_t read" << record.name << "(const velorin::Parcel& parcel, "
            << record.name << "* value) {\n"
            << "    std::optional<size_t> end;\n";
        emitRead(out, 1, "parcel.readSizedItem(&end)");
        out << "    if (!end) {\n"
            << "        return velorin::kBadType;\n"
            << "    }\n"
            << "    *value = " << record.name << "();\n";
        for (const Field& field : record.fields) {
            const std::string expression =
                readExpression(field.type, kHelperParcel, "&value->" + field.name);
            if (isOptional(field.type)) {
                out << "    if (parcel.dataPosition() < *end) {\n";
                emitRead(out, 2, expression);
                out << "    }\n";
            } else {
                emitRead(out, 1, expression);
            }
        }
        out << "    if (parcel.dataPosition() > *end) {\n"
            << "        return velorin::kBadValue;  // a field runs past the record\n"
            << "    }\n"
            << "    parcel.setDataPosition(*end);\n"
            << "    return velorin::kOk;\n"
            << "}\n\n";

        out << "void write" << record.name << "(velorin::Parcel& parcel, const " << record.name
            << "& value) {\n"
            << "    size_t start = 0;\n"
            << "    parcel.beginSizedItem(&start);\n";
        for (const Field& field : record.fields)
            emitWrite(out, 1, field.type, kHelperParcel, "value." + field.name);
        out << "    parcel.endSizedItem(start);\n"
            << "}\n\n";
    }

    static void emitOptional(std::ostream& out, const std::string& key, const Type& type) {
        out << wrapList(0, "velorin::status_t read" + key + "(",
                        {"const velorin::Parcel& parcel", valueType(type) + "* value"}, ") {")
            << "    if (takeAbsent(parcel)) {\n"
            << "        value->reset();\n"
            << "        return velorin::kOk;\n"
            << "    }\n"
            << "    return read" << typeKey(*type.element) << "(parcel, &value->emplace());\n"
            << "}\n\n";
    }

    static void emitInterface(std::ostream& out, const Type& type, bool nullable) {
        const std::string proxy = type.name + "Proxy";
        out << "velorin::status_t read" << (nullable ? "Optional" : "") << type.name
            << "(const velorin::Parcel& parcel, " << proxy << "* value) {\n"
            << "    velorin::sp<velorin::IBinder> binder;\n";
        emitRead(out, 1, "parcel.readStrongBinder(&binder)");
        if (!nullable) {
            out << "    if (binder == nullptr) {\n"
                << "        return velorin::kBadValue;\n"
                << "    }\n";
        }
        out << "    *value = " << proxy << "(std::move(binder));\n"
            << "    return velorin::kOk;\n"
            << "}\n\n";
    }

    std::map<std::string, const Record*> records_;
    std::map<std::string, Type> types_;  // by typeKey, so that each is written once, in order
    bool needsTakeAbsent_ = false;
};

std::string tokenFunction(const Interface& interface) {
    std::string name = interface.name;
    return "tokenOf" + name;
}

std::string itemsText(const Method& method) {
    std::string text;
    const auto list = [](const std::vector<Field>& fields) {
        std::string items;
        for (const Field& field : fields)
            items += (items.empty() ? "" : ", ") + field.name + ": " + typeText(field.type);
        return items.empty() ? std::string("nothing") : items;
    };
    return list(method.parameters) + (method.oneWay ? " (one-way)" : " -> " + list(method.results));
}

void emitProxyCall(std::ostream& out, const Interface& interface, const Method& method) {
    const std::string proxy = interface.name + "Proxy";
    std::vector<std::string> parameters;
    for (const Field& parameter : method.parameters)
        parameters.push_back(proxyParameter(parameter.type) + " " + parameter.name);
    for (const Field& result : method.results)
        parameters.push_back(valueType(result.type) + "* " + result.name);
    if (!method.oneWay)
        parameters.push_back("std::chrono::milliseconds limit");
    out << wrapList(0, "velorin::status_t " + proxy + "::" + method.name + "(", parameters,
                    ") const {")
        << "    if (binder_ == nullptr) {\n"
        << "        return velorin::kInvalidOperation;\n"
        << "    }\n";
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
    out << "    if (data.errorState() != velorin::kOk) {\n"
        << "        return data.errorState();\n"
        << "    }\n"
        << "    velorin::Parcel reply;\n";
    if (method.oneWay) {
        out << "    return binder_->invoke(" << codeConstant(method)
            << ", data, &reply, velorin::kInvokeOneWay);\n"
            << "}\n\n";
        return;
    }
    emitCall(out, 1, "binder_->invokeWithin",
             {"limit", codeConstant(method), "data", "&reply", "0"});
    for (const Field& result : method.results) {
        const std::string expression = readExpression(result.type, kReplyLocal, result.name);
        if (!isOptional(result.type)) {
            emitRead(out, 1, expression);
            continue;
        }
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
    std::vector<std::string> arguments = {"context.caller"};
    for (const Field& parameter : method.parameters) {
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
    for (const Field& result : method.results)
        emitWrite(out, 1, result.type, kReplyPointer, result.name);
    out << "    return reply->errorState();\n"
        << "}\n\n";
}

void emitServiceTable(std::ostream& out, const Interface& interface) {
    const std::string service = interface.name + "Service";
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

std::string emitSource(const File& file, const std::string& stem) {
    std::ostringstream out;
    out << "// Generated by velorin-ifgen from " << file.path << ": edit that file, not this one.\n"
        << "#include \"" << stem << ".h\"\n"
        << "\n";
    const std::string name = qualifiedNamespace(file);
    if (!name.empty())
        out << "namespace " << name << " {\n";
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
        for (size_t start = 0; start < description.size();) {
            const size_t end = description.find('\n', start) + 1;
            // Each line of the description ends with its line end inside the literal.
            std::string line = wrappedLiteral(8, description.substr(start, end - 1 - start));
            line.insert(line.size() - 1, "\\n");
            out << "        " << line << (end == description.size() ? ");\n" : "\n");
            start = end;
        }
        out << "    return text;\n"
            << "}\n\n";
    }
    for (const Interface& interface : file.interfaces) {
        if (interface.methods.empty())
            continue;
        out << "const velorin::String16& " << tokenFunction(interface) << "() {\n"
            << "    static const velorin::String16 token(" << interface.name << "Proxy::kToken);\n"
            << "    return token;\n"
            << "}\n\n";
    }
    const Helpers helpers(file);
    helpers.emitDeclarations(out);
    helpers.emitDefinitions(out, file);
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
