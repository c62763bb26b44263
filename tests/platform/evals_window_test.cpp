// The evaluations page in the real window, against the fake local model
// server: core's tasks listed, a two-task suite run live twice with its
// checks confined, the second run compared with the first, the charts drawn,
// and the time the page takes to open over 100 stored runs.
#include <fmt/format.h>

#include <atomic>

#include "app_window.h"
#include "evals/run.h"
#include "support/bwrap.h"

using namespace app_window;

namespace {

class EvalsWindow : public AppWindow {
protected:
  // Picks `value` in the select once it is among the options.
  void choose(const std::string& select, const std::string& value) {
    ASSERT_EQ(wait("[...(document.querySelector(" + js(select) +
                   ")?.options ?? [])]"
                   ".some((o) => o.value === " +
                   js(value) + ")"),
              true)
        << select << " " << value;
    fill(select, value);
  }
  // Records each new state of the live table from now on: the status of
  // each row and the totals line, or null while there is none.
  void watch_live() {
    run("window.__seen = [];"
        "const snap = () => { const rows = [...document.querySelectorAll("
        "  '[aria-label=\"Live run\"] tbody tr')].map((r) => r.cells[1].textContent);"
        "  const totals = document.querySelector('[aria-label=Totals]')?.textContent ?? null;"
        "  const s = JSON.stringify([rows, totals]);"
        "  if (window.__seen.at(-1) !== s) window.__seen.push(s); };"
        "if (!window.__watching) { window.__watching = true;"
        "  new MutationObserver(snap).observe(document.querySelector('.page.evals'),"
        "    {childList: true, subtree: true, characterData: true}); }");
  }
  Json seen() { return run("return window.__seen.map((s) => JSON.parse(s));"); }
};

bool final_status(const Json& status) {
  return status == "pass" || status == "fail" || status == "error" || status == "timeout";
}

} // namespace

