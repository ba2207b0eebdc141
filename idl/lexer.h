// The tokens of an interface file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "idl/diagnostic.h"
#include "idl/model.h"

namespace velorin::idl {

enum class TokenKind {
    kName,     // a letter or '_', then letters, digits and '_'
    kNumber,   // decimal, or hexadecimal after 0x
    kText,     // "..." with \" and \\ as the only escapes
    kSymbol,   // { } ( ) < > , ; : = . ->
    kInvalid,  // a byte that starts no token: its text says which, for the parser's message
    kEnd,
};

struct Token {
    TokenKind kind = TokenKind::kEnd;
    std::string text;  // a name or symbol as written; the value of a text, without its quotes
    uint64_t number = 0;
    Location where;
    std::vector<std::string> comment;  // the /// lines right before the token
};

// The tokens of `source`, ending with one kEnd; or the first error.
struct Tokens {
    std::vector<Token> tokens;
    std::optional<Diagnostic> error;
};
Tokens tokenize(std::string_view source);

// How a token reads in a message: 'name', "text", end of file.
std::string describe(const Token& token);

}  // namespace velorin::idl
