/*
 * Walks a source tree and reports raw reads of files. Each C++ file outside the allowed places is
 * read whole and turned into two copies of the same length, one with comments and literals
 * blanked, one with only comments blanked. Names are searched in the first; the second is needed
 * for the mode of an fopen, which sits inside a literal. Offsets found in one copy are used in the
 * other and to count lines, so blanking must not add or remove a character.
 */
#include "doors.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <string_view>

namespace doors {
namespace {

namespace fs = std::filesystem;

// Where a raw read is allowed, with the reason.
struct Allowed {
  std::string_view path; // a file, or a folder ending in "/"
  std::string_view why;
};
constexpr std::array kAllowed{
    Allowed{"bounded/", "the bounded reader itself"},
    Allowed{"config/gen/", "build-time generators reading the source tree"},
    Allowed{"platform/start_trace.h", "reads /proc/self/stat"},
    Allowed{"proc/launch.cpp", "opens /dev/null as a child's input"},
};

// The slash at the end decides the match: "bounded/" covers what lies below that folder but not
// "bounded_extra.cpp", and a path without it must match in full.
bool allowed(std::string_view relative) {
  return std::any_of(kAllowed.begin(), kAllowed.end(), [&](const Allowed& a) {
    return a.path.ends_with('/') ? relative.starts_with(a.path) : relative == a.path;
  });
}

bool identifier(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

enum class Literals { Kept, Blanked };

// The text with comments blanked, and literals' contents too when asked;
// offsets and lines stay where they were.
std::string blanked(std::string_view text, Literals literals) {
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Raw strings are handled before ordinary quotes, since a backslash or a quote inside one ends
    // nothing. In R"x(a "b")x" the delimiter is x, so only )x" closes it.
    if (out[i] == '"' && i > 0 && out[i - 1] == 'R') { // R"delimiter( ... )delimiter"
      const std::size_t open = out.find('(', i);
      if (open == std::string::npos) break;
      const std::string close = ")" + out.substr(i + 1, open - i - 1) + "\"";
      const std::size_t end = std::min(out.find(close, open), out.size());
      for (std::size_t j = open + 1; j < end; ++j)
        if (literals == Literals::Blanked && out[j] != '\n') out[j] = ' ';
      // Lands on the closing quote, so the loop's ++i steps past it; otherwise that quote would
      // open a new literal.
      i = end + close.size() - 1;
    } else if (out[i] == '\'' && i > 0 && identifier(out[i - 1])) {
      // a digit separator, as in 40'000
    } else if (out[i] == '"' || out[i] == '\'') {
      const char quote = out[i];
      for (++i; i < out.size() && out[i] != quote; ++i) {
        // Noted before the blanking below overwrites the backslash. The escaped character is then
        // skipped, so \" does not close the literal.
        const bool escape = out[i] == '\\';
        if (literals == Literals::Blanked && out[i] != '\n') out[i] = ' ';
        if (escape && i + 1 < out.size()) {
          ++i;
          if (literals == Literals::Blanked && out[i] != '\n') out[i] = ' ';
        }
      }
    } else if (out.compare(i, 2, "//") == 0) {
      for (; i < out.size() && out[i] != '\n'; ++i)
        out[i] = ' ';
    } else if (out.compare(i, 2, "/*") == 0) {
      // Just past the closing mark, or the end of the text when there is none: min(npos, size - 2)
      // + 2 is size.
      const std::size_t end = std::min(out.find("*/", i + 2), out.size() - 2) + 2;
      for (; i < end; ++i)
        if (out[i] != '\n') out[i] = ' ';
      --i;
    }
  }
  return out;
}

// The call's arguments: the text from `open` (the "(" after the name) to its
// matching ")".
std::string_view arguments(std::string_view text, std::size_t open) {
  // Nested calls raise the depth: in (p.c_str(), 0) the first ")" takes it from 2 to 1 and the
  // second ends the arguments. With no match, the rest of the text is returned.
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')' && --depth == 0) return text.substr(open + 1, i - open - 1);
  }
  return text.substr(open + 1);
}

