// The Python that the generator writes for an interface file (velorin-ifgen --python): a module
// of typed proxies, services and records over the package velorin, and its stub for type
// checkers.
#pragma once

#include <string>

#include "idl/model.h"

namespace velorin::idl {

// The module `STEM.py` and its stub `STEM.pyi` of `file`, a checked model.
std::string emitPythonModule(const File& file, const std::string& stem);
std::string emitPythonStub(const File& file, const std::string& stem);

// The Python name of a method, parameter, result or field: snake_case, with a trailing "_" where
// it is a Python keyword or a name that the typed classes use (as velorin.typed.python_name).
std::string pythonName(const std::string& name);

}  // namespace velorin::idl
