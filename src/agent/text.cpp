/*
 * Delegates the cut to `text::first_chars` and returns an owned copy.
 */
#include "agent/text.h"

#include "text/text.h"

namespace agent::tools {

std::string truncate_chars(std::string_view text, std::size_t max) {
  return std::string(text::first_chars(text, max));
}

} // namespace agent::tools
