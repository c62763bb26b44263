// The machine's battery as the hardware snapshot reports it.
#pragma once

#include "types/json.h"

namespace types {

struct Battery {
  float level = 0.0f;    // state of charge, 0 to 1
  bool charging = false; // charging, or full on external power
};

// {"level":0.8,"charging":true}
Json to_json(const Battery& battery);

} // namespace types
