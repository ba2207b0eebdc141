/*
 * Accepts a service name by its length in UTF-16 units and a scan in which a single control unit
 * is enough to refuse it.
 */
#include "name_rules.h"

#include <algorithm>

#include "protocol/service_manager_protocol.h"

namespace velorin::servicemanager {

namespace {

bool isControl(char16_t unit) {
    return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F);
}

}  // namespace

bool isValidServiceName(std::u16string_view name) {
    return !name.empty() && name.size() <= protocol::kMaxServiceNameUnits &&
           std::none_of(name.begin(), name.end(), isControl);
}

}  // namespace velorin::servicemanager