TEST_F(EvalsWindow, ASuiteRunsLiveAndTheSecondRunComparesWithTheFirst) {
  SKIP_WITHOUT_BWRAP();
  // The user's suite: two tasks whose checks read what the agent wrote.
  support::write_file(data() / "evals/my-tasks.json",
                      Json{{"name", "my-tasks"},
                           {"version", 1},
                           {"tasks",
                            {{{"id", "greet"},
                              {"title", "Write a greeting"},
                              {"objective", "Write hello.txt saying hello."},
                              {"files", Json::object()},
                              {"check", "grep -qx hello hello.txt"}},
                             {{"id", "count"},
                              {"title", "Write a count"},
                              {"objective", "Write count.txt holding 3."},
                              {"check", "grep -qx 3 count.txt"},
                              {"files", Json::object()}}}}}
                          .dump());
  // The agent writes the file its task names, then says it is done, a
  // little later so that a task is seen running. The second run's greeting
  // is wrong.
  std::atomic<int> runs_started{0};
  ollama_.on_each("POST", "/api/chat", [&](const support::Received& request) {
    const Json body = request.json();
    std::string asked;
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") == "tool")
        return support::Reply::json(support::FakeOllama::text_reply("DONE: written")).wait(800ms);
      if (m.value("role", "") == "user") asked += m.value("content", "");
    }
    const bool greet = asked.find("hello.txt") != std::string::npos;
    const std::string text = greet ? (runs_started.load() < 2 ? "hello\n" : "bye\n") : "3\n";
    return support::Reply::json(support::FakeOllama::call_reply(
        "write_file", {{"path", greet ? "hello.txt" : "count.txt"}, {"content", text}}));
  });
  start();
  nav("/evals");

  // Core's ten tasks, in the suite's order.
  ASSERT_EQ(wait("document.querySelectorAll('[aria-label=Tasks] li').length === 10"), true);
  Json core = run("return [document.querySelector('select[aria-label=Suite]').value,"
                  " [...document.querySelectorAll('[aria-label=Tasks] code')].map((c) =>"
                  " c.textContent)];");
  EXPECT_EQ(core[0], "core");
  EXPECT_EQ(core[1], (Json{"fix-off-by-one", "implement-function", "add-cli-flag", "rename-symbol",
                           "write-tests", "json-transform", "fix-shell-script", "config-edit",
                           "read-and-answer", "refactor-keep-green"}));
  screenshot("evals-core-tasks");

  choose("select[aria-label=Suite]", (data() / "evals/my-tasks.json").string());
  ASSERT_EQ(wait("document.querySelectorAll('[aria-label=Tasks] li').length === 2"), true);
  const std::string pick_model =
      "[...document.querySelector('select[aria-label=Model]').options].find((o) =>"
      " o.value.endsWith(" +
      js(model) + "))?.value";
  const Json model_id = wait(pick_model);
  ASSERT_TRUE(model_id.is_string());

  // Both runs: each row turns to its status while the other waits or runs,
  // and the totals come once both are done.
  const std::pair<const char*, Json> runs[] = {{"first", Json{"pass", "pass"}},
                                               {"second", Json{"fail", "pass"}}};
  for (const auto& [name, statuses] : runs) {
    choose("select[aria-label=Model]", model_id.get<std::string>());
    fill("input[aria-label=Label]", name);
    watch_live();
    ++runs_started;
    press("Start");
    const Json totals = wait("document.querySelector('[aria-label=Totals]')?.textContent");
    ASSERT_TRUE(totals.is_string()) << run("return document.body.innerText;").dump();
    EXPECT_TRUE(totals.get<std::string>().starts_with(statuses[0] == "pass" ? "2/2 passed (100%)"
                                                                            : "1/2 passed (50%)"))
        << totals;
    const Json states = seen();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back()[0], statuses) << states.dump();
    bool first_running = false, first_done_alone = false;
    for (const auto& s : states) {
      const Json& rows = s[0];
      ASSERT_EQ(rows.size(), 2u) << states.dump();
      first_running = first_running || rows[0] == "running";
      first_done_alone = first_done_alone || (final_status(rows[0]) && !final_status(rows[1]));
      // No totals before both rows have their status.
      if (!s[1].is_null()) {
        EXPECT_TRUE(final_status(rows[0]) && final_status(rows[1])) << s;
      }
    }
    EXPECT_TRUE(first_running) << states.dump();
    EXPECT_TRUE(first_done_alone) << states.dump();
    screenshot(std::string("evals-run-") + name);
  }

  // The stored runs, newest first; the second compared with the first.
  ASSERT_EQ(wait("document.querySelectorAll('[aria-label=\"Stored runs\"] tbody tr').length === 2"),
            true);
  const Json ids = run("return [...document.querySelectorAll('[aria-label=\"Stored runs\"] "
                       "input[name=eval-a]')].map((i) => i.getAttribute('aria-label').slice(9));");
  ASSERT_EQ(ids.size(), 2u);
  click("input[aria-label=" + js("Baseline " + ids[1].get<std::string>()) + "]");
  click("input[aria-label=" + js("Compare " + ids[0].get<std::string>()) + "]");
  press("Compare");
  ASSERT_EQ(wait("document.querySelectorAll('.compare tbody tr').length === 2"), true);
  const Json compared = run("return [...document.querySelectorAll('.compare tbody tr')].map((r) =>"
                            " [r.className, r.cells[0].textContent]);");
  EXPECT_EQ(compared, Json::parse(R"([["change-regressed", "Write a greeting"],
                                      ["change-same_pass", "Write a count"]])"));
  EXPECT_NE(run("return document.querySelector('.compare p').textContent;")
                .get<std::string>()
                .find("1 regressed"),
            std::string::npos);

  // Both charts are drawn with a bar per run and per task.
  const Json charts =
      run("const bars = (name) => [...document.querySelectorAll('svg[aria-label=\"' + name + '\"] "
          "rect')].map((r) => r.getBBox().height);"
          "return [bars('Pass rate per run'), bars('Duration change per task')];");
  ASSERT_EQ(charts[0].size(), 2u) << charts.dump();
  EXPECT_GT(charts[0][0].get<double>(), charts[0][1].get<double>()) << charts.dump();
  EXPECT_EQ(charts[1].size(), 2u) << charts.dump();
  run("document.querySelector('.compare').scrollIntoView();");
  screenshot("evals-compare");
}

