// Continuing and deleting runs from the phone: resuming with the narrowed
// configuration, following up through the runtime, deleting and clearing
// finished runs, the work thread, review and undo, a run's screenshot, and
// the harness list. Continued runs talk
// to the fake local model server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "agent/registry.h"
#include "agent/session.h"
#include "agent/view.h"
#include "phone.h"
#include "remote/server/agents.h"
#include "runs/store.h"
#include "store/commands.h"
#include "store/db.h"
#include "support/fake_server.h"
#include "support/git_repo.h"
#include "support/stored_run.h"
#include "threads/thread.h"

namespace {

using namespace std::chrono_literals;
using phone::error;
using support::Reply;
using A = types::Access;

// A paired phone, a git repository saved as a project and a fake model server. `repo` is declared
// before `home` and `name` because both take their value from its path.
struct Continuing : phone::Server {
  support::FakeOllama local;
  support::GitRepo repo;
  support::EnvGuard home{"HOME", repo.path().string()};
  std::string token = pair();
  std::string name = repo.path().filename().string();

  Continuing() {
    // Scripted replies first, then every run finishes at once.
    local.on_each("POST", "/api/chat", [](const support::Received&) {
      return Reply::json(support::FakeOllama::text_reply("DONE: ok"));
    });
    env.t.set("endpoint", local.url());
    // Runs are only continued in a project that is saved on the computer, so without this row the
    // resume tests would be refused with a 404.
    EXPECT_TRUE(store::add_project(*env.t.app.db, repo.path().string()));
  }
  // The runs work in the repository and call the model server, both members that are destroyed
  // after this body. Each unfinished run is stopped and then given up to 10 s (200 times 50 ms) to
  // end.
  ~Continuing() {
    // Every run started here ends before the fixture goes.
    for (const auto& summary : env.t.app.agents->list()) {
      auto found = env.t.app.agents->get(summary.id);
      if (found && !(*found)->finished.load()) (*found)->stop();
      for (int i = 0; found && i < 200 && !(*found)->finished.load(); ++i)
        std::this_thread::sleep_for(50ms);
    }
  }
  // A run with everything switched on that the phone must take away, so that `expect_narrowed` has
  // something to detect. Its 40 steps differ from each limit expected in the tests, which shows
  // that the limit does not come from the stored run.
  types::AgentConfig config() const {
    return {.project_path = repo.path().string(),
            .model = "tiny:1b",
            .objective = "write the notes",
            .access = A::Auto,
            .think = true,
            .max_steps = 40,
            .image_model = "sd",
            .library = types::AgentLibrary{.collections = {"books"}},
            .skills = {"tidy"},
            .mcp = true};
  }
  // A failed ASSERT leaves only this helper and not the test that called it; the test is marked as
  // failed but goes on.
  void store_run(const std::string& id, types::AgentConfig config, const std::string& state) {
    ASSERT_TRUE(support::store_run(env.t.app, id, std::move(config), state));
  }
  // Without a body none is sent at all, which is not the same as sending an empty object. The
  // resume requests use the first form.
  phone::Reply post(const std::string& path, std::optional<types::Json> body = std::nullopt) {
    return send({.method = "POST",
                 .path = path,
                 .headers = {phone::bearer(token)},
                 .body = body ? std::optional(types::dump(*body)) : std::nullopt});
  }
  // Takes the id of the new run from the reply and reads back the configuration that run really
  // has. If there is no such run, the failure is recorded and a default configuration lets the
  // test go on.
  types::AgentConfig config_of(const phone::Reply& reply) {
    auto view = agent::run_view(env.t.app, reply.json()["id"].get<std::string>());
    EXPECT_TRUE(view) << reply.body;
    return view ? view->config : types::AgentConfig{};
  }
  // The row has to match in full, but it may be anywhere in the log, so rows written by the run
  // itself do not disturb the check.
  bool logged(const std::string& row) {
    auto rows = env.activity();
    return std::find(rows.begin(), rows.end(), row) != rows.end();
  }
};

// A run continued from the phone has no thinking, tool servers, skills,
// library or image model.
void expect_narrowed(const types::AgentConfig& config) {
  EXPECT_FALSE(config.think);
  EXPECT_FALSE(config.mcp);
  EXPECT_TRUE(config.skills.empty());
  EXPECT_FALSE(config.library);
  EXPECT_FALSE(config.image_model);
}

TEST(PhoneResume, Refusals) {
  Continuing s;
  // Each stored run breaks one rule and meets the others. This one is stopped and has a model and
  // a saved project, so only its harness can be the reason for the refusal.
  auto codex = s.config();
  codex.harness = types::Harness::Codex;
  s.store_run("codex", codex, "stopped");
  s.store_run("done", s.config(), "done");
  auto blank = s.config();
  blank.model = "  ";
  s.store_run("blank", blank, "stopped");
  auto elsewhere = s.config();
  // A folder that was never added as a project, so the run is refused although it could otherwise
  // go on.
  elsewhere.project_path = "/tmp";
  s.store_run("elsewhere", elsewhere, "stopped");
  struct Case {
    std::string id;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"nope", 404, "No agent session with id nope."},
      {"codex", 400,
       "The phone can only resume runs of the built-in harness. Resume this one on the computer."},
      {"done", 400, "A run that is done cannot be resumed."},
      {"blank", 400, "Choose a model first."},
      {"elsewhere", 404, "That project is not saved on the computer."},
  };
  for (const auto& c : cases) {
    auto reply = s.post("/api/agents/" + c.id + "/resume");
    EXPECT_EQ(reply.status, c.status) << c.id;
    EXPECT_EQ(reply.body, error(c.text)) << c.id;
  }
  // The registry stays empty, so a refusal comes before a session is created.
  EXPECT_EQ(s.env.t.app.agents->list().size(), 0u);
}

