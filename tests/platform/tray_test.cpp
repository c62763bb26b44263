// The tray's menu, labels and placement, its menu handler and the approvals
// watcher against the headless host; the quit and restart requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/app.h"
#include "platform/background.h"
#include "platform/headless/host.h"
#include "platform/tray.h"

namespace {

using platform::MenuRow;
using platform::tray::RunRow;
using namespace std::chrono_literals;

// Leaves `separator` at its default, so a row built here equals one from menu_spec only when id,
// label and enabled all match.
MenuRow item(std::string id, std::string label, bool enabled = true) {
  return {.id = std::move(id), .label = std::move(label), .enabled = enabled};
}
// Disabled as well as a separator: the comparisons with menu_spec cover every field MenuRow
// compares, so the flag has to match too.
const MenuRow sep{.separator = true, .enabled = false};

// Ids count from 1: runs(2) gives r1 "run 1" and r2 "run 2", and runs(0) gives an empty list.
std::vector<RunRow> runs(int n) {
  std::vector<RunRow> out;
  for (int i = 1; i <= n; ++i)
    out.push_back({.id = "r" + std::to_string(i), .label = "run " + std::to_string(i)});
  return out;
}

// Keeps one entry per row, separators included, so an index into the result is also the index of
// the menu row.
std::vector<std::string> labels(const std::vector<MenuRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    out.push_back(r.separator ? "---" : r.label);
  return out;
}

// A program's live state as the watcher reads it, changed by the test.
struct FakeWork {
  // Held by add_run and by those callbacks of work() that read or write the state below.
  std::mutex mutex;
  std::vector<types::AgentSessionSummary> live;
  std::vector<platform::Approval> approvals;
  std::map<std::string, std::string> final_states;
  // std::less<> lets find take the string_view key as it is; final_states has the default
  // comparison, so its lookup builds a std::string first.
  std::map<std::string, types::Json, std::less<>> settings;
  std::vector<std::string> log;

  // The start time comes from the number of live runs: the first gets second 00, the next 01. Runs
  // therefore start in the order they are added. The single digit holds for ten runs, and clearing
  // `live` starts again at 00.
  void add_run(const std::string& id, const std::string& objective, const std::string& state) {
    std::lock_guard lock(mutex);
    types::AgentSessionSummary s;
    s.id = id;
    s.objective = objective;
    s.state = state;
    s.started_at = "2026-01-01T00:00:0" + std::to_string(live.size()) + "Z";
    live.push_back(s);
  }
  // The callbacks hold `this`, so the FakeWork must stay where it is and outlive the Work made
  // from it. They read the state when called, so a change made between two cycles shows in the
  // next one.
  platform::Work work() {
    return {.live_runs =
                [this] {
                  std::lock_guard lock(mutex);
                  return live;
                },
            .other_busy = [] { return std::size_t{0}; },
            .approvals =
                [this] {
                  std::lock_guard lock(mutex);
                  return approvals;
                },
            .final_state = [this](std::string_view id) -> std::optional<std::string> {
              std::lock_guard lock(mutex);
              auto it = final_states.find(std::string(id));
              // A run without a recorded end gives nullopt, which differs from a run that ended
              // with some state.
              if (it == final_states.end()) return std::nullopt;
              return it->second;
            },
            .get_setting = [this](std::string_view key) -> std::optional<types::Json> {
              std::lock_guard lock(mutex);
              auto it = settings.find(key);
              if (it == settings.end()) return std::nullopt;
              return it->second;
            },
            .set_setting =
                [this](std::string_view key, const types::Json& value) {
                  std::lock_guard lock(mutex);
                  settings.insert_or_assign(std::string(key), value);
                },
            .log =
                [this](std::string_view level, std::string_view source, std::string_view text) {
                  std::lock_guard lock(mutex);
                  // One line per entry, "level source text", which lets a test compare the whole
                  // log as strings.
                  log.push_back(fmt::format("{} {} {}", level, source, text));
                }};
  }
};

// Member order matters: `app` is initialised from `host` and `fake`, so both have to be declared,
// and so constructed, before it.
struct TrayEnv {
  platform::headless::Host host;
  FakeWork fake;
  platform::App app{.host = host, .work = fake.work(), .tray = {}};

