/*
 * Holds the text building that both emitters share: names derived from a method, types and
 * declarations written back in the interface language, string literals, and the wrapping of long
 * lines. The functions keep no state and return strings, so the header and the source agree on a
 * name as long as both ask here for it. Names made by adding a prefix or suffix use the name as
 * written, while names that stand alone go through cppName or cppTypeName. The description of a
 * file uses no C++ spelling except the escapes of a token.
 */
#include <algorithm>
#include <cctype>

#include "idl/cpp_names.h"
#include "idl/cpp_types.h"
#include "idl/emit.h"

namespace velorin::idl {
namespace {

// Changes the first character alone, so "getCode" gives "GetCode" and, in codeConstant,
// "kGetCodeCode".
std::string capitalized(const std::string& name) {
    std::string text = name;
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace

std::string codeConstant(const Method& method) {
    return "k" + capitalized(method.name) + "Code";
}

std::string dispatchFunction(const Method& method) {
    return "on" + capitalized(method.name);
}

std::string asyncFunction(const Method& method) {
    return method.name + "Async";
}

// An asynchronous proxy call's parameters: the arguments, the completion that takes the status
// and the results, the call's options and where its handle goes (names of the generated code's
// own, which no parameter of the file can have).
std::vector<std::string> asyncProxyParameters(const Method& method, bool withDefault) {
    std::vector<std::string> items;
    for (const Field& parameter : method.parameters)
        items.push_back(proxyParameter(parameter.type) + " " + cppName(parameter.name));
    // For results of a string and an int32 this gives "std::function<void(velorin::status_t,
    // velorin::String16&, int32_t&)> done_". The references are not const, so the completion may
    // move the results out.
    std::string completion = "std::function<void(velorin::status_t";
    for (const Field& result : method.results)
        completion += ", " + valueType(result.type) + "&";
    items.push_back(completion + ")> done_");
    // Defaults belong in the declaration alone: C++ rejects a default argument repeated in the
    // definition. That is why `withDefault` is false for a definition.
    items.push_back(std::string("const velorin::CallOptions& options_") +
                    (withDefault ? " = {}" : ""));
    items.push_back(std::string("velorin::sp<velorin::PendingCall>* call_") +
                    (withDefault ? " = nullptr" : ""));
    return items;
}

std::string laterFunction(const Method& method) {
    return method.name + "Later";
}

// A method without results gives "velorin::Reply<>".
std::string replyType(const Method& method) {
    std::string type = "velorin::Reply<";
    for (size_t i = 0; i < method.results.size(); ++i)
        type += (i == 0 ? "" : ", ") + valueType(method.results[i].type);
    return type + ">";
}

// Escapes only quotes, backslashes and a '?' that follows another: three question marks in a row
// become ?\?\?. Other characters are copied as they are, so `text` must hold no line end.
std::string cppStringLiteral(const std::string& text) {
    std::string literal = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // "??" then a character can read as a trigraph, which compilers warn of.
        if (c == '"' || c == '\\' || (c == '?' && i > 0 && text[i - 1] == '?'))
            literal += '\\';
        literal += c;
    }
    return literal + "\"";
}

// Kinds in kBuiltInTypes return from the loop; the switch sees only the others and recurses for
// the element of a list or an optional.
std::string typeText(const Type& type) {
    for (const auto& [name, kind] : kBuiltInTypes) {
        if (kind == type.kind)
            return std::string(name);
    }
    switch (type.kind) {
        case TypeKind::kList:
            return "list<" + typeText(*type.element) + ">";
        case TypeKind::kOptional:
            return "optional<" + typeText(*type.element) + ">";
        default:  // a record or an interface
            return type.name;
    }
}

std::string fieldsText(const std::vector<Field>& fields) {
    std::string text;
    for (const Field& field : fields)
        text += (text.empty() ? "" : ", ") + field.name + ": " + typeText(field.type);
    return text;
}

// Names are written as the file has them, without the '_' of cppName, and the parts of the
// namespace are joined with '.'. Each method shows its code, and the arrow appears only when there
// are results, as in "oneway ping() = 3;".
std::string describeFile(const File& file) {
    std::string text;
    if (!file.cppNamespace.empty()) {
        std::string name;
        for (const std::string& part : file.cppNamespace)
            name += (name.empty() ? "" : ".") + part;
        text += "namespace " + name + ";\n";
    }
    for (const Record& record : file.records) {
        text += "record " + record.name + " {";
        for (const Field& field : record.fields)
            text += " " + field.name + ": " + typeText(field.type) + ";";
        text += " }\n";
    }
    for (const Interface& interface : file.interfaces) {
        text += std::string(interface.exact ? "exact " : "") + "interface " + interface.name +
                " token " + cppStringLiteral(interface.token) + " {\n";
        for (const Method& method : interface.methods) {
            text += std::string("    ") + (method.oneWay ? "oneway " : "") + method.name + "(" +
                    fieldsText(method.parameters) + ")";
            if (!method.results.empty())
                text += " -> (" + fieldsText(method.results) + ")";
            text += " = " + std::to_string(method.code) + ";\n";
        }
        text += "}\n";
    }
    return text;
}

// The emitters leave a blank line after each declaration. The loop cuts the text back to one line
// end, so "};" is followed by exactly one blank line and the closing brace, or by nothing when the
// file has no namespace.
std::string endOfFile(std::string text, const File& file) {
    while (text.ends_with("\n\n"))
        text.pop_back();
    const std::string name = qualifiedNamespace(file);
    if (!name.empty())
        text += "\n}  // namespace " + name + "\n";
    return text;
}

// First tries everything on one line. A head without items is returned whole even when it is too
// long, since there is nowhere to break it.
std::string wrapList(size_t indent, const std::string& head, const std::vector<std::string>& items,
                     const std::string& tail) {
    const std::string first(indent, ' ');
    std::string line = first + head;
    for (size_t i = 0; i < items.size(); ++i)
        line += (i == 0 ? "" : ", ") + items[i];
    line += tail;
    if (line.size() <= kLineWidth || items.empty())
        return line + "\n";

    const std::string next(indent + 8, ' ');
    std::string text;
    line = first + head;
    bool lineHasItem = false;
    for (size_t i = 0; i < items.size(); ++i) {
        // The comma or the tail is joined to its item before measuring, so that neither can end up
        // past the limit or alone on the next line.
        const std::string item = items[i] + (i + 1 < items.size() ? "," : tail);
        const std::string separator = lineHasItem ? " " : "";
        // With a line at 94 columns, an item of 20 would make 94 + 1 + 20 = 115, so the line is
        // flushed and the item starts the next one. The first item may move down too, leaving the
        // head alone. An item wider than a whole line is not split and runs over.
        if (line.size() + separator.size() + item.size() > kLineWidth &&
            (lineHasItem || line != next)) {
            text += line + "\n";
            line = next + item;
        } else {
            line += separator + item;
        }
        lineHasItem = true;
    }
    return text + line + "\n";
}

// Each part is mangled by itself: "velorin" and "time" give "velorin::time_".
std::string qualifiedNamespace(const File& file) {
    std::string name;
    for (const std::string& part : file.cppNamespace)
        name += (name.empty() ? "" : "::") + cppTypeName(part);
    return name;
}

// Returns adjacent literals on separate lines, which C++ joins into one string. The first has no
// indentation, since the caller has already begun its line; an empty `text` gives an empty
// literal.
std::string wrappedLiteral(size_t indent, const std::string& text) {
    // Four columns are kept free, two of them for the quotes: an indent of 12 leaves 84. The
    // subtraction is unsigned, so `indent` must stay below 96.
    const size_t room = kLineWidth - indent - 4;
    std::string literal;
    std::string piece;
    size_t start = 0;
    while (start < text.size()) {
        // npos is the largest size_t, so the minimum picks whichever separator is found, and stays
        // npos when neither is. The two characters of the separator stay with the part before
        // them.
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

}  // namespace velorin::idl
