// Runs cut off by a quit over a real main database: the listing and its time
// window, dismissal, resume-all three at a time and the launch auto-resume;
// the window commands through the dispatcher with the headless host.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <sys/stat.h>

#include "agent/registry.h"
#include "platform/app.h"
#include "platform/background/commands.h"
#include "platform/background/cut_off.h"
#include "platform/commands.h"
#include "platform/headless/host.h"
#include "runs/load.h"
#include "runs/store.h"
#include "store/clock.h"
#include "store/settings.h"
#include "support/app_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using platform::background::CutOff;

// The app environment with an empty agent registry, the background commands and the two states
// they need. The resumer and the job queue are members here, so a test can call the functions
// directly or go through the dispatcher and meet the same objects.
struct CutOffEnv : support::AppEnv {
  CutOffEnv() {
    app.agents = std::make_shared<agent::Registry>();
    // An empty owner with a bare pointer: the registry can hand the resumer out but never deletes
    // it, as it belongs to this struct.
    registry.manage(
        std::shared_ptr<platform::background::Resumer>(std::shared_ptr<void>(), &resumer));
    registry.manage(std::shared_ptr<platform::background::Jobs>(std::shared_ptr<void>(), &jobs));
    platform::background::register_commands(dispatcher);
  }
  // Queued resumes use the resumer and the app, so the jobs stop before the members are destroyed.
  ~CutOffEnv() { jobs.stop(); }

  // A stored run cut off by a quit: its last event `age` ago, then the two
  // marks of the next start.
  void cut_off(const std::string& id, types::Access access, Clock::duration age,
               const std::string& state = "interrupted") {
    types::AgentConfig config;
    config.project_path = "/p/" + id;
    config.objective = "objective " + id;
    config.access = access;
    types::AgentSessionSummary summary;
    summary.id = id;
    summary.objective = config.objective;
    summary.project_path = config.project_path;
    summary.access = access;
    summary.state = state;
    // One minute before the last event, so that the run starts before anything it logged.
    summary.started_at = store::rfc3339_offset(Clock::now() - age - 1min);
    auto db = app.db->lock();
    // A failed assertion leaves only this helper; the test that called it goes on and is marked as
    // failed.
    ASSERT_TRUE(runs::apply(db.conn(), runs::Op::Create{config, summary}));
    ASSERT_TRUE(
        runs::apply(db.conn(), runs::Op::Event{.run_id = id,
                                               .seq = 1,
                                               .at = store::rfc3339_offset(Clock::now() - age),
                                               .event = types::AgentEvent::Note{.text = "working"},
                                               .summary = summary}));
    // A run in another state, such as "done", gets no marks and must stay out of the listing.
    if (state != "interrupted") return;
    // Unlike the event above, the marks are given no time of their own, so a test can tell the
    // run's last real event from them.
    ASSERT_TRUE(runs::push_event(
        db.conn(), id, summary,
        types::AgentEvent::Note{.text = "Corvanthis closed while this run was in progress."}));
    ASSERT_TRUE(runs::push_event(db.conn(), id, summary,
                                 types::AgentEvent::Status{.state = "interrupted"}));
  }

  std::vector<std::string> listed() {
    std::vector<std::string> ids;
    for (const auto& run : platform::background::cut_off_now(app))
      ids.push_back(run.id);
    return ids;
  }

  // Resumes by starting a live session "<id>-next" and marking the old run.
  platform::background::Resumer resumer{.resume = [this](std::string_view id) {
    std::string next = std::string(id) + "-next";
    {
      // The inner braces give the database back before the new session is registered.
      auto db = app.db->lock();
      auto loaded = runs::load_run(db.conn(), id);
      // The wording matters: resume_these drops a failure with this text instead of reporting it.
      if (loaded->summary.resumed_into)
        return std::expected<std::string, std::string>(
            std::unexpected(std::string("This run was already resumed.")));
      // Names the new run as the successor, which takes the old one off the listing and makes a
      // second resume fail above.
      runs::apply(db.conn(), runs::Op::ClearCheckpoints{std::string(id), next});
    }
    app.agents->insert(agent::Session::create(next, {}, "/p", [](types::AgentEvent) {}));
    return std::expected<std::string, std::string>(next);
  }};
  platform::background::Jobs jobs;
};

// Texts of up to 50 activity entries; callers read the front one as the latest.
std::vector<std::string> log_texts(support::AppEnv& env) {
  std::vector<std::string> out;
  auto db = env.app.db->lock();
  auto entries = store::list_activity_db(db.conn(), 50).value();
  for (const auto& e : entries)
    out.push_back(e.text);
  return out;
}

} // namespace

