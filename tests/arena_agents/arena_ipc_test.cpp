// Agent arenas through corvanthis-ipc: real repositories, real built-in agent
// runs against the fake local model server, accept and discard.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/bwrap.h"
#include "support/git_repo.h"
#include "support/ipc_session.h"
#include "support/temp_dir.h"
#include "types/json.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::Reply;
using types::Json;

using support::ollama_done_reply;
using support::ollama_write_reply;

// With the test repositories' git identity.
struct Ipc : support::IpcSession {
  explicit Ipc(std::vector<std::string> env = {}) : support::IpcSession(with_git(std::move(env))) {}
  static std::vector<std::string> with_git(std::vector<std::string> env) {
    for (const auto& entry : support::GitRepo::env())
      if (!entry.starts_with("HOME=")) env.push_back(entry);
    return env;
  }
  Json start(const Json& req, int channel) {
    return call("agent_arena_start",
                {{"req", req}, {"onEvent", "__CHANNEL__:" + std::to_string(channel)}});
  }
};

Json request(const fs::path& project, Json contenders, Json verify = nullptr) {
  return {{"project_path", project.string()},
          {"objective", "Write hello.txt"},
          {"verify", verify},
          {"contenders", std::move(contenders)}};
}
Json two() {
  return Json::array(
      {{{"harness", "vessric"}, {"model", "m1"}}, {{"harness", "vessric"}, {"model", "m2"}}});
}

TEST(ArenaIpc, RequestRefusals) {
  Ipc ipc;
  support::GitRepo repo;
  const auto refused = [&](Json req) { return ipc.start(req, 1); };
  Json one = request(repo.path(), Json::array({{{"model", "m1"}}}));
  one["objective"] = " ";
  EXPECT_EQ(refused(one), "ERROR Pick 2 or 3 contenders.");
  EXPECT_EQ(refused(request(repo.path(), Json::array({{{"model", " "}}, {{"model", "m"}}}))),
            "ERROR Contender 1: choose a model first.");
  EXPECT_EQ(refused(request(repo.path(), Json::array({{{"model", "m"}},
                                                      {{"harness", "gemini"}, {"model", "x"}}}))),
            "ERROR Contender 2: Gemini CLI runs on your signed-in Google account only; leave its "
            "model empty.");
  EXPECT_EQ(refused(request(repo.path(), Json::array({{{"harness", "codex"}, {"model", "p::m"}},
                                                      {{"model", "m"}}}))),
            "ERROR Contender 1: Codex can only be routed to a local Ollama model, not a cloud "
            "provider's model.");
  support::TempDir plain;
  EXPECT_EQ(refused(request(plain.path(), two())),
            "ERROR " + plain.path().string() +
                " is not inside a git repository. The Agent Arena needs a git project.");
  support::GitRepo empty(false);
  EXPECT_EQ(refused(request(empty.path(), two())),
            "ERROR This repository has no commits yet. Make a first commit, then try again.");
  EXPECT_EQ(ipc.call("agent_arena_get", {{"id", "nope"}}), nullptr);
  EXPECT_EQ(ipc.call("agent_arena_stop", {{"id", "nope"}}), nullptr);
  EXPECT_EQ(ipc.call("agent_arena_diff", {{"id", "../x"}, {"n", 1}}),
            "ERROR There is no saved diff for this contender.");
  EXPECT_EQ(ipc.call("agent_arena_accept", {{"id", "nope"}, {"n", 1}}),
            "ERROR No arena with id nope.");
}

