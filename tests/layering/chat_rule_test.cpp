// Which models can chat is decided by one rule: providers::can_chat in the
// core and canChat (frontend/src/ui/chatRule.ts) in the window. A comparison
// of `output_text` anywhere else decides it a second time and fails here.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

bool compares_output_text(std::string_view line) {
  for (std::size_t at = line.find("output_text"); at != std::string_view::npos;
       at = line.find("output_text", at + 1)) {
    std::string_view rest = line.substr(at + 11);
    while (!rest.empty() && rest.front() == ' ')
      rest.remove_prefix(1);
    if (rest.starts_with("==") || rest.starts_with("!=")) return true;
  }
  return false;
}

// "file:line: text" of each comparison below `root` in files with one of
// `exts`, test files and `allowed` (paths relative to `root`) aside.
std::vector<std::string> comparisons(const fs::path& root, std::vector<std::string> exts,
                                     std::string_view allowed) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string shown = fs::relative(entry.path(), root).generic_string();
    const std::string ext = entry.path().extension().string();
    if (std::find(exts.begin(), exts.end(), ext) == exts.end() || shown == allowed ||
        shown.find(".test.") != std::string::npos)
      continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number)
      if (compares_output_text(line))
        found.push_back(fmt::format("{}:{}: {}", shown, number, line));
  }
  return found;
}

TEST(ChatRule, OutputTextIsComparedOnlyByTheRule) {
  const fs::path source(CORVANTHIS_SOURCE_DIR);
  auto found = comparisons(source / "src", {".cpp", ".h"}, "providers/lists/models.cpp");
  auto front = comparisons(source / "frontend" / "src", {".ts", ".tsx"}, "ui/chatRule.ts");
  found.insert(found.end(), front.begin(), front.end());
  EXPECT_TRUE(found.empty()) << fmt::format("{}", fmt::join(found, "\n"));
}

TEST(ChatRule, FindsComparisons) {
  EXPECT_TRUE(compares_output_text("if (row.output_text == false) continue;"));
  EXPECT_TRUE(compares_output_text("filter((m) => m.output_text !== false)"));
  EXPECT_FALSE(compares_output_text(".output_text = can_chat(m.output_text, m.id),"));
  EXPECT_FALSE(compares_output_text("std::optional<bool> output_text;"));
}

} // namespace