  // EXPECT rather than ASSERT, because a fatal assertion returns from its function and can't be
  // used in a constructor.
  TrayEnv() { EXPECT_TRUE(platform::tray::build(app)); }
  // Picks the notifications out of the host's record of calls, in call order, and cuts the seven
  // characters of "notify ", which leaves "title: body".
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& c : host.calls())
      if (c.starts_with("notify ")) out.push_back(c.substr(7));
    return out;
  }
};

} // namespace

TEST(TrayMenu, RowsLabelsTitleAndTooltip) {
  using namespace platform::tray;
  // The idle menu has nine rows. The two status rows are there even with nothing to report, but
  // disabled, so the indexes used below hold while no run is listed.
  EXPECT_EQ(menu_spec(0, std::nullopt, {}, 0),
            (std::vector<MenuRow>{item("open", "Open Corvanthis"), item("quick", "Quick ask\u2026"),
                                  sep, item("working", "No agents working", false), sep,
                                  item("approvals", "No pending approvals", false), sep,
                                  item("updates", "Check for updates\u2026"),
                                  item("quit", "Quit Corvanthis")}));
  // Nine idle rows plus five runs make 14, with no "more" row yet. A sixth run adds that row
  // instead of its own: 9 + 5 + 1 = 15.
  EXPECT_EQ(menu_spec(0, std::nullopt, runs(5), 0).size(), 14u);
  auto six = menu_spec(0, std::nullopt, runs(6), 0);
  ASSERT_EQ(six.size(), 15u);
  // The count covers all six runs, not just the five listed. Rows 4 to 8 are the runs, which puts
  // "more" at index 9 with the remaining 6 - 5 = 1.
  EXPECT_EQ(six[3].label, "6 agents working");
  EXPECT_EQ(six[4], item("run:r1", "  run 1"));
  EXPECT_EQ(six[9], item("more", "  +1 more\u2026"));
  EXPECT_EQ(menu_spec(0, std::nullopt, runs(12), 0)[9].label, "  +7 more\u2026");
  // The last argument counts work that has no row of its own: two such agents change the count,
  // but the run list stays empty.
  EXPECT_EQ(labels(menu_spec(0, std::nullopt, {}, 2))[3], "2 agents working");

  // Leading "v"s are dropped before one is put back, so "vv1.2", "v1.2" and "1.2" all read "v1.2".
  for (std::string update : {"vv1.2", "v1.2", "1.2"})
    EXPECT_EQ(menu_spec(0, update, {}, 0)[7].label, "Update available: v1.2\u2026") << update;
  EXPECT_EQ(menu_spec(0, std::string(), {}, 0)[7].label, "Update available: v\u2026");

  // Two run rows push the approvals row from index 5 to 7. With something pending it is enabled
  // and its text ends in an ellipsis.
  auto waiting = menu_spec(1, std::nullopt, runs(2), 0);
  EXPECT_EQ(waiting[7], item("approvals", "1 pending approval\u2026"));
  EXPECT_EQ(menu_spec(3, std::nullopt, {}, 0)[5].label, "3 pending approvals\u2026");
  // The short text beside the icon is empty at zero, so an idle tray shows no count.
  EXPECT_EQ(title_text(1), "1!");
  EXPECT_EQ(title_text(0), "");
  // The tooltip joins just the parts that have something to say; without runs, others or approvals
  // the name stands alone. `others` counts as agents here as it does in the menu.
  EXPECT_EQ(tooltip_text(Handles{.runs = runs(2), .pending = 1}),
            "Corvanthis \u00b7 2 agents working \u00b7 1 pending approval\u2026");
  EXPECT_EQ(tooltip_text(Handles{}), "Corvanthis");
  EXPECT_EQ(tooltip_text(Handles{.others = 2}), "Corvanthis \u00b7 2 agents working");
}

