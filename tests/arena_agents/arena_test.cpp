// Arena records, the git layer's readers and removals, the store and the
// repair at launch.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "arena_agents/git.h"
#include "arena_agents/record.h"
#include "arena_agents/runner.h"
#include "arena_agents/store.h"
#include "shell/tables.h"
#include "store/db.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace arena_agents;
using types::Json;

// Fields not named here keep their defaults, which the JSON test below spells out in full. Tests
// vary the id, state and creation time to steer pruning and repair.
Arena fresh(const std::string& id, const std::string& state = "done",
            const std::string& created = "2026-01-01T00:00:00.000Z") {
  Arena a{.id = id,
          .project_root = "/p",
          .objective = "o",
          .base_commit = "b",
          .head_at_start = "h",
          .created_at = created,
          .state = state};
  a.contenders.push_back(Contender{.n = 1, .model = "m", .worktree = "/w/1", .status = "waiting"});
  return a;
}

TEST(ArenaRecords, WrittenWholeAndReadWithDefaults) {
  // Compared as one string, so key order, nulls and default values are fixed too: adding, renaming
  // or moving a field fails here.
  EXPECT_EQ(
      types::dump(to_json(fresh("a"))),
      R"({"id":"a","project_root":"/p","objective":"o","verify":null,"base_commit":"b",)"
      R"("head_at_start":"h","dirty_at_start":false,"created_at":"2026-01-01T00:00:00.000Z",)"
      R"("state":"done","accepted":null,"cleanup_error":null,"contenders":[{"n":1,)"
      R"("harness":"vessric","model":"m","run_id":null,"worktree":"/w/1","admin_dir":"",)"
      R"("common_dir":"","local":false,"status":"waiting","duration_ms":0,"steps":0,)"
      R"("input_tokens":0,"output_tokens":0,"cost":null,"cost_partial":false,"stage":"planned",)"
      R"("verify":null,"diff_stats":{"files":0,"added":0,"removed":0,"per_file":[]},)"
      R"("patch_truncated":false,"nested_repos":[],"filtered_paths":[],"error":null}]})");
  // A stored row without the five keys and with an unknown one must read back equal to a fresh
  // record. The equal dumps show both that the defaults are filled in and that "extra" is dropped.
  Json stored = to_json(fresh("a"));
  auto& c = stored["contenders"][0];
  for (const char* key : {"admin_dir", "common_dir", "local", "nested_repos", "filtered_paths"})
    c.erase(key);
  c["extra"] = 1;
  auto read = types::read<Arena>(stored);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(types::dump(to_json(*read)), types::dump(to_json(fresh("a"))));
  // These two have defaults in the struct, yet the reader demands them: a row lacking either is
  // refused as a whole.
  for (const char* key : {"cost_partial", "stage"}) {
    Json broken = to_json(fresh("a"));
    broken["contenders"][0].erase(key);
    EXPECT_FALSE(types::read<Arena>(broken)) << key;
  }
  Json bad_exit = to_json(fresh("a"));
  // The exit code is text here. One wrong type deep inside a contender makes the whole arena
  // unreadable instead of leaving the verify result out.
  bad_exit["contenders"][0]["verify"] = {{"ok", true}, {"exit", "0"}, {"output_tail", ""}};
  EXPECT_FALSE(types::read<Arena>(bad_exit));
}

TEST(ArenaRunner, ValidationAndTimeLimits) {
  using runner::ArenaRequest;
  // Several faults at once show the order of the checks: contender count, then objective, then
  // project. Each step below mends one fault so that the next message surfaces. A lone space
  // counts as blank.
  ArenaRequest r{.project_path = " ", .objective = " ", .contenders = {{}}};
  EXPECT_EQ(runner::validate(r), "Pick 2 or 3 contenders.");
  r.contenders = {{.model = "a"}, {.model = "b"}};
  EXPECT_EQ(runner::validate(r), "Describe what the agents should do.");
  r.objective = "x";
  EXPECT_EQ(runner::validate(r), "Choose a project first.");
  r.project_path = "/p";
  // An empty model is accepted for the Claude harness.
  r.contenders = {{.model = "a"}, {.harness = types::Harness::Claude, .model = ""}};
  EXPECT_EQ(runner::validate(r), std::nullopt);
  using std::chrono::minutes;
  // No value gives 20 minutes, and a given one is clamped to 5 to 60: 3 becomes 5, 25 stays, 61
  // becomes 60. Zero is not "no limit"; it becomes 5 as well.
  for (const auto& [given, wanted] : std::vector<std::pair<std::optional<std::uint32_t>, int>>{
           {std::nullopt, 20}, {0, 5}, {3, 5}, {25, 25}, {61, 60}})
    EXPECT_EQ(runner::time_limit(given), minutes(wanted));
}

