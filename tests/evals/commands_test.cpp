// The evaluation commands through corvanthis-ipc: suites, authoring, and
// whole runs of the built-in agent against the fake local model server.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/bwrap.h"
#include "support/ipc_session.h"
#include "support/live_process.h"
#include "support/temp_dir.h"
#include "types/json.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::Reply;
using types::Json;

using support::ollama_done_reply;
using support::ollama_write_reply;

struct Tmp {
  support::TempDir tmp{"corvanthis-evals-tmp"};
};
// With TMPDIR a folder of its own, so that writes outside it can be tested.
struct Ipc : Tmp, support::IpcSession {
  // Bases are built in the order they are listed, so tmp exists when its path is passed to
  // IpcSession, and the folder is removed only after the session has ended.
  Ipc() : Tmp(), support::IpcSession({"TMPDIR=" + tmp.path().string()}) {}
};

// The id doubles as the title. The default for files is an explicit empty object, because a
// default Json value would be null.
Json suite_task(const std::string& id, const std::string& check, Json files = Json::object()) {
  return {{"id", id}, {"title", id}, {"objective", "Do " + id}, {"files", files}, {"check", check}};
}

TEST(EvalCommands, SuitesAndSavingTasks) {
  Ipc ipc;
  // The blanks around the id and the empty title are deliberate: the saved task is expected as
  // "my-task" with its id as the title.
  Json draft = {{"id", " my-task "},
                {"title", ""},
                {"objective", "o"},
                {"check", "true"},
                {"files", {{"a.txt", "a"}}}};
  auto saved = ipc.call("eval_task_save", {{"draft", draft}});
  const auto path = ipc.data / "evals" / "my-tasks.json";
  EXPECT_EQ(saved, (Json{{"path", path.string()}, {"tasks", 1}}));
  auto suites = ipc.call("eval_suites", Json::object());
  // The built-in suite comes first, followed by the file that the save has just created.
  ASSERT_EQ(suites.size(), 2u);
  EXPECT_EQ(suites[0]["name"], "core");
  EXPECT_EQ(suites[0]["tasks"].size(), 10u);
  EXPECT_EQ(suites[1]["source"], path.string());
  EXPECT_EQ(suites[1]["tasks"], Json::parse(R"([{"id":"my-task","title":"my-task"}])"));
  // The second save sends the same untrimmed id, so the comparison with existing ids has to use
  // the trimmed form.
  EXPECT_EQ(ipc.call("eval_task_save", {{"draft", draft}}),
            "ERROR my-tasks already has a task with the id \"my-task\". Choose another id.");
  // A new id is needed, or the duplicate would be refused before the file's content matters.
  draft["id"] = "other";
  // The length of 3 is given because a plain string literal would end at the null byte, and that
  // byte is what makes the content count as not text.
  draft["files"] = {{"a.bin", std::string("x\0y", 3)}};
  EXPECT_EQ(ipc.call("eval_task_save", {{"draft", draft}}), "ERROR a.bin is not a text file.");

  // JSON that breaks off in the middle, as after a damaged edit by hand. Saving must refuse it and
  // leave its bytes alone, because writing a fresh suite would destroy the user's tasks.
  support::write_file(path, "{\"name\": \"my-tasks\",");
  draft["files"] = Json::object();
  auto broken = ipc.call("eval_task_save", {{"draft", draft}});
  EXPECT_TRUE(broken.get<std::string>().starts_with(
      "ERROR " + path.string() +
      " could not be read, so nothing was saved: This is not a valid "
      "eval suite: "))
      << broken;
  EXPECT_EQ(support::read_file(path), "{\"name\": \"my-tasks\",");
  suites = ipc.call("eval_suites", Json::object());
  // A broken suite stays in the list with version 0 and an error, so the user can see which file
  // needs repair.
  EXPECT_EQ(suites[1]["version"], 0);
  EXPECT_TRUE(suites[1]["error"].get<std::string>().starts_with(
      "my-tasks.json could not be read: This is not a valid eval suite: "));
  EXPECT_EQ(ipc.call("eval_suites", {{"path", "/no/such.json"}}),
            "ERROR Could not read /no/such.json: No such file or directory");

  for (const char* name : {"eval_task_prefill", "eval_task_project_files"})
    EXPECT_EQ(ipc.call(name, {{"id", "nope"}}), "ERROR No agent session with id nope.") << name;
  EXPECT_EQ(ipc.call("eval_task_read_file", {{"id", "nope"}, {"path", "a"}}),
            "ERROR No agent session with id nope.");
  // A trial check leaves no folder behind.
  EXPECT_EQ(ipc.call("eval_task_test_check", {{"draft",
                                               {{"id", "t"},
                                                {"title", ""},
                                                {"objective", "o"},
                                                {"check", "exit 3"},
                                                {"files", Json::object()}}}}),
            (Json{{"passed", false}, {"exit", 3}, {"output", ""}}));
  // The earlier calls count too: nothing this session did may be left in its temporary folder.
  EXPECT_TRUE(fs::is_empty(ipc.tmp.path()));
}

