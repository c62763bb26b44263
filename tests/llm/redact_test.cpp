/*
 * Checks that a given secret and bearer tokens are masked in text before it is shown, with the
 * expected result set beside each input.
 */
#include "llm/redact.h"

#include <gtest/gtest.h>

namespace {

TEST(Redact, MasksSecretsLongerThanThreeBytesAndBearerTokens) {
  struct Case {
    std::string text;
    std::optional<std::string> secret;
    std::string want;
  };
  // Three bytes are too short to mask, four are enough. A leading authorization label is
  // swallowed, and the word bearer needs white space after it to count.
  const Case cases[] = {
      {"key abc in abc", "abc", "key abc in abc"},
      {"key abcd in abcdabcd", "abcd", "key [redacted] in [redacted][redacted]"},
      {"no secret given sk-1", std::nullopt, "no secret given sk-1"},
      {"authorization: Bearer sk-abc.def_1-2 sent", std::nullopt, "Bearer [redacted] sent"},
      {"header Authorization:Bearer x", std::nullopt, "header Bearer [redacted]"},
      {"BEARER tok123 and bearer\ttok", std::nullopt, "Bearer [redacted] and Bearer [redacted]"},
      {"bearer-token and bearer: x", std::nullopt, "bearer-token and bearer: x"},
      {"echo sk-secret-1 Bearer sk-secret-1", "sk-secret-1", "echo [redacted] Bearer [redacted]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(llm::redact(c.text, c.secret), c.want) << c.text;
}

} // namespace
