/*
 * Cuts the text of an interface file into tokens, each with its place and the documentation
 * comment gathered before it. tokenize runs a Lexer once: its loop skips space, collects or drops
 * comments, and lets next choose the kind of token by its first character. Characters are consumed
 * through advance, which keeps line and column in step with the position. Reading stops at the end
 * of the source, at a diagnostic, or after the first invalid character, which is passed on as a
 * token. describe words a token for messages.
 */
#include "idl/lexer.h"

#include <cctype>

#include "idl/utf8.h"

namespace velorin::idl {
namespace {

// Numbers larger than any method code need not be read: such a number reads as this, which the
// parser refuses as it refuses any code out of range.
constexpr uint64_t kLargestNumber = 0xFFFF'FFFF'FFFF;

// What a file may start with and the language passes over, as compilers do.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The cast is needed because std::isalpha is undefined for negative values, which a plain char may
// hold for bytes above 0x7f.
bool isNameStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_';
}

bool isNamePart(char c) {
    return isNameStart(c) || std::isdigit(static_cast<unsigned char>(c)) != 0;
}

class Lexer {
  public:
    explicit Lexer(std::string_view source) : source_(source) {}

    Tokens run() {
        Tokens result;
        std::vector<std::string> comment;
        if (startsWith(kByteOrderMark))
            position_ = kByteOrderMark.size();  // columns count from what follows it
        while (true) {
            skipSpace();
            // Tested before "//", with which it also starts. A line of four slashes counts as
            // documentation too, its text beginning with a slash.
            if (startsWith("///")) {
                const Location start = here();
                const std::string_view rest = restOfLine();
                const std::string_view line = trimmed(rest.substr(3));
                // Both views look into the same source, so the difference of their pointers is the
                // number of bytes cut off in front. For "///  Foo" at column 5 that is 5, and the
                // text starts at column 10.
                const Location textStart{
                    start.line, start.column + static_cast<int>(line.data() - rest.data())};
                if (std::optional<Diagnostic> error = checkComment(line, textStart)) {
                    result.error = std::move(error);
                    return result;
                }
                // Lines add up until a token takes them. Blank lines between do not end the
                // comment, as skipSpace passes over them.
                comment.push_back(std::string(line));
                continue;
            }
            if (startsWith("//")) {
                restOfLine();
                comment.clear();  // a plain comment ends a documentation comment
                continue;
            }
            Token token;
            token.where = here();
            token.comment = std::move(comment);
            // A moved-from vector has no specified content, so it is cleared before the next
            // token's lines are gathered.
            comment.clear();
            // The end token also takes a documentation comment that nothing follows.
            if (position_ == source_.size()) {
                result.tokens.push_back(std::move(token));
                return result;
            }
            if (std::optional<Diagnostic> error = next(&token)) {
                result.error = std::move(error);
                return result;
            }
            const bool invalid = token.kind == TokenKind::kInvalid;
            result.tokens.push_back(std::move(token));
            if (invalid) {
                // The parser names what it expected in its place; nothing after it is read.
                Token end;
                end.where = here();
                result.tokens.push_back(std::move(end));
                return result;
            }
        }
    }

  private:
    // Needs a character at the position, neither space nor the start of a comment. An unknown
    // character is no diagnostic here: it becomes a kInvalid token, and run stops after it.
    std::optional<Diagnostic> next(Token* token) {
        const char c = source_[position_];
        if (isNameStart(c)) {
            token->kind = TokenKind::kName;
            while (position_ < source_.size() && isNamePart(source_[position_]))
                token->text += advance();
            return std::nullopt;
        }
        if (std::isdigit(static_cast<unsigned char>(c)) != 0)
            return number(token);
        if (c == '"')
            return text(token);
        // A '-' counts just as part of "->"; alone it is not among the symbols below and becomes
        // an invalid token.
        if (startsWith("->")) {
            token->kind = TokenKind::kSymbol;
            token->text = "->";
            advance();
            advance();
            return std::nullopt;
        }
        if (std::string_view("{}()<>,;:=.").find(c) != std::string_view::npos) {
            token->kind = TokenKind::kSymbol;
            token->text = std::string(1, advance());
            return std::nullopt;
        }
        token->kind = TokenKind::kInvalid;
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            token->text = "byte " + hexByte(c);
        else
            token->text = std::string("'") + c + "'";
        advance();
        return std::nullopt;
    }

    // A documentation comment becomes a // comment of the generated C++, which must end where
    // this one does: a last '\\' (or the trigraph of one) would join the next generated line to
    // it, and a carriage return alone would end it early.
    std::optional<Diagnostic> checkComment(std::string_view line, Location start) const {
        const auto at = [&](size_t offset) {
            return Location{start.line, start.column + static_cast<int>(offset)};
        };
        if (const size_t bad = illFormedUtf8At(line); bad != std::string_view::npos)
            return Diagnostic{at(bad),
                              "ill-formed UTF-8 in a documentation comment: expected "
                              "UTF-8 text"};
        // The line has been trimmed, so the '\r' of a "\r\n" line end is already gone and one met
        // here stands inside the text.
        for (size_t i = 0; i < line.size(); ++i) {
            const auto byte = static_cast<unsigned char>(line[i]);
            if (byte == '\r') {
                return Diagnostic{at(i),
                                  "a carriage return inside a documentation comment: expected a "
                                  "line end, \"\\n\" or \"\\r\\n\""};
            }
            if (byte < 0x20 && byte != '\t') {
                return Diagnostic{
                    at(i), "unexpected byte " + hexByte(line[i]) + " in a documentation comment"};
            }
        }
        if (line.ends_with('\\') || line.ends_with("?\?/")) {
            // The backslash is one byte and the trigraph three, so that the diagnostic points at
            // the first character of what it quotes.
            const size_t last = line.size() - (line.ends_with('\\') ? 1 : 3);
            return Diagnostic{at(last),
                              "a documentation comment that ends in '" +
                                  std::string(line.substr(last)) +
                                  "' would continue onto the next generated line: expected "
                                  "another last character"};
        }
        return std::nullopt;
    }