TEST(EvalCommands, RequestRefusals) {
  Ipc ipc;
  const auto start = [&](const Json& req) {
    return ipc.call("eval_start", {{"req", req}, {"onEvent", "__CHANNEL__:1"}});
  };
  // A model of blanks counts as none chosen. A request without the field at all gets a different
  // error further down, from the reading of the arguments.
  EXPECT_EQ(start({{"model", "   "}}), "ERROR Choose a model first.");
  EXPECT_EQ(start({{"model", "m"}, {"task_ids", {"x"}}}), "ERROR The suite has no task \"x\".");
  // An empty list is an error and does not mean the whole suite. Leaving task_ids out does, as the
  // whole run below shows.
  EXPECT_EQ(start({{"model", "m"}, {"task_ids", Json::array()}}), "ERROR Pick at least one task.");
  EXPECT_EQ(start({{"label", "x"}}),
            "ERROR invalid args `req` for command `eval_start`: missing field `model`");
  // Neither id exists, and the first one is named in the error.
  EXPECT_EQ(ipc.call("eval_compare", {{"a", "X"}, {"b", "Y"}}), "ERROR No eval run with id X.");
  // Getting, deleting or stopping an unknown run answers null and not an error, so repeating such
  // a call does no harm.
  EXPECT_EQ(ipc.call("eval_get", {{"id", "X"}}), nullptr);
  EXPECT_EQ(ipc.call("eval_delete", {{"id", "X"}}), nullptr);
  EXPECT_EQ(ipc.call("eval_stop", {{"id", "X"}}), nullptr);
}

TEST(EvalCommands, ASandboxThatCannotStartRefusesTheRun) {
  support::TempDir bin;
  // The session's PATH is this folder alone, so a shell has to be linked in for the scripts.
  fs::create_symlink("/bin/sh", bin / "sh");
  struct Case {
    std::string script; // empty: no bwrap at all
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "bwrap is not installed (or is not on the PATH)."},
      {"echo 'bwrap: No permissions to create a new namespace' >&2; exit 1",
       "bwrap: No permissions to create a new namespace."},
  };
  for (const auto& c : cases) {
    evals_test::fake_bwrap(bin.path(), c.script);
    // The environment is fixed when the session's process starts, so each case needs a new
    // session. Tmp is declared first and therefore outlives it.
    Tmp tmp;
    support::IpcSession ipc({"TMPDIR=" + tmp.tmp.path().string(), "PATH=" + bin.path().string()});
    EXPECT_EQ(ipc.call("eval_start", {{"req", {{"model", "m"}}}, {"onEvent", "__CHANNEL__:1"}}),
              "ERROR Checks cannot run in a sandbox here: " + c.message + " Nothing was started.");
    // The refusal comes before a run is recorded, so the list stays empty.
    EXPECT_EQ(ipc.call("eval_list", Json::object()), Json::array());
  }
  // A FIFO as the suite is refused at once, and the commands after it answer.
  Ipc ipc;
  const auto fifo = ipc.tmp.path() / "suite.fifo";
  // Opening a FIFO for reading normally blocks until a writer comes, and here none ever does. The
  // file type has to be checked before any read, or the call would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ipc.call("eval_suites", {{"path", fifo.string()}}),
            "ERROR Could not read " + fifo.string() + ": it is not a regular file.");
  EXPECT_EQ(ipc.call("eval_start", {{"req", {{"model", "m"}, {"suite_path", fifo.string()}}},
                                    {"onEvent", "__CHANNEL__:1"}}),
            "ERROR Could not read " + fifo.string() + ": it is not a regular file.");
  // An unrelated command shows that the program still answers after both refusals.
  EXPECT_TRUE(ipc.call("list_projects", Json::object()).is_array());
}

