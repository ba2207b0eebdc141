/*
 * Splits the text of an interface file into tokens in a single forward pass. The run loop skips
 * blanks and comments, gathers documentation lines for the token that follows them, and lets the
 * first character decide how that token is read. Every byte is consumed through one function,
 * which keeps the line and column used in messages in step with the position. The first error
 * stops the pass, and a successful one ends with an end token.
 */
#include "idl/lexer.h"

#include <cctype>

namespace velorin::idl {
namespace {

// Numbers larger than any method code need not be read: the parser refuses them anyway.
constexpr uint64_t kLargestNumber = 0xFFFF'FFFF'FFFF;

// The cast matters: isalpha is undefined for a negative value, which a byte above 0x7f is where
// char is signed.
bool isNameStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_';
}

bool isNamePart(char c) {
    return isNameStart(c) || std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// Holds only a view, so the source must outlive the run. The tokens copy their text and comments
// and may outlive the source.
class Lexer {
  public:
    explicit Lexer(std::string_view source) : source_(source) {}

    Tokens run() {
        Tokens result;
        std::vector<std::string> comment;
        while (true) {
            skipSpace();
            // Must be tested before "//", which is a prefix of it. Blank lines between
            // documentation lines, or before the token, do not detach them.
            if (startsWith("///")) {
                comment.push_back(std::string(trimmed(restOfLine().substr(3))));
                continue;
            }
            if (startsWith("//")) {
                restOfLine();
                comment.clear();  // a plain comment ends a documentation comment
                continue;
            }
            Token token;
            // The position is taken before next() consumes anything, so it marks the token's first
            // byte. The clear() afterwards is needed because a moved-from vector has no specified
            // content.
            token.where = here();
            token.comment = std::move(comment);
            comment.clear();
            // The end token keeps its default kind and still carries any documentation lines left
            // at the end of the source.
            if (position_ == source_.size()) {
                result.tokens.push_back(std::move(token));
                return result;
            }
            // On an error the tokens read so far stay in the result but no end token follows them,
            // so callers must look at error first.
            if (std::optional<Diagnostic> error = next(&token)) {
                result.error = std::move(error);
                return result;
            }
            result.tokens.push_back(std::move(token));
        }
    }

  private:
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
        // A lone '-' is not among the symbols below, so it ends up as an unexpected character.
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
        // Control and non-ASCII bytes are shown in hexadecimal, since one byte of a multi-byte
        // character would garble the message.
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            return Diagnostic{here(), "unexpected byte " + hexByte(c)};
        return Diagnostic{here(), std::string("unexpected '") + c + "'"};
    }

    // Takes in every name character that follows, so "12ab" is one malformed number and not a
    // number and a name. For "0x1F" the value goes from 1 to 1 * 16 + 15 = 31.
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
        while (position_ < source_.size() && isNamePart(source_[position_])) {
            const char c = advance();
            token->text += c;
            const int digit = digitValue(c, base);
            wellFormed = wellFormed && digit >= 0;
            // The value is at most kLargestNumber before each step, so the multiplication cannot
            // overflow 64 bits. Once it is too large it stops growing, but the remaining digits
            // are still consumed and checked.
            if (digit >= 0 && !tooLarge) {
                value = value * base + static_cast<unsigned>(digit);
                tooLarge = value > kLargestNumber;
            }
            digits = true;
        }
        // "0x" with nothing after it has no digits and is refused here. A malformed number is
        // reported as such even when it is also too large.
        if (!digits || !wellFormed)
            return Diagnostic{token->where, "'" + token->text + "' is not a number"};
        if (tooLarge)
            return Diagnostic{token->where, "number too large"};
        token->number = value;
        return std::nullopt;
    }

    // Stores the value without quotes or escapes. A text cannot span lines, and a missing closing
    // quote is reported at the opening one, where the mistake is easier to find.
    std::optional<Diagnostic> text(Token* token) {
        token->kind = TokenKind::kText;
        advance();
        while (true) {
            if (position_ == source_.size() || source_[position_] == '\n')
                return Diagnostic{token->where, "a text without its closing '\"'"};
            const char c = advance();
            if (c == '"')
                return std::nullopt;
            if (c == '\\') {
                if (position_ < source_.size() &&
                    (source_[position_] == '"' || source_[position_] == '\\')) {
                    token->text += advance();
                    continue;
                }
                return Diagnostic{here(), "expected '\"' or '\\' after '\\' in a text"};
            }
            // Tabs are refused along with the other control bytes. Bytes from 0x80 up pass
            // unchanged, so UTF-8 text is kept as written.
            if (static_cast<unsigned char>(c) < 0x20)
                return Diagnostic{here(), "unexpected byte " + hexByte(c) + " in a text"};
            token->text += c;
        }
    }

    // Returns -1 for a character that is no digit in the given base: 'f' is 15 in base 16 and -1
    // in base 10.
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
        // Without the cast a negative char would give an index outside kDigits.
        const auto byte = static_cast<unsigned char>(c);
        return std::string("0x") + kDigits[byte >> 4] + kDigits[byte & 0xf];
    }

    static std::string_view trimmed(std::string_view text) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix(1);
        // The '\r' goes too, so files with Windows line ends give the same comments.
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

    // Stops before the newline and leaves it to skipSpace.
    std::string_view restOfLine() {
        const size_t start = position_;
        while (position_ < source_.size() && source_[position_] != '\n')
            advance();
        return source_.substr(start, position_ - start);
    }

    bool startsWith(std::string_view prefix) const {
        return source_.substr(position_).starts_with(prefix);
    }

    // Must not be called at the end of the source, as it reads without a check. A tab or one byte
    // of a UTF-8 sequence counts as one column.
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

Tokens tokenize(std::string_view source) {
    return Lexer(source).run();
}

// A text is shown by its value, so its escapes are not put back; a number appears as it was
// written, such as '0x1F'.
std::string describe(const Token& token) {
    switch (token.kind) {
        case TokenKind::kEnd:
            return "end of file";
        case TokenKind::kText:
            return "\"" + token.text + "\"";
        case TokenKind::kName:
        case TokenKind::kNumber:
        case TokenKind::kSymbol:
            break;
    }
    return "'" + token.text + "'";
}

}  // namespace velorin::idl
