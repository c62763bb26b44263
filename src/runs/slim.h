// Shortening the long texts inside stored tool arguments.
#pragma once

#include <cstddef>

#include "types/json.h"

namespace runs::slim {

inline constexpr std::size_t kMaxChars = 4096;

// Every text longer than 4096 characters, at any depth, becomes its first
// 4096 characters and "…[truncated]"; keys and other values stay.
void cut(types::Json& value);

} // namespace runs::slim
