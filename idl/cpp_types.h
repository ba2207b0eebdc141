// How the types of an interface file read in generated C++.
#pragma once

#include <string>

#include "idl/model.h"

namespace velorin::idl {

// The type of a value as a record holds it, a reader fills it and a handler gives it back: a
// proxy for an interface, whether the object is of this process or another.
std::string valueType(const Type& type);
// The parameter of a proxy's call for an argument, and of a handler for one it receives.
std::string proxyParameter(const Type& type);
std::string handlerParameter(const Type& type);
// The default member initializer of a record's field ("" for a class type).
std::string initializer(const Type& type);

// Whether the type holds a file descriptor, which makes it move-only.
bool holdsDescriptor(const Type& type);
bool isScalar(const Type& type);

}  // namespace velorin::idl
