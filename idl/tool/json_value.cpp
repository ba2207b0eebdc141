/*
 * Reads one JSON value from text into a Value tree and writes such a tree back as JSON. Reading is
 * a recursive descent over a string_view with one shared position, in which an empty string means
 * success and other text is the error. Numbers pass through as text in both directions, so no
 * precision is lost here and range checks fall to whoever knows the type. Object fields keep their
 * order and their duplicates, since they are stored as a list of pairs.
 */
#include "idl/tool/json_value.h"

#include <cstdio>
#include <cstring>
#include <tuple>

namespace velorin::idl::tool {
namespace {

// Deepest nesting of arrays and objects in an argument: as deep as types nest, and a bound on
// the parser's recursion.
constexpr int kMaxJsonDepth = 16;

// A small JSON reader: enough for an argument. Numbers keep their digits, checked by type later.
class JsonReader {
  public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    // The whole text must be one value, with space allowed around it: "1 2" fails on the 2. An
    // error from parse itself takes precedence over that message.
    std::string read(Value* value) {
        std::string error = parse(value, 0);
        skipSpace();
        if (error.empty() && position_ != text_.size())
            error = "unexpected text after the value";
        return error;
    }

  private:
    // Picks the form by the first character after spaces. On an error `value` may be partly
    // filled, so callers must not use it then.
    std::string parse(Value* value, int depth) {
        skipSpace();
        if (position_ == text_.size())
            return "a value is missing";
        // The outermost value has depth 0 and an element one more than its container, so depth 16
        // is the last accepted. Seventeen nested arrays pass if the innermost is empty; an item
        // inside it would have depth 17.
        if (depth > kMaxJsonDepth)
            return "nested too deep";
        const char c = text_[position_];
        if (c == '[') {
            value->kind = Value::Kind::kList;
            ++position_;
            skipSpace();
            if (take(']'))
                return {};
            // The empty list was dealt with above, so a value is required here and after each
            // comma: "[1,]" fails on the bracket.
            while (true) {
                Value item;
                if (std::string error = parse(&item, depth + 1); !error.empty())
                    return error;
                value->items.push_back(std::move(item));
                skipSpace();
                if (take(']'))
                    return {};
                if (!take(','))
                    return "expected ',' or ']'";
            }
        }
        if (c == '{') {
            value->kind = Value::Kind::kObject;
            ++position_;
            skipSpace();
            if (take('}'))
                return {};
            while (true) {
                skipSpace();
                std::string name;
                if (std::string error = string(&name); !error.empty())
                    return "expected a field name in double quotes";
                skipSpace();
                if (!take(':'))
                    return "expected ':' after a field name";
                Value field;
                if (std::string error = parse(&field, depth + 1); !error.empty())
                    return error;
                value->fields.emplace_back(std::move(name), std::move(field));
                skipSpace();
                if (take('}'))
                    return {};
                if (!take(','))
                    return "expected ',' or '}'";
            }
        }
        if (c == '"') {
            value->kind = Value::Kind::kString;
            return string(&value->text);
        }
        for (const auto& [word, kind, boolean] : {std::tuple{"null", Value::Kind::kNull, false},
                                                  std::tuple{"true", Value::Kind::kBool, true},
                                                  std::tuple{"false", Value::Kind::kBool, false}}) {
            // Matches by prefix alone; what follows is left to the caller. "nullx" is taken as
            // null, and read then rejects the x as text after the value.
            if (text_.substr(position_).starts_with(word)) {
                position_ += std::strlen(word);
                value->kind = kind;
                value->boolean = boolean;
                return {};
            }
        }
        const size_t start = position_;
        bool fraction = false;
        // Collects a run of number characters without checking their order, so "1-2" comes through
        // as an integer with that text. The conversion to the parameter's type refuses it later.
        while (position_ < text_.size() &&
               std::string_view("+-0123456789.eE").find(text_[position_]) != std::string::npos) {
            fraction =
                fraction || std::string_view(".eE").find(text_[position_]) != std::string::npos;
            ++position_;
        }
        if (position_ == start)
            return std::string("unexpected '") + c + "'";
        // A point or an exponent makes it a kDouble even if the value is whole, so 1e3 and 1.0 are
        // refused for an integer parameter.
        value->kind = fraction ? Value::Kind::kDouble : Value::Kind::kInteger;
        value->text = std::string(text_.substr(start, position_ - start));
        return {};
    }

    // Expects the opening quote at the position and stops behind the closing one, appending the
    // decoded text to `out`. Bytes other than the quote and the backslash are copied unchanged,
    // which leaves UTF-8 intact.
    std::string string(std::string* out) {
        if (!take('"'))
            return "expected a string";
        while (position_ < text_.size()) {
            const char c = text_[position_++];
            if (c == '"')
                return {};
            if (c != '\\') {
                *out += c;
                continue;
            }
            // A backslash at the very end has nothing to escape; leaving the loop reports the
            // unclosed string and avoids reading past the text.
            if (position_ == text_.size())
                break;
            const char escaped = text_[position_++];
            switch (escaped) {
                case 'n':
                    *out += '\n';
                    break;
                case 't':
                    *out += '\t';
                    break;
                case '"':
                case '\\':
                case '/':
                    *out += escaped;
                    break;
                default:
                    return std::string("unknown escape \\") + escaped;
            }
        }
        return "a string without its closing '\"'";
    }

    void skipSpace() {
        while (position_ < text_.size() &&
               (text_[position_] == ' ' || text_[position_] == '\t' || text_[position_] == '\n'))
            ++position_;
    }

    // Steps over `c` only if it is next, and does not skip spaces itself, so callers use skipSpace
    // first where space is allowed.
    bool take(char c) {
        if (position_ < text_.size() && text_[position_] == c) {
            ++position_;
            return true;
        }
        return false;
    }

    // A view of the caller's text, which must outlive the reader. The strings put into a Value are
    // copies and do not depend on it.
    std::string_view text_;
    size_t position_ = 0;
};

std::string quoted(const std::string& text) {
    std::string json = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            json += escape;
        } else {
            json += c;
        }
    }
    return json + "\"";
}

// Builds the text depth first, with ", " before each item but the first. Number text is copied
// without quotes or checks, so whoever fills a Value must put valid JSON there.
std::string json(const Value& value) {
    switch (value.kind) {
        case Value::Kind::kNull:
            return "null";
        case Value::Kind::kBool:
            return value.boolean ? "true" : "false";
        case Value::Kind::kInteger:
        case Value::Kind::kDouble:
            return value.text;
        case Value::Kind::kString:
            return quoted(value.text);
        case Value::Kind::kList: {
            std::string text = "[";
            for (size_t i = 0; i < value.items.size(); ++i)
                text += (i == 0 ? "" : ", ") + json(value.items[i]);
            return text + "]";
        }
        case Value::Kind::kObject: {
            std::string text = "{";
            for (size_t i = 0; i < value.fields.size(); ++i)
                text += (i == 0 ? "" : ", ") + quoted(value.fields[i].first) + ": " +
                        json(value.fields[i].second);
            return text + "}";
        }
    }
    return {};
}

}  // namespace

std::string readJson(std::string_view text, Value* value) {
    return JsonReader(text).read(value);
}

std::string writeJson(const Value& value) {
    return json(value);
}

}  // namespace velorin::idl::tool
