// The tool table as its readers answer: approvals by access level, the
// built-in offer, call labels, result cuts and the file tools it names.
#include "agent/tool_table.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "agent/runner/runner.h"
#include "agent/tools.h"
#include "support/temp_dir.h"

namespace {

using types::Access;
using types::Json;

// Ask stops at the tools that write, run a command or make an image; Auto stops at run_command
// alone; ReadOnly stops at none of these. A name the table does not hold, such as mcp__git__status
// or a miscased Run_command, is answered with false at each level, so a false here does not mean
// the tool is known.
TEST(ToolTable, ApprovalByAccessLevel) {
  struct Case {
    const char* name;
    bool read_only, ask, automatic;
  } cases[] = {
      {"list_files", false, false, false},    {"read_file", false, false, false},
      {"search", false, false, false},        {"write_file", false, true, false},
      {"edit_file", false, true, false},      {"run_command", false, true, true},
      {"generate_image", false, true, false}, {"search_docs", false, false, false},
      {"view_preview", false, false, false},  {"fetch_url", false, false, false},
      {"use_skill", false, false, false},     {"mcp__git__status", false, false, false},
      {"Run_command", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent::tools::needs_approval(Access::ReadOnly, c.name), c.read_only) << c.name;
    EXPECT_EQ(agent::tools::needs_approval(Access::Ask, c.name), c.ask) << c.name;
    EXPECT_EQ(agent::tools::needs_approval(Access::Auto, c.name), c.automatic) << c.name;
  }
}

// The image flag counts only when writing is allowed: generate_image puts a file in the project,
// so it goes with the other writers even when an image model is there.
TEST(ToolTable, BuiltinOfferByAccessAndImageModel) {
  const auto names = [](bool writable, bool images) {
    std::string out;
    for (const Json& schema : agent::tools::offered(writable, images))
      out += schema["function"]["name"].get<std::string>() + " ";
    return out;
  };
  EXPECT_EQ(names(true, true),
            "list_files read_file search write_file edit_file run_command generate_image ");
  EXPECT_EQ(names(true, false), "list_files read_file search write_file edit_file run_command ");
  EXPECT_EQ(names(false, true), "list_files read_file search ");
  EXPECT_EQ(names(false, false), "list_files read_file search ");
}

TEST(ToolTable, LabelsOfEveryOtherTool) {
  using agent::runner::call_label;
  // The label keeps 200 characters of a URL, not 200 bytes. The prefix has 20 characters and each
  // é takes two bytes, so 180 of them fill the rest and the expected cut is at byte 20 + 2 * 180 =
  // 380.
  std::string long_url = "https://example.com/";
  for (int i = 0; i < 300; ++i)
    long_url += "é";
  const std::string long_prompt(100, 'p');
  struct Case {
    const char* name;
    Json args;
    std::string label;
  } cases[] = {
      {"edit_file", {{"path", "a.txt"}}, "a.txt"},
      {"edit_file", Json::object(), "?"},
      {"list_files", {{"path", 3}}, "."},
      {"fetch_url", {{"url", long_url}}, "🌐 " + long_url.substr(0, 20 + 2 * 180)},
      {"use_skill", {{"name", "pdf"}}, "✦ pdf"},
      {"use_skill", {{"name", "pdf"}, {"file", "ref.md"}}, "✦ pdf / ref.md"},
      {"use_skill", {{"file", ""}}, "✦ ?"},
      {"view_preview", {{"x", 1}}, "the page it built"},
      {"generate_image",
       {{"path", "a.png"}, {"prompt", long_prompt}},
       "a.png · " + long_prompt.substr(0, 80)},
      {"mcp__solo", {{"a", 1}}, R"({"a":1})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call_label(c.name, c.args), c.label) << c.name << " " << c.args.dump();
}

// For fetch_url the cut follows the figure passed in, plus 600, between two bounds: 30000 gives
// 30600, while 1000 is raised to 16600 and 1000000 held to 41600. A null pointer gives the lower
// bound. The other tools tried ignore the figure.
TEST(ToolTable, ResultCutsAndTheFileToolsItNames) {
  using agent::tools::result_cut;
  const std::uint64_t small = 1000, mid = 30000, big = 1'000'000;
  EXPECT_EQ(result_cut("fetch_url", nullptr), 16600u);
  EXPECT_EQ(result_cut("fetch_url", &small), 16600u);
  EXPECT_EQ(result_cut("fetch_url", &mid), 30600u);
  EXPECT_EQ(result_cut("fetch_url", &big), 41600u);
  EXPECT_EQ(result_cut("read_file", &big), 16000u);
  EXPECT_EQ(result_cut("mcp__x__y", &big), 16000u);

  support::TempDir dir{"corvanthis-table"};
  const agent::tools::Tools tools{.root = std::filesystem::canonical(dir.path())};
  // Tools that do not run on the blocking pool are no file tool there.
  for (const char* name : {"run_command", "fetch_url", "nope"})
    EXPECT_EQ(tools.execute_with(name, Json::object()).error(),
              fmt::format("Unknown tool {}.", name));
  // An empty folder is answered with a text of its own, and leaving out the path lists the root.
  EXPECT_EQ(tools.execute_with("list_files", Json::object()).value(), "(empty directory)");
  // Tools that change nothing and unknown names have an empty preview, even when the arguments
  // look like those of run_command.
  EXPECT_EQ(tools.preview("read_file", {{"path", "a"}}), "");
  EXPECT_EQ(tools.preview("nope", {{"command", "ls"}}), "");
}

} // namespace
