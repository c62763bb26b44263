// The approvals queue over live sessions and waiting flow decisions, and an
// ask-mode run answered from the queue through corvanthis-ipc.
#include <gtest/gtest.h>

#include <future>

#include "agent/registry.h"
#include "approvals/approvals.h"
#include "approvals/commands.h"
#include "flows/runner/decisions.h"
#include "support/app_env.h"
#include "support/fake_server.h"
#include "support/git_repo.h"
#include "support/ipc_tool.h"

namespace {

using namespace std::chrono_literals;
using support::Reply;
using types::Json;

TEST(Approvals, ClipKeepsTheFirstLine) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string clipped;
  };
  const std::string seventy(70, 'o');
  const Case cases[] = {
      {seventy + "x", 70, seventy + "…"},
      {seventy, 70, seventy},
      {"  first line \r\nsecond\n", 70, "first line"},
      {"", 70, ""},
      {"\n\n  x", 70, "x"},
      {"ééé", 2, "éé…"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(approvals::clip(c.text, c.max), c.clipped) << c.text;
}

TEST(Approvals, BuildOrdersByTimeThenIdAndFillsEveryKey) {
  const std::string preview = std::string(200, 'p') + "\nserver: x\ntool: y";
  std::vector<agent::Registry::Waiting> agents = {
      {.session_id = "s1",
       .objective = std::string(71, 'o'),
       .approvals = {{.id = "b-approval",
                      .tool = "write_file",
                      .preview = preview,
                      .since = "2026-01-01T10:00:05+00:00"},
                     {.id = "a-approval",
                      .tool = "run_command",
                      .preview = "ls",
                      .since = "2026-01-01T10:00:05+00:00"}}},
      {.session_id = "s2",
       .objective = "",
       .approvals = {
           {.id = "c", .tool = "t", .preview = "", .since = "2026-01-01T10:00:09+00:00"}}}};
  std::vector<flows::runner::DecisionInfo> decisions = {
      {"run", "gate1", "gate", "Check it", "Continue?", "the input", "2026-01-01T10:00:01+00:00"},
      {"run", "sh", "shell", "Build", "Run this command?", "make", "2026-01-01T10:00:10+00:00"}};
  auto items = approvals::build(agents, decisions);
  std::vector<std::string> ids;
  for (const auto& item : items)
    ids.push_back(item.id);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"run:gate1", "a-approval", "b-approval", "c", "run:sh"}));

  EXPECT_EQ(types::dump(approvals::to_json(items[0])),
            R"({"id":"run:gate1","kind":"gate","source":"Flow · Check it","tool":"human gate",)"
            R"("summary":"Continue?","detail":"the input","since":"2026-01-01T10:00:01+00:00",)"
            R"("session_id":null,"approval_id":null,"run_id":"run","node_id":"gate1"})");
  const auto& agent = items[2];
  EXPECT_EQ(agent.source, "Agent · " + std::string(70, 'o') + "…");
  EXPECT_EQ(agent.summary, std::string(160, 'p') + "…");
  EXPECT_EQ(agent.detail, preview);
  const Json written = approvals::to_json(agent);
  EXPECT_EQ(written["kind"], "agent");
  EXPECT_EQ(written["session_id"], "s1");
  EXPECT_EQ(written["approval_id"], "b-approval");
  EXPECT_EQ(written["run_id"], nullptr);
  EXPECT_EQ(written.size(), 11u);
  EXPECT_EQ(items[3].source, "Agent · ");
  EXPECT_EQ(items[4].kind, approvals::Kind::Shell);
  EXPECT_EQ(items[4].tool, "shell");
}

class Queue : public ::testing::Test {
protected:
  Queue() {
    env.app.agents = std::make_shared<agent::Registry>();
    env.app.decisions = std::make_shared<flows::runner::Decisions>();
    approvals::register_commands(env.dispatcher);
  }
  support::AppEnv env;
};

