#include <gtest/gtest.h>

#include "evals/run.h"
#include "shell/tables.h"
#include "store/db.h"
#include "support/temp_dir.h"

namespace {

using types::Json;

Json task(std::uint64_t ms) {
  return {{"task_id", "t"},     {"title", "T"},        {"status", "pass"},    {"run_id", nullptr},
          {"duration_ms", ms},  {"steps", 1},          {"tool_calls", 2},     {"input_tokens", 3},
          {"output_tokens", 4}, {"cost", nullptr},     {"stage", "verified"}, {"check_output", ""},
          {"error", nullptr},   {"workspace", nullptr}};
}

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

class Runs : public ::testing::Test {
protected:
  void SetUp() override {
    auto conn = store::open(tmp.path(), shell::table_setups());
    ASSERT_TRUE(conn) << conn.error();
    db = std::make_unique<store::Db>(std::move(*conn));
  }
  void insert(const std::string& id, const std::string& created, const std::string& json) {
    auto conn = db->lock();
    auto stmt = conn->prepare("INSERT INTO eval_runs(id, json, created_at) VALUES (?1,?2,?3)");
    ASSERT_TRUE(stmt && stmt->bind_all(id, json, created) && stmt->run());
  }
  support::TempDir tmp;
  std::unique_ptr<store::Db> db;
};

TEST_F(Runs, NewestFirstSkippingUnreadableRows) {
  insert("old", "2026-01-01T00:00:00Z", types::dump(run("old")));
  insert("tie1", "2026-02-01T00:00:00Z", types::dump(run("tie1")));
  insert("tie2", "2026-02-01T00:00:00Z", types::dump(run("tie2")));
  insert("bad-harness", "2026-03-01T00:00:00Z", types::dump(run("bad-harness", "robot")));
  Json negative = run("negative");
  negative["results"][0]["steps"] = -1;
  insert("negative", "2026-03-01T00:00:00Z", types::dump(negative));
  insert("not-json", "2026-03-01T00:00:00Z", "{");
  std::string twice = types::dump(run("twice"));
  twice.insert(1, R"("id":"dup",)");
  insert("twice", "2026-03-01T00:00:00Z", twice);

  auto runs = evals::list_runs(db->lock().conn());
  std::vector<std::string> ids;
  for (const auto& r : runs)
    ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"tie2", "tie1", "old"}));
  // Optional fields read absent as null; the record writes back as stored.
  EXPECT_EQ(types::dump(evals::to_json(runs.back())), types::dump(run("old")));
}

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
