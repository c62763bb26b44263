/*
 * Runs the start-up code on temporary folders and checks what it leaves behind: swept temp
 * entries, an open database, registered state, old runs marked as stopped, and the tray with its
 * watcher. A test fills a Context with folders and a registry, adds hooks, a runtime or a desktop
 * where it needs them, and calls run(), which puts the app state in the registry and in
 * context.app. Leftovers of an earlier session are written through a separate connection that
 * closes before run() opens the same data folder. Tests that start servers or mark work as busy
 * finish with the exit steps.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "arena_agents/runner.h"
#include "arena_agents/store.h"
#include "core/rt.h"
#include "core/state.h"
#include "evals/run.h"
#include "evals/runner.h"
#include "flows/runner/decisions.h"
#include "platform/app.h"
#include "platform/background.h"
#include "platform/background/cut_off.h"
#include "platform/headless/host.h"
#include "preview/state.h"
#include "proc/temp.h"
#include "runs/store.h"
#include "shell/exit_steps.h"
#include "shell/startup.h"
#include "shell/tables.h"
#include "store/db.h"
#include "store/settings.h"
#include "support/eval_runs.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using shell::startup::Context;
using clock_type = std::chrono::system_clock;

// Sets the modification time of `path` itself (links included).
void age(const fs::path& path, clock_type::time_point now, std::chrono::seconds by) {
  // Fractions of a second are dropped, so an entry can look up to a second older than asked but
  // not younger: 3599 gives an age from 3599 to just under 3600 seconds, still below the hour.
  const auto t = std::chrono::duration_cast<std::chrono::seconds>((now - by).time_since_epoch());
  timespec times[2] = {{t.count(), 0}, {t.count(), 0}};
  // The flag makes the call act on a link itself. Without it the link's target would be aged and
  // the link would stay new.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(Startup, SweepRemovesOnlyOurStaleEntriesAndNeverFollowsLinks) {
  support::TempDir tmp, elsewhere;
  const auto now = clock_type::now();
  support::write_file(tmp / "corvanthis-view-a/f", "x");
  support::write_file(tmp / "corvanthis-view-b/f", "x");
  support::write_file(tmp / "corvanthis-view/f", "x");
  support::write_file(tmp / "x-corvanthis-chrome-1/f", "x");
  support::write_file(tmp / "corvanthis-chrome-f/f", "x");
  support::write_file(tmp / "corvanthis-view-file.png", "x");
  support::write_file(tmp / "corvanthis-mcp-1.json", "{}");
  support::write_file(tmp / "corvanthis-gemini-1.json", "{}");
  support::write_file(tmp / "corvanthis-gemini-2.json", "{}");
  support::write_file(elsewhere / "target/keep.txt", "keep");
  // The link sits in the swept folder and its target outside it, so the sweep has to remove the
  // one and leave the other.
  fs::create_directory_symlink(elsewhere / "target", tmp / "corvanthis-chrome-s");

  // Ages are set after the files are written, because creating a file inside a folder renews the
  // folder's own modification time. This one and the next stand on either side of the limit: 3599
  // seconds stays, 3600 goes.
  age(tmp / "corvanthis-view-a", now, std::chrono::seconds(3599));
  age(tmp / "corvanthis-view-b", now, std::chrono::seconds(3600));
  // A day old but without the dash and ending that the removed names have, so it must stay.
  age(tmp / "corvanthis-view", now, std::chrono::hours(24));
  // The known name has to stand at the start, so this one stays whatever its age.
  age(tmp / "x-corvanthis-chrome-1", now, std::chrono::hours(24));
  // A negative age puts the time ten minutes into the future, as after a clock change. Such an
  // entry counts as new.
  age(tmp / "corvanthis-chrome-f", now, -std::chrono::seconds(600));
  age(tmp / "corvanthis-view-file.png", now, std::chrono::hours(2));
  age(tmp / "corvanthis-chrome-s", now, std::chrono::hours(24));
  age(tmp / "corvanthis-mcp-1.json", now, std::chrono::hours(2));
  age(tmp / "corvanthis-gemini-1.json", now, std::chrono::hours(2));
  age(tmp / "corvanthis-gemini-2.json", now, std::chrono::seconds(60));

  // A check's three entries two hours old, one of them read-only inside; the
  // same ten minutes old; one held by a live holder; a bare "corvanthis-".
  support::write_file(tmp / "corvanthis-check-1.log", "log");
  support::write_file(tmp / "corvanthis-checktest-1/ro/f", "x");
  support::write_file(tmp / "corvanthis-sandbox-1/f", "x");
  support::write_file(tmp / "corvanthis-sandbox-2/f", "x");
  support::write_file(tmp / "corvanthis-x/f", "x");
  // Without write permission on this folder an ordinary user cannot delete the file in it, so the
  // sweep must cope with that for the whole entry to go.
  ASSERT_EQ(::chmod((tmp / "corvanthis-checktest-1/ro").c_str(), 0555), 0);
  // The entry stays held until the test ends, so it still has its holder when the sweep runs.
  auto held = proc::temp::Entry::make(proc::temp::kSandbox, tmp.path());
  ASSERT_TRUE(held);
  for (const auto& name :
       {"corvanthis-check-1.log", "corvanthis-checktest-1", "corvanthis-sandbox-1", "corvanthis-x"})
    age(tmp / name, now, std::chrono::hours(2));
  age(tmp / "corvanthis-sandbox-2", now, std::chrono::minutes(10));
  // As old as the sandbox entry that goes, so being held is the one thing that keeps it.
  age(held->path(), now, std::chrono::hours(2));

  // The same time is passed that the ages were counted from, so a slow test run cannot push an
  // entry over the limit.
  shell::startup::sweep_temp(tmp.path(), now);

  for (const auto& name :
       {"corvanthis-check-1.log", "corvanthis-checktest-1", "corvanthis-sandbox-1"})
    EXPECT_FALSE(fs::exists(tmp / name)) << name;
  EXPECT_TRUE(fs::exists(tmp / "corvanthis-sandbox-2"));
  // Old enough to go, but the shared beginning of the name is not enough without a known kind
  // after it.
  EXPECT_TRUE(fs::exists(tmp / "corvanthis-x"));
  EXPECT_TRUE(fs::exists(held->path()));
  EXPECT_TRUE(fs::exists(tmp / "corvanthis-view-a"));
  EXPECT_FALSE(fs::exists(tmp / "corvanthis-view-b"));
  EXPECT_TRUE(fs::exists(tmp / "corvanthis-view"));
  EXPECT_TRUE(fs::exists(tmp / "x-corvanthis-chrome-1"));
  EXPECT_TRUE(fs::exists(tmp / "corvanthis-chrome-f"));
  EXPECT_FALSE(fs::exists(tmp / "corvanthis-view-file.png"));
  // Asks about the link itself. A plain exists() follows links, so it would also be false for a
  // link left behind whose target had been deleted.
  EXPECT_FALSE(fs::is_symlink(tmp / "corvanthis-chrome-s"));
  EXPECT_FALSE(fs::exists(tmp / "corvanthis-mcp-1.json"));
  EXPECT_FALSE(fs::exists(tmp / "corvanthis-gemini-1.json"));
  EXPECT_TRUE(fs::exists(tmp / "corvanthis-gemini-2.json"));
  EXPECT_EQ(support::read_file(elsewhere / "target/keep.txt"), "keep");
}

TEST(Startup, ArgumentAndSettingRules) {
  using shell::startup::has_hidden_flag;
  // The flag may stand anywhere among the arguments but must match exactly: a value after it or
  // other letter case does not count.
  EXPECT_TRUE(has_hidden_flag({"--x", "--hidden"}));
  EXPECT_FALSE(has_hidden_flag({"--hidden=1"}));
  EXPECT_FALSE(has_hidden_flag({"--Hidden"}));
  EXPECT_FALSE(has_hidden_flag({}));

  using shell::startup::switch_on;
  using types::Json;
  // Just a stored JSON true turns a switch on. The text "true", the number 1, null and a missing
  // setting all read as off.
  const std::vector<std::pair<std::optional<Json>, bool>> cases = {
      {std::nullopt, false}, {Json(true), true}, {Json(false), false},
      {Json("true"), false}, {Json(1), false},   {Json(nullptr), false},
  };
  for (const auto& [stored, on] : cases)
    EXPECT_EQ(switch_on(stored), on) << (stored ? stored->dump() : "absent");
}

TEST(Startup, RunsTheStepsInOrder) {
  support::TempDir tmp, data;
  state::StateRegistry registry;
  std::vector<std::string> calls;
  Context context{.args = {"--hidden"},
                  .temp_dir = tmp.path(),
                  .data_dir = data.path() / "app",
                  .registry = registry,
                  .hooks = {.install_menu = [&]() -> std::expected<void, std::string> {
                              // The menu hook reports a failure, which must not end start-up:
                              // run() still succeeds and the reason ends up in the activity list.
                              calls.push_back("menu");
                              return std::unexpected(std::string("no menu bar"));
                            },
                            .show_main = [&] { calls.push_back("show"); },
                            .set_accessory = [&] { calls.push_back("accessory"); }}};
  ASSERT_TRUE(shell::startup::run(context));
  // With --hidden the main window is not shown, so "show" is missing, and the accessory step still
  // follows the failed menu.
  EXPECT_EQ(calls, (std::vector<std::string>{"menu", "accessory"}));
  ASSERT_NE(registry.try_get<state::AppState>(), nullptr);
  EXPECT_NE(context.app->lab, nullptr) << "the lab's run registry";
  // The app folder did not exist before, so run() has to create it before it can open the database
  // there.
  EXPECT_TRUE(fs::exists(data / "app/corvanthis.sqlite"));
  // The guard keeps the connection locked for as long as the rows are read through it.
  auto guard = context.app->db->lock();
  auto rows = store::list_activity_db(guard.conn(), 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].level, "warn");
  EXPECT_EQ((*rows)[0].source, "background");
  EXPECT_EQ((*rows)[0].text, "Could not install the app menu: no menu bar");
}

TEST(Startup, DataFolderThatCannotBeCreatedEndsStartUp) {
  support::TempDir tmp;
  // A plain file stands where a parent folder is needed, so creating the data folder fails
  // whatever the user's rights are.
  support::write_file(tmp / "file", "x");
  state::StateRegistry registry;
  bool shown = false;
  Context context{.temp_dir = tmp.path(),
                  .data_dir = tmp / "file/app",
                  .registry = registry,
                  .hooks = {.show_main = [&] { shown = true; }}};
  auto result = shell::startup::run(context);
  EXPECT_FALSE(result);
  // The failure comes before any window is shown or the app state is registered, so nothing
  // half-built is left to find.
  EXPECT_FALSE(shown);
  EXPECT_EQ(registry.try_get<state::AppState>(), nullptr);
}

TEST(Startup, ThePreviewRegistryStartsEmptyAndTheExitStepStopsItsServers) {
  support::TempDir tmp, data, site;
  support::write_file(site / "index.html", "x");
  // Declared before the registry and so destroyed after it, which lets the registered state use
  // the runtime to its end.
  rt::Runtime runtime;
  state::StateRegistry registry;
  Context context{
      .temp_dir = tmp.path(), .data_dir = data.path(), .registry = registry, .runtime = &runtime};
  ASSERT_TRUE(shell::startup::run(context));
  const auto& previews = context.app->preview;
  ASSERT_NE(previews, nullptr);
  // The idle time is half an hour.
  EXPECT_EQ(previews->idle(), std::chrono::seconds(1800));
  EXPECT_TRUE(previews->served().empty());
  auto base = previews->ensure(site.path(), std::nullopt);
  ASSERT_TRUE(base);
  // Noted while the server runs, since the port is needed after the stop to show that nothing
  // listens there.
  const auto port = support::url_port(*base);

  std::vector<std::string_view> names;
  for (const auto& step : shell::exit_steps())
    names.push_back(step.name);
  // Both the names and their order are fixed here, so adding or moving an exit step means changing
  // this list.
  EXPECT_EQ(names, (std::vector<std::string_view>{"model work", "agent runs", "remote server",
                                                  "development servers", "preview servers",
                                                  "kill terminals", "stop system audio",
                                                  "background jobs"}));
  shell::run_exit_steps(registry);
  EXPECT_TRUE(previews->served().empty());
  EXPECT_TRUE(support::refuses(port));
}

} // namespace

namespace {

TEST(Startup, EvaluationsAndArenasLeftRunningBecomeStopped) {
  support::TempDir tmp, data;
  {
    // The inner scope closes this connection before run() opens the same database.
    auto db = store::open(data.path(), shell::table_setups());
    ASSERT_TRUE(db);
    // Two results with durations 5 and 7. They must survive the change to "stopped", which the
    // second one's 7 shows below.
    ASSERT_TRUE(support::insert_eval_run(*db, "2026-01-01T00:00:00.000Z",
                                         support::eval_run("r", "m", "running", {5, 7})));
    arena_agents::Arena arena{.id = "a1",
                              .project_root = "/p",
                              .created_at = "2026-01-01T00:00:00.000Z",
                              .state = "running"};
    arena.contenders.push_back(
        {.n = 1, .worktree = (data / "arena-work" / "a1" / "1").string(), .status = "running"});
    ASSERT_TRUE(arena_agents::save_arena(*db, arena));
  }
  fs::create_directories(data / "arena-work" / "a1" / "1");
  // No saved arena owns this folder, so start-up removes it, while the one of the stored contender
  // stays even though its arena is stopped.
  fs::create_directories(data / "arena-work" / "orphan");
  state::StateRegistry registry;
  Context context{.temp_dir = tmp.path(), .data_dir = data.path(), .registry = registry};
  ASSERT_TRUE(shell::startup::run(context));
  EXPECT_NE(registry.try_get<evals::runner::State>(), nullptr);
  auto guard = context.app->db->lock();
  auto run = evals::get_run(guard.conn(), "r");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->state, "stopped");
  EXPECT_TRUE(run->finished_at);
  EXPECT_EQ(run->results.size(), 2u);
  EXPECT_EQ(run->results[1].duration_ms, 7u);
  EXPECT_NE(registry.try_get<arena_agents::runner::State>(), nullptr);
  auto arena = arena_agents::get_arena(guard.conn(), "a1");
  ASSERT_TRUE(arena);
  EXPECT_EQ(arena->state, "stopped");
  EXPECT_EQ(arena->contenders[0].error, "The app closed while this agent was running.");
  EXPECT_TRUE(fs::exists(data / "arena-work" / "a1" / "1"));
  EXPECT_FALSE(fs::exists(data / "arena-work" / "orphan"));
}

} // namespace

TEST(Startup, BuildsTheTrayStartsItsWatcherAndTheLaunchAutoResume) {
  support::TempDir tmp, data;
  {
    auto connection = store::open(data.path(), shell::table_setups());
    ASSERT_TRUE(connection);
    // Without this setting stored as true the launch would have no resume to wait for.
    ASSERT_TRUE(store::set_setting_db(*connection, "background_auto_resume", true));
    types::AgentConfig config;
    config.project_path = "/p";
    config.objective = "left working";
    types::AgentSessionSummary summary;
    summary.id = "cut-1";
    summary.objective = config.objective;
    // A run that was waiting for an approval is not taken up again by the automatic resume. It is
    // reported as left for the user.
    summary.state = "waiting_approval";
    summary.started_at = runs::now();
    ASSERT_TRUE(runs::apply(*connection, runs::Op::Create{config, summary}));
  }
  platform::headless::Host host;
  platform::App desktop{.host = host, .work = {}, .tray = {}};
  rt::Runtime runtime;
  state::StateRegistry registry;
  Context context{.temp_dir = tmp.path(),
                  .data_dir = data.path(),
                  .registry = registry,
                  .runtime = &runtime,
                  .desktop = &desktop};
  ASSERT_TRUE(shell::startup::run(context));
  // The flag has to be set by the time run() returns. The work behind it goes on in the background
  // and clears it later.
  EXPECT_TRUE(platform::background::AUTO_PENDING) << "the banner waits for the auto-resume";
  ASSERT_TRUE(host.tray());
  EXPECT_EQ(host.tray()->rows.size(), 9u);
  EXPECT_EQ(desktop.tray, context.app->tray);
  EXPECT_TRUE(desktop.watcher.joinable());
  // Waits up to 6 seconds, 120 rounds of 50 ms, for the background work to finish.
  for (int i = 0; i < 120 && platform::background::AUTO_PENDING; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(platform::background::AUTO_PENDING);
  // Locked after the wait and not before it, because the awaited work writes its activity row to
  // the same database.
  auto guard = context.app->db->lock();
  auto rows = store::list_activity_db(guard.conn(), 10).value();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].text, "1 run cut off by the last quit was left for you.");
}

TEST(Startup, ATrayThatCannotBeCreatedEndsStartUp) {
  support::TempDir tmp, data;
  platform::headless::Host host;
  // Unlike the failed menu, a failed tray ends start-up, and the host's own words come back
  // unchanged as the error.
  host.fail_with("no status notifier");
  platform::App desktop{.host = host, .work = {}, .tray = {}};
  state::StateRegistry registry;
  Context context{
      .temp_dir = tmp.path(), .data_dir = data.path(), .registry = registry, .desktop = &desktop};
  auto started = shell::startup::run(context);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "no status notifier");
}

// What the tray, the watcher and the quit confirmation read: the one approvals
// queue (flow decisions included), every kind of busy work, the agents' resume.
TEST(Startup, TheDesktopReadsTheApprovalsQueueAllBusyWorkAndTheRealResume) {
  support::TempDir tmp, data;
  rt::Runtime runtime;
  state::StateRegistry registry;
  Context context{
      .temp_dir = tmp.path(), .data_dir = data.path(), .registry = registry, .runtime = &runtime};
  ASSERT_TRUE(shell::startup::run(context));
  auto& app = *context.app;
  platform::headless::Host host;
  // The readers are made while nothing is waiting or busy, yet their later calls see what is added
  // below, so they look into the registry when called.
  platform::App desktop{.host = host, .work = shell::startup::work_readers(registry), .tray = {}};

  auto answer = app.decisions->add({.run_id = "flow-run",
                                    .node_id = "gate1",
                                    .kind = "gate",
                                    .title = "Release",
                                    .note = "Ship it?",
                                    .since = "2026-01-01T10:00:00+00:00"});
  auto approvals = desktop.work.approvals();
  ASSERT_EQ(approvals.size(), 1u);
  // The id joins the run and node ids with a colon. The source is built from the title and the
  // summary from the note.
  EXPECT_EQ(approvals[0].id, "flow-run:gate1");
  EXPECT_EQ(approvals[0].source, "Flow \u00b7 Release");
  EXPECT_EQ(approvals[0].summary, "Ship it?");
  EXPECT_FALSE(approvals[0].session_id);
  // Answered before the busy counts start, which then begin at zero.
  ASSERT_TRUE(app.decisions->resolve("flow-run", "gate1", true));

  EXPECT_EQ(platform::background::working_now(desktop).other, 0u);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The slot object stands for the busy entry, so it is kept in a variable while the counts are
  // read.
  auto eval = evals::runner::Slot::take(registry.try_get<evals::runner::State>()->busy, "e1", flag);
  auto arena =
      evals::runner::Slot::take(registry.try_get<arena_agents::runner::State>()->busy, "a1", flag);
  ASSERT_TRUE(eval && arena);
  {
    // The inner scope releases the mutex before the busy work is counted.
    std::lock_guard lock(app.active_flow->mutex);
    app.active_flow->run.emplace("f1", flag);
  }
  // One evaluation, one arena and one flow make three.
  EXPECT_EQ(platform::background::working_now(desktop).other, 3u);
  EXPECT_EQ(shell::startup::other_busy(registry), 3u);

  // The agents' own refusals show that the real resume answers.
  auto* resumer = registry.try_get<platform::background::Resumer>();
  ASSERT_NE(resumer, nullptr);
  EXPECT_EQ(resumer->resume("nope").error(), "No agent session with id nope.");
  {
    types::AgentConfig config{.project_path = "/p", .objective = "finished"};
    types::AgentSessionSummary summary{
        .id = "done-1", .objective = "finished", .state = "done", .started_at = runs::now()};
    // The lock is dropped at the end of this scope, before resume looks the run up in the same
    // database.
    auto db = app.db->lock();
    ASSERT_TRUE(runs::apply(db.conn(), runs::Op::Create{config, summary}));
  }
  EXPECT_EQ(resumer->resume("done-1").error(), "A run that is done cannot be resumed.");
  shell::run_exit_steps(registry);
}
