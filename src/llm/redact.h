// Masking of secrets in texts that are shown or sent on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace llm {

// Replaces every occurrence of `secret` (only when longer than 3 bytes) with
// "[redacted]", and every bearer token, with or without an "Authorization"
// label, with "Bearer [redacted]".
std::string redact(std::string_view text, std::optional<std::string_view> secret = std::nullopt);

} // namespace llm
