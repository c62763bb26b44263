// JSON from outside is read by types::parse_lenient or types::parse_strict
// (a NUL refused, nesting limited): a raw nlohmann parse anywhere else in
// src/ fails here.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The cast is needed: std::isalnum is undefined for negative values, which a plain char holds for
// bytes above 127 where it is signed.
bool ident(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// A call of `<something json>::parse(` on the line, or a `_json` literal.
bool raw_parse(std::string_view line) {
  // A parse named in a comment is no call, so the line is cut at "//".
  if (auto comment = line.find("//"); comment != std::string_view::npos)
    line = line.substr(0, comment);
  for (std::size_t at = line.find("::parse"); at != std::string_view::npos;
       at = line.find("::parse", at + 1)) {
    std::size_t after = at + 7;
    // Json::parser_options and types::parse_lenient go on after "::parse" with r and _, so they
    // are other names.
    if (after < line.size() && ident(line[after])) continue;
    while (after < line.size() && line[after] == ' ')
      ++after;
    // A "<" is let through for a call with explicit template arguments.
    if (after >= line.size() || (line[after] != '(' && line[after] != '<')) continue;
    // Walks back from "::" to the start of the type's name, stopping at the "::" before it. For
    // nlohmann::basic_json<std::map>::parse it jumps from ">" to "<", goes on through basic_json
    // and leaves `begin` at its b; the template arguments are cut off below.
    std::size_t begin = at;
    while (begin > 0 && (ident(line[begin - 1]) || line[begin - 1] == '>')) {
      if (line[begin - 1] == '>') { // basic_json<...>::parse
        const std::size_t open = line.rfind('<', begin - 1);
        if (open == std::string_view::npos) break;
        begin = open;
      } else {
        --begin;
      }
    }
    std::string name(line.substr(begin, at - begin));
    if (auto open = name.find('<'); open != std::string::npos) name.resize(open);
    // Lower case lets one ending cover Json, json, ordered_json and basic_json, while IpAddr fails
    // it.
    for (char& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.size() >= 4 && name.ends_with("json")) return true;
  }
  // The closing quote and _json make 6 characters, so line[at + 6] is the next one; an identifier
  // character there makes it another suffix.
  for (std::size_t at = line.find("\"_json"); at != std::string_view::npos;
       at = line.find("\"_json", at + 1))
    if (at + 6 >= line.size() || !ident(line[at + 6])) return true;
  return false;
}

// "file:line: text" for each raw parse below `src`, outside the readers' own
// folders.
std::vector<std::string> raw_parses(const fs::path& src) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const fs::path rel = fs::relative(entry.path(), src);
    const std::string shown = rel.generic_string();
    // Compared with the slash, so a folder such as types_extra/ is still searched.
    if (shown.starts_with("types/") || shown.starts_with("config/gen/")) continue;
    const auto ext = rel.extension();
    if (ext != ".cpp" && ext != ".h" && ext != ".hpp") continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number)
      if (raw_parse(line)) found.push_back(fmt::format("{}:{}: {}", shown, number, line));
  }
  // Directory order is unspecified, and the test below compares the whole list.
  std::sort(found.begin(), found.end());
  return found;
}

TEST(JsonDoor, NoRawParseInTheSourceTree) {
  const auto found = raw_parses(fs::path(CORVANTHIS_SOURCE_DIR) / "src");
  EXPECT_TRUE(found.empty()) << fmt::format("{}", fmt::join(found, "\n"));
}

// Tries the line matcher alone first, then the walk over a small tree with a raw parse in two
// exempt folders and in one other.
TEST(JsonDoor, FindsEachFormOfRawParseOutsideTheReaders) {
  struct Case {
    const char* line;
    bool raw;
  } cases[] = {
      {"auto v = Json::parse(body, nullptr, false);", true},
      {"auto v = nlohmann::json::parse(text);", true},
      {"auto v = nlohmann::ordered_json::parse (text);", true},
      {"auto v = types::Json::parse(*bytes, nullptr, false);", true},
      {"auto v = nlohmann::basic_json<std::map>::parse(text);", true},
      {"auto v = R\"({\"a\":1})\"_json;", true},
      {"auto v = types::parse_lenient(body);", false},
      {"auto v = IpAddr::parse(host);", false},
      {"Sel Sel::parse(const types::Json* value, Sel fallback) {", false},
      {"// Json::parse would recurse here", false},
      {"auto v = Json::parser_options();", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(raw_parse(c.line), c.raw) << c.line;

  support::TempDir dir{"corvanthis-json-door"};
  support::write_file(dir / "src" / "types" / "json.cpp", "auto v = Json::parse(text);\n");
  support::write_file(dir / "src" / "config" / "gen" / "gen.cpp", "auto v = Json::parse(t);\n");
  support::write_file(dir / "src" / "skills" / "skills.cpp",
                      "#include \"types/json.h\"\n\nauto v = Json::parse(text);\n");
  EXPECT_EQ(raw_parses(dir / "src"),
            std::vector<std::string>{"skills/skills.cpp:3: auto v = Json::parse(text);"});
}

} // namespace
