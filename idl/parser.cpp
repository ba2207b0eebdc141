/*
 * Turns the text of an interface file into a File model, or into diagnostics that say why it
 * cannot. parseInterfaceFile runs three stages in order: tokenize, then Parser, then check, and a
 * stage runs only when the one before it found no error. Parser is a recursive descent parser that
 * looks one token ahead: its methods share the token list and the index next_, and fill the model
 * through pointers. It judges form, not meaning, apart from a few limits on namespace parts, type
 * depth and method codes.
 */
#include "idl/parser.h"

#include <utility>

#include "idl/check.h"
#include "idl/lexer.h"

namespace velorin::idl {
namespace {

// Deepest nesting of list<> and optional<>: deeper types serve no interface, and the limit
// keeps a hostile file from exhausting the generator's stack.
constexpr int kMaxTypeDepth = 8;
// Most parts of a namespace: C++ compilers nest a bounded number of namespaces (255 or fewer),
// and no interface needs more than a few.
constexpr size_t kMaxNamespaceParts = 32;

struct SyntaxError {
    Diagnostic diagnostic;
};

// The parsing methods share one contract: std::nullopt means success, with next_ on the token
// after the construct; a Diagnostic means the parse is over, and the output object may be partly
// filled. The lexer has no keywords, so words such as 'record' or 'token' are ordinary names that
// count only where a method looks for them.
class Parser {
  public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    // Syntax errors end the parse at once: the result is then the error alone.
    std::optional<Diagnostic> parse(File* file) {
        // The namespace is optional. A second one, or one after a record or interface, reaches the
        // loop below and is refused there.
        if (peekName("namespace")) {
            take();
            file->namespaceWhere = peek().where;
            if (auto error = namespaceName(&file->cppNamespace))
                return error;
            if (auto error = expectSymbol(";", "after the namespace"))
                return error;
        }
        // Each turn either consumes a whole declaration or returns, so the loop ends. Declarations
        // are stored in the order of the source.
        while (peek().kind != TokenKind::kEnd) {
            if (peekName("record")) {
                Record record;
                if (auto error = parseRecord(&record))
                    return error;
                file->records.push_back(std::move(record));
            } else if (peekName("interface") || peekName("exact")) {
                Interface interface;
                if (auto error = parseInterface(&interface))
                    return error;
                file->interfaces.push_back(std::move(interface));
            } else if (peekName("namespace")) {
                return Diagnostic{peek().where, "the namespace comes first, once"};
            } else {
                return expected("'record', 'interface' or 'exact interface'");
            }
        }
        return std::nullopt;
    }

  private:
    // Reads NAME { . NAME } and leaves the token after the last part, normally ';', to the caller.
    std::optional<Diagnostic> namespaceName(std::vector<std::string>* parts) {
        while (true) {
            std::string part;
            if (auto error = name(&part, nullptr, "a namespace"))
                return error;
            parts->push_back(std::move(part));
            if (!peekDot())
                return std::nullopt;
            // Tested only once another dot is seen: 32 parts followed by ';' pass, and the dot
            // that would start a 33rd is the error.
            if (parts->size() == kMaxNamespaceParts) {
                return expected("';' after the namespace's part " +
                                std::to_string(kMaxNamespaceParts) + ", the most it may have");
            }
            take();
        }
    }

    bool peekDot() const { return peek().kind == TokenKind::kSymbol && peek().text == "."; }

    std::optional<Diagnostic> parseRecord(Record* record) {
        // The comment lines hang on the first token of the declaration, so they are copied as that
        // token is consumed.
        record->comment = take().comment;  // 'record'
        if (auto error = name(&record->name, &record->where, "a record name"))
            return error;
        if (auto error = expectSymbol("{", "after the record's name"))
            return error;
        // An empty record is accepted. At the end of the file parseField fails for want of a name,
        // so a missing '}' cannot make this loop run on.
        while (!peekSymbol("}")) {
            Field field;
            if (auto error = parseField(&field, "a field name or '}'"))
                return error;
            if (auto error = expectSymbol(";", "after the field"))
                return error;
            record->fields.push_back(std::move(field));
        }
        take();
        return std::nullopt;
    }

