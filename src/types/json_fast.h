// The strict reader's quick pass: the value of a text that is plain, valid
// JSON, or nullopt wherever the full reader must decide (and word the error).
#pragma once

#include <optional>
#include <string_view>

#include "types/json.h"

namespace types::detail {

std::optional<Json> parse_fast(std::string_view text);
// The same for `Json` or `nlohmann::json`.
template <class J> std::optional<J> parse_fast_as(std::string_view text);

// The full reader alone, as parse_strict_detailed falls back to it.
std::expected<Json, StrictFailure> parse_strict_full(std::string_view text);

} // namespace types::detail
