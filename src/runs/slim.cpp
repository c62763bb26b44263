#include "runs/slim.h"

#include "text/text.h"

namespace runs::slim {

void cut(types::Json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    // Fewer bytes than the limit are fewer characters too.
    if (text.size() <= kMaxChars) return;
    const std::size_t kept = text::first_chars(text, kMaxChars).size();
    if (kept == text.size()) return;
    text.resize(kept);
    text += "…[truncated]";
  } else if (value.is_array() || value.is_object()) {
    for (auto& element : value)
      cut(element);
  }
}

} // namespace runs::slim
