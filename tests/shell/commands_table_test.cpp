// Every registered command must match its row of the command table: name, how
// it runs, and its argument keys in order with their kinds.
#include "core/dispatcher.h"
#include "core/rt.h"
#include "shell/commands.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>
#include <sstream>

namespace {

// Checks the registered shell commands against a tab-separated table read from disk. load_table
// turns the file into rows keyed by command name, and kind_word and path_word turn a parameter's
// kind into the table's spelling. One test pins the shape of the table itself, the other rebuilds
// each registered command's row and compares it as text.
struct Row {
  std::string runs;                // "inline" or "task"
  std::vector<std::string> params; // "key=kind", "?" appended when optional
};

std::map<std::string, Row> load_table() {
  std::map<std::string, Row> rows;
  std::istringstream in(support::read_file(CORVANTHIS_COMMAND_TABLE));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name, runs, owner, params;
    std::getline(fields, name, '\t');
    std::getline(fields, runs, '\t');
    // Read only to step past the third column; the parameters are in the fourth.
    std::getline(fields, owner, '\t');
    std::getline(fields, params, '\t');
    Row row{runs, {}};
    std::istringstream words(params);
    // A lone "-" means no parameters, while "a=text b=u32?" gives two entries in that order.
    for (std::string word; words >> word;)
      if (word != "-") row.params.push_back(word);
    // On a duplicate name the first row is kept and loading goes on, with the test marked failed.
    EXPECT_TRUE(rows.emplace(name, row).second) << "duplicate row " << name;
  }
  return rows;
}

std::string kind_word(shell::Kind kind) {
  switch (kind) {
  case shell::Kind::Text:
    return "text";
  case shell::Kind::Int64:
    return "i64";
  case shell::Kind::Uint16:
    return "u16";
  case shell::Kind::Uint32:
    return "u32";
  case shell::Kind::Uint64:
    return "u64";
  case shell::Kind::Number:
    return "f64";
  case shell::Kind::Boolean:
    return "bool";
  case shell::Kind::Value:
    return "json";
  case shell::Kind::TextList:
    return "texts";
  case shell::Kind::Record:
    return "record";
  case shell::Kind::Channel:
    return "channel";
  case shell::Kind::FrameChannel:
    return "frames";
  case shell::Kind::State:
    return "state";
  }
  // Reached only by a value outside the cases above; "?" then shows up as a mismatch.
  return "?";
}

// A path argument is a text or a list of texts.
std::string path_word(shell::Kind kind) {
  return kind == shell::Kind::TextList ? "paths" : kind == shell::Kind::Text ? "path" : "?";
}

TEST(CommandTable, TableHoldsTheWholeSurface) {
  auto rows = load_table();
  EXPECT_EQ(rows.size(), 193u);
  std::size_t inline_rows = 0;
  std::map<std::size_t, int> per_length;
  for (const auto& [name, row] : rows) {
    inline_rows += row.runs == "inline";
    EXPECT_TRUE(row.runs == "inline" || row.runs == "task") << name;
    ++per_length[name.size()];
  }
  // 126 inline commands less the five that may wait on the keychain, and
  // the chat's message append.
  EXPECT_EQ(inline_rows, 122u);
  // Lengths 7 to 26 are 26 - 7 + 1 = 20 values, so with the two checks below every length in that
  // range occurs.
  EXPECT_EQ(per_length.size(), 20u);
  EXPECT_EQ(per_length.begin()->first, 7u);
  EXPECT_EQ(per_length.rbegin()->first, 26u);
  for (auto [length, count] : per_length)
    EXPECT_LE(count, 24) << length;
}

TEST(CommandTable, RegisteredCommandsMatchTheirRows) {
  auto rows = load_table();
  rt::Runtime runtime;
  state::StateRegistry registry;
  shell::Dispatcher dispatcher(registry, runtime, [](std::function<void()> work) { work(); });
  shell::register_all(dispatcher);
  for (std::string_view name : dispatcher.names()) {
    auto it = rows.find(std::string(name));
    // Must stop the test here, because the lines below dereference the iterator.
    ASSERT_NE(it, rows.end()) << name << " is not a command of the table";
    const shell::Command& command = *dispatcher.find(name);
    EXPECT_EQ(command.runs == shell::Runs::Inline ? "inline" : "task", it->second.runs) << name;
    std::vector<std::string> params;
    // State parameters are left out of the comparison, so a table row must not list them.
    for (const shell::Param& p : command.params)
      if (p.kind != shell::Kind::State)
        params.push_back(fmt::format("{}={}{}", p.key,
                                     p.path ? path_word(p.kind) : kind_word(p.kind),
                                     p.optional ? "?" : ""));
    // Vector equality also checks order; an optional path text with key "p" must read "p=path?".
    EXPECT_EQ(params, it->second.params) << name;
  }
}

} // namespace