    std::optional<Diagnostic> number(Token* token) {
        token->kind = TokenKind::kNumber;
        unsigned base = 10;
        if (startsWith("0x") || startsWith("0X")) {
            base = 16;
            token->text += advance();
            token->text += advance();
        }
        uint64_t value = 0;
        bool digits = false;
        bool wellFormed = true;
        bool tooLarge = false;
        // Takes the whole run of name characters, so that 12ab is one bad number and not 12
        // followed by a name. Just the 0x prefix changes the base: 010 is ten.
        while (position_ < source_.size() && isNamePart(source_[position_])) {
            const char c = advance();
            token->text += c;
            const int digit = digitValue(c, base);
            wellFormed = wellFormed && digit >= 0;
            // Adding stops once the limit is passed. A value within it has at most 48 bits, so
            // times 16 plus 15 still fits in 64 and cannot wrap. 0x1f gives 1, then 1 * 16 + 15 =
            // 31.
            if (digit >= 0 && !tooLarge) {
                value = value * base + static_cast<unsigned>(digit);
                tooLarge = value > kLargestNumber;
            }
            digits = true;
        }
        // A bare 0x leaves `digits` false; an underscore, or a letter outside the base, clears
        // `wellFormed`.
        if (!digits || !wellFormed)
            return Diagnostic{token->where, "'" + token->text + "' is not a number"};
        token->number = tooLarge ? UINT64_MAX : value;
        return std::nullopt;
    }

    std::optional<Diagnostic> text(Token* token) {
        token->kind = TokenKind::kText;
        advance();
        while (true) {
            // A text has to close on its own line. Testing for the end first keeps the index
            // inside the source.
            if (position_ == source_.size() || source_[position_] == '\n')
                return Diagnostic{token->where, "a text without its closing '\"'"};
            const char c = advance();
            if (c == '"') {
                // The text becomes a C++ string literal and a String16: it must be Unicode.
                if (const size_t bad = illFormedUtf8At(token->text); bad != std::string::npos)
                    return Diagnostic{token->where,
                                      "ill-formed UTF-8 in a text: expected UTF-8 "
                                      "text"};
                return std::nullopt;
            }
            // There are two escapes, and the token keeps the character without its backslash.
            if (c == '\\') {
                if (position_ < source_.size() &&
                    (source_[position_] == '"' || source_[position_] == '\\')) {
                    token->text += advance();
                    continue;
                }
                return Diagnostic{here(), "expected '\"' or '\\' after '\\' in a text"};
            }
            if (static_cast<unsigned char>(c) < 0x20)
                return Diagnostic{here(), "unexpected byte " + hexByte(c) + " in a text"};
            token->text += c;
        }
    }

    static int digitValue(char c, unsigned base) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (base == 16 && c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (base == 16 && c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    static std::string hexByte(char c) {
        static constexpr char kDigits[] = "0123456789abcdef";
        const auto byte = static_cast<unsigned char>(c);
        return std::string("0x") + kDigits[byte >> 4] + kDigits[byte & 0xf];
    }

    static std::string_view trimmed(std::string_view text) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
            text.remove_suffix(1);
        return text;
    }

    void skipSpace() {
        while (position_ < source_.size() &&
               (source_[position_] == ' ' || source_[position_] == '\t' ||
                source_[position_] == '\r' || source_[position_] == '\n')) {
            advance();
        }
    }

    // Leaves the line end unread; skipSpace takes it next, and advance counts the new line there.
    std::string_view restOfLine() {
        const size_t start = position_;
        while (position_ < source_.size() && source_[position_] != '\n')
            advance();
        return source_.substr(start, position_ - start);
    }

    // At the end of the source substr gives an empty view, so callers need no check of their own.
    bool startsWith(std::string_view prefix) const {
        return source_.substr(position_).starts_with(prefix);
    }

    // The caller makes sure that a character is left. Columns count bytes: a tab is one column, a
    // two-byte UTF-8 letter two.
    char advance() {
        const char c = source_[position_++];
        if (c == '\n') {
            ++line_;
            column_ = 1;
        } else {
            ++column_;
        }
        return c;
    }

    Location here() const { return {line_, column_}; }

    std::string_view source_;
    size_t position_ = 0;
    int line_ = 1;
    int column_ = 1;
};

}  // namespace

// The tokens hold copies of their text, so `source` has to live just for this call.
Tokens tokenize(std::string_view source) {
    return Lexer(source).run();
}

std::string describe(const Token& token) {
    switch (token.kind) {
        case TokenKind::kEnd:
            return "end of file";
        case TokenKind::kText:
            return "\"" + token.text + "\"";
        // next has already worded this text, as '#' in quotes or as byte 0xc3, so it gets no
        // further quotes.
        case TokenKind::kInvalid:
            return token.text;
        case TokenKind::kName:
        case TokenKind::kNumber:
        case TokenKind::kSymbol:
            break;
    }
    return "'" + token.text + "'";
}

}  // namespace velorin::idl
