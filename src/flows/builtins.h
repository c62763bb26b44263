// The built-in templates' embedded text: an array of {id, name, blurb, flow}.
#pragma once

#include <string_view>

namespace flows::files {

extern const std::string_view kBuiltinTemplates;

} // namespace flows::files