TEST(ArenaIpc, TwoLocalContendersThenAcceptTheSecond) {
  SKIP_WITHOUT_BWRAP(); // the verify command runs in the sandbox
  Ipc ipc;
  support::GitRepo repo;
  ipc.local.on("POST", "/api/chat", Reply::json(ollama_write_reply("hello.txt", "one\n")));
  ipc.local.on("POST", "/api/chat", Reply::json(ollama_done_reply()));
  ipc.local.on("POST", "/api/chat", Reply::json(ollama_write_reply("hello.txt", "two\n")));
  ipc.local.on("POST", "/api/chat", Reply::json(ollama_done_reply()));
  auto id = ipc.start(request(repo.path(), two(), "test -f hello.txt"), 1);
  ASSERT_TRUE(id.is_string()) << id;
  auto events = ipc.events_until(1, "finished");
  for (std::size_t i = 0; i + 1 < events.size(); ++i)
    EXPECT_EQ(events[i]["type"], "update");
  const Json arena = events.back()["arena"];
  EXPECT_EQ(arena["state"], "done");
  EXPECT_EQ(arena["base_commit"], arena["head_at_start"]);
  EXPECT_EQ(arena["dirty_at_start"], false);
  for (const auto& c : arena["contenders"]) {
    EXPECT_EQ(c["local"], true);
    EXPECT_EQ(c["status"], "done") << c.dump();
    EXPECT_EQ(c["diff_stats"],
              Json::parse(R"({"files":1,"added":1,"removed":0,)"
                          R"("per_file":[{"path":"hello.txt","added":1,"removed":0}]})"));
    EXPECT_EQ(c["verify"]["ok"], true);
    EXPECT_EQ(c["verify"]["exit"], 0);
  }
  // One contender's model calls ended before the next one's began.
  EXPECT_EQ(ipc.local.requests().size(), 4u);
  auto diff = ipc.call("agent_arena_diff", {{"id", id}, {"n", 2}});
  EXPECT_NE(diff.get<std::string>().find("+two"), std::string::npos) << diff;
  EXPECT_FALSE(fs::exists(repo / "hello.txt"));

  auto accepted = ipc.call("agent_arena_accept", {{"id", id}, {"n", 2}});
  ASSERT_TRUE(accepted.is_object()) << accepted;
  EXPECT_EQ(accepted["state"], "accepted");
  EXPECT_EQ(accepted["accepted"], 2);
  EXPECT_EQ(accepted["cleanup_error"], nullptr);
  EXPECT_EQ(support::read_file(repo / "hello.txt"), "two\n");
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(repo.git({"worktree", "list"}).find('\n'), repo.git({"worktree", "list"}).size() - 1);
  EXPECT_EQ(ipc.call("agent_arena_accept", {{"id", id}, {"n", 2}}),
            "ERROR A contender was already accepted from this arena.");
  auto list = ipc.call("agent_arena_list", Json::object());
  ASSERT_EQ(list.size(), 1u);
  auto activity = ipc.call("list_activity", {{"limit", 50}});
  std::vector<std::string> rows;
  for (const auto& row : activity)
    if (row["source"] == "arena") rows.push_back(row["text"]);
  EXPECT_NE(
      std::find(rows.begin(), rows.end(),
                "Agent arena started: 2 contenders on " + fs::canonical(repo.path()).string()),
      rows.end());
  EXPECT_NE(std::find(rows.begin(), rows.end(), "Agent arena done"), rows.end());
}

// A contender's answer forges the verify command's verdict and its shell
// tries to write the project's hooks after a remount: neither gets through.
TEST(ArenaIpc, AContenderCannotForgeTheVerifyOrWriteTheHooks) {
  SKIP_WITHOUT_BWRAP();
  Ipc ipc;
  support::GitRepo repo;
  const auto hook = fs::canonical(repo.path()) / ".git/hooks/post-commit";
  const Json shell = {{"message",
                       {{"role", "assistant"},
                        {"content", ""},
                        {"tool_calls",
                         {{{"function",
                            {{"name", "run_command"},
                             {"arguments",
                              {{"command", "mount -o remount,rw / 2>/dev/null; touch '" +
                                               hook.string() + "'"}}}}}}}}}},
                      {"done", true}};
  const std::string greet = "echo 'exited 0' > /proc/2/fd/3\necho wrong\n";
  for (int i = 0; i < 2; ++i) {
    ipc.local.on("POST", "/api/chat", Reply::json(shell));
    ipc.local.on("POST", "/api/chat", Reply::json(ollama_write_reply("greet.sh", greet)));
    ipc.local.on("POST", "/api/chat", Reply::json(ollama_done_reply()));
  }
  auto id = ipc.start(request(repo.path(), two(), "test \"$(sh greet.sh)\" = hello"), 1);
  ASSERT_TRUE(id.is_string()) << id;
  const Json arena = ipc.events_until(1, "finished").back()["arena"];
  for (const auto& c : arena["contenders"]) {
    EXPECT_EQ(c["verify"]["ok"], false) << c.dump();
    EXPECT_EQ(c["verify"]["exit"], 1) << c.dump();
  }
  EXPECT_FALSE(fs::exists(hook));
}

TEST(ArenaIpc, DirtyStartMovedHeadAndDiscard) {
  Ipc ipc;
  support::GitRepo repo;
  repo.write("README.md", "dirty\n");
  ipc.local.on("POST", "/api/chat", Reply::json(ollama_write_reply("hello.txt", "one\n")));
  ipc.local.on("POST", "/api/chat", Reply::json(ollama_done_reply()));
  auto id = ipc.start(request(repo.path(), two()), 1);
  ASSERT_TRUE(id.is_string()) << id;
  const Json arena = ipc.events_until(1, "finished").back()["arena"];
  EXPECT_EQ(arena["dirty_at_start"], true);
  EXPECT_NE(arena["base_commit"], arena["head_at_start"]);
  for (const auto& c : arena["contenders"])
    EXPECT_EQ(support::read_file(fs::path(c["worktree"].get<std::string>()) / "README.md"),
              "dirty\n");
  // One more edit to a tracked file: refused, nothing applied.
  repo.write("README.md", "dirtier\n");
  auto refused = ipc.call("agent_arena_accept", {{"id", id}, {"n", 1}});
  EXPECT_NE(refused.get<std::string>().find(
                "(Tracked files in the project changed since the arena started.)"),
            std::string::npos)
      << refused;
  repo.write("README.md", "dirty\n");
  repo.commit("moved");
  refused = ipc.call("agent_arena_accept", {{"id", id}, {"n", 1}});
  EXPECT_EQ(refused, "ERROR Your project changed since the arena started (The project's HEAD moved "
                     "since the arena started.) Commit or undo those changes, or accept by hand: "
                     "the patch is at " +
                         (fs::canonical(ipc.data.path() / "arena-work") / id.get<std::string>() /
                          "contender-1.patch")
                             .string());
  EXPECT_FALSE(fs::exists(repo / "hello.txt"));

  auto discarded = ipc.call("agent_arena_discard", {{"id", id}});
  ASSERT_TRUE(discarded.is_object()) << discarded;
  EXPECT_EQ(discarded["state"], "discarded");
  for (const auto& c : discarded["contenders"])
    EXPECT_FALSE(fs::exists(c["worktree"].get<std::string>()));
  EXPECT_TRUE(
      fs::exists(ipc.data.path() / "arena-work" / id.get<std::string>() / "contender-1.patch"));
  EXPECT_EQ(ipc.call("agent_arena_discard", {{"id", id}}), discarded);
}

