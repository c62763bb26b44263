#include "agent/text.h"

#include "llm/text.h"

namespace agent::tools {

std::string truncate_chars(std::string_view text, std::size_t max) {
  return std::string(llm::first_chars(text, max));
}

} // namespace agent::tools
