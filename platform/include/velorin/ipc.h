// The runtime's inter-process types: objects, the service manager, parcels and status codes.
#pragma once

#include "velorin/binder.h"
#include "velorin/parcel.h"
#include "velorin/service_manager.h"
#include "velorin/status.h"
