// VELORIN_API: marks what the shared runtime library exports. The library is built with hidden
// visibility, so everything not marked, the transport and the runtime's internals among it,
// stays inside it.
#pragma once

#define VELORIN_API __attribute__((visibility("default")))
