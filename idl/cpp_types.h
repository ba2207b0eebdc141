// How the types of an interface file read in generated C++.
#pragma once

#include <string>

#include "idl/model.h"

namespace velorin::idl {

// The type of a value as a record holds it and a reader fills it: a proxy of an interface.
std::string valueType(const Type& type);
// The type in which a sender holds what it passes: a service object of an interface.
std::string sentType(const Type& type);
// The parameter of a proxy's call for an argument, and of a handler for one it receives.
std::string proxyParameter(const Type& type);
std::string handlerParameter(const Type& type);
// The default member initializer of a record's field ("" for a class type).
std::string initializer(const Type& type);

// A name for the type in the names of its generated read and write functions: ListOfString,
// OptionalPoint.
std::string typeKey(const Type& type);

// Whether the type holds a file descriptor, which makes it move-only.
bool holdsDescriptor(const Type& type);
bool isScalar(const Type& type);

// The least number of bytes that an item of the type takes in a parcel.
int smallestItemBytes(const Type& type);

}  // namespace velorin::idl
