// Resuming and following up runs through the commands: which runs may go on,
// the harness and access switches with their notes, and the links between
// the runs. Continued runs talk to the fake local model server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "agent/commands/commands.h"
#include "agent/registry.h"
#include "runs/load.h"
#include "runs/store.h"
#include "store/db.h"
#include "support/app_env.h"
#include "support/fake_server.h"
#include "support/git_repo.h"
#include "support/stored_run.h"

namespace {

using namespace std::chrono_literals;
using support::Reply;
using types::AgentEvent;
using types::Json;

// Each test starts from a stored or hand-made run, continues it by command and inspects the new
// run's config, notes and links.
class Continue : public ::testing::Test {
protected:
  Continue() {
    env.app.agents = std::make_shared<agent::Registry>();
    agent::register_commands(env.dispatcher);
    env.set("endpoint", local.url());
    // The same short answer is served for each chat request, so a run on the local model ends
    // without any real work.
    local.on("POST", "/api/chat", Reply::json(support::FakeOllama::text_reply("DONE: ok")));
  }
  // A session inserted by hand has no task that would set `finished`. The test has to set it, or
  // this waits the full ten seconds and fails.
  ~Continue() override {
    // Every run started here ends before the fixture goes.
    for (const auto& summary : env.app.agents->list())
      wait_finished(summary.id);
  }
  void store_run(const std::string& id, types::AgentConfig config, const std::string& state) {
    ASSERT_TRUE(support::store_run(env.app, id, std::move(config), state));
  }
  // The starting point for the switch tests: access is Ask and the model is a local one, so a
  // change to either shows up in the new run.
  types::AgentConfig config() const {
    return {.project_path = repo.path().string(),
            .model = "tiny:1b",
            .objective = "write the notes",
            .access = types::Access::Ask};
  }
  // Works for runs in the registry only. A run that is just stored fails the expectation and gives
  // nullptr, which the callers do not check before using it.
  std::shared_ptr<agent::Session> session(const std::string& id) {
    auto found = env.app.agents->get(id);
    EXPECT_TRUE(found) << id;
    return found ? *found : nullptr;
  }
  // Polls up to 200 times at 50 ms, which makes ten seconds. An id that is not in the registry has
  // nothing to wait for and returns at once.
  void wait_finished(const std::string& id) {
    auto found = env.app.agents->get(id);
    if (!found) return;
    for (int i = 0; i < 200 && !(*found)->finished.load(); ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_TRUE((*found)->finished.load()) << id << " did not finish";
  }
  // Keeps the texts of the note events, in log order, and drops the other kinds.
  std::vector<std::string> notes(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& record : session(id)->snapshot().events)
      if (const auto* note = std::get_if<AgentEvent::Note>(&record.event))
        out.push_back(note->text);
    return out;
  }
  // Keys in `extra` replace the defaults, so a test can pass its own instruction; an empty `extra`
  // sends "make it blue".
  std::expected<Json, std::string> follow_up(const std::string& id, Json extra) {
    Json args = {{"id", id}, {"instruction", "make it blue"}};
    for (auto& [key, value] : extra.items())
      args[key] = value;
    return env.call("agent_follow_up", args);
  }

