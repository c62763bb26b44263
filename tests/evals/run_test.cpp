/*
 * Checks how evaluation runs are stored, read back, totalled and compared. Rows enter the database
 * either as raw JSON, which may be damaged on purpose, or through save_run, and come back through
 * list_runs and get_run. Two builders supply a complete, valid record, and tests change single
 * fields of it. Totals, medians and comparisons work on values in memory and need no database.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "evals/compare.h"
#include "evals/run.h"
#include "shell/tables.h"
#include "store/db.h"
#include "support/eval_runs.h"
#include "support/temp_dir.h"

namespace {

using types::Json;

// The keys stand in the order in which to_json writes them, because tests compare the dumped text.
Json task(std::uint64_t ms) {
  return {{"task_id", "t"},     {"title", "T"},        {"status", "pass"},    {"run_id", nullptr},
          {"duration_ms", ms},  {"steps", 1},          {"tool_calls", 2},     {"input_tokens", 3},
          {"output_tokens", 4}, {"cost", nullptr},     {"stage", "verified"}, {"check_output", ""},
          {"error", nullptr},   {"workspace", nullptr}};
}

// The totals agree with the single task in the results, and finished_at stays null even though the
// state is "done"; the launch test relies on that.
Json run(const std::string& id, const std::string& harness = "vessric") {
  return {{"id", id},
          {"suite", "core"},
          {"suite_version", 1},
          {"model", "m"},
          {"harness", harness},
          {"label", ""},
          {"app_version", "0.2.9"},
          {"started_at", "2026-01-01T00:00:00Z"},
          {"finished_at", nullptr},
          {"state", "done"},
          {"results", {task(10)}},
          {"totals",
           {{"passed", 1},
            {"total", 1},
            {"pass_rate", 1.0},
            {"duration_ms", 10},
            {"input_tokens", 3},
            {"output_tokens", 4},
            {"cost", nullptr},
            {"cost_partial", false}}}};
}

// Gives each test a database of its own in a temporary folder, with the shell's tables set up.
class Runs : public ::testing::Test {
protected:
  void SetUp() override {
    auto conn = store::open(tmp.path(), shell::table_setups());
    ASSERT_TRUE(conn) << conn.error();
    db = std::make_unique<store::Db>(std::move(*conn));
  }
  // Bypasses save_run so that a row can hold text it would not write. It takes the lock itself, so
  // tests call it before they hold the lock. The arguments are in a different order from the
  // columns.
  void insert(const std::string& id, const std::string& created, const std::string& json) {
    auto conn = db->lock();
    auto stmt = conn->prepare("INSERT INTO eval_runs(id, json, created_at) VALUES (?1,?2,?3)");
    ASSERT_TRUE(stmt && stmt->bind_all(id, json, created) && stmt->run());
  }
  // Declared before `db`, so it is destroyed after it and the folder outlives the open database.
  support::TempDir tmp;
  std::unique_ptr<store::Db> db;
};

// The unreadable rows carry the newest date, so they would lead the list if they were not skipped.
// Of two rows with the same date, the one inserted later comes first.
TEST_F(Runs, NewestFirstSkippingUnreadableRows) {
  insert("old", "2026-01-01T00:00:00Z", types::dump(run("old")));
  insert("tie1", "2026-02-01T00:00:00Z", types::dump(run("tie1")));
  insert("tie2", "2026-02-01T00:00:00Z", types::dump(run("tie2")));
  insert("bad-harness", "2026-03-01T00:00:00Z", types::dump(run("bad-harness", "robot")));
  // The step count is unsigned, so a negative one makes the whole row unreadable, not just the
  // task.
  Json negative = run("negative");
  negative["results"][0]["steps"] = -1;
  insert("negative", "2026-03-01T00:00:00Z", types::dump(negative));
  insert("not-json", "2026-03-01T00:00:00Z", "{");
  std::string twice = types::dump(run("twice"));
  // Inserted right after the opening brace, this gives the object two "id" keys, which the reader
  // must refuse instead of picking one.
  twice.insert(1, R"("id":"dup",)");
  insert("twice", "2026-03-01T00:00:00Z", twice);

  // The temporary lock lives until the end of the full expression, so it covers the whole query.
  auto runs = evals::list_runs(db->lock().conn());
  std::vector<std::string> ids;
  for (const auto& r : runs)
    ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"tie2", "tie1", "old"}));
  // Optional fields read absent as null; the record writes back as stored.
  EXPECT_EQ(types::dump(evals::to_json(runs.back())), types::dump(run("old")));
}

// Takes one optional field from each level, the run, a task and the totals. Without the required
// "suite" the same value no longer reads.
TEST_F(Runs, MissingOptionalFieldsReadAsNull) {
  Json value = run("x");
  value.erase("finished_at");
  value["results"][0].erase("workspace");
  value["totals"].erase("cost");
  auto parsed = types::read<evals::EvalRun>(value);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_FALSE(parsed->finished_at);
  value.erase("suite");
  EXPECT_FALSE(types::read<evals::EvalRun>(value));
}

} // namespace

namespace {

// An empty cost means that the price is unknown, which is different from zero.
evals::TaskResult result(std::string status, std::uint64_t ms, std::optional<double> cost = {},
                         std::uint64_t in = 0, std::string id = "t") {
  return {.task_id = std::move(id),
          .title = "T",
          .status = std::move(status),
          .duration_ms = ms,
          .input_tokens = in,
          .cost = cost};
}

TEST(RunRecords, TotalsAndMedians) {
  // No tasks must give a rate of 0.0 and not a division by zero.
  auto none = evals::totals({});
  EXPECT_EQ(types::dump(evals::to_json(none)),
            R"({"passed":0,"total":0,"pass_rate":0.0,"duration_ms":0,"input_tokens":0,)"
            R"("output_tokens":0,"cost":null,"cost_partial":false})");
  // The failed task used no tokens, so its missing cost hides nothing and the sum is complete.
  auto quiet_error = evals::totals({result("pass", 10, 0.25), result("error", 5)});
  EXPECT_EQ(quiet_error.cost, 0.25);
  EXPECT_FALSE(quiet_error.cost_partial);
  EXPECT_EQ(quiet_error.pass_rate, 0.5);
  // Here 12 tokens were used without a price while another task has one, so the sum is only
  // partial.
  EXPECT_TRUE(evals::totals({result("pass", 10, 0.25), result("error", 5, {}, 12)}).cost_partial);
  // With no price at all there is no sum that could be partial.
  EXPECT_FALSE(evals::totals({result("fail", 1, {}, 5)}).cost_partial);

  using V = std::vector<std::uint64_t>;
  // An even count takes the mean of the middle two in whole numbers: {4,1,3,2} gives (2 + 3) / 2 =
  // 2.
  for (const auto& [values, wanted] : std::vector<std::pair<V, std::uint64_t>>{
           {{}, 0}, {{7}, 7}, {{3, 1, 2}, 2}, {{4, 1, 3, 2}, 2}, {{10, 20}, 15}})
    EXPECT_EQ(evals::median(values), wanted);
}

// The saved run is older than the hundred rows already there, so trimming by date alone would
// delete it at once.
TEST_F(Runs, SaveUpsertsAndKeepsTheHundredNewestButNeverItself) {
  auto conn = db->lock();
  for (int i = 0; i < 100; ++i) {
    Json row = run("r" + std::to_string(i));
    // The remainder keeps the seconds valid; row 75, for example, gets second 15.
    row["started_at"] = fmt::format("2099-01-01T00:00:{:02}.000Z", i % 60);
    ASSERT_TRUE(support::insert_eval_run(conn.conn(), row["started_at"].get<std::string>(), row));
  }
  auto parsed = types::read<evals::EvalRun>(run("mine"));
  ASSERT_TRUE(parsed);
  parsed->state = "running";
  ASSERT_TRUE(evals::save_run(conn.conn(), *parsed));
  // The second save has the same id, so it must update the row and not add another.
  parsed->state = "done";
  ASSERT_TRUE(evals::save_run(conn.conn(), *parsed));
  auto runs = evals::list_runs(conn.conn());
  // 101 rows were written, so one of the later-dated ones had to go.
  EXPECT_EQ(runs.size(), 100u);
  EXPECT_EQ(runs.back().id, "mine");
  EXPECT_EQ(runs.back().state, "done");
  EXPECT_EQ(evals::get_run(conn.conn(), "mine")->state, "done");
  EXPECT_FALSE(evals::get_run(conn.conn(), "nope"));
}

// Runs still marked as running at launch become stopped and get an end time.
TEST_F(Runs, LaunchStopsRunningRunsOnly) {
  Json running = run("running");
  running["state"] = "running";
  insert("running", "2026-01-01T00:00:00Z", types::dump(running));
  insert("done", "2026-01-02T00:00:00Z", types::dump(run("done")));
  auto conn = db->lock();
  evals::recover_on_launch(conn.conn());
  auto stopped = evals::get_run(conn.conn(), "running");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->state, "stopped");
  EXPECT_TRUE(stopped->finished_at);
  // The results gathered before the interruption stay as they were.
  EXPECT_EQ(types::dump(evals::to_json(stopped->results[0])), types::dump(task(10)));
  // The stored null is still there, so the finished run was not touched.
  EXPECT_EQ(evals::get_run(conn.conn(), "done")->finished_at, std::nullopt);
}

// Computes the totals from the results, so that the two cannot disagree in a comparison.
evals::EvalRun compared(std::vector<evals::TaskResult> results) {
  evals::EvalRun r{.id = "x", .started_at = "2026-01-01T00:00:00.000Z"};
  r.results = std::move(results);
  r.totals = evals::totals(r.results);
  return r;
}

TEST(Comparison, RowsSortedWithSharedRatesMediansAndDeltas) {
  // t1 goes from pass to fail, t3 from fail to pass, and t2 passes twice. t4 errors in `a` and
  // passes in `b`, which counts as "error" and not as a fix.
  auto a = compared({result("pass", 10, 1.0, 5, "t1"), result("pass", 20, {}, 5, "t2"),
                     result("fail", 30, 2.0, 5, "t3"), result("error", 40, {}, 5, "t4")});
  auto b = compared({result("fail", 15, 1.5, 7, "t1"), result("pass", 25, {}, 5, "t2"),
                     result("pass", 50, 1.0, 5, "t3"), result("pass", 1, {}, 5, "t4")});
  auto c = evals::compare(a, b);
  std::vector<std::string> order;
  for (const auto& row : c.tasks)
    order.push_back(row.task_id + ":" + row.change);
  // Order by kind of change, not by id: regressions, errors, fixes, then unchanged tasks.
  EXPECT_EQ(order,
            (std::vector<std::string>{"t1:regressed", "t4:error", "t3:fixed", "t2:same_pass"}));
  EXPECT_EQ(c.regressions, 1u);
  EXPECT_EQ(c.fixes, 1u);
  EXPECT_EQ(c.shared_tasks, 4u);
  // `a` passes t1 and t2, 2 of 4; `b` passes t2, t3 and t4, 3 of 4. The task with an error still
  // counts here.
  EXPECT_EQ(c.shared_pass_rate_a, 0.5);
  EXPECT_EQ(c.shared_pass_rate_b, 0.75);
  EXPECT_EQ(c.pass_rate_delta, 0.25);
  // The medians leave t4 out on both sides because it errored in one: {10,20,30} gives 20 and
  // {15,25,50} gives 25. With t4 they would be 25 and 20.
  EXPECT_EQ(c.median_duration_a_ms, 20u);
  EXPECT_EQ(c.median_duration_b_ms, 25u);
  // Deltas are `b` minus `a`: 22 - 20 tokens, and below 2.5 - 3.0 in cost.
  EXPECT_EQ(c.tokens_delta, 2);
  EXPECT_EQ(c.cost_delta, -0.5);
  EXPECT_EQ(c.tasks[0].duration_delta_ms, 5);
  EXPECT_EQ(c.tasks[0].cost_delta, 0.5);
  // t4 has no price in either run, so its difference is unknown, not zero.
  EXPECT_EQ(c.tasks[1].cost_delta, std::nullopt);

  // Only in one run: null statuses and deltas, after the shared changes.
  auto x = compared({result("pass", 1, {}, 0, "x"), result("pass", 1, {}, 0, "y")});
  auto y = compared({result("fail", 1, {}, 0, "y"), result("pass", 1, {}, 0, "z")});
  auto d = evals::compare(x, y);
  ASSERT_EQ(d.tasks.size(), 3u);
  // y is in both runs and regressed, so it comes before x and z.
  EXPECT_EQ(d.tasks[0].task_id + d.tasks[1].task_id + d.tasks[2].task_id, "yxz");
  EXPECT_EQ(types::dump(evals::to_json(d.tasks[1])),
            R"({"task_id":"x","title":"T","a_status":"pass","b_status":null,"change":"only_a",)"
            R"("duration_delta_ms":null,"tokens_delta":null,"cost_delta":null})");
  // With no shared tasks the rates are 0, while the cost difference stays empty.
  auto empty = evals::compare(compared({}), compared({}));
  EXPECT_EQ(empty.cost_delta, std::nullopt);
  EXPECT_EQ(empty.shared_pass_rate_a, 0);
}

} // namespace