    std::optional<Diagnostic> parseInterface(Interface* interface) {
        // Read before anything is consumed: the comment belongs to whichever word comes first,
        // 'exact' or 'interface'.
        interface->comment = peek().comment;
        if (peekName("exact")) {
            take();
            interface->exact = true;
            if (!peekName("interface"))
                return expected("'interface' after 'exact'");
        }
        // The word is known to be 'interface' here: parse saw it, or the branch above checked it
        // after 'exact'.
        take();  // 'interface'
        if (auto error = name(&interface->name, &interface->where, "an interface name"))
            return error;
        if (!peekName("token"))
            return expected("'token' and the interface's token");
        take();
        if (peek().kind != TokenKind::kText)
            return expected("the interface's token, a text in double quotes");
        interface->token = take().text;
        if (auto error = expectSymbol("{", "after the interface's token"))
            return error;
        while (!peekSymbol("}")) {
            Method method;
            if (auto error = parseMethod(&method))
                return error;
            interface->methods.push_back(std::move(method));
        }
        take();
        return std::nullopt;
    }

    // [oneway] NAME ( [FIELDS] ) [-> ( [FIELDS] )] = CODE ;
    std::optional<Diagnostic> parseMethod(Method* method) {
        // Taken from the first token, for the same reason as in parseInterface: it may be 'oneway'
        // or the method's name.
        method->comment = peek().comment;
        if (peekName("oneway")) {
            take();
            method->oneWay = true;
        }
        if (auto error = name(&method->name, &method->where, "a method name or '}'"))
            return error;
        if (auto error = expectSymbol("(", "after the method's name"))
            return error;
        if (auto error = fieldList(&method->parameters, "a parameter name or ')'"))
            return error;
        // Without '->' the results stay empty, just as with '-> ()': the model does not tell the
        // two apart.
        if (peekSymbol("->")) {
            take();
            if (auto error = expectSymbol("(", "before the method's results"))
                return error;
            if (auto error = fieldList(&method->results, "a result name or ')'"))
                return error;
        }
        if (auto error = expectSymbol("=", "and the method's code"))
            return error;
        if (peek().kind != TokenKind::kNumber)
            return expected("the method's code, a number");
        const Token& code = take();
        // The range is tested on the token's 64-bit number, before the cast to 32 bits, so that a
        // number too large is reported instead of wrapping to another code. 0 is refused too,
        // which is also what Method::code holds before it is set.
        if (code.number == 0 || code.number > kMaxMethodCode) {
            return Diagnostic{
                code.where,
                "a method's code is 1 to " + std::to_string(kMaxMethodCode) + ", not " + code.text};
        }
        method->code = static_cast<uint32_t>(code.number);
        return expectSymbol(";", "after the method's code");
    }

    // Fields up to and with the closing ')'.
    std::optional<Diagnostic> fieldList(std::vector<Field>* fields, const char* what) {
        // Only an empty list may close here. After a comma another field must follow, so '(a:
        // i32,)' is an error.
        if (peekSymbol(")")) {
            take();
            return std::nullopt;
        }
        while (true) {
            Field field;
            if (auto error = parseField(&field, what))
                return error;
            fields->push_back(std::move(field));
            if (peekSymbol(")")) {
                take();
                return std::nullopt;
            }
            if (auto error = expectSymbol(",", "or ')' after the parameter"))
                return error;
        }
    }

    // NAME : TYPE
    std::optional<Diagnostic> parseField(Field* field, const char* what) {
        if (auto error = name(&field->name, &field->where, what))
            return error;
        if (auto error = expectSymbol(":", "and a type after the name"))
            return error;
        return parseType(&field->type, 0);
    }