TEST(TrayMenu, QuickWindowPlacement) {
  using platform::tray::Point;
  using platform::tray::Position;
  using platform::tray::quick_position;
  const platform::Monitor retina{.x = 0, .y = 0, .width = 2880, .height = 1800};
  // Positions are in physical pixels while the window's width of 380 is logical: at scale 2 it is
  // 760 wide, so centring it on x = 2000 gives 2000 - 380 = 1620.
  EXPECT_EQ(quick_position(retina, 2, Point{2000, 12}), (Position{1620, 20}));
  // Centring on 2800 would give 2420 and run past the right edge, so x is held at 2880 - 760 - 8 =
  // 2112.
  EXPECT_EQ(quick_position(retina, 2, Point{2800, 12}), (Position{2112, 20}));
  // Without a point the window goes to the top right: 2880 - 760 - 32 = 2088.
  EXPECT_EQ(quick_position(retina, 2, std::nullopt), (Position{2088, 16}));
  // A point near the bottom pulls the window up: y = 852 leaves 948 of the 1800 pixels for it and
  // its margin.
  EXPECT_EQ(quick_position(retina, 2, Point{1000, 1780}).y, 852);
  // Too small for the window: held at the lower bound.
  EXPECT_EQ(quick_position({.x = 100, .y = 50, .width = 300, .height = 300}, 1, std::nullopt),
            (Position{108, 58}));
}

TEST(TrayMenu, RunLabelsAndTheRunsThatCount) {
  using platform::background::run_label;
  const std::string forty_four(44, 'a');
  EXPECT_EQ(run_label("  \n  "), "Untitled run");
  // Exactly 44 characters pass unchanged; the ellipsis comes in with the 45th.
  EXPECT_EQ(run_label(forty_four), forty_four);
  EXPECT_EQ(run_label(forty_four + "b"), forty_four + "\u2026");
  EXPECT_EQ(run_label(std::string(43, 'a') + "\u00e4\u00e4"),
            std::string(43, 'a') + "\u00e4\u2026");
  EXPECT_EQ(run_label("  fix the build \r\nthen more"), "fix the build");

  FakeWork fake;
  fake.add_run("b", "second", "waiting_approval");
  fake.add_run("a", "first", "running");
  fake.add_run("c", "done", "done");
  // Moves "b", added first, to second 09, after "a" at 01. The expected order therefore follows
  // the start times and not the order of the list, and the run in state "done" is left out.
  fake.live[0].started_at = "2026-01-01T00:00:09Z";
  EXPECT_EQ(platform::background::active_runs(fake.live),
            (std::vector<RunRow>{{"a", "first"}, {"b", "second"}}));
}

TEST(TrayMenu, MenuItemsOpenTheirPagesAndQuitAsks) {
  TrayEnv env;
  auto tray = env.host.tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "main");
  EXPECT_EQ(tray->title, "Corvanthis");
  EXPECT_EQ(tray->rows.size(), 9u);

  // Hidden and minimized at once, so the row has to undo both before its page can be seen.
  env.host.set_window("main", {.visible = false, .minimized = true});
  // No run with this id is in the fake state or the menu: the page's path is built from what
  // follows "run:" in the row's id.
  env.host.choose_tray_item("run:abc-1");
  EXPECT_TRUE(env.host.window_visible("main"));
  EXPECT_FALSE(env.host.window_info("main")->minimized);
  EXPECT_EQ(env.host.policy(), platform::ActivationPolicy::Regular);
  env.host.choose_tray_item("updates");
  env.host.choose_tray_item("working"); // never acts
  auto sent = env.host.emitted();
  // Three events from three choices: the run row sends one, "updates" sends a navigation and then
  // the check, and "working" sends none.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].payload, "/agents?id=abc-1");
  EXPECT_EQ(sent[1].event, "platform://navigate");
  EXPECT_EQ(sent[1].payload, "/settings");
  EXPECT_EQ(sent[2].event, "platform://check-updates");
  EXPECT_TRUE(sent[2].payload.is_null());

  // Quick ask: created, placed at the top right, shown; "open" hides it again.
  env.host.choose_tray_item("quick");
  EXPECT_TRUE(env.host.window_visible("quick"));
  // The top right corner of the headless monitor at scale 1: 1920 - 16 - 380 = 1524.
  EXPECT_EQ(env.host.window_info("quick")->x, 1920 - 16 - 380);
  EXPECT_EQ(env.host.window_info("quick")->y, 16);
  EXPECT_EQ(env.host.emitted().back().event, "platform://quick-shown");
  env.host.choose_tray_item("open");
  EXPECT_FALSE(env.host.window_visible("quick"));

  // A live run is what makes "quit" ask; its number goes into the question.
  env.fake.add_run("r1", "work", "running");
  env.host.choose_tray_item("quit");
  ASSERT_TRUE(env.host.answer_confirm(false));
  auto calls = env.host.calls();
  // The host records a dialog as "confirm title: text [accept|refuse]", so one string checks the
  // title, the wording and both buttons.
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "confirm Quit Corvanthis?: 1 agent is working. Quit and stop it? (It can "
                      "resume next launch.) [Quit and stop|Keep working]"),
            calls.end());
}