TEST(ArenaGit, Readers) {
  // The records end in NUL bytes, so the length is passed explicitly; without it the string would
  // stop after "a.txt". Change the 49 together with the text.
  const std::string numstat("1\t2\ta.txt\0-\t-\tpic.bin\0+3\t0\tb\tc\0"
                            "99999999999\t1\tbig\0",
                            49);
  auto stats = git::parse_numstat(numstat);
  EXPECT_EQ(stats.files, 4u);
  // 1 + 0 + 3 + 0: the dash git prints for a binary file counts as 0, "+3" reads as 3, and
  // 99999999999, too large for 32 bits, counts as 0. The removed lines are 2 + 0 + 0 + 1.
  EXPECT_EQ(stats.added, 4u);
  EXPECT_EQ(stats.removed, 3u);
  EXPECT_EQ(stats.per_file[1].path, "pic.bin");
  // Only the first two tabs separate fields; a later one belongs to the path.
  EXPECT_EQ(stats.per_file[2].path, "b\tc");
  EXPECT_EQ(git::parse_numstat("").files, 0u);
  const std::string raw(":100644 100644 a b M\0f.txt\0:160000 000000 a b D\0sub\0"
                        ":000000 160000 a b A\0other\0",
                        79);
  // Mode 160000 is git's mark for a gitlink, and it counts on either side: "sub" has it as the old
  // mode of a deletion, "other" as the new mode of an addition. "f.txt" has it on neither.
  EXPECT_EQ(git::parse_gitlinks(raw), (std::vector<std::string>{"sub", "other"}));
}

TEST(ArenaGit, RemovalsStayInsideTheArenaFolder) {
  support::TempDir work, outside;
  const fs::path arena = fs::canonical(work.path());
  support::write_file(outside / "keep.txt", "k");
  fs::create_directory_symlink(outside.path(), arena / "link");
  // The arena folder does not count as being inside itself, so it cannot be removed this way.
  EXPECT_FALSE(git::remove_inside(arena, arena));
  EXPECT_FALSE(git::remove_inside(outside / "keep.txt", arena));
  // This path would resolve to "b" within the arena, but a ".." in it is enough for a refusal. The
  // message quotes the path as given, not normalised.
  EXPECT_EQ(git::remove_inside(arena / "a" / ".." / "b", arena).error(),
            "Refusing to delete " + (arena / "a" / ".." / "b").string() +
                ": it is not inside the arena folder.");
  // A target that does not exist is a success, so a removal can be repeated.
  EXPECT_TRUE(git::remove_inside(arena / "missing", arena));
  // The link itself is removed and not followed; the file behind it must still be there
  // afterwards.
  EXPECT_TRUE(git::remove_inside(arena / "link", arena));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));

  // The project is gone: the folder goes, and git's record only when it is an arena's.
  support::TempDir common;
  const fs::path record = common / "worktrees" / "1";
  // Git keeps a folder per linked worktree under "worktrees", and its "gitdir" file names the
  // worktree's .git. This one points into the arena, which is what lets the record be deleted.
  support::write_file(record / "gitdir", (arena / "x" / "1" / ".git").string() + "\n");
  support::write_file(arena / "x" / "1" / "f", "f");
  EXPECT_TRUE(git::remove_worktree("/no/such/project", arena / "x" / "1", arena,
                                   {.admin_dir = record.string(), .common_dir = common.path()}));
  EXPECT_FALSE(fs::exists(arena / "x" / "1"));
  EXPECT_FALSE(fs::exists(record));
  // The same record folder now names a .git elsewhere. Only that text differs from the successful
  // call, so it alone decides that the record stays.
  support::write_file(record / "gitdir", "/elsewhere/.git\n");
  EXPECT_EQ(git::remove_worktree("/no/such/project", arena / "x" / "2", arena,
                                 {.admin_dir = record.string(), .common_dir = common.path()})
                .error(),
            "Left git's record " + record.string() +
                " alone: it does not look like an arena worktree's.");
  EXPECT_EQ(git::remove_worktree("/p", outside / "w", arena, {}).error(),
            "Refusing to remove " + (outside / "w").string() +
                ": it is not inside the arena folder.");
  // An empty admin dir is an error of its own. Git started without one would search the parent
  // folders and might answer for some other repository.
  EXPECT_EQ(git::wt_run(arena, "", {"status"}).error(),
            "The worktree's git record is missing, so its changes cannot be read.");
}

