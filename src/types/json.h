// The JSON type of the command surface: member order is wire order.
#pragma once

#include <nlohmann/json.hpp>

namespace types {
using Json = nlohmann::ordered_json;
}