TEST(PhoneResume, TheRunGoesOnNarrowed) {
  Continuing s;
  // The defaults decide over the stored run. Its automatic access becomes `ask`, and the limit is
  // the default's 9999 cut down to 500, not the run's own 40.
  s.env.t.set("agent_defaults", {{"access", "ask"}, {"max_steps", 9999}});
  s.store_run("auto", s.config(), "stopped");
  auto reply = s.post("/api/agents/auto/resume");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The continued run gets an id of its own, and the phone has to follow that one from here on.
  EXPECT_NE(reply.json()["id"], "auto");
  const auto config = s.config_of(reply);
  EXPECT_EQ(config.access, A::Ask);
  EXPECT_EQ(config.max_steps, 500u);
  expect_narrowed(config);
  EXPECT_EQ(config.model, "tiny:1b");
  EXPECT_TRUE(s.logged(fmt::format("info remote [Pixel] resumed an agent on {}", s.name)));
  // A run is continued once.
  auto again = s.post("/api/agents/auto/resume");
  EXPECT_EQ(again.body, error("This run was already resumed."));

  auto read_only = s.config();
  read_only.access = A::ReadOnly;
  s.store_run("ro", read_only, "failed");
  // Without defaults the step limit is 25, again not the 40 of the stored run, while its read-only
  // access is kept and not widened.
  s.env.t.set("agent_defaults", types::Json::object());
  auto second = s.post("/api/agents/ro/resume");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(s.config_of(second).access, A::ReadOnly);
  EXPECT_EQ(s.config_of(second).max_steps, 25u);
}