TEST(ArenaGit, CaptureFindsNewBinaryFilteredAndCutPatches) {
  support::GitRepo repo;
  // A name that is not UTF-8 is matched by git against its own bytes; a filter
  // set to nothing gives an empty value, which keeps its place in git's answer.
  repo.write(".gitattributes", "*.bin filter=lfs\nraw\xff* filter=lfs\n*.e filter=\n");
  // Committed before the worktree is added, since the new worktree checks out HEAD and gets its
  // attributes from there.
  repo.commit("attrs");
  support::TempDir work;
  const fs::path wt = fs::canonical(work.path()) / "1";
  repo.git({"worktree", "add", "--detach", wt.string(), "HEAD"});
  // In a linked worktree .git is a file, so this asks git for the real folder, the one below the
  // main repository's "worktrees".
  const std::string admin = repo.git({"-C", wt.string(), "rev-parse", "--absolute-git-dir"});
  const std::string base = repo.git({"rev-parse", "HEAD"});
  // Git ends its answer with a newline, which would otherwise become part of the commit name or
  // path passed to diff.
  auto trim = [](std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
      s.pop_back();
    return s;
  };
  support::write_file(wt / "new.txt", "a\nb\n");
  // The length keeps the leading NUL, which also makes git treat the file as binary.
  support::write_file(wt / "data.bin", std::string("\0\1\2", 3));
  support::write_file(wt / "raw\xff.dat", "x\n");
  support::write_file(wt / "a.e", "e\n");
  auto diff = git::diff(wt, trim(base), trim(admin));
  ASSERT_TRUE(diff) << diff.error();
  // None of the four files was ever staged, yet each must show up: the capture covers untracked
  // files too.
  EXPECT_EQ(diff->summary.files, 4u);
  // "a.e" is listed although its filter value is empty. The byte that is not UTF-8 comes back as
  // U+FFFD, so a reported name may not be the name on disk.
  EXPECT_EQ(diff->filtered, (std::vector<std::string>{"a.e", "data.bin", "raw\uFFFD.dat"}));
  ASSERT_EQ(diff->summary.per_file.size(), 4u);
  EXPECT_EQ(diff->summary.per_file[3].path, "raw\uFFFD.dat");
  EXPECT_FALSE(diff->cut_short);
  // Binary content travels inside the patch, so applying it can recreate the file.
  EXPECT_NE(diff->patch.find("GIT binary patch"), std::string::npos);
  EXPECT_NE(diff->patch.find("+b"), std::string::npos);
  // Past the cap: the first 2 MiB, marked cut short.
  std::string big;
  // About 3.5 MB of text, well past the cap of 2,097,152 bytes.
  for (int i = 0; i < 300'000; ++i)
    big += "line " + std::to_string(i) + "\n";
  support::write_file(wt / "big.txt", big);
  auto cut = git::diff(wt, trim(base), trim(admin));
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_TRUE(cut->cut_short);
  // The cut is made at a byte count, so the patch may end in the middle of a line. The call still
  // succeeds, and cut_short is what tells a caller that the patch is incomplete.
  EXPECT_EQ(cut->patch.size(), git::kPatchCap);
}

TEST(ArenaGit, RunsNoMonitorOrHookOfTheRepository) {
  support::GitRepo repo;
  support::TempDir work;
  const fs::path wt = fs::canonical(work.path()) / "1";
  repo.git({"worktree", "add", "--detach", wt.string(), "HEAD"});
  auto admin = git::text(wt, {"rev-parse", "--absolute-git-dir"});
  auto base = git::text(repo.path(), {"rev-parse", "HEAD"});
  ASSERT_TRUE(admin && base);
  // Changed in the worktree only; the project's copy still matches the base, so the patch can be
  // applied there.
  support::write_file(wt / "README.md", "changed\n");
  support::TempDir marks("arena-trap");
  const fs::path log = marks / "ran";
  // Set after the worktree is made and the ids are read, so a log file can only come from the
  // status, diff and apply calls below.
  repo.trap(log);
  EXPECT_TRUE(git::run(repo.path(), {"status", "--porcelain"}));
  auto diff = git::diff(wt, *base, *admin);
  ASSERT_TRUE(diff) << diff.error();
  auto applied = git::apply_patch(repo.path(), diff->patch);
  EXPECT_TRUE(applied) << applied.error();
  // The change has made the whole trip: read from the worktree as a patch, then written into the
  // project's own file.
  EXPECT_EQ(support::read_file(repo / "README.md"), "changed\n");
  EXPECT_FALSE(fs::exists(log)) << support::read_file(log);
}

// The folder is declared before the database because opening needs its path. Members are destroyed
// in reverse, so the database goes before its folder.
struct Db {
  support::TempDir dir;
  store::Db db{*store::open(dir.path(), shell::table_setups())};
};

TEST(ArenaStore, PruneOnlyFinalArenasNeverTheSavedOne) {
  Db d;
  auto conn = d.db.lock();
  // Ids a100 to a149, created one second apart; the seconds are padded so that text order is time
  // order. Only a100 and a101 are "accepted", the state that pruning may take here.
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(
        save_arena(conn.conn(), fresh("a" + std::to_string(100 + i), i < 2 ? "accepted" : "done",
                                      fmt::format("2026-01-01T00:00:{:02}.000Z", i))));
  // The oldest final row is the one being saved: the next-oldest goes.
  ASSERT_TRUE(save_arena(conn.conn(), fresh("new", "running", "2026-02-01T00:00:00.000Z")));
  auto read = read_arenas(conn.conn());
  // The save made 51 rows, one over the limit of 50, so the oldest accepted one, a100, went.
  EXPECT_EQ(read.arenas.size(), 50u);
  EXPECT_FALSE(get_arena(conn.conn(), "a100"));
  EXPECT_TRUE(get_arena(conn.conn(), "a101"));
  // Arenas are read newest first.
  EXPECT_EQ(read.arenas.front().id, "new");
  // Only running, done and stopped rows remain beside one final: nothing more goes.
  ASSERT_TRUE(save_arena(conn.conn(), fresh("newer", "running", "2026-03-01T00:00:00.000Z")));
  ASSERT_TRUE(save_arena(conn.conn(), fresh("newest", "running", "2026-04-01T00:00:00.000Z")));
  // Saving "newer" takes a101 and brings the count back to 50. "newest" finds no accepted row
  // left, so the limit gives way and 51 remain.
  EXPECT_EQ(read_arenas(conn.conn()).arenas.size(), 51u);
}

TEST(ArenaStore, LaunchRepair) {
  Db d;
  const fs::path work = d.dir / "arena-work";
  fs::create_directories(work / "orphan");
  fs::create_directories(work / "kept");
  {
    // The lock ends with this block; the test locks the database again further down.
    auto conn = d.db.lock();
    Arena running = fresh("kept", "running");
    running.contenders.push_back(running.contenders[0]);
    running.contenders[0].status = "done";
    running.contenders[1].n = 2;
    running.contenders[1].status = "running";
    ASSERT_TRUE(save_arena(conn.conn(), running));
    // Repair turns the running arena and its running contender into "stopped" and gives that
    // contender an error. The contender that had finished keeps its status.
    recover_on_launch(conn.conn(), d.dir.path());
    auto repaired = get_arena(conn.conn(), "kept");
    ASSERT_TRUE(repaired);
    EXPECT_EQ(repaired->state, "stopped");
    EXPECT_EQ(repaired->contenders[0].status, "done");
    EXPECT_EQ(repaired->contenders[1].status, "stopped");
    EXPECT_EQ(repaired->contenders[1].error, "The app closed while this agent was running.");
  }
  // Folders are matched to rows by arena id: "orphan" has no row, "kept" has one.
  EXPECT_FALSE(fs::exists(work / "orphan"));
  EXPECT_TRUE(fs::exists(work / "kept"));

  // An undecodable row leaves the folder alone.
  fs::create_directories(work / "orphan2");
  auto conn = d.db.lock();
  // Written with plain SQL because save_arena would store a complete record. This JSON holds only
  // a state, so required fields are missing.
  auto stmt = conn.conn().prepare("INSERT INTO agent_arenas(id, json, created_at) VALUES ('x', "
                                  "'{\"state\":\"done\"}', '2026')");
  ASSERT_TRUE(stmt && stmt->run());
  testing::internal::CaptureStderr();
  recover_on_launch(conn.conn(), d.dir.path());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[corvanthis] 1 saved arena record could not be read; leaving the arena-work "
            "folder alone this launch\n");
  // No row names this folder either, but while one row cannot be read, its folder cannot be told
  // from an orphan, so nothing is deleted.
  EXPECT_TRUE(fs::exists(work / "orphan2"));
}

} // namespace

