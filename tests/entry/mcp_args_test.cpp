/*
 * Checks how the tool server's arguments are read as name and value pairs, giving either the
 * settings or one error text.
 */
#include <gtest/gtest.h>

#include "library/mcp_server.h"

namespace {

using library::mcp_server::parse_args;

struct ArgCase {
  std::vector<std::string> args;
  std::string error; // empty: accepted
};

TEST(McpArgs, Failures) {
  // A missing value is reported before an unknown name: "--foo" alone needs a value, while "--foo
  // bar" is unknown. "--data-dir=a" is one word and so counts as a name without a value. The
  // required folder is checked after the pairs, and a repeat fails even with an equal value.
  const std::vector<ArgCase> cases = {
      {{}, "--data-dir <folder> is required"},
      {{"--ollama"}, "--ollama needs a value"},
      {{"--foo"}, "--foo needs a value"},
      {{"--foo", "bar"}, "unknown argument --foo"},
      {{"--data-dir", "a", "--data-dir", "a"}, "--data-dir was given twice"},
      {{"--data-dir=a"}, "--data-dir=a needs a value"},
      {{"--Data-Dir", "a"}, "unknown argument --Data-Dir"},
      {{"--data-dir", "d", "--collections", "a,,b"}, "--collections has an empty id"},
      {{"--data-dir", "d", "--collections", "a,"}, "--collections has an empty id"},
      {{"--data-dir", "d", "--collections", ""}, "--collections has an empty id"},
      {{"--data-dir", "d", "--collections", "  "}, "--collections has an empty id"},
      {{"--ollama", "x"}, "--data-dir <folder> is required"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_args(c.args);
    ASSERT_FALSE(parsed) << testing::PrintToString(c.args);
    EXPECT_EQ(parsed.error(), c.error) << testing::PrintToString(c.args);
  }
}

TEST(McpArgs, Accepted) {
  // The word after a name is its value, even when it looks like another option.
  auto p = parse_args(std::vector<std::string>{"--data-dir", "--ollama"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->data_dir, "--ollama");
  EXPECT_EQ(p->ollama, "http://127.0.0.1:11434");
  EXPECT_TRUE(p->collections.empty());

  // Only the exact word "all" gives the empty list, as leaving the option out does. " all" is
  // trimmed to an ordinary id, and order and duplicates are kept.
  const std::vector<std::pair<std::string, std::vector<std::string>>> lists = {
      {"all", {}},          {"ALL", {"ALL"}},        {" all", {"all"}},
      {"a, b", {"a", "b"}}, {" a , b ", {"a", "b"}}, {"b,a,b", {"b", "a", "b"}},
  };
  for (const auto& [value, ids] : lists) {
    auto q = parse_args(std::vector<std::string>{"--collections", value, "--data-dir", "d",
                                                 "--ollama", "http://h:1/"});
    ASSERT_TRUE(q) << value;
    EXPECT_EQ(q->collections, ids) << value;
    EXPECT_EQ(q->ollama, "http://h:1/");
  }
}

} // namespace
