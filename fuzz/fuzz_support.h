// What the fuzz targets share: VELORIN_ASSERT, which stops the run where an invariant breaks in
// every build, and a count of the process's open descriptors to find leaks.
#pragma once

#include <cstddef>

#include "base/invariant.h"

namespace velorin::fuzz {

// Descriptors open in this process now.
size_t countOpenDescriptors();

}  // namespace velorin::fuzz