TEST(CutOff, ListsInterruptedRunsOfTheLastDayNewestFirst) {
  CutOffEnv env;
  env.cut_off("old", types::Access::Ask, 25h);
  env.cut_off("day", types::Access::Ask, 23h);
  env.cut_off("new", types::Access::Auto, 5min);
  // The most recent of the four, yet not listed, because it ended by itself.
  env.cut_off("finished", types::Access::Auto, 1min, "done");
  EXPECT_EQ(env.listed(), (std::vector<std::string>{"new", "day"}));
  auto answer = env.call("background_cut_off").value();
  ASSERT_EQ(answer["runs"].size(), 2u);
  EXPECT_EQ(answer["pending"], false);
  const auto& first = answer["runs"][0];
  EXPECT_EQ(first["id"], "new");
  EXPECT_EQ(first["access"], "auto");
  EXPECT_EQ(first["project_path"], "/p/new");
  EXPECT_EQ(first["objective"], "objective new");
  // Dated by the last event before the marks, not by the marks.
  auto at = store::parse_rfc3339(first["cut_off_at"].get<std::string>());
  ASSERT_TRUE(at);
  // The marks were written just now, about five minutes after the event, so a date taken from them
  // would miss the 30 s margin.
  EXPECT_LT(std::chrono::abs(*at - (Clock::now() - 5min)), 30s);

  // While the launch auto-resume is pending the listing is empty, though two runs would qualify.
  // The flag is shared by the whole process, so it is put back for the tests that follow.
  platform::background::AUTO_PENDING = true;
  EXPECT_EQ(env.call("background_cut_off").value(),
            (types::Json{{"runs", types::Json::array()}, {"pending", true}}));
  platform::background::AUTO_PENDING = false;

  EXPECT_EQ(env.call("background_dismiss_cut_off").value(), nullptr);
  EXPECT_TRUE(env.listed().empty());
  // The next run's last event is dated now, so the pause puts it clearly after the dismissal.
  std::this_thread::sleep_for(5ms);
  env.cut_off("later", types::Access::Ask, 0s);
  EXPECT_EQ(env.listed(), (std::vector<std::string>{"later"}));
}