TEST(PhoneFollowUp, ContinuesThroughTheRuntime) {
  Continuing s;
  s.env.t.set("agent_defaults", {{"access", "ask"}, {"max_steps", 7}});
  s.store_run("r1", s.config(), "done");
  // The outer braces make the optional, the next pair the Json object and the inner pair its one
  // field. The 5000 characters are over the limit of 4000.
  auto too_long = s.post("/api/agents/r1/follow-up", {{{"instruction", std::string(5000, 'x')}}});
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(too_long.body, error("That request is too long (over 4000 characters). Shorten it."));

  // The refused request above did not use up the run: the same run can still be followed up here.
  auto reply = s.post("/api/agents/r1/follow-up", {{{"instruction", "make it blue"}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.json()["id"], "r1");
  const auto config = s.config_of(reply);
  EXPECT_EQ(config.access, A::Ask);
  EXPECT_EQ(config.max_steps, 7u);
  expect_narrowed(config);
  // Searched for and not compared whole, as the objective of a follow-up may hold more than the
  // new instruction.
  EXPECT_NE(config.objective.find("make it blue"), std::string::npos);
  EXPECT_TRUE(s.logged("info remote asked an agent for changes · from phone (Pixel)"));

  // Just one follow-up is allowed for each run, so a conversation stays a single chain and the
  // next request has to name the newest run.
  auto again = s.post("/api/agents/r1/follow-up", {{{"instruction", "and green"}}});
  EXPECT_EQ(again.body,
            error("This run was already continued. Ask in the newest run of the conversation."));
}

TEST(PhoneDelete, OneRunAndABatch) {
  Continuing s;
  auto del = [&](const std::string& target) {
    return s.send({.method = "DELETE", .path = target, .headers = {phone::bearer(s.token)}});
  };
  EXPECT_EQ(del("/api/agents/arena:1").body, error("That is not a run id."));
  s.store_run("d1", s.config(), "done");
  // The refusal leaves the run in place, which the successful delete of `d1` further down relies
  // on.
  EXPECT_EQ(del("/api/agents/d1?remove_copy=1").status, 400);
  // A session put into the registry by hand and left waiting for an approval. As `finished` is not
  // set, it counts as still working, and both the single delete and the batch must leave it alone.
  auto live = agent::Session::create("w1", s.config(), s.repo.path().string(), nullptr);
  live->emit(types::AgentEvent{types::AgentEvent::Status{.state = "waiting_approval"}});
  s.env.t.app.agents->insert(live);
  auto working = del("/api/agents/w1");
  EXPECT_EQ(working.status, 400);
  EXPECT_EQ(working.body, error("This run is still working. Stop it first."));

  auto deleted = del("/api/agents/d1");
  EXPECT_EQ(deleted.body, R"({"ok":true})");
  EXPECT_TRUE(s.logged("info remote deleted an agent run · from phone (Pixel)"));
  EXPECT_EQ(s.send({.path = "/api/agents/d1", .headers = {phone::bearer(s.token)}}).status, 404);

  std::vector<std::string> many(201, "x");
  auto too_many = s.post("/api/agents/clear-finished", types::Json{{"ids", many}});
  EXPECT_EQ(too_many.body, error("That is too many runs at once."));
  // An empty list is no error: it deletes nothing, answers with zero and still writes its log row.
  auto none = s.post("/api/agents/clear-finished", types::Json{{"ids", types::Json::array()}});
  EXPECT_EQ(none.body, R"({"deleted":0,"skipped":[]})");
  EXPECT_TRUE(s.logged("info remote cleared 0 finished runs · from phone (Pixel)"));
  s.store_run("d2", s.config(), "done");
  // `d2` is named twice but counted once, and its second mention is not reported as skipped. The
  // two that cannot be deleted are listed in the order they were sent, each with its own reason,
  // and they do not stop the rest.
  auto batch =
      s.post("/api/agents/clear-finished", types::Json{{"ids", {"d2", "w1", "d2", "nope"}}});
  EXPECT_EQ(batch.body, R"({"deleted":1,"skipped":[{"id":"w1","reason":"This run is still )"
                        R"(working."},{"id":"nope","reason":"Not available from the phone."}]})");
  EXPECT_TRUE(s.logged("info remote cleared 1 finished run · from phone (Pixel)"));
  // Without this the fixture's destructor would take the session for a running one, stop it and
  // wait up to 10 s for it to finish.
  live->finished.store(true);
}

TEST(PhoneApprovals, AWaitingWriteIsListedAndAllowed) {
  Continuing s;
  // The first answer of the model asks for a file to be written, and the fixture's standing answer
  // then ends the run. The run pauses between the two until the phone has decided.
  s.local.on("POST", "/api/chat",
             Reply::json(support::FakeOllama::call_reply("write_file",
                                                         {{"path", "x.txt"}, {"content", "hi"}})));
  auto list = [&] {
    return s.send({.path = "/api/approvals", .headers = {phone::bearer(s.token)}}).json();
  };
  EXPECT_EQ(list(), types::Json::array());
  const auto project_id = remote::server::project_list(s.env.t.app).value().at(0).id;
  auto started = s.post("/api/agents", types::Json{{"project_id", project_id},
                                                   {"model", "tiny:1b"},
                                                   {"objective", "write the file"}});
  ASSERT_EQ(started.status, 200) << started.body;
  types::Json items;
  // The run gets to its tool call on its own time after the start was answered, so the list is
  // fetched again until it has an entry, for up to about 5 s.
  for (int i = 0; i < 100 && (items = list()).empty(); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["kind"], "agent");
  EXPECT_EQ(items[0]["tool"], "write_file");
  // Kept for the second attempt below: the same answer sent twice must give a 409 and not approve
  // anything again.
  const types::Json answer = {{"id", items[0]["id"]}, {"allow", true}};
  EXPECT_EQ(s.post("/api/approvals/resolve", answer).body, R"({"ok":true})");
  EXPECT_TRUE(s.logged("info remote [Pixel] approved write_file (Agent · write the file)"));
  // The reply to the approval does not wait for the write, which the run does afterwards, so the
  // file is polled for up to about 5 s.
  for (int i = 0; i < 100 && !std::filesystem::exists(s.repo / "x.txt"); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(std::filesystem::exists(s.repo / "x.txt"));
  auto again = s.post("/api/approvals/resolve", answer);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, error("That approval was already answered."));
}

