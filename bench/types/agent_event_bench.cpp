// Reading and writing agent events as the run log holds them: one compact
// event per line, a mix of kinds like a real run's. The plain nlohmann parse
// of the same lines is the yardstick for the strict reader.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "types/agent_event.h"

namespace {

using types::AgentEvent;
using types::Json;

// Times the conversion of agent events to JSON lines and back. make_event derives each event from
// its index alone, events() keeps the resulting list and lines() keeps the same list passed
// through types::write, so the benchmarks work on identical data. Both lists are built on first
// use and then live until exit, which is why each benchmark fetches its input before its timed
// loop. After the loop, report turns the iteration count into rates.
constexpr std::size_t kEvents = 100'000;

// The length is a minimum: whole 42-byte phrases are added until it is reached. For i = 4 and
// length 60 the prefix has 8 bytes, so the text grows to 50 and then 92. The quotes and newline
// make the JSON writer and readers handle escapes.
std::string text_of_length(std::size_t i, std::size_t length) {
  std::string text = "step " + std::to_string(i) + ": ";
  while (text.size() < length)
    text += "some words of model output, with \"quotes\"\n";
  return text;
}

// Repeats a cycle of twenty indexes, so the run lengths of the case labels set the mix: three
// thinking texts, four answers, three tool calls and three results in each cycle.
AgentEvent make_event(std::size_t i) {
  switch (i % 20) {
  case 0:
    return AgentEvent::Status{"running"};
  case 1:
  case 2:
  case 3:
    return AgentEvent::Thinking{text_of_length(i, 120)};
  case 4:
  case 5:
  case 6:
  case 7:
    return AgentEvent::AssistantText{text_of_length(i, 60)};
  case 8:
  case 9:
  case 10:
    return AgentEvent::ToolCall{
        "call_" + std::to_string(i), "read_file",
        Json{{"path", "src/module/file_" + std::to_string(i) + ".cpp"}, {"start", 1}, {"end", 200}},
        "Read file_" + std::to_string(i) + ".cpp"};
  case 11:
  case 12:
  case 13:
    return AgentEvent::ToolResult{"call_" + std::to_string(i), true, "200 lines",
                                  text_of_length(i, 600)};
  case 14:
    return AgentEvent::ApprovalRequest{"ap_" + std::to_string(i), "bash",
                                       Json{{"command", "make test"}, {"timeout", 120}},
                                       "Run make test"};
  case 15:
    return AgentEvent::ApprovalResolved{"ap_" + std::to_string(i), true};
  case 16:
    return AgentEvent::FileChanged{"src/module/file_" + std::to_string(i) + ".cpp", "modified"};
  case 17:
    // The total, 9600, is the sum of the three items: 1200 + 3400 + 5000.
    return AgentEvent::Context{{{"system", "prompt", "", 1200},
                                {"file", "a.cpp", "lines 1-200", 3400},
                                {"history", "turns", "12 turns", 5000}},
                               9600,
                               128000,
                               ""};
  case 18:
    return AgentEvent::Note{"Retrying after a rate limit."};
  default:
    // Only remainder 19 arrives here, so i % 40 is 19 for an Error or 39 for a Done. Both arms are
    // wrapped in AgentEvent because the conditional needs one common type.
    return i % 40 == 19 ? AgentEvent{AgentEvent::Error{"The model did not answer."}}
                        : AgentEvent{AgentEvent::Done{"Finished.", 42}};
  }
}

const std::vector<AgentEvent>& events() {
  static const std::vector<AgentEvent> all = [] {
    std::vector<AgentEvent> out;
    out.reserve(kEvents);
    for (std::size_t i = 0; i < kEvents; ++i)
      out.push_back(make_event(i));
    return out;
  }();
  return all;
}

const std::vector<std::string>& lines() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    out.reserve(kEvents);
    for (const auto& event : events())
      out.push_back(types::write(event));
    return out;
  }();
  return all;
}

// Call it after the timed loop, when iterations() is final. One pass over the lines is summed and
// multiplied by the iterations; the write benchmark is thus also measured in bytes of written
// text.
void report(benchmark::State& state) {
  std::size_t bytes = 0;
  for (const auto& line : lines())
    bytes += line.size();
  state.counters["events_per_second"] = benchmark::Counter(
      static_cast<double>(kEvents * state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

void BM_ReadAgentEvents(benchmark::State& state) {
  const auto& input = lines();
  for (auto _ : state) {
    for (const auto& line : input) {
      auto event = types::read_text<AgentEvent>(line);
      // One unreadable line marks the whole benchmark as failed, though the inner loop still goes
      // through the remaining lines.
      if (!event) state.SkipWithError(event.error().c_str());
      benchmark::DoNotOptimize(event);
    }
  }
  report(state);
}

void BM_WriteAgentEvents(benchmark::State& state) {
  const auto& input = events();
  // The result is dropped: this makes sure the lines that report needs exist before timing starts.
  lines();
  for (auto _ : state) {
    for (const auto& event : input) {
      auto text = types::write(event);
      benchmark::DoNotOptimize(text);
    }
  }
  report(state);
}

void BM_PlainNlohmannParse(benchmark::State& state) {
  const auto& input = lines();
  for (auto _ : state) {
    for (const auto& line : input) {
      auto value = nlohmann::json::parse(line);
      benchmark::DoNotOptimize(value);
    }
  }
  report(state);
}

// The strict parse alone: what the reader spends beyond building the events.
void BM_ParseStrict(benchmark::State& state) {
  const auto& input = lines();
  for (auto _ : state) {
    for (const auto& line : input) {
      auto value = types::parse_strict(line);
      benchmark::DoNotOptimize(value);
    }
  }
  report(state);
}

BENCHMARK(BM_ReadAgentEvents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteAgentEvents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseStrict)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainNlohmannParse)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