namespace {

TEST(ArenaGit, NeverDeletesThroughALinkBelowTheArenaFolder) {
  support::TempDir work, outside;
  const fs::path arena = fs::canonical(work.path());
  support::write_file(outside / "1" / "keep.txt", "k");
  fs::create_directory_symlink(outside.path(), arena / "id");
  // The path lies inside the arena by its text, but "id" is a link, so it leads to the outside
  // folder. A link as the last part may be removed; one further up must cause a refusal.
  EXPECT_EQ(git::remove_inside(arena / "id" / "1", arena).error(),
            "Refusing to delete " + (arena / "id" / "1").string() +
                ": it is not inside the arena folder.");
  EXPECT_EQ(git::remove_worktree("/no/such/project", arena / "id" / "1", arena, {}).error(),
            "Refusing to remove " + (arena / "id" / "1").string() +
                ": it is not inside the arena folder.");
  EXPECT_TRUE(fs::exists(outside / "1" / "keep.txt"));
}

TEST(ArenaGit, NestedRepositoriesShowAsGitlinks) {
  support::GitRepo repo;
  support::TempDir work;
  const fs::path wt = fs::canonical(work.path()) / "1";
  repo.git({"worktree", "add", "--detach", wt.string(), "HEAD"});
  auto line = [](std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
      s.pop_back();
    return s;
  };
  const std::string admin = line(repo.git({"-C", wt.string(), "rev-parse", "--absolute-git-dir"}));
  const std::string base = line(repo.git({"rev-parse", "HEAD"}));
  support::GitRepo nested;
  // Moves a complete repository, .git included, into the worktree. Git records such a folder as a
  // gitlink and not as files, so its contents would be missing from the patch; the nested list
  // reports it.
  fs::rename(nested.path(), wt / "vendor");
  auto diff = git::diff(wt, base, admin);
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_EQ(diff->nested, std::vector<std::string>{"vendor"});
  // Nothing changed: an empty patch and summary.
  fs::remove_all(wt / "vendor");
  // Clears whatever the index still holds from the first diff, so the worktree equals its base
  // again.
  repo.git({"-C", wt.string(), "reset", "-q"});
  auto none = git::diff(wt, base, admin);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->summary.files, 0u);
  EXPECT_TRUE(none->patch.empty());
}

} // namespace