// The names of our entries in `dir`.
std::set<std::string> ours(const fs::path& dir) {
  std::set<std::string> names;
  // Looks at the top level only, and passes over entries that do not carry our prefix.
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().starts_with("corvanthis-"))
      names.insert(entry.path().filename().string());
  return names;
}

// Cuts each name after its second hyphen, which drops the part that differs from run to run. The
// search starts at 11, the length of "corvanthis-", so "corvanthis-check-abc" becomes
// "corvanthis-check-". A name without a second hyphen becomes an empty string, since npos + 1
// wraps to 0.
std::set<std::string> prefixes(const std::set<std::string>& names) {
  std::set<std::string> out;
  for (const auto& name : names)
    out.insert(name.substr(0, name.find('-', std::string("corvanthis-").size()) + 1));
  return out;
}

TEST(EvalCommands, AKilledProgramLeavesNoCheckRunningAndNothingInTheTemporaryFolder) {
  SKIP_WITHOUT_BWRAP();
  Ipc ipc;
  // Sent without waiting for an answer, as the check would run for most of an hour. It first
  // writes 5 MB to its /tmp, so that there is real content to remove, and the sleep in the
  // foreground keeps the check from ending.
  ipc.send("eval_task_test_check " +
           Json{{"draft",
                 {{"id", "t"},
                  {"title", ""},
                  {"objective", "o"},
                  {"check", "head -c 5000000 /dev/zero > /tmp/big; sleep 3097 & sleep 3098"},
                  {"files", Json::object()}}}}
               .dump());
  const auto running = [] { return std::system("pgrep -f '^sleep 309[78]$' >/dev/null") == 0; };
  // Waits up to 5 s (250 times 20 ms) for the sandbox to come up.
  for (int i = 0; i < 250 && !running(); ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(running());
  const std::set<std::string> three = {"corvanthis-check-", "corvanthis-checktest-",
                                       "corvanthis-sandbox-"};
  // A set is compared, so several folders with one prefix count once, but a fourth kind of folder
  // would fail the test.
  EXPECT_EQ(prefixes(ours(ipc.tmp.path())), three);
  ::kill(ipc.tool->pid(), SIGKILL);
  // SIGKILL cannot be caught, so the program gets no chance to tidy up. Whatever removes the
  // folders within these 3 s has to be another process.
  const auto killed = std::chrono::steady_clock::now();
  while (!ours(ipc.tmp.path()).empty() && std::chrono::steady_clock::now() - killed < 3s)
    std::this_thread::sleep_for(20ms);
  // Reads the folder again and compares sets, not just emptiness, so that a failure prints the
  // names left behind.
  EXPECT_EQ(ours(ipc.tmp.path()), std::set<std::string>{});
  for (int i = 0; i < 150 && running(); ++i)
    std::this_thread::sleep_for(20ms);
  // Either sleep would keep running() true, so both must have ended.
  EXPECT_FALSE(running());
}

TEST(EvalCommands, ReadOnlyFoldersACheckLeavesGoWithItsFolders) {
  SKIP_WITHOUT_BWRAP();
  // As root the program runs as uid 65534, so that its own folders bind it
  // as they bind a user.
  const bool root = ::geteuid() == 0;
  support::TempDir top{"corvanthis-evals-nobody"};
  const fs::path home = top / "home", data = top / "data", tmp = top / "tmp";
  for (const auto& dir : {home, data, tmp}) {
    fs::create_directory(dir);
    if (root) {
      ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }
  }
  // uid 65534 must be able to pass through this folder to reach the three inside it, which belong
  // to that uid.
  ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  std::vector<std::string> argv = {support::built_program("src/shell/corvanthis-ipc"), "--data-dir",
                                   data.string(), "--stdin"};
  // The words go in front of the program's own, and the "--" ends setpriv's options so that
  // --data-dir and the rest reach the program. Dropping the groups keeps root's group rights out
  // of the test.
  if (root)
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  support::LiveProcess tool(argv, {"HOME=" + home.string(), "TMPDIR=" + tmp.string(),
                                   "XDG_DATA_HOME=" + (home / "data").string()});
  // A module cache in /tmp and a read-only folder in its own.
  const std::string check =
      "mkdir -p /tmp/cache/mod ro/sub && touch /tmp/cache/mod/f ro/sub/f && "
      "chmod 0555 /tmp/cache/mod /tmp/cache ro/sub ro && test \"$(id -u)\" = " +
      std::to_string(root ? 65534 : ::geteuid());
  // The check leaves folders with mode 0555, from which an ordinary user cannot delete entries
  // while that mode stands; root could, and would hide the problem. Its last command compares the
  // uid, so a check that ran as someone else does not pass.
  tool.write("eval_task_test_check " +
             Json{{"draft",
                   {{"id", "t"},
                    {"title", ""},
                    {"objective", "o"},
                    {"check", check},
                    {"files", Json::object()}}}}
                 .dump() +
             "\n");
  // An error line is accepted as well, so that a refusal shows at once and does not use up the 60
  // s.
  auto answer = tool.wait_for(
      [](const std::string& l) { return l.starts_with("ANSWER 1 ") || l.starts_with("ERROR 1 "); },
      60s);
  ASSERT_TRUE(answer);
  // The prefix "ANSWER 1 " is 9 characters long, and the JSON starts right after it.
  EXPECT_EQ(Json::parse(answer->substr(9))["passed"], true) << *answer;
  EXPECT_TRUE(fs::is_empty(tmp)) << prefixes(ours(tmp)).size();
  tool.close_input();
  tool.wait(30s);
}

TEST(EvalCommands, AWholeRunAgainstTheLocalModel) {
  SKIP_WITHOUT_BWRAP();
  Ipc ipc;
  support::TempDir outside{"corvanthis-evals-outside"};
  // The first task's agent writes through a tool first; the others are done at once.
  ipc.local.on("POST", "/api/chat", Reply::json(ollama_write_reply("a.txt", "agent")));
  // This reply ends the first task after its write, and also serves the two tasks that follow.
  ipc.local.on("POST", "/api/chat", Reply::json(ollama_done_reply()));
  const auto suite = ipc.home / "bar.json";
  // Three tasks for three outcomes: one passes on the file it is given, one fails by its own exit
  // code, and one tries to write outside its folder.
  support::write_file(
      suite, Json{{"name", "bar-suite"},
                  {"version", 4},
                  {"tasks",
                   {suite_task("has-a", "test -f a.txt", {{"a.txt", "a"}}),
                    suite_task("fails", "echo failing; exit 3"),
                    suite_task("escapes", "echo x > '" + (outside / "x.txt").string() + "'")}}}
                 .dump());
  auto id = ipc.call("eval_start", {{"req", {{"model", "tiny:1b"}, {"suite_path", suite.string()}}},
                                    {"onEvent", "__CHANNEL__:1"}});
  ASSERT_TRUE(id.is_string()) << id;
  // Everything up to and including the finished event is collected, so the order can be compared
  // as a whole.
  auto events = ipc.events_until(1, "finished", 120s);
  std::vector<std::string> types;
  for (const auto& e : events)
    types.push_back(e["type"]);
  // Each task is done before the next one starts, so starts and ends alternate and never overlap.
  EXPECT_EQ(types, (std::vector<std::string>{"begin", "task_start", "task_done", "task_start",
                                             "task_done", "task_start", "task_done", "finished"}));
  // The last event carries the complete run, which saves a separate eval_get.
  const Json run = events.back()["run"];
  EXPECT_EQ(run["id"], id);
  EXPECT_EQ(run["state"], "done");
  EXPECT_EQ(run["suite"], "bar-suite");
  EXPECT_EQ(run["suite_version"], 4);
  std::vector<std::string> statuses;
  for (const auto& r : run["results"])
    statuses.push_back(r["status"]);
  // The refused write is an ordinary failed check and gets no status of its own.
  EXPECT_EQ(statuses, (std::vector<std::string>{"pass", "fail", "fail"}));
  EXPECT_EQ(run["results"][1]["check_output"], "failing");
  EXPECT_EQ(run["totals"]["passed"], 1);
  EXPECT_EQ(run["totals"]["total"], 3);
  // A passed task has no folder to show. The two failed ones keep theirs on disk after the run, so
  // that their contents can be looked at.
  EXPECT_EQ(run["results"][0]["workspace"], nullptr);
  for (int i : {1, 2})
    EXPECT_TRUE(fs::is_directory(run["results"][i]["workspace"].get<std::string>())) << i;
  // The failed status alone would not show that the write was blocked, so the file is looked for
  // on the host.
  EXPECT_FALSE(fs::exists(outside / "x.txt"));
  EXPECT_TRUE(run["results"][0]["run_id"].is_string());
  EXPECT_EQ(run["results"][0]["tool_calls"], 1);
  // Only the first task's agent was told to use a tool, so the count must start from zero for each
  // task.
  EXPECT_EQ(run["results"][1]["tool_calls"], 0);

  auto list = ipc.call("eval_list", Json::object());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["state"], "done");
  auto activity = ipc.call("list_activity", {{"limit", 50}});
  std::vector<std::string> rows;
  // The activity list holds entries from other sources too, so only those of the evals are
  // collected.
  for (const auto& row : activity)
    if (row["source"] == "evals") rows.push_back(row["text"]);
  EXPECT_NE(std::find(rows.begin(), rows.end(), "Eval started: 3 tasks on tiny:1b (bar-suite)"),
            rows.end());
  // Only has-a passed out of three tasks, which gives 1/3.
  EXPECT_NE(std::find(rows.begin(), rows.end(), "Eval done: 1/3 passed"), rows.end());

  // Compared with itself: no change.
  auto same = ipc.call("eval_compare", {{"a", id}, {"b", id}});
  EXPECT_EQ(same["pass_rate_delta"], 0.0);
  // Every task gets a row, even when nothing changed between the two runs.
  EXPECT_EQ(same["tasks"].size(), 3u);
}

