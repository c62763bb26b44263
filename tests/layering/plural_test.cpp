// Counts in user texts read "1 run", "2 runs": the core builds them with
// text::count_text and the window with countText (frontend/src/ui/common.tsx).
// A "run(s)" or "switch(es)" anywhere in src/ or frontend/src fails here.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The parts of `line` inside quotes ("", '' or ``, but not the code of a
// template's ${}), each ended by a space; nothing of a comment.
std::string quoted(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t");
  if (first != std::string_view::npos &&
      (line.substr(first).starts_with("//") || line.substr(first).starts_with("*") ||
       line.substr(first).starts_with("/*")))
    return {};
  std::string out;
  char quote = 0;          // the open quote, 0 in code
  std::vector<int> braces; // open braces of each template's ${} being read
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
        out += ' ';
      } else if (quote == '`' && c == '$' && i + 1 < line.size() && line[i + 1] == '{') {
        braces.push_back(0);
        quote = 0;
        out += ' ';
        ++i;
      } else {
        out += c;
      }
    } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') {
      break;
    } else if (c == '"' || c == '\'' || c == '`') {
      quote = c;
    } else if (!braces.empty() && c == '{') {
      ++braces.back();
    } else if (!braces.empty() && c == '}') {
      if (braces.back()-- == 0) {
        braces.pop_back();
        quote = '`';
      }
    }
  }
  return out;
}

// A word followed by "(s)" or "(es)" in a quoted text: "run(s)",
// "switch(es)". "http(s)" names both schemes and counts nothing.
bool has_plural_mark(std::string_view line) {
  const std::string text = quoted(line);
  const std::string_view in(text);
  for (std::string_view mark : {"(s)", "(es)"}) {
    for (std::size_t at = in.find(mark); at != std::string_view::npos; at = in.find(mark, at + 1)) {
      if (at == 0 || !is_letter(in[at - 1])) continue;
      std::size_t word = at;
      while (word > 0 && is_letter(in[word - 1]))
        --word;
      if (in.substr(word, at - word) != "http") return true;
    }
  }
  return false;
}

std::vector<std::string> marked(const fs::path& root, const std::vector<std::string>& exts) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string shown = fs::relative(entry.path(), root).generic_string();
    const std::string ext = entry.path().extension().string();
    if (std::find(exts.begin(), exts.end(), ext) == exts.end() ||
        shown.find(".test.") != std::string::npos)
      continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int no = 1; std::getline(in, line); ++no)
      if (has_plural_mark(line)) found.push_back(fmt::format("{}:{}: {}", shown, no, line));
  }
  return found;
}

TEST(Plurals, TheMarkIsFoundInTextsAndNotInCode) {
  const struct {
    std::string_view line;
    bool marked;
  } cases[] = {
      {R"x(fmt::format("{} run(s) left", n))x", true},
      {R"x(fmt::format("after {} switch(es).", n))x", true},
      {R"x(`${n} file(s)`)x", true},
      {R"x(g_variant_new("(s)", name))x", false},
      {R"x("Fetch a page over http(s) with GET")x", false},
      {R"x(setStatus(s);)x", false},
      {R"x(const n = (s) => s.trim();)x", false},
      {R"x(return text::ascii_lower(s).empty();)x", false},
      {R"x(`/runs?id=${encodeURIComponent(s)}`)x", false},
      {R"x(`${n} run(s) and ${f(s)}`)x", true},
      {R"x(// "{} run(s)" as the log has it)x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(has_plural_mark(c.line), c.marked) << c.line;
}

TEST(Plurals, CountsGoThroughThePluralRoutine) {
  const fs::path source(CORVANTHIS_SOURCE_DIR);
  auto found = marked(source / "src", {".cpp", ".h"});
  const auto front = marked(source / "frontend" / "src", {".ts", ".tsx"});
  found.insert(found.end(), front.begin(), front.end());
  EXPECT_TRUE(found.empty()) << fmt::format(
      "write counts with text::count_text or countText, not \"(s)\":\n{}", fmt::join(found, "\n"));
}

} // namespace
