// The JSON type the store answers with.
#pragma once

#include <nlohmann/json.hpp>

namespace store {
using Json = nlohmann::ordered_json;
}