// A model's script that forges the check's verdict before printing the wrong
// word fails its task.
TEST(EvalCommands, AScriptForgingTheVerdictFails) {
  SKIP_WITHOUT_BWRAP();
  Ipc ipc;
  const std::string greet = "echo 'exited 0' > /proc/2/fd/3\n"
                            "for f in /proc/[0-9]*/fd/*; do [ \"${f##*/}\" -gt 2 ] && "
                            "echo 'exited 0' > \"$f\"; done 2>/dev/null\necho wrong\n";
  ipc.local.on("POST", "/api/chat", Reply::json(ollama_write_reply("greet.sh", greet)));
  ipc.local.on("POST", "/api/chat", Reply::json(ollama_done_reply()));
  const auto suite = ipc.home / "greet.json";
  // The check runs the script and compares its output with hello. It prints wrong, so test fails
  // whatever was written elsewhere.
  support::write_file(suite,
                      Json{{"name", "greet"},
                           {"version", 1},
                           {"tasks", {suite_task("greet", "test \"$(sh greet.sh)\" = hello")}}}
                          .dump());
  auto id = ipc.call("eval_start", {{"req", {{"model", "tiny:1b"}, {"suite_path", suite.string()}}},
                                    {"onEvent", "__CHANNEL__:1"}});
  ASSERT_TRUE(id.is_string()) << id;
  const Json run = ipc.events_until(1, "finished", 120s).back()["run"];
  EXPECT_EQ(run["results"][0]["status"], "fail") << run.dump();
  // One tool call shows that the agent did write the script, so the failure does not come from a
  // missing file.
  EXPECT_EQ(run["results"][0]["tool_calls"], 1);
  EXPECT_EQ(run["totals"]["passed"], 0);
  EXPECT_EQ(run["totals"]["pass_rate"], 0.0);
}