TEST(CutOff, ResumeAllStartsThreeAndQueuesTheRest) {
  CutOffEnv env;
  // run0 was cut off ten minutes ago and run4 six, so the newest-first order is run4 down to run0.
  for (int i = 0; i < 5; ++i)
    env.cut_off("run" + std::to_string(i), types::Access::Ask, std::chrono::minutes(10 - i));
  auto done = platform::background::background_resume_all(env.app, env.resumer, env.jobs, 20ms);
  EXPECT_EQ(done.first.resumed, (std::vector<std::string>{"run4-next", "run3-next", "run2-next"}));
  EXPECT_TRUE(done.first.failed.empty());
  EXPECT_EQ(done.queued, 2u);
  // Time for the queue to start a fourth run too early, if it were going to.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(env.app.agents->list().size(), 3u) << "never more than three at work";
  env.app.agents->get("run4-next").value()->stop();
  // One stop frees one place. The stopped session stays in the list, so the count goes from 3 to
  // 4. The wait gives up after 250 times 20 ms, five seconds.
  for (int i = 0; i < 250 && env.app.agents->list().size() < 4; ++i)
    std::this_thread::sleep_for(20ms);
  // A second queued run started by mistake would show up within this pause.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(env.app.agents->list().size(), 4u);
  EXPECT_TRUE(env.app.agents->get("run1-next")) << "the newer queued run goes first";
  env.app.agents->get("run3-next").value()->stop();
  for (int i = 0; i < 250 && env.app.agents->list().size() < 5; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(env.app.agents->get("run0-next"));
  EXPECT_TRUE(env.listed().empty());
}

TEST(CutOff, ResumeFailuresAreReportedAndLostRacesDropped) {
  CutOffEnv env;
  env.cut_off("abcdefghij", types::Access::Auto, 1min);
  env.cut_off("racing", types::Access::Auto, 2min);
  // Refuses every run: "racing" as if another resume had come first, the others with a real
  // failure.
  platform::background::Resumer failing{.resume = [](std::string_view id) {
    return std::expected<std::string, std::string>(std::unexpected(
        std::string(id == "racing" ? "This run was already resumed." : "No model.")));
  }};
  auto results =
      platform::background::resume_these(env.app, failing, {"abcdefghij", "racing", "gone"});
  EXPECT_TRUE(results.resumed.empty());
  // Only the real failure is left, under the first eight characters of its id. The lost race and
  // "gone", which was never stored, are passed over.
  EXPECT_EQ(results.failed, (std::vector<std::string>{"abcdefgh: No model."}));
}

TEST(CutOff, LaunchAutoResumeTakesTwoThatNeedNoAsking) {
  struct Case {
    // Newest first: the loop below makes each run one minute older than the one before it.
    std::vector<std::pair<std::string, types::Access>> runs;
    std::vector<std::string> resumed;
    std::string log;
  };
  // Two runs at most are resumed, and ReadOnly counts as needing no asking. With four such runs,
  // two are left for the user. A run that asks is not in that number when others were resumed: the
  // first case has three runs, resumes two and still says 0 left. When nothing can be resumed,
  // another sentence counts the asking runs instead.
  const Case cases[] = {
      {{{"a1", types::Access::Auto}, {"a2", types::Access::Auto}, {"q", types::Access::Ask}},
       {"a1-next", "a2-next"},
       "Resumed 2 runs cut off by the last quit; 0 could not be resumed; 0 left for you."},
      {{{"a1", types::Access::Auto},
        {"a2", types::Access::ReadOnly},
        {"a3", types::Access::Auto},
        {"a4", types::Access::Auto}},
       {"a1-next", "a2-next"},
       "Resumed 2 runs cut off by the last quit; 0 could not be resumed; 2 left for you."},
      {{{"a1", types::Access::Auto}, {"q", types::Access::Ask}},
       {"a1-next"},
       "Resumed 1 run cut off by the last quit; 0 could not be resumed; 0 left for you."},
      {{{"q", types::Access::Ask}}, {}, "1 run cut off by the last quit was left for you."},
      {{{"q1", types::Access::Ask}, {"q2", types::Access::Ask}},
       {},
       "2 runs cut off by the last quit were left for you."},
  };
  for (const auto& c : cases) {
    // A new environment for each case, so that neither runs nor remembered ids carry over.
    CutOffEnv env;
    int age = 1;
    for (const auto& [id, access] : c.runs)
      env.cut_off(id, access, std::chrono::minutes(age++));
    platform::background::AUTO_PENDING = true;
    platform::background::auto_resume_on_launch(env.app, env.resumer, {}, 0ms);
    EXPECT_FALSE(platform::background::AUTO_PENDING);
    std::vector<std::string> live;
    for (const auto& s : env.app.agents->list())
      live.push_back(s.id);
    // Sorted, so the check does not depend on the registry's order.
    std::sort(live.begin(), live.end());
    EXPECT_EQ(live, c.resumed);
    EXPECT_EQ(log_texts(env).front(), c.log);
    // The new ids are remembered, so that a later launch can tell its own resumes from runs the
    // user started.
    auto made = platform::background::auto_resumed_ids(env.app);
    EXPECT_EQ(std::vector<std::string>(made.begin(), made.end()), c.resumed);
  }
  // A run the auto-resume made, cut off in turn, is left alone.
  CutOffEnv env;
  // Recent and Auto, the run would qualify but for its id in this setting.
  env.set("background_auto_resumed", types::Json::array({"made"}));
  env.cut_off("made", types::Access::Auto, 1min);
  platform::background::auto_resume_on_launch(env.app, env.resumer, {}, 0ms);
  EXPECT_TRUE(env.app.agents->list().empty());
}

TEST(WindowCommands, SaveTextWritesTheBytesAsGiven) {
  support::AppEnv env;
  platform::headless::Host host;
  platform::App app{.host = host, .work = {}, .tray = {}};
  env.registry.manage(std::shared_ptr<platform::App>(std::shared_ptr<void>(), &app));
  platform::register_commands(env.dispatcher);
  const fs::path dir = env.test.dir / "out";
  fs::create_directories(dir);

  // The line endings and the two-byte letter must arrive unchanged. The empty text goes to the
  // same file second, so it also shows that the old content is replaced.
  for (std::string text : {std::string("line one\r\nline two \xc3\xa4\n"), std::string()}) {
    host.queue_save_reply(dir / "report.txt");
    auto saved = env.call("platform_save_text", {{"suggestedName", "report.txt"}, {"text", text}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, (dir / "report.txt").string());
    EXPECT_EQ(support::read_file(dir / "report.txt"), text);
  }
  // No chosen path stands for a cancelled dialog, which answers null and is no error.
  host.queue_save_reply(std::nullopt);
  EXPECT_EQ(env.call("platform_save_text", {{"suggestedName", ""}, {"text", "x"}}).value(),
            nullptr);
  // The folder does not exist, so the write fails and the error gives both the path and the
  // system's reason.
  host.queue_save_reply(dir / "missing" / "r.txt");
  EXPECT_EQ(env.call("platform_save_text", {{"suggestedName", "r.txt"}, {"text", "x"}}).error(),
            "Could not save " + (dir / "missing" / "r.txt").string() +
                ": No such file or directory");

  EXPECT_EQ(env.call("platform_reveal", {{"path", (dir / "nope").string()}}).error(),
            "No such file or directory");
  // The "." step is gone from the path the host receives.
  EXPECT_EQ(env.call("platform_reveal", {{"path", (dir / "." / "report.txt").string()}}).value(),
            nullptr);
  EXPECT_EQ(host.calls().back(), "reveal " + (dir / "report.txt").string());

  host.set_window("main", {.visible = false, .minimized = true});
  EXPECT_EQ(env.call("platform_open_main", {{"path", "/agents"}}).value(), nullptr);
  // A null path brings the window up without sending it anywhere, so the two calls emit one event.
  EXPECT_EQ(env.call("platform_open_main", {{"path", nullptr}}).value(), nullptr);
  auto sent = host.emitted();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, "/agents");
  EXPECT_TRUE(host.window_visible("main"));
  EXPECT_EQ(env.call("platform_hide_quick").value(), nullptr);
}
