// Readers of a run that need less than its whole log: the outline of a live
// and of a stored run, and the guard that keeps whole-run reads to the few
// places that show or carry the whole log.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/registry.h"
#include "agent/session.h"
#include "agent/view.h"
#include "runs/load.h"
#include "runs/store.h"
#include "store/db.h"
#include "support/app_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using types::AgentEvent;

// A log with changes, an undo, a passing test after the last change and an
// error, so that every part of the outline has something to show.
std::vector<AgentEvent> log_of_work() {
  return {
      AgentEvent::FileChanged{.path = "old.txt", .kind = "created"},
      AgentEvent::Note{.text = "Undo: restored 1 file"},
      AgentEvent::FileChanged{.path = "a.txt", .kind = "modified"},
      AgentEvent::ToolCall{.call_id = "c1", .name = "run_command", .args = {{"command", "ctest"}}},
      AgentEvent::ToolResult{.call_id = "c1", .ok = true, .output = "100% tests passed"},
      AgentEvent::Error{.message = "late"},
      AgentEvent::Status{.state = "done"},
  };
}

std::shared_ptr<agent::Session> run_with(support::AppEnv& env, const std::string& id) {
  auto session = agent::Session::create(
      id, {.project_path = "/p", .model = "m", .objective = "fix it"}, "/p", nullptr);
  session->set_persister(runs::persister(env.registry));
  for (auto event : log_of_work())
    session->emit(std::move(event));
  return session;
}

TEST(RunOutline, ALiveAndAStoredRunGiveTheWholeViewWithoutItsEvents) {
  support::AppEnv env;
  env.app.agents = std::make_shared<agent::Registry>();
  auto live = run_with(env, "run-1");
  env.app.agents->insert(live);
  const auto whole = live->snapshot();
  // A live run's changed files are its checkpoints' (none here); a stored
  // run's are read from its log.
  bool stored = false;
  auto expect_outline = [&](const agent::RunOutline& outlined) {
    EXPECT_EQ(outlined.config.objective, "fix it");
    EXPECT_TRUE(outlined.view.events.empty());
    EXPECT_EQ(outlined.length, whole.events.size());
    EXPECT_EQ(outlined.view.changed_files,
              stored ? std::vector<std::string>{"a.txt"} : whole.changed_files);
    EXPECT_EQ(outlined.view.summary.stage, "verified");
    EXPECT_EQ(outlined.view.meter, whole.meter);
  };
  for (bool from_store : {false, true}) {
    stored = from_store;
    SCOPED_TRACE(stored ? "stored" : "live");
    if (stored) env.app.agents->remove("run-1");
    std::vector<types::AgentEventRecord> seen;
    auto outlined = agent::run_outline(env.app, "run-1", [&](types::AgentEventRecord record) {
      seen.push_back(std::move(record));
    });
    ASSERT_TRUE(outlined) << outlined.error();
    expect_outline(*outlined);
    EXPECT_EQ(seen, whole.events);
    auto quiet = agent::run_outline(env.app, "run-1");
    ASSERT_TRUE(quiet);
    expect_outline(*quiet);
  }
  EXPECT_EQ(agent::run_outline(env.app, "gone").error(), "No agent session with id gone.");
  EXPECT_EQ(agent::run_config(env.app, "run-1")->objective, "fix it");
  EXPECT_EQ(agent::run_config(env.app, "gone").error(), "No agent session with id gone.");
}

// --- The guard -------------------------------------------------------------

// Where the whole log may be read, and why.
const std::map<std::string, std::string> kWholeReaders = {
    {"src/agent/commands/commands.cpp", "agent_get: the window's run page shows the whole log"},
    {"src/agent/commands/continue.cpp", "the continuation carries the log into the next run"},
    {"src/runs/flight/flight.cpp", "the flight record is built from the whole log"},
    {"src/agent/session.h", "declares Session::snapshot"},
    {"src/agent/session.cpp", "defines Session::snapshot"},
    {"src/agent/view.h", "declares get_session"},
    {"src/agent/view.cpp", "defines get_session and run_view"},
    {"src/runs/load.h", "declares load_events and runs::get"},
    {"src/runs/load.cpp", "defines load_events and runs::get"},
};