namespace {

using namespace std::chrono_literals;

// A session that ends at once, on stop, or never.
class Fake final : public evals::runner::Driven {
public:
  // Stop() handles only OnStop. AtOnce is applied by the start hook in ContenderRun, and Never
  // leaves done false, so the runner must give up by itself.
  enum class Ends { AtOnce, OnStop, Never } ends = Ends::AtOnce;
  types::AgentSession session;
  std::atomic<bool> done = false;
  std::string id() const override { return "run-7"; }
  std::vector<std::string> pending_approvals() const override { return {}; }
  void approve(const std::string&) override {}
  void stop() override {
    if (ends == Ends::OnStop) done = true;
  }
  bool finished() const override { return done.load(); }
  types::AgentSessionSummary summary() const override { return session.summary; }
  std::optional<std::string> last_error() const override { return error; }
  std::optional<std::string> error;
};

// Wires run_contender to a Fake and to fixed usage rows. The hooks capture this, so an instance
// must stay where it was built; each test keeps it as a local and adjusts it before run().
struct ContenderRun {
  std::shared_ptr<Fake> fake = std::make_shared<Fake>();
  std::vector<evals::runner::UsageRow> rows;
  runner::Hooks hooks;
  runner::Shared shared;
  std::atomic<bool> stop = false;
  support::TempDir work;

