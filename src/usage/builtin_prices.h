// The built-in price table's JSON document.
#pragma once

#include <string_view>

namespace usage::pricing {

extern const std::string_view kBuiltinDocument;

} // namespace usage::pricing