// The whole-run reads a line of code makes: a session's snapshot (not the
// hardware state's, whose receiver is `hw`), `agent::get_session`,
// `runs::get`, `runs::load_events`, and the events of a run view.
std::vector<std::string> whole_reads(std::string_view line) {
  static const RE2 calls[] = {
      RE2(R"(\bget_session\s*\()"),         RE2(R"(\bruns::get\s*\()"),
      RE2(R"(\bload_events\s*\()"),         RE2(R"(\bSession::snapshot\b)"),
      RE2(R"((?:\.|->)session\.events\b)"),
  };
  static const RE2 snapshot_call(R"((\w*)\)?\s*(?:->|\.)\s*snapshot\s*\(\s*\))");
  const std::string_view code = line.substr(0, line.find("//"));
  std::vector<std::string> found;
  for (const auto& call : calls)
    if (RE2::PartialMatch(code, call)) found.push_back(call.pattern());
  std::string receiver;
  if (RE2::PartialMatch(code, snapshot_call, &receiver) && receiver != "hw")
    found.push_back("snapshot()");
  return found;
}

// Every whole-run read under `root`'s src/ outside the allowed files, as
// "file:line: text".
std::vector<std::string> stray_reads(const fs::path& root) {
  std::vector<std::string> stray;
  for (const auto& entry : fs::recursive_directory_iterator(root / "src")) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    const std::string rel = fs::relative(entry.path(), root).generic_string();
    if (kWholeReaders.contains(rel)) continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number)
      if (!whole_reads(line).empty()) stray.push_back(fmt::format("{}:{}: {}", rel, number, line));
  }
  std::sort(stray.begin(), stray.end());
  return stray;
}

TEST(RunReaders, WholeRunReadsStayInTheirNamedPlaces) {
  const auto stray = stray_reads(CORVANTHIS_SOURCE_DIR);
  EXPECT_TRUE(stray.empty())
      << "These read a run's whole log; use agent::get_summary, agent::run_config, "
         "agent::run_outline or a fold over agent::read_events instead:\n"
      << fmt::format("{}", fmt::join(stray, "\n"));
  for (const auto& [file, why] : kWholeReaders)
    EXPECT_TRUE(fs::exists(fs::path(CORVANTHIS_SOURCE_DIR) / file)) << file << " (" << why << ")";
}

TEST(RunReaders, TheGuardKnowsEachWholeReadAndNothingElse) {
  const std::vector<std::pair<std::string, bool>> lines = {
      {"  auto session = agent::get_session(app, id);", true},
      {"  return runs::get(db.conn(), id);", true},
      {"  auto events = load_events(db, run_id);", true},
      {"  const auto summary = live->snapshot().summary;", true},
      {"  auto s = (*session)->snapshot();", true},
      {"  return session_.snapshot();", true},
      {"  for (auto& r : view->session.events)", true},
      {"types::AgentSession Session::snapshot() const {", true},
      {"  hw = app.hw->snapshot();", false},
      {"  page = runs::load_events_page(db, id, 0, 10, 5);", false},
      {"  auto summary = agent::get_summary(app, id);", false},
      {"  // no agent::get_session here", false},
      {"  view->session.changed_files", false},
  };
  for (const auto& [line, whole] : lines)
    EXPECT_EQ(!whole_reads(line).empty(), whole) << line;
  // A stray read in a file of its own is named with its place.
  support::TempDir tree("corvanthis-guard");
  fs::create_directories(tree / "src/ship");
  std::ofstream(tree / "src/ship/new.cpp") << "int a;\n  auto s = agent::get_session(app, id);\n";
  EXPECT_EQ(stray_reads(tree.path()), (std::vector<std::string>{"src/ship/new.cpp:2:   auto s = "
                                                                "agent::get_session(app, id);"}));
}

} // namespace