  ContenderRun() {
    fake->session.summary.state = "done";
    fake->session.summary.stage = "changed";
    hooks.start_session = [this](types::AgentConfig)
        -> std::expected<std::shared_ptr<evals::runner::Driven>, std::string> {
      // Read when the session starts, not when the fixture is built, so a test can still change
      // ends beforehand.
      fake->done = fake->ends == Fake::Ends::AtOnce;
      return fake;
    };
    hooks.usage_rows = [this](const std::string&) { return rows; };
    // Runs the work on the calling thread, so it is finished before the runner goes on.
    hooks.blocking = [](const std::function<void()>& work) { work(); };
    hooks.poll = 10ms;
    hooks.stop_grace = 100ms;
    shared.arena = fresh("arena");
    shared.arena.contenders[0].worktree = work.path().string();
  }
  // The outcome is read from the shared arena, where the runner writes it; index 0 is the only
  // contender.
  Contender run() {
    runner::run_contender(work.path(), {}, 0, hooks, shared, stop);
    return shared.arena.contenders[0];
  }
};

TEST(ContenderRun, StatusesTotalsAndCapture) {
  {
    ContenderRun r;
    r.fake->session.summary.tool_calls = 3;
    // Input tokens add up to 10 + 5 + 1 = 16 and cost to 1.0 + 2.0 = 3.0. The unpriced row still
    // counts its tokens and marks the cost as partial.
    r.rows = {
        {.input = 10, .cost = 1.0}, {.input = 5, .cost = 2.0}, {.input = 1, .unpriced = true}};
    auto c = r.run();
    EXPECT_EQ(c.status, "done");
    EXPECT_EQ(c.run_id, "run-7");
    EXPECT_EQ(c.steps, 3u);
    EXPECT_EQ(c.input_tokens, 16u);
    EXPECT_EQ(c.cost, 3.0);
    EXPECT_TRUE(c.cost_partial);
    // No git record: the capture's failure, the status kept.
    EXPECT_EQ(c.error, "Could not read the changes: The worktree's git record is missing, so its "
                       "changes cannot be read.");
  }
  {
    ContenderRun r;
    // Failed with no tool calls and no error text from the session, so the runner supplies the
    // message. With no usage rows the cost is null, not 0.
    r.fake->session.summary.state = "failed";
    auto c = r.run();
    EXPECT_EQ(c.status, "error");
    EXPECT_EQ(c.error, "The agent failed before doing anything.");
    EXPECT_EQ(c.cost, std::nullopt);
    EXPECT_FALSE(c.cost_partial);
  }
  {
    ContenderRun r;
    r.fake->ends = Fake::Ends::Never;
    // After 50 ms the runner asks the session to stop, waits the 100 ms of grace and gives up.
    // That is an error, not "stopped".
    r.hooks.time_limit = 50ms;
    auto c = r.run();
    EXPECT_EQ(c.status, "error");
    EXPECT_EQ(c.error, "The agent did not stop.");
  }
  {
    ContenderRun r;
    // Stopped before it began: no session id is recorded, and there is no error, not even the
    // capture's.
    r.stop = true;
    auto c = r.run();
    EXPECT_EQ(c.status, "stopped");
    EXPECT_EQ(c.run_id, std::nullopt);
    EXPECT_EQ(c.error, std::nullopt);
  }
}

} // namespace