TEST_F(Queue, FlowDecisionsAreListedAndAnswered) {
  EXPECT_EQ(env.call("approvals_list"), Json::array());
  auto answer = env.app.decisions->add({.run_id = "run",
                                        .node_id = "gate1",
                                        .kind = "gate",
                                        .title = "Check",
                                        .note = "Continue?",
                                        .text = std::string(25'000, 'x'),
                                        .since = "2026-01-01T10:00:01+00:00"});
  auto listed = env.call("approvals_list");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["detail"].get<std::string>().size(), 20'000u);
  EXPECT_EQ(env.call("approvals_resolve", {{"id", "run:other"}, {"allow", true}}).error(),
            "That approval was already answered.");
  EXPECT_EQ(env.call("approvals_resolve", {{"id", "run:gate1"}, {"allow", false}}), Json(nullptr));
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(answer.get());
  EXPECT_EQ(env.call("approvals_list"), Json::array());
  // Answered in between: the flow runner's own sentence.
  auto items = approvals::list(env.app);
  EXPECT_TRUE(items.empty());
  (void)env.app.decisions->add({.run_id = "r", .node_id = "n", .kind = "shell", .since = "t"});
  items = approvals::list(env.app);
  ASSERT_TRUE(env.app.decisions->resolve("r", "n", true));
  EXPECT_EQ(approvals::resolve_in(items, "r:n", true, env.app).error(),
            "Nothing is waiting on that node (it may already be resolved).");
}

TEST_F(Queue, AnItemWithoutItsSessionCannotBeAnswered) {
  approvals::Item item{.id = "x", .kind = approvals::Kind::Agent};
  EXPECT_EQ(
      approvals::resolve_in({item}, "x", true, env.app).error(),
      "That approval is missing its session or run, so it cannot be answered from the queue.");
  item.kind = approvals::Kind::Gate;
  EXPECT_EQ(
      approvals::resolve_in({item}, "x", true, env.app).error(),
      "That approval is missing its session or run, so it cannot be answered from the queue.");
  item = {.id = "y", .kind = approvals::Kind::Agent, .session_id = "gone", .approval_id = "y"};
  EXPECT_EQ(approvals::resolve_in({item}, "y", true, env.app).error(),
            "No agent session with id gone.");
}

TEST(ApprovalsIpc, AnAgentApprovalIsDeniedFromTheQueue) {
  support::FakeOllama local;
  support::GitRepo repo;
  local.on("POST", "/api/chat",
           Reply::json(support::FakeOllama::call_reply("write_file",
                                                       {{"path", "x.txt"}, {"content", "hi"}})));
  local.on("POST", "/api/chat", Reply::json(support::FakeOllama::text_reply("DONE: ok")));
  support::IpcTool ipc(local.url());
  EXPECT_EQ(ipc.call("approvals_list", Json::object()), Json::array());
  auto id = ipc.start_run(repo.path(), "write\nthe file", "ask", 1);
  ASSERT_TRUE(id) << id.error();
  const Json request = ipc.event(1, "approval_request");
  auto listed = ipc.call("approvals_list", Json::object());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const Json& item = (*listed)[0];
  EXPECT_EQ(item["id"], request["approval_id"]);
  EXPECT_EQ(item["kind"], "agent");
  EXPECT_EQ(item["source"], "Agent · write");
  EXPECT_EQ(item["tool"], "write_file");
  EXPECT_EQ(item["session_id"], *id);
  EXPECT_EQ(item["detail"], request["preview"]);
  EXPECT_EQ(ipc.call("approvals_resolve", {{"id", item["id"]}, {"allow", false}}), Json(nullptr));
  EXPECT_EQ(ipc.event(1, "tool_result")["output"],
            "The user denied this action. Do not retry it; choose another approach or finish.");
  ipc.event(1, "done");
  EXPECT_EQ(ipc.call("approvals_resolve", {{"id", item["id"]}, {"allow", true}}).error(),
            "That approval was already answered.");
  EXPECT_FALSE(std::filesystem::exists(repo / "x.txt"));
  EXPECT_EQ(ipc.finish(), 0);
}

} // namespace
