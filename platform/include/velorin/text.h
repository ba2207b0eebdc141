// The runtime's text, container, reference and stream types.
#pragma once

#include "velorin/ref_base.h"
#include "velorin/string16.h"
#include "velorin/string8.h"
#include "velorin/text_output.h"
#include "velorin/vector.h"
