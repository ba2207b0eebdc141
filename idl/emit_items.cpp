/*
 * Writes the C++ that moves values between a parcel and typed variables. A value that the parcel
 * supports directly becomes a member call; other types go through generated functions named by
 * typeKey. Helpers walks the types of all methods to find which of those functions are needed,
 * then declares them and defines them. Reading and writing are separate code that must describe
 * the same layout, so a change to one needs the same change to the other. Generated reads return
 * the first status that is not kOk.
 */
#include "idl/emit_items.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "idl/cpp_types.h"
#include "idl/emit.h"

namespace velorin::idl {
namespace {

// The parcel of the item functions' own.
const ParcelName kHelperParcel{"parcel.", "parcel"};

// Four spaces per level, the same step that emitCall uses when it hands an indent to wrapList.
std::string indentation(int depth) {
    return std::string(static_cast<size_t>(depth) * 4, ' ');
}

// The Parcel item that carries a built-in type: read/write + it, readNullable/writeNull + it for
// a string or bytes. Empty for the types that generated functions carry.
std::string parcelItem(const Type& type) {
    switch (type.kind) {
        // Strings and bytes are listed because their parcel names differ from their type keys:
        // String16 against String, ByteArray against Bytes.
        case TypeKind::kString:
            return "String16";
        case TypeKind::kBytes:
            return "ByteArray";
        case TypeKind::kList:
        case TypeKind::kOptional:
        case TypeKind::kRecord:
        case TypeKind::kInterface:
            return {};
        default:  // the numbers and fd: named as the type
            return typeKey(type);
    }
}

// These two have a null form of their own in the parcel, so an optional one is read and written
// without a generated function.
bool hasNullableItem(TypeKind kind) {
    return kind == TypeKind::kString || kind == TypeKind::kBytes;
}

}  // namespace

// Each constant pairs the text before a member call with the text that passes the parcel by
// reference. For a reply held by pointer these give reply->writeInt32(...) and writePoint(*reply,
// ...).
const ParcelName kData{"data.", "data"};
const ParcelName kReplyPointer{"reply->", "*reply"};
const ParcelName kReplyLocal{"reply.", "reply"};

// The target is the text of a pointer. With kData and "&x", a string gives data.readString16(&x),
// an optional string data.readNullableString16(&x), and a list of strings readListOfString(data,
// &x).
std::string readExpression(const Type& type, const ParcelName& parcel, const std::string& target) {
    const auto member = [&](const std::string& function) {
        return parcel.member + function + "(" + target + ")";
    };
    if (const std::string item = parcelItem(type); !item.empty())
        return member("read" + item);
    if (type.kind == TypeKind::kOptional && hasNullableItem(type.element->kind))
        return member("readNullable" + parcelItem(*type.element));
    return "read" + typeKey(type) + "(" + parcel.reference + ", " + target + ")";
}

// Writes an if statement that returns a failed status to the caller. The status lives in the if
// alone, so reads can follow one another in a block without their names clashing.
void emitRead(std::ostream& out, int depth, const std::string& expression) {
    const std::string in = indentation(depth);
    const std::string head = in + "if (const velorin::status_t status = " + expression + ";";
    const std::string test = "status != velorin::kOk) {";
    // The 1 is the space between the two halves. If they do not fit together, the test moves to
    // its own line; if the first half alone is too long, the expression moves down as well.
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

// Tries the compact form of emitRead first and measures what came out. Only when some line is
// still too long are the arguments themselves wrapped.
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
    // Visits the lines one by one. The text ends with a line end, so find always succeeds and end
    // - start is the length of the line.
    for (size_t start = 0, end = 0; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        fits = fits && end - start <= kLineWidth;
    }
    if (fits) {
        out << text;
        return;
    }
    const std::string in = indentation(depth);
    // Here status is declared in the enclosing block rather than in the if, so one block can hold
    // only one call laid out this way.
    out << wrapList(static_cast<size_t>(depth) * 4,
                    "const velorin::status_t status = " + function + "(", arguments, ");")
        << in << "if (status != velorin::kOk) {\n"
        << in << "    return status;\n"
        << in << "}\n";
}

// Splits a long text into adjacent string literals, which C++ joins again. The first piece is not
// indented, because the caller has already written what stands before it; the others start on new
// lines at the indent.
std::string wrappedLiteral(size_t indent, const std::string& text) {
    // Two of the 4 columns kept free are for the quotes. An indent of 8 leaves room for 88
    // characters, counted before escaping.
    const size_t room = kLineWidth - indent - 4;
    std::string literal;
    std::string piece;
    size_t start = 0;
    while (start < text.size()) {
        // A separator that is not found gives npos, the largest size_t, so min picks the nearer
        // one that exists.
        size_t end = std::min(text.find(", ", start), text.find("; ", start));
        // The 2 keeps the separator with the part before it, so the pieces joined together are
        // exactly the text.
        end = end == std::string::npos ? text.size() : end + 2;
        const std::string part = text.substr(start, end - start);
        // The test for an empty piece keeps a first part that is too long from producing an empty
        // literal; such a part gets a line to itself.
        if (!piece.empty() && piece.size() + part.size() > room) {
            literal +=
                (literal.empty() ? "" : "\n" + std::string(indent, ' ')) + cppStringLiteral(piece);
            piece.clear();
        }
        piece += part;
        start = end;
    }
    // The last piece is always added, so an empty text gives "" rather than nothing.
    return literal + (literal.empty() ? "" : "\n" + std::string(indent, ' ')) +
           cppStringLiteral(piece);
}

// Writes the statements for one value, where `value` is the text of an expression. The layout must
// match what readExpression chooses for the same type.
void emitWrite(std::ostream& out, int depth, const Type& type, const ParcelName& parcel,
               const std::string& value) {
    const std::string in = indentation(depth);
    const auto member = [&](const std::string& function, const std::string& argument) {
        out << in << parcel.member << function << "(" << argument << ");\n";
    };
    // Must come before the general case, which would pass the UniqueFd object instead of the
    // number inside it.
    if (type.kind == TypeKind::kFileDescriptor)
        return member("writeFileDescriptor", value + ".get()");  // a duplicate: stays the writer's
    if (const std::string item = parcelItem(type); !item.empty())
        return member("write" + item, value);
    switch (type.kind) {
        case TypeKind::kInterface:
            return member("writeStrongBinder", value);
        case TypeKind::kList:
        case TypeKind::kRecord:
            out << in << "write" << typeKey(type) << "(" << parcel.reference << ", " << value
                << ");\n";
            return;
        case TypeKind::kOptional: {
            const Type& element = *type.element;
            // An optional interface is not wrapped in std::optional, so there is nothing to
            // dereference and no branch to write.
            if (element.kind == TypeKind::kInterface)
                return member("writeStrongBinder", value);  // null when absent
            // No flag goes before a value that is present: absence is marked in the place of the
            // item itself. An optional Point p gives if (p) { writePoint(parcel, *p); } else {
            // parcel.writeInt32(kAbsent); }.
            out << in << "if (" << value << ") {\n";
            emitWrite(out, depth + 1, element, parcel, "*" + value);
            out << in << "} else {\n";
            // Strings and bytes use the parcel's own null form. For the others the mark stands
            // where a list has its count or a record its size, which is where takeAbsent looks for
            // it.
            if (hasNullableItem(element.kind))
                out << in << "    " << parcel.member << "writeNull" << parcelItem(element)
                    << "();\n";
            else
                out << in << "    " << parcel.member << "writeInt32(kAbsent);\n";
            out << in << "}\n";
            return;
        }
        default:  // a built-in item, written above
            return;
    }
}

namespace {

// The read and write functions that a file's types need, each once, by the name of its type.
class Helpers {
  public:
    // All records are entered before any method is walked, since use looks up a record's fields by
    // name. The map holds pointers into the file's records, so the file must outlive this object
    // and stay unchanged.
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
        // The generated takeAbsent puts the position back unless it found the mark, so that the
        // ordinary reader then sees the count or size again. It is written only if some optional
        // list or record needs it.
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
        // Everything is declared before anything is defined, because the map is in order of key,
        // not of use: readListOfPoint comes before the readPoint that it calls.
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

