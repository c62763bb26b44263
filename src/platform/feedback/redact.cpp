#include <cstdlib>

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/feedback/feedback.h"
#include "text/text.h"

namespace platform::feedback {
namespace {

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  std::string out;
  std::size_t at = 0;
  while (true) {
    std::size_t found = text.find(what, at);
    if (found == std::string::npos) break;
    out.append(text, at, found - at);
    out += with;
    at = found + what.size();
  }
  if (at == 0) return;
  out.append(text, at);
  text = std::move(out);
}

std::optional<std::string> env_text(const char* first, const char* second) {
  for (const char* name : {first, second}) {
    const char* value = std::getenv(name);
    if (value && text::valid_utf8(value) == value) return std::string(value);
  }
  return std::nullopt;
}

} // namespace

std::string redact(std::string_view input, const std::optional<std::string>& home,
                   const std::optional<std::string>& user) {
  std::string text(input);
  if (home && home->size() >= 4) {
    std::string forward = *home, backward = *home;
    std::replace(forward.begin(), forward.end(), '\\', '/');
    std::replace(backward.begin(), backward.end(), '/', '\\');
    for (const auto& form : {*home, forward, backward})
      replace_all(text, form, "~");
  }
  if (user && user->size() >= 3) replace_all(text, *user, "<user>");
  static const RE2 tokens("(?i)(sk-[a-z0-9_-]{16,}|AIza[a-z0-9_-]{20,}|"
                          "bearer\\s+[a-z0-9._~+/=-]{8,}|gh[pousr]_[a-z0-9]{20,}|"
                          "github_pat_[a-z0-9_]{22,})");
  // The key word may carry words joined by "_" or "-" before and after it
  // (aws_secret_access_key); "passwords" is another word.
  static const RE2 pairs(
      R"((?i)\b((?:[a-z0-9]+[_-])*(?:api[_-]?key|token|secret|password|authorization)(?:[_-][a-z0-9]+)*)\b(\s*[:=]\s*)("[^"]*"|'[^']*'|[^\s,;]+))");
  // The user and password of an address: "https://user:password@host".
  static const RE2 credentials(R"(://[^\s/@:]*:[^\s/@]*@)");
  RE2::GlobalReplace(&text, credentials, "://[REDACTED]@");
  RE2::GlobalReplace(&text, tokens, "[REDACTED]");
  RE2::GlobalReplace(&text, pairs, "\\1\\2[REDACTED]");
  return text;
}

std::optional<std::string> home_folder() {
  return env_text("HOME", "USERPROFILE");
}

std::optional<std::string> user_name() {
  return env_text("USER", "USERNAME");
}

std::string redact_here(std::string_view text) {
  return redact(text, home_folder(), user_name());
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

} // namespace platform::feedback