  // Members are destroyed in reverse order: the app goes first, while the repository and the model
  // server it uses still exist.
  support::FakeOllama local;
  support::GitRepo repo;
  support::AppEnv env;
};

TEST_F(Continue, RefusalsBeforeAnythingStarts) {
  EXPECT_EQ(env.call("agent_resume", {{"id", "nope"}}).error(), "No agent session with id nope.");
  store_run("done", config(), "done");
  EXPECT_EQ(env.call("agent_resume", {{"id", "done"}}).error(),
            "A run that is done cannot be resumed.");
  // 4001 characters is one over the limit. The next test sends exactly 4000 and is accepted, so
  // the limit itself is allowed.
  EXPECT_EQ(follow_up("done", {{"instruction", std::string(4001, 'x')}}).error(),
            "That request is too long (over 4000 characters). Shorten it.");
  // Spaces and line breaks alone count as an empty instruction.
  EXPECT_EQ(follow_up("done", {{"instruction", " \n "}}).error(), "Type what you want changed.");
  // Position 0 means that the message starts with this text: the bad value is refused while the
  // arguments are read.
  EXPECT_EQ(follow_up("done", {{"access", "sometimes"}}).error().find("invalid args `access`"), 0u);

  // A live run whose task has not ended yet.
  auto live = agent::Session::create("live", config(), repo.path().string(), nullptr);
  env.app.agents->insert(live);
  // The state already says "stopped", but `finished` is still false. A run may go on only when its
  // task has ended as well, so both commands refuse.
  live->emit(AgentEvent::Status{.state = "stopped"});
  EXPECT_EQ(env.call("agent_resume", {{"id", "live"}}).error(),
            "This run is still shutting down. Try again in a moment.");
  EXPECT_EQ(follow_up("live", {}).error(),
            "Wait for this run to finish before asking for changes.");
  // Lets the fixture's destructor pass without waiting for a task that never existed.
  live->finished.store(true);
}

TEST_F(Continue, AFollowUpIsLinkedOnceAndTakesTheCheckpoints) {
  repo.write("notes.txt", "before\n");
  auto earlier = agent::Session::create("earlier", config(), repo.path().string(), nullptr);
  // Set before the checkpoint and the events, so that they reach the store, where the test looks
  // for them later.
  earlier->set_persister(runs::persister(env.registry));
  env.app.agents->insert(earlier);
  // The original is "o\n" while the file on disk holds "before\n". The difference proves at the
  // end that the undo wrote the checkpoint's content.
  earlier->checkpoint({.path = repo / "notes.txt",
                       .created_dirs = {},
                       .original = std::vector<std::byte>{std::byte{'o'}, std::byte{'\n'}}},
                      "notes.txt");
  // This summary returns in the follow-up's objective as what the previous run reported.
  earlier->emit(AgentEvent::Done{.summary = "wrote them", .steps = 1});
  earlier->emit(AgentEvent::Status{.state = "done"});
  // Without this the follow-up would be refused, as the run would count as still going.
  earlier->finished.store(true);

  auto id = follow_up("earlier", {{"instruction", std::string(4000, 'x')}});
  ASSERT_TRUE(id) << id.error();
  const std::string next = id->get<std::string>();
  EXPECT_EQ(earlier->summary().resumed_into, next);
  // The checkpoints move to the new run and are not copied, so only one run can undo them.
  EXPECT_TRUE(earlier->checkpoints().empty());
  auto continued = session(next);
  EXPECT_EQ(continued->summary().resumed_from, "earlier");
  ASSERT_EQ(continued->checkpoints().size(), 1u);
  // The new objective starts with the old one, then adds the marker, what the earlier run
  // reported, the files it changed and the request.
  const std::string& objective = continued->config().objective;
  EXPECT_TRUE(objective.starts_with("write the notes\n\n— FOLLOW-UP —\n")) << objective;
  EXPECT_NE(objective.find("Previous run reported: wrote them\n"), std::string::npos);
  EXPECT_NE(objective.find("Files already changed: notes.txt\n"), std::string::npos);
  EXPECT_TRUE(objective.ends_with("Read the files first, then make this change on top of the "
                                  "existing work. Do not start over."));
  // Same harness and model: no switch note.
  EXPECT_THAT(notes(next), ::testing::Not(::testing::Contains(::testing::StartsWith("Switched"))));
  {
    // The block gives the store's lock back before the next command, and the continued run can
    // save meanwhile. The move of the checkpoints and the link must be in the store as well as in
    // memory.
    auto db = env.app.db->lock();
    EXPECT_TRUE(runs::load_checkpoints(db.conn(), "earlier").empty());
    EXPECT_EQ(runs::load_checkpoints(db.conn(), next).size(), 1u);
    EXPECT_EQ(runs::load_run(db.conn(), "earlier")->summary.resumed_into, next);
  }
  // `resumed_into` is now set, and a run can be continued only once, which keeps the conversation
  // a single chain.
  EXPECT_EQ(follow_up("earlier", {}).error(),
            "This run was already continued. Ask in the newest run of the conversation.");
  // The run has to end first, so that nothing it does overlaps with the undo.
  wait_finished(next);
  // Undoing the newest run puts back what the earlier one changed.
  auto undone = env.call("agent_undo_all", {{"id", next}});
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ(support::read_file(repo / "notes.txt"), "o\n");
}

TEST_F(Continue, SwitchingHarnessesMovesAccessAndExtras) {
  // The image model and the skills are extras that the first switch has to drop.
  auto stored = config();
  stored.image_model = "img";
  stored.skills = {"one"};
  store_run("first", stored, "done");

  auto to_claude = follow_up("first", {{"harness", "claude"}});
  ASSERT_TRUE(to_claude) << to_claude.error();
  const std::string claude = to_claude->get<std::string>();
  const auto& c = session(claude)->config();
  EXPECT_EQ(c.harness, types::Harness::Claude);
  // Ask turns into Auto for this harness, and the old level is kept in `access_before_switch` so
  // that a switch back can restore it.
  EXPECT_EQ(c.access, types::Access::Auto);
  EXPECT_EQ(c.access_before_switch, types::Access::Ask);
  // The local model's name does not carry over. An empty model shows in the note as the signed-in
  // account.
  EXPECT_EQ(c.model, "");
  EXPECT_TRUE(c.skills.empty());
  EXPECT_FALSE(c.image_model);
  EXPECT_THAT(
      notes(claude),
      ::testing::Contains(
          "Switched to Claude Code · signed-in account · access: Auto-approve edits. Approvals "
          "and checkpoints are Corvanthis features: earlier checkpoints still work for UNDO ALL, "
          "but what this harness changes is not checkpointed (use git to undo it)."));
  // The next follow-up continues this very run, which is refused until it has finished.
  wait_finished(claude);

  // The blanks around the model name are trimmed. No access is given, so the remembered Ask
  // returns and the memory of it is cleared.
  auto back = follow_up(claude, {{"harness", "vessric"}, {"model", " tiny:1b "}});
  ASSERT_TRUE(back) << back.error();
  const auto& v = session(back->get<std::string>())->config();
  EXPECT_EQ(v.access, types::Access::Ask);
  EXPECT_FALSE(v.access_before_switch);
  EXPECT_EQ(v.model, "tiny:1b");
  EXPECT_THAT(notes(back->get<std::string>()),
              ::testing::Contains("Switched to Corvanthis · tiny:1b · access: Ask before changes"));

  auto web = config();
  web.web = true;
  web.access = types::Access::Auto;
  store_run("web", web, "failed");
  // Auto would allow more here than it did before, so it is not carried over silently: the user
  // has to name the level.
  EXPECT_EQ(follow_up("web", {{"harness", "cursor"}}).error(),
            "Cursor's Auto mode also runs shell commands without asking (no sandbox). Choose its "
            "access level yourself: Read only, or Auto: edits + commands.");
  // The refusal above left no link on the run, so the same run can still be continued, now with an
  // explicit level.
  auto cursor = follow_up("web", {{"harness", "cursor"}, {"access", "read_only"}});
  ASSERT_TRUE(cursor) << cursor.error();
  // Web access is turned off even for a run that had it on, and the note says so.
  EXPECT_FALSE(session(cursor->get<std::string>())->config().web);
  EXPECT_THAT(
      notes(cursor->get<std::string>()),
      ::testing::Contains(
          "Switched to Cursor · signed-in account · access: Read only. Approvals and "
          "checkpoints are Corvanthis features: earlier checkpoints still work for UNDO ALL, but "
          "what this harness changes is not checkpointed (use git to undo it).. Web access is "
          "off: Cursor's own web search can't be turned off."));
}

TEST_F(Continue, LibrarySearchGoesWithASwitchOnlyToProgramsThatTakeIt) {
  auto stored = config();
  stored.library = types::AgentLibrary{.collections = {"docs"}};
  // Each name serves as both the run's id and the harness to switch to; the flag tells whether the
  // library setting survives the switch.
  for (const auto& [harness, kept] : std::vector<std::pair<std::string, bool>>{
           {"codex", true}, {"claude", true}, {"opencode", false}, {"gemini", false}}) {
    store_run(harness, stored, "done");
    auto next = follow_up(harness, {{"harness", harness}});
    ASSERT_TRUE(next) << next.error();
    const std::string id = next->get<std::string>();
    EXPECT_EQ(session(id)->config().library.has_value(), kept) << harness;
    // Ends each run before the next one starts, so the external programs do not overlap.
    wait_finished(id);
  }
}

} // namespace