    // Walks the same map as emitDeclarations, so each function declared there gets its body here.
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
                        // The element is passed with nullable set, which gives the name
                        // readOptionalFoo that typeKey makes for the optional type.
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
    // Interfaces and optionals are written in place by emitWrite, so they need only a reader.
    static bool hasWriter(const Type& type) {
        return type.kind == TypeKind::kList || type.kind == TypeKind::kRecord;
    }

    // Records the helpers that reading and writing `type` calls.
    void use(const Type& type) {
        switch (type.kind) {
            case TypeKind::kList:
                // The list's own functions call those of its element, so the element is recorded
                // as well.
                use(*type.element);
                types_.emplace(typeKey(type), type);
                return;
            case TypeKind::kRecord:
                // The fields are walked only when the record is new, so a record used by many
                // methods is walked once, and one that reached itself through a list would not
                // recurse forever.
                if (types_.emplace(typeKey(type), type).second) {
                    for (const Field& field : records_.at(type.name)->fields)
                        use(field.type);
                }
                return;
            case TypeKind::kInterface:
                types_.emplace(typeKey(type), type);
                return;
            case TypeKind::kOptional:
                // The element's functions are needed too: an optional list or record hands over to
                // the plain reader once it is known to be present.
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

    // Writes the reader and the writer of one list type together: a 32-bit count, then the items
    // with nothing between them.
    static void emitList(std::ostream& out, const std::string& key, const Type& type) {
        const Type& element = *type.element;
        const int smallest = smallestItemBytes(element);
        out << wrapList(0, "velorin::status_t read" + key + "(",
                        {"const velorin::Parcel& parcel", valueType(type) + "* value"}, ") {")
            << "    int32_t count = 0;\n";
        emitRead(out, 1, "parcel.readInt32(&count)");
        // The absent mark where a list is required is kBadType, and any other negative count is
        // kBadValue. The generated check divides the bytes left instead of multiplying the count,
        // so it cannot overflow: with 40 bytes left and items of 8, a count of 5 passes and 6 is
        // refused.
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
        // Scalars are read into a local first, because std::vector<bool> has no bool elements
        // whose address a read could take.
        if (isScalar(element)) {
            out << "        " << valueType(element) << " item" << initializer(element) << ";\n";
            emitRead(out, 2, readExpression(element, kHelperParcel, "&item"));
            out << "        value->push_back(item);\n";
        } else {
            // Other items are made inside the vector and filled there, so move-only ones need no
            // extra move. If a read fails, the list keeps the items read so far, and the status
            // tells the caller not to use it.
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

    // The fields are read and written in the order of their declaration, with no names or numbers
    // in the parcel, so that order is part of the format.
    static void emitRecord(std::ostream& out, const File& file, const Record& record) {
        out << "// record " << record.name << ", " << file.path << ":" << record.where.line << "\n"
            << "// A sized item, so that a reader skips the fields of a newer writer and reads "
               "the\n"
            << "// optional fields of an older one as absent.\n"
            << "velorin::status_t read" << record.name << "(const velorin::Parcel& parcel, "
            << record.name << "* value) {\n"
            << "    std::optional<size_t> end;\n";
        emitRead(out, 1, "parcel.readSizedItem(&end)");
        // An empty end means that no record was there, which is an error here because only
        // emitOptional's reader accepts absence. The value is then reset, so optional fields
        // missing from the parcel end up absent instead of keeping old contents.
        out << "    if (!end) {\n"
            << "        return velorin::kBadType;\n"
            << "    }\n"
            << "    *value = " << record.name << "();\n";
        for (const Field& field : record.fields) {
            const std::string expression =
                readExpression(field.type, kHelperParcel, "&value->" + field.name);
            // Only an optional field may be missing at the end. If an older writer sent a record
            // with just x, the position already equals the end, and an optional y added later is
            // not read. A required field is read regardless, and an overrun is caught below.
            if (isOptional(field.type)) {
                out << "    if (parcel.dataPosition() < *end) {\n";
                emitRead(out, 2, expression);
                out << "    }\n";
            } else {
                emitRead(out, 1, expression);
            }
        }
        // The overrun test must come before the jump, which would hide it. With the end at 40, a
        // position of 44 is kBadValue, while a position of 32 moves on to 40 and so skips 8 bytes
        // of newer fields.
        out << "    if (parcel.dataPosition() > *end) {\n"
            << "        return velorin::kBadValue;  // a field runs past the record\n"
            << "    }\n"
            << "    parcel.setDataPosition(*end);\n"
            << "    return velorin::kOk;\n"
            << "}\n\n";

        // The start that beginSizedItem fills in has to reach the matching endSizedItem, and all
        // the fields go between the two so that the size covers them.
        out << "void write" << record.name << "(velorin::Parcel& parcel, const " << record.name
            << "& value) {\n"
            << "    size_t start = 0;\n"
            << "    parcel.beginSizedItem(&start);\n";
        for (const Field& field : record.fields)
            emitWrite(out, 1, field.type, kHelperParcel, "value." + field.name);
        out << "    parcel.endSizedItem(start);\n"
            << "}\n\n";
    }

    // Serves lists and records only. If the mark is not there, the element's own reader fills a
    // value newly made inside the optional, and its status is returned as it is.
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
        // Only the plain form refuses a null binder; the optional form turns it into a null proxy,
        // which stands for absence.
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

}  // namespace

// The object has to be complete before it emits, as the constructor's walk decides both the set of
// functions and whether takeAbsent is needed. Declarations go out ahead of definitions so that the
// functions can call each other.
void emitItemFunctions(std::ostream& out, const File& file) {
    const Helpers helpers(file);
    helpers.emitDeclarations(out);
    helpers.emitDefinitions(out, file);
}

}  // namespace velorin::idl