// Each place `name` appears as a free function: not a member (".", "->") nor
// a qualified name other than "::name" or "std::name", followed by "(".
std::vector<std::size_t> calls(std::string_view text, std::string_view name) {
  std::vector<std::size_t> found;
  for (std::size_t at = text.find(name); at != std::string_view::npos;
       at = text.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    // A longer name: a search for "open" also lands on "openat".
    if (end < text.size() && identifier(text[end])) continue;
    std::size_t before = at;
    // Steps back over "::" and "std::" so the check below sees what stands before the whole name.
    // `Source::open` is dropped here because an identifier precedes "::".
    if (before >= 2 && text.substr(before - 2, 2) == "::") {
      before -= 2;
      if (before >= 3 && text.substr(before - 3, 3) == "std")
        before -= 3;
      else if (before > 0 && identifier(text[before - 1]))
        continue;
    }
    if (before > 0 &&
        (identifier(text[before - 1]) || text[before - 1] == '.' || text[before - 1] == '>'))
      continue;
    std::size_t paren = end;
    while (paren < text.size() && (text[paren] == ' ' || text[paren] == '\n'))
      ++paren;
    if (paren < text.size() && text[paren] == '(') found.push_back(paren);
  }
  return found;
}

bool holds(std::string_view text, std::string_view word) {
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || !identifier(text[at - 1])) && (end == text.size() || !identifier(text[end])))
      return true;
  }
  return false;
}

// `text` has comments and literals blanked, `kept` only comments.
void scan(std::string_view text, std::string_view kept, const std::string& relative,
          std::vector<std::string>& problems) {
  const auto line_of = [&](std::size_t at) {
    return 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
  };
  const auto report = [&](std::size_t at, std::string_view what) {
    problems.push_back(fmt::format("{}:{}: {}", relative, line_of(at), what));
  };
  for (std::string_view name : {"open", "openat"})
    for (std::size_t paren : calls(text, name)) {
      const std::string_view args = arguments(text, paren);
      // Flags without an access mode still open for reading, as in openat(dir, name, O_NONBLOCK),
      // so one O_ flag is enough to go on. A call with none is passed over.
      if (!holds(args, "O_RDONLY") && args.find("O_") == std::string_view::npos) continue;
      if (holds(args, "O_WRONLY") || holds(args, "O_RDWR") || holds(args, "O_DIRECTORY") ||
          holds(args, "O_PATH"))
        continue;
      report(paren, fmt::format("{} for reading; use bounded::read", name));
    }
  for (std::size_t paren : calls(text, "fopen")) {
    const std::string_view args = arguments(kept, paren);
    // The mode is looked for after the last comma: in (p.c_str(), "rb") that part holds "r, with
    // "wb" it does not.
    const std::size_t comma = args.rfind(',');
    if (comma != std::string_view::npos && args.find("\"r", comma) != std::string_view::npos)
      report(paren, "fopen for reading; use bounded::read");
  }
  // Searched as a word and not as a call, so `using std::ifstream;` counts too.
  for (std::size_t at = text.find("ifstream"); at != std::string_view::npos;
       at = text.find("ifstream", at + 1))
    if ((at == 0 || !identifier(text[at - 1])) &&
        (at + 8 == text.size() || !identifier(text[at + 8])))
      report(at, "std::ifstream; use bounded::read");
}

} // namespace

std::vector<std::string> check(const fs::path& src_root) {
  std::vector<std::string> problems;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(src_root)) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".cpp" || ext == ".h" || ext == ".hpp" || ext == ".cc"))
      files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting keeps the report the same from run to run.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const std::string relative = fs::relative(file, src_root).generic_string();
    if (allowed(relative)) continue;
    std::ifstream in(file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    scan(blanked(text, Literals::Blanked), blanked(text, Literals::Kept), relative, problems);
  }
  return problems;
}

} // namespace doors