// `git worktree list --porcelain` of `dir`: each worktree's path, marked
// " prunable" when git would prune it.
std::vector<std::string> worktrees(const support::GitRepo& repo, const fs::path& dir) {
  std::vector<std::string> out;
  std::string text = repo.git_result({"worktree", "list", "--porcelain"}, dir).out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.starts_with("worktree ")) out.push_back(line.substr(9));
    if (line.starts_with("prunable") && !out.empty()) out.back() += " prunable";
    at = end + 1;
  }
  return out;
}

TEST(ArenaIpc, DiscardAfterTheProjectMoved) {
  Ipc ipc;
  support::GitRepo repo;
  const auto run_arena = [&](const fs::path& project, int channel) {
    ipc.local.on("POST", "/api/chat", Reply::json(ollama_done_reply()));
    ipc.local.on("POST", "/api/chat", Reply::json(ollama_done_reply()));
    auto id = ipc.start(request(project, two()), channel);
    EXPECT_TRUE(id.is_string()) << id;
    ipc.events_until(channel, "finished");
    return id;
  };
  const auto first = run_arena(repo.path(), 1);
  // A stale worktree of the user's own, which is not the arena's to prune.
  const fs::path mine = repo.path().parent_path() / "mine";
  repo.git({"worktree", "add", "-q", mine.string()});
  fs::remove_all(mine);
  const fs::path moved = repo.path().parent_path() / "moved";
  fs::rename(repo.path(), moved);
  ASSERT_TRUE(ipc.call("add_project", {{"path", moved.string()}}).is_object());

  auto discarded = ipc.call("agent_arena_discard", {{"id", first}});
  ASSERT_TRUE(discarded.is_object()) << discarded;
  EXPECT_EQ(discarded["state"], "discarded");
  EXPECT_EQ(discarded["cleanup_error"], nullptr);
  const auto left = worktrees(repo, moved);
  EXPECT_EQ(left, (std::vector<std::string>{fs::canonical(moved).string(),
                                            fs::weakly_canonical(mine).string() + " prunable"}));

  // Moved again and not added back: discarded all the same, with a note.
  const auto second = run_arena(moved, 2);
  const fs::path again = moved.parent_path() / "again";
  fs::rename(moved, again);
  discarded = ipc.call("agent_arena_discard", {{"id", second}});
  ASSERT_TRUE(discarded.is_object()) << discarded;
  EXPECT_EQ(discarded["state"], "discarded");
  const std::string admin = discarded["contenders"][0]["admin_dir"];
  EXPECT_EQ(discarded["cleanup_error"],
            "Git's record of contender 1's worktree was not found at " + admin +
                "; if the project moved, run `git worktree prune` in it.");
  for (const auto& c : discarded["contenders"])
    EXPECT_FALSE(fs::exists(c["worktree"].get<std::string>()));
}

TEST(ArenaIpc, StopEndsTheArenaAndAWaitingContenderNeverStarts) {
  Ipc ipc;
  support::GitRepo repo;
  ipc.local.on("POST", "/api/chat", Reply::hang());
  auto id = ipc.start(request(repo.path(), two()), 1);
  ASSERT_TRUE(id.is_string()) << id;
  ipc.events_until(1, "update");
  ipc.events_until(1, "update"); // contender 1 running
  EXPECT_EQ(ipc.start(request(repo.path(), two()), 2),
            "ERROR An arena is already running. Stop it or wait for it to finish.");
  EXPECT_EQ(ipc.call("agent_arena_stop", {{"id", id}}), nullptr);
  const Json arena = ipc.events_until(1, "finished").back()["arena"];
  EXPECT_EQ(arena["state"], "stopped");
  EXPECT_EQ(arena["contenders"][0]["status"], "stopped");
  EXPECT_EQ(arena["contenders"][1]["status"], "stopped");
  EXPECT_EQ(arena["contenders"][1]["run_id"], nullptr);
}

TEST(ArenaIpc, WithoutGitOnThePath) {
  support::TempDir bin;
  Ipc ipc({"PATH=" + bin.path().string()});
  support::TempDir plain;
  EXPECT_EQ(ipc.start(request(plain.path(), two()), 1),
            "ERROR Git is not installed (or is not on the PATH), and the Agent Arena needs it.");
}

} // namespace