    // `depth` counts the list<> and optional<> already around this type; parseField starts it at
    // 0.
    std::optional<Diagnostic> parseType(Type* type, int depth) {
        if (peek().kind != TokenKind::kName)
            return expected("a type");
        // The reference stays valid through the recursion below, because tokens_ is not changed
        // after construction.
        const Token& word = take();
        type->where = word.where;
        // Built-in names are tried first, then 'list' and 'optional', so a record that bears one
        // of these names cannot be referred to as a type.
        for (const auto& [builtIn, kind] : kBuiltInTypes) {
            if (word.text == builtIn) {
                type->kind = kind;
                return std::nullopt;
            }
        }
        if (word.text == "list" || word.text == "optional") {
            type->kind = word.text == "list" ? TypeKind::kList : TypeKind::kOptional;
            // Eight wrappers pass, at depths 0 to 7, and the innermost may hold a built-in or
            // named type at depth 8. A ninth wrapper, met at depth 8, stops here before it
            // recurses.
            if (depth == kMaxTypeDepth) {
                return Diagnostic{word.where,
                                  "types nest at most " + std::to_string(kMaxTypeDepth) + " deep"};
            }
            if (auto error = expectSymbol("<", "after '" + word.text + "'"))
                return error;
            auto element = std::make_shared<Type>();
            if (auto error = parseType(element.get(), depth + 1))
                return error;
            type->element = std::move(element);
            // The lexer has no '>>' symbol, so the end of list<list<i32>> is two tokens, one for
            // each level.
            return expectSymbol(">", "after the element type");
        }
        // A record or an interface; the check tells which, once the whole file is read.
        type->kind = TypeKind::kRecord;
        type->name = word.text;
        return std::nullopt;
    }

    // Takes one name; `what` says in the error message what was wanted. `where` may be null when
    // the caller keeps no location, as for the parts of a namespace.
    std::optional<Diagnostic> name(std::string* out, Location* where, const char* what) {
        if (peek().kind != TokenKind::kName)
            return expected(what);
        const Token& token = take();
        *out = token.text;
        if (where != nullptr)
            *where = token.where;
        return std::nullopt;
    }

    // `context` continues the message after the quoted symbol: ';' with "after the field" gives
    // "expected ';' after the field, found ...".
    std::optional<Diagnostic> expectSymbol(const std::string& symbol, const std::string& context) {
        if (peekSymbol(symbol)) {
            take();
            return std::nullopt;
        }
        return expected("'" + symbol + "' " + context);
    }

    // Describes the token not yet taken, so callers must ask for it before they consume the
    // offending token, or the location and the 'found' part would be those of the next one.
    Diagnostic expected(const std::string& what) const {
        return {peek().where, "expected " + what + ", found " + describe(peek())};
    }

    bool peekName(const char* word) const {
        return peek().kind == TokenKind::kName && peek().text == word;
    }
    bool peekSymbol(const std::string& symbol) const {
        return peek().kind == TokenKind::kSymbol && peek().text == symbol;
    }
    // In range as long as tokens_ ends with a kEnd token, which tokenize promises, because take
    // never steps past it.
    const Token& peek() const { return tokens_[next_]; }
    // Returns the current token and moves on, except at kEnd, which can be taken any number of
    // times. The reference points into tokens_ and lives as long as the parser.
    const Token& take() {
        const Token& token = tokens_[next_];
        if (token.kind != TokenKind::kEnd)
            ++next_;
        return token;
    }

    std::vector<Token> tokens_;
    size_t next_ = 0;
};

}  // namespace

ParseResult parseInterfaceFile(const std::string& path, std::string_view source) {
    ParseResult result;
    result.file.path = path;
    Tokens tokens = tokenize(source);
    if (tokens.error) {
        result.diagnostics.push_back(std::move(*tokens.error));
        return result;
    }
    // The model is built in place in result.file, so after a syntax error it holds whatever was
    // parsed up to then.
    if (std::optional<Diagnostic> error = Parser(std::move(tokens.tokens)).parse(&result.file)) {
        result.diagnostics.push_back(std::move(*error));
        return result;
    }
    // Needs the whole file: a type may name a record or interface declared further down, and
    // parseType has marked each such name kRecord. The check gets a pointer because it completes
    // the model as well as judging it.
    result.diagnostics = check(&result.file);
    return result;
}

}  // namespace velorin::idl
