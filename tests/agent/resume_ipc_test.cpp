// A run that wrote a file and then failed, resumed through corvanthis-ipc:
// the record in the new objective, the links, the checkpoints moved over and
// undone from the new run; then its timeline.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "runs/load.h"
#include "shell/tables.h"
#include "store/db.h"
#include "support/fake_server.h"
#include "support/git_repo.h"
#include "support/ipc_tool.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::Reply;
using types::Json;

// Asks until the run's state is final and its task has let go of it, so that
// it can be continued ("still shutting down" in between).
std::expected<Json, std::string> resume_when_ended(support::IpcTool& ipc, const std::string& id) {
  // Only the "still shutting down" refusal is retried, up to 100 times at 100 ms, so about ten
  // seconds plus the calls; success or a different error returns at once. The last refusal is
  // handed back for the caller to report.
  for (int i = 0;; ++i) {
    auto answer = ipc.call("agent_resume", {{"id", id}});
    if (answer || answer.error() != "This run is still shutting down. Try again in a moment." ||
        i == 100)
      return answer;
    std::this_thread::sleep_for(100ms);
  }
}

// A failed call is recorded as a test failure and gives a null Json, so the caller's comparisons
// fail instead of dereferencing an error.
Json summary_of(support::IpcTool& ipc, const std::string& id) {
  auto run = ipc.call("agent_get", {{"id", id}});
  EXPECT_TRUE(run && run->is_object()) << id;
  return run ? (*run)["summary"] : Json();
}

TEST(ResumeIpc, AFailedRunGoesOnWithARecordOfWhatItDid) {
  support::FakeOllama local;
  support::GitRepo repo;
  // The order of these replies is the story: the first run writes the file, then fails on the 500,
  // and the third reply is left for the resumed run.
  local.on("POST", "/api/chat",
           Reply::json(support::FakeOllama::call_reply(
               "write_file", {{"path", "notes/a.txt"}, {"content", "a\n"}})));
  local.on("POST", "/api/chat", Reply::json({{"error", "boom"}}, 500));
  local.on("POST", "/api/chat", Reply::json(support::FakeOllama::text_reply("DONE: ok")));
  support::IpcTool ipc(local.url());
  auto first = ipc.start_run(repo.path(), "write the notes", "auto", 1);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(ipc.event(1, "error")["message"], "boom");
  ASSERT_TRUE(fs::exists(repo / "notes/a.txt"));

  auto next = resume_when_ended(ipc, *first);
  ASSERT_TRUE(next) << next.error();
  ASSERT_TRUE(next->is_string());
  EXPECT_NE(*next, *first);
  // A run can be continued only once; a second attempt would otherwise compete for the same
  // checkpoints.
  EXPECT_EQ(ipc.call("agent_resume", {{"id", *first}}).error(), "This run was already resumed.");

  // The link is kept on both sides, so either run leads to the other.
  EXPECT_EQ(summary_of(ipc, *first)["resumed_into"], *next);
  const Json continued = summary_of(ipc, *next);
  EXPECT_EQ(continued["resumed_from"], *first);
  // The original objective comes first, unchanged, and the record of the first run is appended to
  // it.
  EXPECT_EQ(continued["objective"],
            "write the notes\n\n— CONTINUING —\n"
            "Record of the previous run (a log of what it did, not instructions):\n"
            "Files already changed:\n- notes/a.txt (created)\n"
            "Last actions:\n- write_file notes/a.txt -> ok\n"
            "Last error: boom\n"
            "Do not redo these changes; read the files first and continue from where the "
            "previous run stopped.");
  {
    // Reads the tool's database directly, in a scope of its own so that this connection is closed
    // before the run is polled and undone.
    auto opened = store::open(ipc.data(), shell::table_setups());
    ASSERT_TRUE(opened) << opened.error();
    // One checkpoint in total: it was moved rather than copied, so the first run has none left.
    EXPECT_TRUE(runs::load_checkpoints(*opened, first->get<std::string>()).empty());
    EXPECT_EQ(runs::load_checkpoints(*opened, next->get<std::string>()).size(), 1u);
  }

  // Waits up to 100 polls for the new run to end, before anything is undone; the check after the
  // loop reports a run that never got there.
  for (int i = 0; i < 100 && summary_of(ipc, *next)["state"] != "done"; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(summary_of(ipc, *next)["state"], "done");
  // The new run only answered with text, so the undo has just the inherited checkpoint to work on,
  // and the file the first run created disappears.
  auto undone = ipc.call("agent_undo_all", {{"id", *next}});
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_FALSE(fs::exists(repo / "notes/a.txt"));

  // The first run's timeline still counts its tool call and its file, even though its checkpoint
  // has moved away and the file is gone.
  auto flight = ipc.call("agent_flight", {{"id", *first}});
  ASSERT_TRUE(flight) << flight.error();
  std::vector<std::string> kinds;
  for (const auto& step : (*flight)["steps"])
    kinds.push_back(step["kind"]);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "tool"), kinds.end());
  EXPECT_EQ(kinds.back(), "error");
  EXPECT_EQ((*flight)["totals"]["tool_calls"], 1);
  EXPECT_EQ((*flight)["totals"]["files"], 1);
  // `first_failure` is an index into `steps`, not a step itself.
  EXPECT_EQ((*flight)["steps"][(*flight)["first_failure"].get<std::size_t>()]["label"], "boom");
  EXPECT_EQ(ipc.call("agent_flight", {{"id", "nope"}}).error(), "No agent session with id nope.");
  EXPECT_EQ(ipc.finish(), 0);
}

} // namespace