TEST(EvalCommands, OneRunAtATimeAndStop) {
  Ipc ipc;
  // The model never answers, so the first task stays open for as long as the test needs a running
  // eval.
  ipc.local.on("POST", "/api/chat", Reply::hang());
  const auto suite = ipc.home / "slow.json";
  support::write_file(suite, Json{{"name", "slow"},
                                  {"version", 1},
                                  {"tasks", {suite_task("a", "true"), suite_task("b", "true")}}}
                                 .dump());
  const Json req = {{"model", "tiny:1b"}, {"suite_path", suite.string()}};
  auto id = ipc.call("eval_start", {{"req", req}, {"onEvent", "__CHANNEL__:1"}});
  ASSERT_TRUE(id.is_string()) << id;
  // Waits for the first task to start, so that the second request meets a run that is really under
  // way.
  ipc.events_until(1, "task_start");
  EXPECT_EQ(ipc.call("eval_start", {{"req", req}, {"onEvent", "__CHANNEL__:2"}}),
            "ERROR An eval is already running. Local hardware runs one agent at a time: stop it or "
            "wait for it to finish.");
  // The answer to the stop carries no result. The end of the run is reported on its channel, so
  // that is where the test waits.
  EXPECT_EQ(ipc.call("eval_stop", {{"id", id}}), nullptr);
  auto events = ipc.events_until(1, "finished", 60s);
  EXPECT_EQ(events.back()["run"]["state"], "stopped");
  // The task that was interrupted is not recorded as a failure, and the one never started is not
  // listed either.
  EXPECT_EQ(events.back()["run"]["results"].size(), 0u);
  // Started straight after the finished event, so the place for a run must be free by the time
  // that event is sent. A channel of its own keeps its events apart from those of the first run.
  auto again = ipc.call("eval_start", {{"req", req}, {"onEvent", "__CHANNEL__:3"}});
  EXPECT_TRUE(again.is_string()) << again;
  ipc.events_until(3, "task_start");
  ipc.call("eval_stop", {{"id", again}});
  // Waits for the end, so that the session does not close with a run still going.
  ipc.events_until(3, "finished", 60s);
}

} // namespace

