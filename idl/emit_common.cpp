#include <cctype>

#include "idl/emit.h"

namespace velorin::idl {
namespace {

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

std::string cppStringLiteral(const std::string& text) {
    std::string literal = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            literal += '\\';
        literal += c;
    }
    return literal + "\"";
}

std::string endOfFile(std::string text, const File& file) {
    while (text.ends_with("\n\n"))
        text.pop_back();
    const std::string name = qualifiedNamespace(file);
    if (!name.empty())
        text += "\n}  // namespace " + name + "\n";
    return text;
}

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
        const std::string item = items[i] + (i + 1 < items.size() ? "," : tail);
        const std::string separator = lineHasItem ? " " : "";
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

std::string qualifiedNamespace(const File& file) {
    std::string name;
    for (const std::string& part : file.cppNamespace)
        name += (name.empty() ? "" : "::") + part;
    return name;
}

}  // namespace velorin::idl