TEST(TrayMenu, UpdateLabelIsKeptAcrossApplications) {
  platform::headless::Host host;
  platform::App app{.host = host, .work = {}, .tray = {}};
  platform::tray::set_update_label(app, "v0.3.0"); // no tray yet: nothing
  EXPECT_FALSE(host.tray());
  ASSERT_TRUE(platform::tray::build(app));
  platform::tray::set_update_label(app, "v0.3.0");
  // Index 7 is the updates row because no run is listed; run rows would move it down.
  EXPECT_EQ(host.tray()->rows[7].label, "Update available: v0.3.0\u2026");
  // No cycle is run, so the label's return below comes from set_update_label itself and not from
  // the watcher.
  platform::tray::Watcher watcher(app);
  platform::tray::set_update_label(app, std::nullopt);
  EXPECT_EQ(host.tray()->rows[7].label, "Check for updates\u2026");
}

TEST(TrayWatcher, FollowsChangesAndNotifiesAfterTheFirstCycle) {
  TrayEnv env;
  platform::tray::Watcher watcher(env.app);
  // The second line of the objective must not reach the menu: the row checked below has the first
  // line alone.
  env.fake.add_run("r1", "Write the report\nwith details", "waiting_approval");
  env.fake.approvals.push_back({.id = "r1:a1",
                                .source = "Agent · Write the report",
                                .summary = "write_file",
                                .session_id = "r1"});
  watcher.cycle(); // the first cycle takes what it sees as known
  EXPECT_EQ(watcher.applied(), 1u);
  EXPECT_TRUE(env.notices().empty());
  auto tray = env.host.tray();
  EXPECT_EQ(tray->label, "1!");
  EXPECT_EQ(tray->rows[3].label, "1 agent working");
  EXPECT_EQ(tray->rows[4].label, "  Write the report");
  EXPECT_EQ(tray->title, "Corvanthis \u00b7 1 agent working \u00b7 1 pending approval\u2026");
  watcher.cycle();
  EXPECT_EQ(watcher.applied(), 1u) << "nothing changed: the tray is not applied again";

  // A new approval with "main" hidden, then the run ends done.
  env.fake.approvals.push_back(
      {.id = "r1:a2", .source = "x", .summary = "shell", .session_id = "r1"});
  // The run is already known, so this cycle reports just the approval "r1:a2"; "r1:a1" was taken
  // as known earlier and isn't reported again.
  watcher.cycle();
  env.fake.approvals.clear();
  env.fake.live.clear();
  // The end state is set before the cycle that finds the run gone, since that is when the watcher
  // needs it to choose between "finished" and "failed". Approvals that disappear are not reported.
  env.fake.final_states["r1"] = "done";
  watcher.cycle();
  EXPECT_EQ(env.notices(),
            (std::vector<std::string>{"An agent needs an approval: Open Corvanthis to see it.",
                                      "An agent finished: Open Corvanthis to see it."}));
  EXPECT_EQ(env.host.tray()->label, "");
  // One application for the first state, one for the second approval and one for the return to
  // idle.
  EXPECT_EQ(watcher.applied(), 3u);

  // Names shown: the label, and for an approval the summary too; a flow's
  // gate has its own title.
  env.fake.settings["background_show_names"] = true;
  env.fake.add_run("r2", "Second", "running");
  // Lets the watcher see "r2" alive, so that its absence in the next cycle counts as an end.
  watcher.cycle();
  env.fake.approvals.push_back({.id = "g1", .source = "Flow · Nightly", .summary = "Continue?"});
  env.fake.live.clear();
  env.fake.final_states["r2"] = "failed";
  watcher.cycle();
  auto notices = env.notices();
  ASSERT_EQ(notices.size(), 4u);
  // Within one cycle, ended runs are reported ahead of new approvals.
  EXPECT_EQ(notices[2], "An agent failed: Second");
  EXPECT_EQ(notices[3], "A flow needs an approval: Flow · Nightly: Continue?");
}

