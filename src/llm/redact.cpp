/*
 * Masks a known secret by exact match first, then anything shaped like a bearer token, so a token
 * is covered even when no secret is passed.
 */
#include "llm/redact.h"

#include <re2/re2.h>

namespace llm {

std::string redact(std::string_view text, std::optional<std::string_view> secret) {
  std::string out(text);
  if (secret && secret->size() > 3) {
    for (std::size_t at = 0; (at = out.find(*secret, at)) != std::string::npos;) {
      out.replace(at, secret->size(), "[redacted]");
      // Skips the 10 characters just inserted; a secret such as "redacted" would otherwise be
      // found in them again without end.
      at += 10;
    }
  }
  static const re2::RE2 bearer(R"((?i)(authorization:?\s*)?bearer\s+[A-Za-z0-9._\-]+)");
  re2::RE2::GlobalReplace(&out, bearer, "Bearer [redacted]");
  return out;
}

} // namespace llm
