/*
 * Maps a type of the interface language to the text of its C++ type, in the three places where it
 * may stand: a stored value, a proxy's parameter and a handler's parameter. valueType gives the
 * base spelling, recursing through lists and optionals; the two parameter functions then choose
 * between passing by value and by const reference.
 */
#include "idl/cpp_types.h"

#include "idl/cpp_names.h"

namespace velorin::idl {

// Built from the inside out: a list of optional int32 gives "std::vector<std::optional<int32_t>>".
// Lists and optionals must have their element set, since it is dereferenced unchecked.
std::string valueType(const Type& type) {
    switch (type.kind) {
        case TypeKind::kBool:
            return "bool";
        case TypeKind::kInt32:
            return "int32_t";
        case TypeKind::kInt64:
            return "int64_t";
        case TypeKind::kUint32:
            return "uint32_t";
        case TypeKind::kUint64:
            return "uint64_t";
        case TypeKind::kDouble:
            return "double";
        case TypeKind::kString:
            return "velorin::String16";
        case TypeKind::kBytes:
            return "std::vector<uint8_t>";
        case TypeKind::kFileDescriptor:
            return "velorin::UniqueFd";
        case TypeKind::kList:
            return "std::vector<" + valueType(*type.element) + ">";
        case TypeKind::kOptional:
            // A proxy is null when absent already.
            if (type.element->kind == TypeKind::kInterface)
                return valueType(*type.element);
            return "std::optional<" + valueType(*type.element) + ">";
        case TypeKind::kRecord:
            return cppTypeName(type.name);
        case TypeKind::kInterface:
            return type.name + "Proxy";
    }
    // Reached only when no case matches; leaving out a default lets the compiler warn of a kind
    // that the switch lacks.
    return {};
}

bool isScalar(const Type& type) {
    switch (type.kind) {
        case TypeKind::kBool:
        case TypeKind::kInt32:
        case TypeKind::kInt64:
        case TypeKind::kUint32:
        case TypeKind::kUint64:
        case TypeKind::kDouble:
            return true;
        default:
            return false;
    }
}

std::string proxyParameter(const Type& type) {
    if (isScalar(type))
        return valueType(type);
    // Lent for the call: the parcel holds a duplicate, the caller keeps its descriptor.
    if (type.kind == TypeKind::kFileDescriptor)
        return "velorin::BorrowedFd";
    return "const " + valueType(type) + "&";
}

// By value, a move-only argument can be moved into the handler; a const reference would not let it
// take the descriptor.
std::string handlerParameter(const Type& type) {
    // Descriptors become the handler's own, so that it may keep them; records too, since any
    // record may hold descriptors one day.
    if (isScalar(type) || holdsDescriptor(type) || type.kind == TypeKind::kRecord ||
        (type.kind == TypeKind::kOptional && type.element->kind == TypeKind::kRecord))
        return valueType(type);
    return "const " + valueType(type) + "&";
}

// Without it a scalar field of a default-initialized record would be indeterminate; class types
// have their own default constructors.
std::string initializer(const Type& type) {
    if (type.kind == TypeKind::kBool)
        return " = false";
    if (isScalar(type))
        return " = 0";
    return "";
}

// Looks through lists and optionals to any depth, but not into a record, which answers false
// whatever its fields are. handlerParameter therefore tests for records by kind, and emitHeader
// tracks those with descriptors itself.
bool holdsDescriptor(const Type& type) {
    switch (type.kind) {
        case TypeKind::kFileDescriptor:
            return true;
        case TypeKind::kList:
        case TypeKind::kOptional:
            return holdsDescriptor(*type.element);
        default:
            return false;
    }
}

}  // namespace velorin::idl
