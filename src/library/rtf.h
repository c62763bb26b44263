// The RTF reader: one forward scan that keeps an RTF document's visible text,
// paragraph and cell breaks and typographic characters, and skips the groups
// of fonts, styles, pictures, headers, metadata and other machinery.
#pragma once

#include <string>
#include <string_view>

namespace library::extract {

// Plain text of an RTF source (already decoded to UTF-8); never fails. The
// caller tidies the result.
std::string rtf(std::string_view source);

} // namespace library::extract