TEST(TrayWatcher, PostsNothingWhileTheWindowIsWatchedOrNoticesAreOff) {
  for (bool watched : {true, false}) {
    TrayEnv env;
    platform::tray::Watcher watcher(env.app);
    if (watched)
      env.host.set_window("main", {.visible = true, .focused = true});
    else
      env.fake.settings["background_notify"] = false;
    // Uses up the first cycle on an empty state, so that what follows would be news if nothing
    // held it back.
    watcher.cycle();
    env.fake.add_run("r1", "a", "running");
    watcher.cycle();
    env.fake.live.clear();
    env.fake.final_states["r1"] = "done";
    env.fake.add_run("r2", "b", "running");
    // An end state for a run that was never live.
    env.fake.final_states["r3"] = "stopped";
    watcher.cycle();
    EXPECT_TRUE(env.notices().empty()) << watched;
    // "r2" has moved into the row "r1" had, so the menu was applied although no notice was posted.
    EXPECT_EQ(env.host.tray()->rows[4].label, "  b") << "the tray still follows";
  }
}

TEST(TrayWatcher, AFailedNotificationIsLogged) {
  TrayEnv env;
  // Sent once while the host works and once after it is told to fail: the single log entry
  // expected shows that success logs nothing.
  platform::background::send(env.app, "T", "B");
  env.host.fail_with("no notification server");
  platform::background::send(env.app, "T", "B");
  EXPECT_EQ(env.fake.log, (std::vector<std::string>{
                              "warn background Could not show a notification: no notification "
                              "server"}));
}

TEST(Background, RestartAsksLikeAQuitWhileWorkRuns) {
  {
    platform::headless::Host host;
    platform::App app{.host = host, .work = {}, .tray = {}};
    // Nothing is running, so the restart goes ahead without a dialog.
    platform::background::request_restart(app);
    EXPECT_TRUE(host.restarted());
  }
  for (bool confirmed : {false, true}) {
    TrayEnv env;
    env.fake.add_run("r1", "a", "running");
    platform::background::request_restart(env.app);
    platform::background::request_restart(env.app); // one dialog at a time
    ASSERT_TRUE(env.host.answer_confirm(confirmed));
    // The flag may clear a little after the answer, so wait up to 200 × 10 ms = 2 s. It is shared
    // by the whole process: left set, it would make the next pass's request look like a second
    // dialog.
    for (int i = 0; i < 200 && platform::background::DIALOG_OPEN; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(platform::background::DIALOG_OPEN);
    auto calls = env.host.calls();
    // Two requests, one dialog: the second was dropped, not queued until the answer.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& c) { return c.starts_with("confirm"); }),
              1);
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        "confirm Restart Corvanthis?: 1 agent is working. Restart and stop it? (It "
                        "can resume next launch.) [Restart and stop|Keep working]"),
              calls.end());
    EXPECT_EQ(env.host.restarted(), confirmed);
  }
}
