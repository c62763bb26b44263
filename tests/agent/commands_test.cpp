/*
 * Checks the agent commands for listing, reading, stopping, approving and undoing runs in two
 * ways: through a dispatcher inside the test process, and through the command-line program over a
 * database filled by sqlite3. The in-process tests put live sessions in the registry and stored
 * runs in the database, so a command can meet either kind. The undo tests share one path:
 * checkpoints are recorded, the project on disk is changed, the undo is called, and its report,
 * the files and the remaining checkpoints are compared. The raw inserts need the tables to exist,
 * so the program has to run once before them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent/commands/commands.h"
#include "agent/registry.h"
#include "agent/tools.h"
#include "runs/store.h"
#include "support/app_env.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using types::AgentEvent;
using types::Json;

// The fixed objective "o" lets a test tell a stored summary from a live session, which is given an
// objective of its own.
types::AgentSessionSummary summary(std::string id, std::string started_at, std::string state) {
  return {.id = std::move(id),
          .objective = "o",
          .model = "m",
          .project_path = "/p",
          .state = std::move(state),
          .started_at = std::move(started_at),
          .stage = "planned"};
}

// The commands on a real dispatcher, with live sessions and stored runs.
class RunCommands : public ::testing::Test {
protected:
  // The tests reach the same registry through `env.app.agents`, so a session inserted there is
  // what the commands find as live.
  RunCommands() {
    env.app.agents = std::make_shared<agent::Registry>();
    agent::register_commands(env.dispatcher);
  }
  // Goes through `runs::apply`, so the row has the form the store itself writes. The store stays
  // locked until this returns.
  void store_run(const std::string& id, const std::string& started_at, const std::string& state) {
    auto db = env.app.db->lock();
    auto done = runs::apply(db.conn(), runs::Op::Create{.config = {.project_path = "/p"},
                                                        .summary = summary(id, started_at, state)});
    // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
    ASSERT_TRUE(done) << done.error();
  }
  support::AppEnv env;
};

// Stored and live runs are merged into one list, and each command then shows how it treats an id
// that is live, stored only, or unknown.
TEST_F(RunCommands, LiveRunsWinAndEverythingIsNewestFirst) {
  // The years 2020 and 2999 lie on either side of the present, so a run started now has to sort
  // between the two whatever the clock says.
  store_run("old", "2020-01-01T00:00:00+00:00", "done");
  store_run("future", "2999-01-01T00:00:00+00:00", "failed");
  auto live =
      agent::Session::create("live", {.project_path = "/p", .objective = "now"}, "/p", nullptr);
  live->set_persister(runs::persister(env.registry));
  env.app.agents->insert(live);

  auto list = env.call("agent_list");
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> ids;
  for (const auto& s : *list)
    ids.push_back(s["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"future", "live", "old"}));
  // Index 1 is the live run. Its objective "now" differs from the "o" of the stored rows.
  EXPECT_EQ((*list)[1]["objective"], "now");

  // An unknown id is no error for `agent_get`: the call succeeds with null. The stop and the undo
  // answer the same case with an error.
  EXPECT_EQ(env.call("agent_get", {{"id", "nope"}}), Json(nullptr));
  EXPECT_EQ((*env.call("agent_get", {{"id", "live"}}))["summary"]["id"], "live");
  // "old" is in the store, yet a stop reaches live sessions only, so the id counts as unknown
  // here.
  EXPECT_EQ(env.call("agent_stop", {{"id", "old"}}).error(), "No agent session with id old.");
  EXPECT_EQ(
      env.call("agent_approve", {{"id", "live"}, {"approvalId", "x"}, {"allow", true}}).error(),
      "No pending approval with that id (it may already be resolved).");
  // The next line reads the state without waiting, so the stop has to change it before the call
  // returns.
  EXPECT_EQ(env.call("agent_stop", {{"id", "live"}}), Json(nullptr));
  EXPECT_EQ(live->summary().state, "stopped");
  // The stop reached the store through the persister.
  auto stored = env.call("agent_get", {{"id", "live"}});
  EXPECT_EQ((*stored)["summary"]["state"], "stopped");
  EXPECT_EQ(env.call("agent_undo_all", {{"id", "nope"}}).error(), "No agent session with id nope.");
  // A live run without checkpoints is a valid target: the report has its three arrays, all empty,
  // and no error.
  EXPECT_EQ(
      env.call("agent_undo_all", {{"id", "live"}}),
      (Json{{"restored", Json::array()}, {"deleted", Json::array()}, {"errors", Json::array()}}));
}

// Undo reaches each file from the run folder one folder at a time without
// following links: a file or a folder swapped for a link since the run is
// named and left alone, and its checkpoint stays for another try.
TEST_F(RunCommands, UndoLeavesFilesSwappedForLinksAlone) {
  support::TempDir project{"corvanthis-undo-links"};
  support::TempDir outside{"corvanthis-undo-outside"};
  // Resolves links in the temporary folder's own path, so the only links the undo can meet are the
  // ones made below.
  const fs::path root = fs::canonical(project.path());
  support::write_file(root / "a.txt", "a before");
  support::write_file(root / "sub/b.txt", "b before");
  auto session =
      agent::Session::create("run", {.project_path = root.string()}, root.string(), nullptr);
  env.app.agents->insert(session);
  const agent::tools::Tools tools{.root = root, .sandboxed = false};
  for (const char* path : {"a.txt", "sub/b.txt", "sub/new.txt"}) {
    // The snapshot must come before the write, or it would hold "after" as the original.
    // `sub/new.txt` does not exist yet, so its snapshot has nothing to put back and its undo is a
    // deletion.
    auto snap = tools.snapshot(path);
    ASSERT_TRUE(snap) << snap.error();
    ASSERT_TRUE(tools.execute_with("write_file", {{"path", path}, {"content", "after"}}));
    session->checkpoint(std::move(*snap), path);
  }
  // The same names exist outside the project, so an undo that followed a link would overwrite or
  // delete one of these files, and the later comparison would show it.
  for (const char* name : {"a.txt", "b.txt", "new.txt"})
    support::write_file(outside / name, std::string("outside ") + name);
  fs::remove(root / "a.txt");
  fs::create_symlink(outside / "a.txt", root / "a.txt");
  fs::remove_all(root / "sub");
  // From here `sub/b.txt` and `sub/new.txt` lead into the outside folder although neither is a
  // link itself. This is why the report names the folder on the path for them, but the file for
  // `a.txt`.
  fs::create_directory_symlink(outside.path(), root / "sub");

  // The errors run from the newest checkpoint to the oldest: recorded as a.txt, sub/b.txt,
  // sub/new.txt, reported in reverse.
  const Json left_alone = {{"restored", Json::array()},
                           {"deleted", Json::array()},
                           {"errors",
                            {"sub/new.txt: a folder on its path is a symbolic link now, left alone",
                             "sub/b.txt: a folder on its path is a symbolic link now, left alone",
                             "a.txt: it is a symbolic link now, left alone"}}};
  EXPECT_EQ(env.call("agent_undo_all", {{"id", "run"}}), left_alone);
  // The second call gives the same report because a checkpoint that could not be undone is not
  // dropped.
  EXPECT_EQ(env.call("agent_undo_all", {{"id", "run"}}), left_alone);
  for (const char* name : {"a.txt", "b.txt", "new.txt"})
    EXPECT_EQ(support::read_file(outside / name), std::string("outside ") + name);
  EXPECT_EQ(session->checkpoints().size(), 3u);

  // Put back as they were, the same checkpoints undo cleanly.
  fs::remove(root / "a.txt");
  // `fs::remove` takes away the link and not the folder it points to. It has to happen before the
  // writes below, which would otherwise land in the outside folder.
  fs::remove(root / "sub");
  support::write_file(root / "a.txt", "after");
  support::write_file(root / "sub/b.txt", "after");
  support::write_file(root / "sub/new.txt", "after");
  // All three checkpoints are still usable once real files and a real folder are back: two had an
  // original and are restored, newest first, and the one without is deleted.
  EXPECT_EQ(env.call("agent_undo_all", {{"id", "run"}}), (Json{{"restored", {"sub/b.txt", "a.txt"}},
                                                               {"deleted", {"sub/new.txt"}},
                                                               {"errors", Json::array()}}));
  EXPECT_EQ(support::read_file(root / "a.txt"), "a before");
  EXPECT_EQ(support::read_file(root / "sub/b.txt"), "b before");
  EXPECT_FALSE(fs::exists(root / "sub/new.txt"));
}

// Undo opens a file it writes back without blocking: a FIFO in a file's place
// is named and left alone at once, and the command thread stays free.
TEST_F(RunCommands, UndoLeavesAFifoAloneWithoutWaiting) {
  support::TempDir project{"corvanthis-undo-fifo"};
  const fs::path root = fs::canonical(project.path());
  support::write_file(root / "f.txt", "f before");
  auto session =
      agent::Session::create("run", {.project_path = root.string()}, root.string(), nullptr);
  env.app.agents->insert(session);
  const agent::tools::Tools tools{.root = root, .sandboxed = false};
  // `f.txt` exists and will need a write back, while `g.txt` is new and will need a deletion. Only
  // the first has to open the file in its place.
  for (const char* path : {"f.txt", "g.txt"}) {
    auto snap = tools.snapshot(path);
    ASSERT_TRUE(snap) << snap.error();
    ASSERT_TRUE(tools.execute_with("write_file", {{"path", path}, {"content", "after"}}));
    session->checkpoint(std::move(*snap), path);
  }
  fs::remove(root / "f.txt");
  ASSERT_EQ(::mkfifo((root / "f.txt").c_str(), 0600), 0);

  // Opening a FIFO for writing normally blocks until a reader appears. The undo therefore runs on
  // its own thread, where the test can put a limit on the wait.
  auto undo = std::async(std::launch::async, [&] {
    return env.call("agent_undo_all", {{"id", "run"}});
  });
  if (undo.wait_for(2s) != std::future_status::ready) {
    ADD_FAILURE() << "the undo waits on the FIFO";
    // Opening the read end releases a writer stuck in its own open. Without this, `undo.get()`
    // below would hang the test instead of letting it fail.
    const int fd = ::open((root / "f.txt").c_str(), O_RDONLY); // lets it go
    char buffer[64];
    // Reads until the writer closes its end and `read` returns 0, so the writer is not cut off
    // halfway.
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
  }
  EXPECT_EQ(undo.get(), (Json{{"restored", Json::array()},
                              {"deleted", {"g.txt"}},
                              {"errors", {"f.txt: it is not a regular file now, left alone"}}}));
  EXPECT_TRUE(fs::is_fifo(root / "f.txt"));
  // The checkpoint of `g.txt` is used up by its deletion; the one of `f.txt` stays because its
  // undo failed.
  EXPECT_EQ(session->checkpoints().size(), 1u);
  EXPECT_TRUE(env.call("agent_list"));
}

// Stored runs written with sqlite3, read and undone through corvanthis-ipc.
class StoredRuns : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(ipc({"agent_list"}).out, "[]\n"); // creates the database
    // The same resolved path goes into the run's row and into the checkpoint rows, so the two
    // agree on where the project is.
    project = fs::canonical(project_dir.path());
  }
  // Puts the program and its data folder in front of the command, so {"agent_list"} runs as the
  // program, --data-dir, the folder, agent_list. Each call is a new process: it has no live
  // sessions from the one before, and what carries over is on disk. HOME points into the test's
  // data folder, which keeps the user's own home out of it.
  support::ProcessResult ipc(std::vector<std::string> args) {
    args.insert(args.begin(),
                {support::built_program("src/shell/corvanthis-ipc"), "--data-dir", data.path()});
    return support::run_process(args, {.env = {"HOME=" + data.path().string()}});
  }
  void sql(const std::string& text) {
    auto r = support::run_process({"/usr/bin/sqlite3", (data / "corvanthis.sqlite").string()},
                                  {.input = text});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // Writes the row as the database would hold it, with one time for both creation and update.
  void run_row(const std::string& id, const std::string& started_at, const std::string& state,
               const std::string& stage = "planned") {
    auto s = summary(id, started_at, state);
    s.project_path = project.string();
    s.stage = stage;
    const types::AgentConfig config{
        .project_path = project.string(), .model = "m", .objective = "o"};
    // The values go between single quotes without escaping, so no id, state, stage or path given
    // here may contain a single quote.
    sql(fmt::format("INSERT INTO agent_runs(id, config, summary, state, created_at, updated_at) "
                    "VALUES ('{}', '{}', '{}', '{}', '{}', '{}');",
                    id, types::write(config), runs::json(s), state, started_at, started_at));
  }
  support::TempDir data{"corvanthis-stored"};
  support::TempDir project_dir{"corvanthis-stored-project"};
  fs::path project;
};

TEST_F(StoredRuns, ListGetAndStop) {
  run_row("a", "2026-01-01T00:00:01+00:00", "done", "verified");
  run_row("b", "2026-01-01T00:00:03+00:00", "stopped");
  // The insert names no columns, so the values must follow the table's order: run, sequence
  // number, time, event.
  sql(R"(INSERT INTO agent_events VALUES ('a', 0, 't', '{"type":"status","state":"done"}');)");
  // Position 2 means that the output starts with [{"id":"b", so the run started two seconds later
  // comes first.
  EXPECT_EQ(ipc({"agent_list"}).out.find(R"("id":"b")"), 2u);
  EXPECT_EQ(ipc({"agent_get", R"({"id":"zz"})"}).out, "null\n");
  auto got = types::parse_strict(ipc({"agent_get", R"({"id":"a"})"}).out);
  ASSERT_TRUE(got);
  // The row says "verified", but the run has no evidence behind it: the stage that comes back is
  // "planned", in the summary and in the meter alike.
  EXPECT_EQ((*got)["summary"]["stage"], "planned");
  EXPECT_EQ((*got)["events"].size(), 1u);
  EXPECT_EQ((*got)["meter"],
            (Json{{"stage", "planned"}, {"stale", false}, {"evidence", Json::array()}}));
  // The run exists in the store but has no live session in this process, so it cannot be stopped.
  // The error goes to standard output after the word ERROR, with exit code 1.
  auto stop = ipc({"agent_stop", R"({"id":"a"})"});
  EXPECT_EQ(stop.out, "ERROR No agent session with id a.\n");
  EXPECT_EQ(stop.exit_code, 1);
}

TEST_F(StoredRuns, UndoRestoresInsideTheProjectAndKeepsWhatFailed) {
  run_row("r", "2026-01-01T00:00:00+00:00", "done");
  support::write_file(project / "f.txt", "after");
  support::write_file(project / "sub/new.txt", "created");
  const auto p = [&](const char* rel) { return (project / rel).string(); };
  // The columns after the path hold the original, two flags and the folders the run created.
  // Content with 1, 0 is written back; NULL with 0, 0 means the file was new and is deleted; NULL
  // with 1, 1 is an original too large to keep. The last row has a path inside the project but a
  // relative name that climbs out, and it is refused.
  sql(fmt::format("INSERT INTO agent_checkpoints VALUES "
                  "('r', 'f.txt', '{}', CAST('before' AS BLOB), 1, 0, '[]'),"
                  "('r', 'sub/new.txt', '{}', NULL, 0, 0, '[\"{}\"]'),"
                  "('r', 'big.bin', '{}', NULL, 1, 1, '[]'),"
                  "('r', '../x', '{}', NULL, 0, 0, '[]');",
                  p("f.txt"), p("sub/new.txt"), p("sub"), p("big.bin"), p("x")));
  const std::string report =
      R"({"restored":["f.txt"],"deleted":["sub/new.txt"],"errors":["big.bin: the original was )"
      R"(too large to keep, so it cannot be restored","../x: not inside the project folder, left )"
      R"(alone"]})";
  auto undo = ipc({"agent_undo_all", R"({"id":"r"})"});
  EXPECT_EQ(undo.out, report + "\n") << undo.err;
  EXPECT_EQ(support::read_file(project / "f.txt"), "before");
  // The folder goes too, because the row of `sub/new.txt` lists it as created by the run and the
  // deletion leaves it empty.
  EXPECT_FALSE(fs::exists(project / "sub"));
  // Reads the table directly: the rows that were undone are gone and the two that failed remain,
  // in the order they were inserted.
  auto rels = support::run_process({"/usr/bin/sqlite3", (data / "corvanthis.sqlite").string(),
                                    "SELECT rel FROM agent_checkpoints ORDER BY rowid"});
  EXPECT_EQ(rels.out, "big.bin\n../x\n");
  auto got = types::parse_strict(ipc({"agent_get", R"({"id":"r"})"}).out);
  ASSERT_TRUE(got);
  // The undo adds its own note to the stored run's events, with the same counts as the report: one
  // restored, one deleted, two errors.
  EXPECT_EQ((*got)["events"].back()["event"],
            (Json{{"type", "note"}, {"text", "Undo: restored 1 file, deleted 1, 2 errors."}}));
  // Only the two kept checkpoints are tried again, so the errors repeat while the restored and
  // deleted lists are empty.
  EXPECT_EQ(ipc({"agent_undo_all", R"({"id":"r"})"}).out,
            R"({"restored":[],"deleted":[],"errors":["big.bin: the original was too large to )"
            R"(keep, so it cannot be restored","../x: not inside the project folder, left alone"]})"
            "\n");
}

// A FIFO or a folder in place of a file to write back is left alone at once;
// the database stays free for the next command.
TEST_F(StoredRuns, UndoLeavesWhatIsNoLongerARegularFileAlone) {
  run_row("r", "2026-01-01T00:00:00+00:00", "done");
  ASSERT_EQ(::mkfifo((project / "f.txt").c_str(), 0600), 0);
  fs::create_directory(project / "d.txt");
  support::write_file(project / "g.txt", "created");
  const auto p = [&](const char* rel) { return (project / rel).string(); };
  // `d.txt` and `f.txt` have content to write back, but a folder and a FIFO stand in their places.
  // `g.txt` shows that one file's failure does not keep another from being undone.
  sql(fmt::format("INSERT INTO agent_checkpoints VALUES "
                  "('r', 'd.txt', '{}', CAST('d' AS BLOB), 1, 0, '[]'),"
                  "('r', 'f.txt', '{}', CAST('f' AS BLOB), 1, 0, '[]'),"
                  "('r', 'g.txt', '{}', NULL, 0, 0, '[]');",
                  p("d.txt"), p("f.txt"), p("g.txt")));
  // Calls the program without the `ipc` helper because it needs a time limit: an undo stuck on the
  // FIFO then shows as `timed_out` after two seconds.
  auto undo =
      support::run_process({support::built_program("src/shell/corvanthis-ipc"), "--data-dir",
                            data.path().string(), "agent_undo_all", R"({"id":"r"})"},
                           {.env = {"HOME=" + data.path().string()}, .timeout = 2s});
  EXPECT_FALSE(undo.timed_out);
  // `f.txt` was inserted after `d.txt` and is reported before it, as the newest checkpoint is
  // undone first.
  EXPECT_EQ(undo.out, R"({"restored":[],"deleted":["g.txt"],"errors":["f.txt: it is not a )"
                      R"(regular file now, left alone","d.txt: it is not a regular file now, )"
                      R"(left alone"]})"
                      "\n");
  EXPECT_TRUE(fs::is_fifo(project / "f.txt"));
  EXPECT_EQ(ipc({"agent_list"}).exit_code, 0);
  auto rels = support::run_process({"/usr/bin/sqlite3", (data / "corvanthis.sqlite").string(),
                                    "SELECT rel FROM agent_checkpoints ORDER BY rowid"});
  EXPECT_EQ(rels.out, "d.txt\nf.txt\n");
}

// The link rules of a live run hold as well when the checkpoints come from database rows and a
// fresh process does the undo.
TEST_F(StoredRuns, UndoLeavesFilesSwappedForLinksAlone) {
  run_row("r", "2026-01-01T00:00:00+00:00", "done");
  support::TempDir outside{"corvanthis-stored-outside"};
  support::write_file(outside / "a.txt", "outside a");
  support::write_file(outside / "b.txt", "outside b");
  fs::create_symlink(outside / "a.txt", project / "a.txt");
  fs::create_directory_symlink(outside.path(), project / "sub");
  sql(fmt::format("INSERT INTO agent_checkpoints VALUES "
                  "('r', 'a.txt', '{}', CAST('a before' AS BLOB), 1, 0, '[]'),"
                  "('r', 'sub/b.txt', '{}', CAST('b before' AS BLOB), 1, 0, '[]');",
                  (project / "a.txt").string(), (project / "sub/b.txt").string()));
  // `a.txt` is itself a link, while `sub/b.txt` is a real file reached through one, so the two get
  // different messages.
  const std::string report =
      R"({"restored":[],"deleted":[],"errors":["sub/b.txt: a folder on its path is a symbolic )"
      R"(link now, left alone","a.txt: it is a symbolic link now, left alone"]})"
      "\n";
  EXPECT_EQ(ipc({"agent_undo_all", R"({"id":"r"})"}).out, report);
  // Nothing was undone, so both rows are still stored and a second process gives the identical
  // report.
  EXPECT_EQ(ipc({"agent_undo_all", R"({"id":"r"})"}).out, report);
  EXPECT_EQ(support::read_file(outside / "a.txt"), "outside a");
  EXPECT_EQ(support::read_file(outside / "b.txt"), "outside b");
}

} // namespace
