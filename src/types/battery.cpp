/*
 * Writes a battery reading as JSON, its level going through f32_json.
 */
#include "types/battery.h"

namespace types {

Json to_json(const Battery& battery) {
  Json out = Json::object();
  out["level"] = f32_json(battery.level);
  out["charging"] = battery.charging;
  return out;
}

} // namespace types