// 100 stored runs of ten tasks each: the page opens, with every run listed and
// the pass-rate chart drawn, within 200 ms of the click.
TEST_F(EvalsWindow, ThePageOpensQuicklyOverAHundredStoredRuns) {
  call("eval_list", support::Json::object()); // the database and its tables
  {
    auto db = store::sqlite::Connection::open(data() / "corvanthis.sqlite",
                                              store::sqlite::OpenMode::ReadWrite);
    ASSERT_TRUE(db) << db.error();
    const char* tasks[] = {"fix-off-by-one",     "implement-function", "add-cli-flag",
                           "rename-symbol",      "write-tests",        "json-transform",
                           "fix-shell-script",   "config-edit",        "read-and-answer",
                           "refactor-keep-green"};
    for (int i = 0; i < 100; ++i) {
      evals::EvalRun run{.id = fmt::format("00000000-0000-4000-8000-{:012d}", i),
                         .suite = "core",
                         .suite_version = 1,
                         .model = model,
                         .label = fmt::format("run {}", i),
                         .app_version = "0.2.9",
                         .started_at = fmt::format("2026-03-01T10:{:02d}:{:02d}Z", i / 60, i % 60),
                         .finished_at = "2026-03-01T11:00:00Z",
                         .state = "done"};
      for (int t = 0; t < 10; ++t)
        run.results.push_back(
            {.task_id = tasks[t],
             .title = tasks[t],
             .status = (i + t) % 3 ? "pass" : "fail",
             .run_id = fmt::format("run-{}-{}", i, t),
             .duration_ms = 1000u + static_cast<unsigned>(i * 10 + t),
             .steps = 4,
             .tool_calls = 3,
             .input_tokens = 1200,
             .output_tokens = 300,
             .stage = "changed",
             .check_output = "Traceback (most recent call last):\nAssertionError\n"});
      run.totals = evals::totals(run.results);
      ASSERT_TRUE(evals::save_run(*db, run));
    }
  }
  start();
  const Json listed = run("const t0 = performance.now();"
                          "await window.__CORVANTHIS__.invoke('eval_list', {});"
                          "return performance.now() - t0;");
  // The better of two openings: the first may meet the window's loading of
  // its other pages, a second after the start.
  Json opened;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0)
      run("document.querySelector('nav a[href=\"/chat\"]').click();"
          "for (let i = 0; i < 200 && document.querySelector('[aria-label=\"Stored runs\"]'); i++)"
          "  await new Promise((r) => requestAnimationFrame(r));");
    const Json once = run(
        "const t0 = performance.now();"
        "document.querySelector('nav a[href=\"/evals\"]').click();"
        "for (let i = 0; i < 2000; i++) { await new Promise((r) => requestAnimationFrame(r));"
        "  const rows = document.querySelectorAll('[aria-label=\"Stored runs\"] tbody tr').length;"
        "  const bars = document.querySelectorAll('svg[aria-label=\"Pass rate per run\"] "
        "rect').length;"
        "  if (rows === 100 && bars === 100) return performance.now() - t0; }"
        "return null;");
    ASSERT_TRUE(once.is_number()) << run("return document.body.innerText;").dump();
    if (opened.is_null() || once.get<double>() < opened.get<double>()) opened = once;
  }
  std::printf("evaluations page with 100 stored runs: open in %.0f ms (eval_list alone %.0f ms)\n",
              opened.get<double>(), listed.get<double>());
  RecordProperty("evals_page_open_ms", std::to_string(opened.get<double>()));
  EXPECT_LT(opened.get<double>(), machine_is_busy() ? 600.0 : 200.0);
  screenshot("evals-hundred-runs");
}

// A broken suite of the user's shows as an error row; "Open suite file…"
// opens the native dialog, and the file typed into it is the suite chosen.
TEST_F(EvalsWindow, ABrokenSuiteIsAnErrorAndASuiteFileOpensThroughTheDialog) {
  support::write_file(data() / "evals/my-tasks.json", "{\"name\": \"my-tasks\",");
  const fs::path file = dir_ / "suites/bar.json";
  support::write_file(file, Json{{"name", "bar-suite"},
                                 {"version", 3},
                                 {"tasks",
                                  {{{"id", "one"},
                                    {"title", "One"},
                                    {"objective", "Do one."},
                                    {"files", Json::object()},
                                    {"check", "true"}}}}}
                                .dump());
  start();
  nav("/evals");
  const Json error = wait("document.querySelector('.page.evals p[role=alert]')?.textContent");
  ASSERT_TRUE(error.is_string());
  EXPECT_NE(error.get<std::string>().find("my-tasks.json could not be read: This is not a valid "
                                          "eval suite: "),
            std::string::npos)
      << error;
  EXPECT_EQ(run("return document.querySelectorAll('[aria-label=Tasks] li').length;"), 10);

  const long pid = program_pid();
  ASSERT_NE(pid, 0);
  press("Open suite file\u2026");
  std::optional<x11_windows::MappedWindow> dialog;
  for (auto asked = Clock::now(); !dialog && Clock::now() - asked < 10s;
       std::this_thread::sleep_for(50ms))
    dialog = window_of(pid, "Open a suite file");
  ASSERT_TRUE(dialog);
  // The keys go to the dialog's window itself, which no window manager has
  // focused: GTK hands the first to a widget it has not realized and says so.
  tolerated_.push_back("gtk_widget_event: assertion 'WIDGET_REALIZED_FOR_EVENT");
  std::this_thread::sleep_for(500ms); // the dialog takes its keys once it is drawn
  screenshot("evals-open-suite-dialog");
  // A slash opens the dialog's location field; the rest of the path goes
  // into it once it is there.
  x11_windows::send_text(dialog->id, "/");
  std::this_thread::sleep_for(1000ms);
  x11_windows::send_text(dialog->id, file.string().substr(1));
  std::this_thread::sleep_for(500ms);
  x11_windows::send_return(dialog->id);
  EXPECT_EQ(
      wait("document.querySelector('select[aria-label=Suite]')?.value === " + js(file.string()) +
           " && [...document.querySelectorAll('[aria-label=Tasks] code')]"
           ".map((c) => c.textContent).join() === 'one'"),
      true);
  EXPECT_FALSE(window_of(pid, "Open a suite file"));
  screenshot("evals-suite-file-opened");
}