TEST(PhoneScreenshot, TheNewestPictureOfTheRun) {
  Continuing s;
  s.store_run("shot1", s.config(), "done");
  auto get = [&] {
    return s.send({.path = "/api/agents/shot1/screenshot", .headers = {phone::bearer(s.token)}});
  };
  auto none = get();
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, error("No screenshot yet."));
  // The folder of a run's pictures is named by its id. Before it exists the request gives a 404,
  // as just checked.
  const auto dir = s.env.t.app.data_dir / "previews" / "shot1";
  std::filesystem::create_directories(dir);
  support::write_file(dir / "1700000000000.png", "\x89PNG one");
  // This name has the higher number, yet the other picture is sent: an extension in capitals is
  // passed over.
  support::write_file(dir / "1800000000000.PNG", "capitals");
  auto one = get();
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, "\x89PNG one");
  EXPECT_EQ(one.header("content-type"), "image/png");
  EXPECT_EQ(one.header("cache-control"), "no-store");
  // One byte more than 12 MiB (12 * 1024 * 1024 = 12,582,912). It is now the newest picture, and
  // the answer is an error, not a quiet return to the older one that would fit.
  support::write_file(dir / "1700000005000.png", std::string(12'582'913, 'p'));
  EXPECT_EQ(get().body, error("That screenshot is too large to send."));
  std::filesystem::remove_all(dir);
  support::TempDir outside;
  support::write_file(outside / "1700000000000.png", "elsewhere");
  // The run's folder is now a link to a place outside the previews, so the name looks right while
  // the file lies elsewhere. The real folder had to be removed first to make room for the link.
  std::filesystem::create_directory_symlink(outside.path(), dir);
  EXPECT_EQ(get().body, error("Refusing to read a screenshot outside the previews folder."));
}

TEST(PhoneThread, ReadAndCarefulRemoval) {
  Continuing s;
  s.store_run("t1", s.config(), "done");
  s.store_run("t2", s.config(), "done");
  auto get = [&](const std::string& id) {
    return s.send({.path = "/api/agents/" + id + "/thread", .headers = {phone::bearer(s.token)}});
  };
  auto remove = [&](const std::string& id, std::optional<types::Json> body) {
    return s.send({.method = "POST",
                   .path = "/api/agents/" + id + "/thread/remove",
                   .headers = {phone::bearer(s.token)},
                   .body = body ? std::optional(types::dump(*body)) : std::nullopt});
  };
  // A run that exists but has no branch copy is answered with a plain null and not with an error.
  EXPECT_EQ(get("t1").body, "null");
  EXPECT_EQ(remove("nope", types::Json{{"force", true}}).body, error("Do this on your computer."));
  EXPECT_EQ(remove("t1", std::nullopt).body, error("This run has no branch copy."));

  auto prepared = threads::prepare("git", *s.env.t.app.db, s.env.t.app.data_dir, "t2",
                                   s.repo.path().string(), "notes");
  ASSERT_TRUE(prepared) << prepared.error();
  {
    // The block ends the database lock before the next request, which the server has to answer
    // from the same database.
    auto db = s.env.t.app.db->lock();
    ASSERT_TRUE(threads::insert(db.conn(), prepared->thread));
  }
  EXPECT_EQ(get("t2").json()["branch"], prepared->thread.branch);
  // An uncommitted file makes the copy dirty. Without `force` it must then stay, and the answer
  // says why instead of reporting a failure.
  support::write_file(std::filesystem::path(prepared->thread.path) / "wip.txt", "wip");
  auto kept = remove("t2", types::Json::object());
  EXPECT_EQ(kept.body, R"({"removed":false,"dirty":true,"message":"This copy has unshipped )"
                       R"(changes: ship them or undo them first."})");
  // The log row belongs to a removal that took place; the attempt that kept the copy leaves none.
  EXPECT_FALSE(s.logged("info remote removed an agent's working copy · from phone (Pixel)"));
  std::filesystem::remove(std::filesystem::path(prepared->thread.path) / "wip.txt");
  // With the file gone the copy has nothing left to lose, so it is removed even though no body and
  // no `force` is sent.
  auto removed = remove("t2", std::nullopt);
  EXPECT_EQ(removed.json()["removed"], true) << removed.body;
  EXPECT_TRUE(s.logged("info remote removed an agent's working copy · from phone (Pixel)"));
}

