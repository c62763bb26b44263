// The character cut that many parts of the program apply to long texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace agent::tools {

// The first `max` characters (Unicode scalar values) of `text`; no marker.
std::string truncate_chars(std::string_view text, std::size_t max);

} // namespace agent::tools
