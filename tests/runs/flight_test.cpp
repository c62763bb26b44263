/*
 * Checks how a run's event log and its usage rows are joined into a flight: a list of steps with
 * running totals, plus totals for the whole run. The first two tests call `build` directly with
 * hand-made events and rows, whose times share one base so that each sum can be worked out by
 * hand. The last goes through the agent_flight command and fixes the exact JSON for an unknown, a
 * stored and a live run.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/commands/commands.h"
#include "agent/registry.h"
#include "fixture.h"
#include "runs/flight/flight.h"
#include "support/app_env.h"
#include "usage/usage.h"

namespace runs::test {
namespace {

using flight::build;
using types::AgentEvent;
using types::Json;

types::AgentEventRecord at(std::string time, AgentEvent event) {
  return {.at = std::move(time), .event = std::move(event)};
}
// `t(2, 500)` gives 2026-01-01T10:00:02.500+00:00. Only the seconds field varies, so `second` must
// stay below 60.
std::string t(int second, int millis = 0) {
  return fmt::format("2026-01-01T10:00:{:02}.{:03}+00:00", second, millis);
}
// 2026-01-01T10:00:00Z in Unix seconds.
constexpr std::int64_t kBase = 1767261600;

// Places a usage row `second` seconds after the base time, on the same clock as `t`. Output is
// half the input in whole numbers, so 7 gives 3.
usage::UsageRecord row(std::int64_t second, std::uint64_t input, std::optional<double> cost,
                       usage::CostSource source) {
  return {.at = kBase + second,
          .input = input,
          .output = input / 2,
          .cost = cost,
          .cost_source = source};
}

// Fifteen events become eleven steps: the status gives none, the two results close the steps of
// their calls, and the resolved approval is folded into its request. Both reads share the call id
// "a" on purpose.
TEST(Flight, StepsOutcomesAndTotals) {
  const std::vector<types::AgentEventRecord> events = {
      at(t(0), AgentEvent::Status{.state = "running"}),
      at(t(1), AgentEvent::AssistantText{.text = "  Plan:\nread, then write  "}),
      at(t(2), AgentEvent::ToolCall{.call_id = "a", .name = "read_file", .summary = "x.txt"}),
      at(t(2, 500), AgentEvent::ToolCall{.call_id = "a", .name = "read_file", .summary = "y"}),
      at(t(3),
         AgentEvent::ToolResult{.call_id = "a", .ok = true, .summary = "read", .output = " "}),
      at(t(6), AgentEvent::ToolResult{.call_id = "a", .ok = false, .summary = "", .output = "no"}),
      at(t(7),
         AgentEvent::ApprovalRequest{.approval_id = "p", .tool = "write_file", .preview = "+hi"}),
      at(t(8), AgentEvent::ApprovalResolved{.approval_id = "p", .allowed = false}),
      at(t(8), AgentEvent::ToolCall{.call_id = "b", .name = "run_command", .summary = "ls"}),
      at(t(9), AgentEvent::FileChanged{.path = "x.txt", .kind = "modified"}),
      at(t(9),
         AgentEvent::ToolCall{
             .call_id = "c", .name = "Edit", .args = {{"file_path", "y.txt"}}, .summary = ""}),
      at(t(9), AgentEvent::ToolCall{.call_id = "d",
                                    .name = "Write",
                                    .args = {{"file_path", 5}, {"path", "z.txt"}},
                                    .summary = ""}),
      at(t(10), AgentEvent::Context{.items = {{}, {}}, .total = 1234, .window = {}, .note = ""}),
      at(t(11), AgentEvent::Error{.message = "went wrong\nbadly"}),
      at(t(12), AgentEvent::Done{.summary = "", .steps = 3}),
  };
  // The rows are out of time order, and the last lies after the final event at second 12.
  const std::vector<usage::UsageRecord> rows = {
      row(4, 100, 0.5, usage::CostSource::Computed),
      row(2, 10, 0.25, usage::CostSource::Local),
      row(20, 1000, std::nullopt, usage::CostSource::Unpriced),
  };
  const auto f = build(events, types::Harness::Vessric, rows);
  std::vector<std::string> labels;
  for (const auto& step : f.steps)
    labels.push_back(step.kind + ":" + step.label);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"text:Plan:", "tool:read_file x.txt", "tool:read_file y",
                                      "approval:approval: write_file", "tool:run_command ls",
                                      "file:modified x.txt", "tool:Edit", "tool:Write",
                                      "note:context ≈1234 tokens, 2 items", "error:went wrong",
                                      "done:done in 3 steps"}));
  // With a repeated call id, the first result closes the first open call: second 2 to second 3,
  // hence 1000 ms. `seq` is the position of the result in the log, not of the call. The blank
  // output makes the detail fall back to the summary.
  const auto& first_read = f.steps[1];
  EXPECT_EQ(first_read.ok, true);
  EXPECT_EQ(first_read.seq, 4u);
  EXPECT_EQ(first_read.offset_ms, 2000u);
  EXPECT_EQ(first_read.duration_ms, 1000u);
  EXPECT_EQ(first_read.detail, "read");
  EXPECT_EQ(first_read.input_tokens_so_far, 10u); // the row at :02 only
  EXPECT_EQ(first_read.cost_so_far, 0.25);
  // The second read runs from 2.5 s to 6 s. Usage is counted up to its end, so the row at second 4
  // is included: 10 + 100 tokens and 0.25 + 0.5 in cost.
  const auto& second_read = f.steps[2];
  EXPECT_EQ(second_read.ok, false);
  EXPECT_EQ(second_read.duration_ms, 3500u);
  EXPECT_EQ(second_read.input_tokens_so_far, 110u);
  EXPECT_EQ(second_read.cost_so_far, 0.75);
  // A denied approval is not a failed tool; the answer is put in front of the preview instead.
  EXPECT_EQ(f.steps[3].ok, std::nullopt);
  EXPECT_EQ(f.steps[3].detail, "denied. +hi");
  // Call "b" never gets a result, so it has neither an outcome nor a duration.
  const auto& pending = f.steps[4];
  EXPECT_EQ(pending.ok, std::nullopt);
  EXPECT_EQ(pending.duration_ms, std::nullopt);
  EXPECT_EQ(pending.detail, std::nullopt);
  EXPECT_EQ(f.steps[5].ok, true);
  EXPECT_EQ(f.steps[5].files_so_far, 1u);
  EXPECT_EQ(f.steps[6].files_so_far, 2u); // an external harness's edit counts
  EXPECT_EQ(f.steps[7].files_so_far, 2u); // a "file_path" that is not text names nothing
  EXPECT_EQ(f.steps[0].detail, "Plan:\nread, then write");
  EXPECT_EQ(f.steps[9].detail, "went wrong\nbadly");
  EXPECT_EQ(f.steps[10].detail, std::nullopt);
  for (std::size_t i = 0; i < f.steps.size(); ++i)
    EXPECT_EQ(f.steps[i].index, i);

  EXPECT_EQ(f.started_at, t(0));
  EXPECT_EQ(f.duration_ms, 12000u);
  // `first_failure` and `slowest` are step indexes, not log positions. Both point to the second
  // read.
  EXPECT_EQ(f.first_failure, 2u);
  EXPECT_EQ(f.slowest, 2u);
  // Calls a, a, b, c and d. Reusing an id does not merge two calls.
  EXPECT_EQ(f.totals.tool_calls, 5u);
  EXPECT_EQ(f.totals.failed_tools, 1u);
  EXPECT_EQ(f.totals.files, 2u);
  // Totals take in every row, including the one after the last event: 100 + 10 + 1000 in, 50 + 5 +
  // 500 out.
  EXPECT_EQ(f.totals.input_tokens, 1110u);
  EXPECT_EQ(f.totals.output_tokens, 555u);
  // The unpriced row adds nothing to the cost but marks the sum as partial.
  EXPECT_EQ(f.totals.cost, 0.75);
  EXPECT_TRUE(f.totals.cost_partial);
}

TEST(Flight, UnpricedRowsAndUnreadableTimes) {
  const std::vector<types::AgentEventRecord> events = {
      at(t(0), AgentEvent::Note{.text = "\n  first note line \r\nsecond"}),
      at("not a time", AgentEvent::Note{.text = "late"}),
      at(t(5), AgentEvent::Note{.text = "after"}),
  };
  // The row carries a cost of 1.0, yet its source says unpriced, and the source decides.
  const std::vector<usage::UsageRecord> rows = {row(3, 7, 1.0, usage::CostSource::Unpriced)};
  const auto f = build(events, types::Harness::Vessric, rows);
  ASSERT_EQ(f.steps.size(), 3u);
  EXPECT_EQ(f.steps[0].label, "first note line");
  // No usage has happened yet, so the cost is a known zero. Once the only row counted is unpriced,
  // as in the last step, the cost is unknown.
  EXPECT_EQ(f.steps[0].cost_so_far, 0.0);
  EXPECT_EQ(f.steps[1].offset_ms, 0u);
  EXPECT_EQ(f.steps[1].input_tokens_so_far, 0u); // its time cannot be read
  EXPECT_EQ(f.steps[1].cost_so_far, 0.0);
  EXPECT_EQ(f.steps[2].input_tokens_so_far, 7u);
  EXPECT_EQ(f.steps[2].cost_so_far, std::nullopt);
  EXPECT_EQ(f.totals.cost, std::nullopt);
  EXPECT_TRUE(f.totals.cost_partial);
  // Only notes here, so no step has a duration to compare.
  EXPECT_EQ(f.slowest, std::nullopt);
  // Surrounding blanks are not counted against the limit, and the limit counts characters, not
  // bytes: "é" takes two bytes in UTF-8.
  EXPECT_EQ(flight::first_line("  x\n", 1), "x");
  EXPECT_EQ(flight::first_line("éèê", 2), "éè");
}

TEST(Flight, TheCommandForLiveStoredAndUnknownRuns) {
  support::AppEnv env;
  env.app.agents = std::make_shared<agent::Registry>();
  agent::register_commands(env.dispatcher);
  EXPECT_EQ(env.call("agent_flight", {{"id", "nope"}}).error(), "No agent session with id nope.");
  {
    auto db = env.app.db->lock();
    ASSERT_TRUE(apply(db.conn(), Op::Create{.config = config(), .summary = summary("s", "t")}));
    ASSERT_TRUE(usage::insert(db.conn(), {.id = "u", .at = 1, .input = 3, .ref = "s"}));
  }
  // A stored run without events gives an empty flight: even its usage row of 3 input tokens is
  // left out, and the cost is null. The text is compared whole, so the order of the fields matters
  // too.
  EXPECT_EQ(types::dump(*env.call("agent_flight", {{"id", "s"}})),
            R"({"steps":[],"started_at":"","duration_ms":0,"first_failure":null,"slowest":null,)"
            R"("totals":{"tool_calls":0,"failed_tools":0,"files":0,"input_tokens":0,)"
            R"("output_tokens":0,"cost":null,"cost_partial":false}})");
  // This session is never written to the database, so the command must find it in the registry.
  auto live = agent::Session::create("live", config(), "/p", nullptr);
  env.app.agents->insert(live);
  live->emit(AgentEvent::Note{.text = "hello"});
  auto answer = env.call("agent_flight", {{"id", "live"}});
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ((*answer)["steps"].size(), 1u);
  const Json& step = (*answer)["steps"][0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : step.items())
    keys.push_back(key);
  // The keys are expected in this order, which is not alphabetical, so reordering the fields
  // breaks the test.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"index", "seq", "at", "offset_ms", "kind", "label", "ok",
                                      "duration_ms", "files_so_far", "input_tokens_so_far",
                                      "output_tokens_so_far", "cost_so_far", "stage", "detail"}));
  EXPECT_EQ(step["label"], "hello");
  EXPECT_EQ(step["stage"], "planned");
  // One event and no usage gives a cost of zero, unlike the null of the run without events.
  EXPECT_EQ((*answer)["totals"]["cost"], 0.0);
}

} // namespace
} // namespace runs::test