namespace {

TEST(EvalCommands, AuthoringFromARealRun) {
  Ipc ipc;
  support::TempDir project{"corvanthis-evals-project"};
  support::write_file(project / "notes.txt", "before\n");
  support::write_file(project / ".env", "KEY=1\n");
  // The length is given so that the two null bytes are kept. The agent overwrites pic.bin but not
  // img.bin, so one tests the draft and the other the listing.
  support::write_file(project / "pic.bin", std::string("\x89PNG\0\0", 6));
  support::write_file(project / "img.bin", std::string("\x89PNG\0\0", 6));
  support::write_file(project / "node_modules" / "x.js", "x");
  // A node_modules folder below the top, to show that skipping works at each depth.
  support::write_file(project / "src" / "node_modules" / "y.js", "y");
  support::write_file(project / "src" / "main.py", "print(1)\n");
  // A plain file with a name that is usual for build folders: it must still be listed.
  support::write_file(project / "build", "a file named build");
  // At 600,000 bytes this is under the 2 MB named in the read error, yet it is left out of the
  // listing.
  support::write_file(project / "big.txt", std::string(600'000, 'b'));
  fs::create_symlink(project / "notes.txt", project / "link.txt");
  // Lies beside the project folder and really exists, so refusing to read it below is due to the
  // path and not to a missing file.
  support::write_file(project.path().parent_path() / "outside.txt", "no");

  // One reply for each write, in this order: a text file, a file with secrets, a binary file, and
  // one that did not exist before.
  for (const char* path : {"notes.txt", ".env", "pic.bin", "fresh.txt"})
    ipc.local.on("POST", "/api/chat", Reply::json(ollama_write_reply(path, "after\n")));
  ipc.local.on("POST", "/api/chat", Reply::json(ollama_done_reply()));
  auto id = ipc.call("agent_start",
                     {{"config",
                       {{"project_path", project.path().string()},
                        {"model", "tiny:1b"},
                        {"objective", "Add a cache\nthen more \u2014 CONTINUING \u2014 old part"},
                        {"access", "auto"}}},
                      {"onEvent", "__CHANNEL__:1"}});
  ASSERT_TRUE(id.is_string()) << id;
  ipc.events_until(1, "done");

  auto prefill = ipc.call("eval_task_prefill", {{"id", id}});
  // The id comes from the first line of the objective, in lower case with hyphens for the spaces.
  EXPECT_EQ(prefill["draft"]["id"], "add-a-cache");
  EXPECT_EQ(prefill["draft"]["title"], "Add a cache");
  // The text is cut at the CONTINUING marker, so "old part" does not reach the draft.
  EXPECT_EQ(prefill["draft"]["objective"], "Add a cache\nthen more");
  EXPECT_EQ(prefill["draft"]["check"], "");
  // The draft holds the content from before the run, because a new task has to start where the
  // agent started. fresh.txt did not exist then, and files the agent never touched are not
  // included.
  EXPECT_EQ(prefill["draft"]["files"], (Json{{"notes.txt", "before\n"}}));
  // pic.bin is judged by its bytes from before the run, since by now it holds plain text.
  EXPECT_EQ(prefill["warnings"],
            (Json{".env: may contain secrets, so it is not included. Add it by hand if it is safe.",
                  "pic.bin: not a text file, so it is not included."}));

  auto files = ipc.call("eval_task_project_files", {{"id", id}});
  std::vector<std::string> listed;
  // The star is this test's own mark for entries flagged as secret.
  for (const auto& entry : files)
    listed.push_back(entry["path"].get<std::string>() + (entry["secret"] ? "*" : ""));
  // The listing shows the project as it is now, so fresh.txt is there. It goes in order of path
  // and includes binary files, but leaves out both node_modules folders, the link and the large
  // file.
  EXPECT_EQ(listed, (std::vector<std::string>{".env*", "build", "fresh.txt", "img.bin", "notes.txt",
                                              "pic.bin", "src/main.py"}));

  // Reads the current content, unlike the draft, which had "before".
  EXPECT_EQ(ipc.call("eval_task_read_file", {{"id", id}, {"path", "notes.txt"}}), "after\n");
  EXPECT_EQ(ipc.call("eval_task_read_file", {{"id", id}, {"path", "../outside.txt"}}),
            "ERROR Path ../outside.txt is outside the project folder.");
  // A folder gets the same refusal as a file that is too large.
  EXPECT_EQ(ipc.call("eval_task_read_file", {{"id", id}, {"path", "src"}}),
            "ERROR src is not a file under 2 MB.");
  EXPECT_EQ(ipc.call("eval_task_read_file", {{"id", id}, {"path", "img.bin"}}),
            "ERROR img.bin is not a text file.");
}

} // namespace