TEST(PhoneReview, HunksAndTheirUndo) {
  Continuing s;
  support::write_file(s.repo / "hello.txt", "hello\n");
  support::write_file(s.repo / ".env", "KEY=1\n");
  {
    auto config = s.config();
    // The run is written to the store step by step, first the run and then one event for each
    // file, numbered from 0. Those events are what tie the two files to this run.
    types::AgentSessionSummary summary{.id = "rv",
                                       .project_path = config.project_path,
                                       .state = "done",
                                       .started_at = runs::now()};
    auto db = s.env.t.app.db->lock();
    ASSERT_TRUE(runs::apply(db.conn(), runs::Op::Create{.config = config, .summary = summary}));
    std::int64_t seq = 0;
    for (const std::string path : {"hello.txt", ".env"})
      ASSERT_TRUE(runs::apply(
          db.conn(),
          runs::Op::Event{.run_id = "rv",
                          .seq = seq++,
                          .at = runs::now(),
                          .event = types::AgentEvent::FileChanged{.path = path, .kind = "created"},
                          .summary = summary}));
  }
  auto review = s.send({.path = "/api/agents/rv/review", .headers = {phone::bearer(s.token)}});
  ASSERT_EQ(review.status, 200) << review.body;
  types::Json hello, env;
  const auto listed = review.json();
  // Whatever is not `hello.txt` lands in `env`, so the check of its path afterwards also shows
  // that the second file was listed.
  for (const auto& file : listed["files"])
    (file["path"] == "hello.txt" ? hello : env) = file;
  ASSERT_EQ(hello["hunks"].size(), 1u) << review.body;
  EXPECT_EQ(env["path"], ".env");
  // The file is named in the review, but its contents are held back.
  EXPECT_TRUE(env["hunks"].empty());

  // The hunk is named by its number and by the hash from the review just read, so an undo applies
  // only to the text the user has seen.
  types::Json undo = {
      {"file", "hello.txt"}, {"hunk_id", 0}, {"hunk_hash", hello["hunks"][0]["hash"]}};
  // The run created this file, so undoing its only hunk means deleting it. That takes a second
  // request with `confirm_delete`, and until then the file stays.
  EXPECT_EQ(s.post("/api/agents/rv/review/undo", undo).body,
            error("Undoing this hunk deletes hello.txt, which this run created. Confirm to delete "
                  "it."));
  undo["confirm_delete"] = true;
  EXPECT_EQ(s.post("/api/agents/rv/review/undo", undo).body,
            R"({"path":"hello.txt","hunk":0,"deleted_file":true})");
  EXPECT_FALSE(std::filesystem::exists(s.repo / "hello.txt"));
  EXPECT_TRUE(s.logged("info remote undid a change in hello.txt · from phone (Pixel)"));
  // The very same request again: the file is gone, so the hunk with this hash no longer exists and
  // the undo is refused.
  EXPECT_EQ(s.post("/api/agents/rv/review/undo", undo).body,
            error("This change moved on since you opened the review. Reopen REVIEW CHANGES and "
                  "try again."));
  // The hash still belongs to the other file, yet the answer is about key files. The path is
  // therefore refused before the hunk is compared, and a confirmed deletion does not get round
  // that.
  undo["file"] = ".env";
  EXPECT_EQ(s.post("/api/agents/rv/review/undo", undo).body,
            error("Keys and .env files are not shown on the phone. Open them on your computer."));
  EXPECT_TRUE(std::filesystem::exists(s.repo / ".env"));
}

TEST(PhoneReads, Harnesses) {
  Continuing s;
  auto reply = s.send({.path = "/api/harnesses", .headers = {phone::bearer(s.token)}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto list = reply.json();
  ASSERT_EQ(list.size(), 8u);
  const std::vector<std::string> ids = {"vessric", "claude",   "codex", "gemini",
                                        "cursor",  "opencode", "grok",  "antigravity"};
  // The order of the list is fixed and the set of keys is exact, so a field added on the server
  // has to be added here too.
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::vector<std::string> keys;
    for (auto& [key, value] : list[i].items())
      keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"experimental", "harness", "installed", "name", "path"}));
    EXPECT_EQ(list[i]["harness"], ids[i]);
    // True for the last four entries, at 4 to 7.
    EXPECT_EQ(list[i]["experimental"], i >= 4);
    // The path is null for the installed harness as well, so the phone never learns where a
    // program lies on the computer.
    EXPECT_TRUE(list[i]["path"].is_null());
  }
  // Only the built-in harness can be expected on any machine; whether the others are installed
  // depends on the computer running the test.
  EXPECT_EQ(list[0]["installed"], true);
  EXPECT_EQ(list[0]["name"], "Corvanthis");
  EXPECT_EQ(list[1]["name"], "Claude Code");
}

} // namespace
