/*
 * Turns JSON text into a tree of Values and such a tree back into text. Reading is recursive
 * descent with a cursor that only moves forward: parse picks a branch from the next character, and
 * lists and objects call it again for what they contain. A failure travels up as a non-empty
 * message, and the first one ends the read. Writing is a separate recursion over the tree and
 * keeps no state. Numbers pass both ways as text, so no digits are lost to a conversion.
 */
#include "idl/tool/json_value.h"

#include <cstdint>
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

    // Trailing text is looked at only after a successful parse, so the first error is the one
    // reported. The value should arrive fresh, because parsing appends to its text, items and
    // fields; after an error it may hold part of the input.
    std::string read(Value* value) {
        std::string error = parse(value, 0);
        skipSpace();
        if (error.empty() && position_ != text_.size())
            error = "unexpected text after the value";
        return error;
    }

  private:
    std::string parse(Value* value, int depth) {
        skipSpace();
        if (position_ == text_.size())
            return "a value is missing";
        // The outermost value has depth 0, so a number inside 16 nested lists still passes, at
        // depth 16, and one inside 17 does not.
        if (depth > kMaxJsonDepth)
            return "nested too deep";
        const char c = text_[position_];
        if (c == '[') {
            value->kind = Value::Kind::kList;
            ++position_;
            skipSpace();
            // The empty list is accepted only here. After a comma the loop requires another value,
            // so [1,] fails with "unexpected ']'".
            if (take(']'))
                return {};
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
        if (c == '{')
            return parseObject(value, depth);
        if (c == '"') {
            value->kind = Value::Kind::kString;
            return string(&value->text);
        }
        // Only the prefix is matched. In "nullx" the word null is consumed and the x is left for
        // the caller, which reports it as unexpected text or a missing separator.
        for (const auto& [word, kind, boolean] : {std::tuple{"null", Value::Kind::kNull, false},
                                                  std::tuple{"true", Value::Kind::kBool, true},
                                                  std::tuple{"false", Value::Kind::kBool, false}}) {
            if (text_.substr(position_).starts_with(word)) {
                position_ += std::strlen(word);
                value->kind = kind;
                value->boolean = boolean;
                return {};
            }
        }
        const size_t start = position_;
        bool fraction = false;
        // Collects a run of number characters without checking their order, so "1-2" also gets
        // through as an integer's text. A point or an exponent makes it a double: 15 is kInteger,
        // 1.5 and 1e5 are kDouble.
        while (position_ < text_.size() &&
               std::string_view("+-0123456789.eE").find(text_[position_]) != std::string::npos) {
            fraction =
                fraction || std::string_view(".eE").find(text_[position_]) != std::string::npos;
            ++position_;
        }
        // Nothing was consumed, so the character starts no kind of value; this also covers a stray
        // ',' or ']'.
        if (position_ == start)
            return std::string("unexpected '") + c + "'";
        value->kind = fraction ? Value::Kind::kDouble : Value::Kind::kInteger;
        value->text = std::string(text_.substr(start, position_ - start));
        return {};
    }

    std::string parseObject(Value* value, int depth) {
        value->kind = Value::Kind::kObject;
        ++position_;
        skipSpace();
        if (take('}'))
            return {};
        while (true) {
            skipSpace();
            std::string name;
            if (peekIsNot('"'))
                return "expected a field name in double quotes";
            if (std::string error = string(&name); !error.empty())
                return error;
            skipSpace();
            if (!take(':'))
                return "expected ':' after a field name";
            for (const auto& [seen, unused] : value->fields) {
                if (seen == name)
                    return "the field \"" + name + "\" is given twice: expected it once";
            }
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

    // Expects the cursor on the opening quote and leaves it just past the closing one. Decoded
    // text is appended to what `out` already holds.
    std::string string(std::string* out) {
        if (!take('"'))
            return "expected a string";
        while (position_ < text_.size()) {
            const char c = text_[position_++];
            if (c == '"')
                return {};
            // The cast matters where char is signed: bytes of 0x80 and above would be negative
            // there, and non-ASCII text would be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20)
                return "a control character in a string: expected it escaped, as \\n or \\u0001";
            if (c != '\\') {
                *out += c;
                continue;
            }
            // escape() reads the next character without a bounds check, so a backslash that ends
            // the text must stop here.
            if (position_ == text_.size())
                break;
            if (std::string error = escape(out); !error.empty())
                return error;
        }
        return "a string without its closing '\"'";
    }

    // The escape after a backslash, as JSON has them: \" \\ \/ \b \f \n \r \t and \uXXXX (a
    // pair of them for a character past U+FFFF), into UTF-8.
    std::string escape(std::string* out) {
        const char escaped = text_[position_++];
        // The two strings run in parallel: the letter at one index stands for the character at the
        // same index in the other, as n at 5 gives a newline. Keep their order in step.
        constexpr std::string_view kSimple = "\"\\/bfnrt";
        constexpr std::string_view kMeaning = "\"\\/\b\f\n\r\t";
        if (const size_t at = kSimple.find(escaped); at != std::string_view::npos) {
            *out += kMeaning[at];
            return {};
        }
        if (escaped != 'u')
            return std::string("unknown escape \\") + escaped +
                   ": expected one of \\\" \\\\ \\/ \\b \\f \\n \\r \\t \\uXXXX";
        uint32_t unit = 0;
        if (!hexUnit(&unit))
            return "expected four hex digits after \\u";
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return "a \\u escape of a low surrogate alone: expected a high one before it";
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            uint32_t low = 0;
            if (!text_.substr(position_).starts_with("\\u"))
                return "a \\u escape of a high surrogate alone: expected a low one after it";
            position_ += 2;
            if (!hexUnit(&low) || low < 0xDC00 || low > 0xDFFF)
                return "a \\u escape of a high surrogate alone: expected a low one after it";
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(unit, out);
        return {};
    }

    // Adds four digits to `unit`, which the caller must set to zero first. The cursor never passes
    // the end of the text, so the subtraction cannot wrap.
    bool hexUnit(uint32_t* unit) {
        if (text_.size() - position_ < 4)
            return false;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[position_++];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0)
                return false;
            *unit = *unit * 16 + static_cast<uint32_t>(digit);
        }
        return true;
    }

    // The lead byte's high bits give the sequence's length and each later byte carries six bits:
    // 0x20AC becomes E2 82 AC. Surrogates must be ruled out or combined before the call, as
    // escape() does.
    static void appendUtf8(uint32_t code, std::string* out) {
        const auto byte = [&](uint32_t value) { *out += static_cast<char>(value); };
        if (code < 0x80) {
            byte(code);
        } else if (code < 0x800) {
            byte(0xC0 | (code >> 6));
            byte(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            byte(0xE0 | (code >> 12));
            byte(0x80 | ((code >> 6) & 0x3F));
            byte(0x80 | (code & 0x3F));
        } else {
            byte(0xF0 | (code >> 18));
            byte(0x80 | ((code >> 12) & 0x3F));
            byte(0x80 | ((code >> 6) & 0x3F));
            byte(0x80 | (code & 0x3F));
        }
    }

    void skipSpace() {
        while (position_ < text_.size() && (text_[position_] == ' ' || text_[position_] == '\t' ||
                                            text_[position_] == '\n' || text_[position_] == '\r'))
            ++position_;
    }

    bool peekIsNot(char c) const { return position_ == text_.size() || text_[position_] != c; }

    bool take(char c) {
        if (position_ < text_.size() && text_[position_] == c) {
            ++position_;
            return true;
        }
        return false;
    }

    // A view, not a copy: the caller's text must outlive the reader.
    std::string_view text_;
    size_t position_ = 0;
};

// Bytes of 0x80 and above are copied unchanged, so UTF-8 stays readable in the output.
std::string quoted(const std::string& text) {
    std::string json = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (c == '\n') {
            json += "\\n";
        } else if (c == '\t') {
            json += "\\t";
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            json += escape;
        } else {
            json += c;
        }
    }
    return json + "\"";
}

// Recurses once per level of nesting and, unlike the reader, sets no limit on depth. Fields come
// out in their stored order.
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
