// Finding the harnesses' programs on the search path and in their fallback
// folders.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/cli/catalogue.h"
#include "support/fake_agents.h"
#include "support/temp_dir.h"
#include "types/json.h"

namespace {

namespace fs = std::filesystem;
using types::Harness;

// HOME and PATH are both replaced, so harnesses installed for the user who runs the tests cannot
// turn up through them. Only the codex fake is there to be found.
TEST(Catalogue, EightRowsWithOnlyCodexInstalled) {
  support::TempDir home;
  support::FakeAgents agents({"codex"});
  support::EnvGuard home_env("HOME", home.path().string());
  support::EnvGuard path_env("PATH", agents.path_env());
  const auto rows = agent::agent_harnesses();
  ASSERT_EQ(rows.size(), 8u);
  // The first row counts as installed although no program was provided for it, and its path is
  // null.
  EXPECT_EQ(types::dump(to_json(rows[0])),
            R"({"harness":"vessric","name":"Corvanthis","installed":true,"path":null})");
  EXPECT_EQ(types::dump(to_json(rows[2])),
            types::dump(types::Json{{"harness", "codex"},
                                    {"name", "Codex"},
                                    {"installed", true},
                                    {"path", (agents.bin() / "codex").string()}}));
  const std::vector<std::string> names = {"Corvanthis", "Claude Code", "Codex", "Gemini CLI",
                                          "Cursor",     "OpenCode",    "Grok",  "Antigravity"};
  // The position of a row must equal the numeric value of its Harness, so a new harness needs the
  // same place in the enum, the rows and this list of names. Rows 0 and 2 were checked above.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].harness, static_cast<Harness>(i));
    EXPECT_EQ(rows[i].name, names[i]);
    if (i == 0 || i == 2) continue;
    EXPECT_FALSE(rows[i].installed) << names[i];
    EXPECT_FALSE(rows[i].path) << names[i];
  }
}

TEST(Catalogue, FallbackFoldersAndTheirOrder) {
  support::TempDir home;
  support::FakeAgents agents({"grok", "codex"});
  support::EnvGuard home_env("HOME", home.path().string());
  support::EnvGuard path_env("PATH", agents.path_env());

  // Grok's own folder comes before the search path; Codex's search path first.
  support::FakeAgents::link("grok", home / ".grok/bin");
  support::FakeAgents::link("codex", home / ".npm-global/bin");
  EXPECT_EQ(agent::cli::find_cli(Harness::Grok), home / ".grok/bin/grok");
  EXPECT_EQ(agent::cli::find_cli(Harness::Codex), agents.bin() / "codex");

  // A folder, or a file without an execute bit, is skipped for the next one.
  fs::create_directories(home / ".opencode/bin/opencode");
  support::write_file(home / ".npm-global/bin/opencode", "#!/bin/sh\n");
  fs::permissions(home / ".npm-global/bin/opencode",
                  fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(agent::cli::find_cli(Harness::OpenCode));
  // The program looked up for Cursor is called cursor-agent, not cursor.
  support::FakeAgents::link("cursor-agent", home / ".cursor/bin");
  EXPECT_EQ(agent::cli::find_cli(Harness::Cursor), home / ".cursor/bin/cursor-agent");
  support::FakeAgents::link("claude", home / ".claude/local");
  EXPECT_EQ(agent::cli::find_cli(Harness::Claude), home / ".claude/local/claude");

  // Without HOME, the folders under it are left out.
  support::EnvGuard no_home("HOME", "");
  EXPECT_FALSE(agent::cli::find_cli(Harness::Claude));
  EXPECT_EQ(agent::cli::find_cli(Harness::Grok), agents.bin() / "grok");
  // No program is looked up for this harness, which fits the null path in its row.
  EXPECT_FALSE(agent::cli::find_cli(Harness::Vessric));
}

} // namespace
