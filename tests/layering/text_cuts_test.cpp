// Line feeds are found and counted, a text's last characters cut, UTF-8
// checked and NUL-separated listings split only through src/text: a line
// outside it that scans for "\n" or walks from NUL to NUL by hand, defines its
// own tail cut or checks UTF-8 with utfcpp's byte walk fails here.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

std::vector<std::string> hand_made(const fs::path& src) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const fs::path& path = entry.path();
    if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".h"))
      continue;
    const std::string relative = fs::relative(path, src).generic_string();
    if (relative.starts_with("text/")) continue;
    std::ifstream in(path);
    std::string line;
    for (int no = 1; std::getline(in, line); ++no) {
      const bool feed = line.find("'\\n'") != std::string::npos;
      if ((feed && (line.find("memchr(") != std::string::npos ||
                    line.find("std::count(") != std::string::npos)) ||
          line.find("last_chars(std::string_view") != std::string::npos ||
          line.find("tail_chars(std::string_view") != std::string::npos ||
          line.find("find('\\0', ") != std::string::npos ||
          line.find("utf8::is_valid(") != std::string::npos ||
          line.find("utf8::find_invalid(") != std::string::npos)
        out.push_back(fmt::format("{}:{}: {}", relative, no, line));
    }
  }
  return out;
}

TEST(TextCuts, NewlinesAndTailsGoThroughTheTextModule) {
  const auto found = hand_made(fs::path(CORVANTHIS_SOURCE_DIR) / "src");
  EXPECT_TRUE(found.empty()) << fmt::format("use text::find_newline, text::count_newlines, "
                                            "text::tail_chars, text::is_utf8 or "
                                            "text::nul_fields:\n{}",
                                            fmt::join(found, "\n"));
}

} // namespace
