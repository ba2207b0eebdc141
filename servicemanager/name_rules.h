// What a service name may be.
#pragma once

#include <string_view>

namespace velorin::servicemanager {

// 1 to kMaxServiceNameUnits UTF-16 code units, none of them a control character (below U+0020,
// or U+007F to U+009F). Anything else, unpaired surrogates included, is allowed: names are
// compared as code units and never interpreted.
bool isValidServiceName(std::u16string_view name);

}  // namespace velorin::servicemanager
