/*
 * Checks what a run's event log proves about its work: which commands count as tests or builds,
 * which calls count as file changes, and which stage follows from the order of the two. `Log`
 * builds the event list by chained calls, and its `meter` hands the whole list to the code under
 * test. The same log can therefore be judged again under another state or harness.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runs/meter.h"

namespace {

using types::AgentEvent;
using types::Harness;

// An event list built the way a run records it.
struct Log {
  std::vector<types::AgentEventRecord> events;
  int calls = 0;
  // The remainder keeps the seconds to one digit, so the time text stays well formed; after ten
  // events the times start again from 0.
  Log& add(AgentEvent event) {
    events.push_back({.at = "2026-01-01T00:00:0" + std::to_string(events.size() % 10) + "+00:00",
                      .event = std::move(event)});
    return *this;
  }
  Log& change(std::string path = "a.txt") {
    return add(AgentEvent::FileChanged{.path = std::move(path), .kind = "modified"});
  }
  // A shell call of `command` and its result.
  Log& shell(std::string command, bool ok = true, std::string tool = "run_command",
             std::string output = "1 passed") {
    // A fresh id for each call, so a result can only belong to the call just before it.
    const std::string id = "c" + std::to_string(++calls);
    add(AgentEvent::ToolCall{
        .call_id = id, .name = std::move(tool), .args = {{"command", command}}, .summary = ""});
    return add(AgentEvent::ToolResult{
        .call_id = id, .ok = ok, .summary = "exit status", .output = std::move(output)});
  }
  types::Meter meter(std::string_view state = "running", Harness harness = Harness::Vessric) {
    return runs::meter::meter(events, state, harness);
  }
};

TEST(Meter, CommandsThatProveNothingAddNoEvidence) {
  // Each result is reported as ok, yet none proves that tests passed. "|| true" and "exit 0" hide
  // a failure, a plain pipe gives the status of `tee`, and the rest run no tests at all.
  for (const char* command : {"npm test || true", "pytest | tee log", "pytest --collect-only",
                              "npm test; exit 0", "jest --version", "ls", "echo 'npm test'"}) {
    SCOPED_TRACE(command);
    // `tee` writes a file, which the call itself records; the result adds nothing.
    for (const auto& e : Log().shell(command).meter().evidence)
      EXPECT_EQ(e.kind, "file");
  }
}

TEST(Meter, TestAndBuildCommandsAreRecognised) {
  struct Case {
    const char* command;
    const char* kind;
  } cases[] = {
      {"set -o pipefail; pytest | tee log", "test"},
      {"FOO=1 npx -y vitest", "test"},
      {"time go test ./...", "test"},
      {"make", "build"},
      {"make test", "test"},
      {"npm run build && npm test", "test"},
      {"npm run build", "build"},
      {"cargo +nightly test", "test"},
      {R"(pytest -k "a || b")", "test"}, // a double bar inside quotes does not mask
      {R"(go test -run 'A|B')", "test"},
  };
  // Assignments, `time`, `npx -y` and `+nightly` are looked through to the real command. With
  // pipefail, a pipe no longer hides a failing pytest. Where a command both builds and tests, it
  // counts as a test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto meter = Log().shell(c.command).meter();
    ASSERT_FALSE(meter.evidence.empty());
    // The last entry is taken because `tee log` also leaves file evidence. The proof carries the
    // position of the result, 1, since the call is at 0.
    const auto& proof = meter.evidence.back();
    EXPECT_EQ(proof.kind, c.kind);
    EXPECT_EQ(proof.label, c.command);
    EXPECT_EQ(proof.seq, 1u);
  }
}

TEST(Meter, StagesFollowTheLastChange) {
  // A change, then an ok test: verified only for a finished built-in run.
  Log tested;
  // The same log is judged three times: only the state "done" together with the built-in harness
  // turns "tested" into "verified".
  tested.change().shell("pytest");
  EXPECT_EQ(tested.meter("done").stage, "verified");
  EXPECT_EQ(tested.meter("done", Harness::Claude).stage, "tested");
  EXPECT_EQ(tested.meter("running").stage, "tested");

  // An ok test, then a change: the proof went stale.
  Log stale;
  stale.shell("pytest").change();
  auto meter = stale.meter("done");
  EXPECT_EQ(meter.stage, "changed");
  EXPECT_TRUE(meter.stale);
  // The test result stays in the evidence, marked stale, and the later change is not stale.
  ASSERT_EQ(meter.evidence.size(), 2u);
  EXPECT_TRUE(meter.evidence[0].stale);
  EXPECT_FALSE(meter.evidence[1].stale);

  Log built;
  // A finished run with only a build stays "built"; it takes a test to reach "verified".
  built.change().shell("npm run build");
  EXPECT_EQ(built.meter("done").stage, "built");
  EXPECT_FALSE(built.meter("done").stale);

  // A build that fails after the last good test keeps "tested".
  Log broken;
  broken.change().shell("pytest").shell("npm run build", false);
  EXPECT_EQ(broken.meter("done").stage, "tested");

  Log quiet;
  quiet.add(AgentEvent::Status{.state = "running"}).add(AgentEvent::Status{.state = "done"});
  EXPECT_EQ(quiet.meter("done"), (types::Meter{.stage = "planned", .stale = false}));
}

TEST(Meter, FileEvidenceFromWritingToolsAndCommands) {
  Log run;
  // The argument is a number, so the label is the tool name alone, but the call still counts as a
  // file change.
  run.add(AgentEvent::ToolCall{.call_id = "1", .name = "Edit", .args = {{"file_path", 5}}});
  run.add(AgentEvent::ToolCall{
      .call_id = "2", .name = "Write", .args = {{"path", " src/a.ts "}}, .summary = ""});
  run.shell("echo x > notes.txt", true, "Bash");
  // `2>&1` joins two streams and /dev/null keeps nothing, so neither this call nor the next counts
  // as writing a file.
  run.shell("go test 2>&1", true, "Bash");
  run.shell("ls > /dev/null", true, "Bash");
  auto meter = run.meter();
  std::vector<std::string> labels;
  for (const auto& e : meter.evidence)
    if (e.kind == "file") labels.push_back(e.label);
  // The double blank is the separator followed by the path's own leading blank; the trailing blank
  // is trimmed.
  EXPECT_EQ(labels, (std::vector<std::string>{"Edit", "Write  src/a.ts",
                                              "$ echo x > notes.txt (may write files)"}));
  // A ">" inside quotes is text, not a redirect, while `sed -i` writes files without any redirect.
  EXPECT_FALSE(runs::meter::writes_files(R"(echo "a > b")"));
  EXPECT_TRUE(runs::meter::writes_files("sed -i s/a/b/ f"));
}

TEST(Meter, ExcerptFallsBackToTheSummaryAndIsCut) {
  // An output of blanks only counts as empty, so the result's summary takes its place.
  auto meter = Log().shell("pytest", true, "shell", " \n\t ").meter();
  ASSERT_EQ(meter.evidence.size(), 1u);
  EXPECT_EQ(meter.evidence[0].excerpt, "exit status");
  // Of 1000 characters, the first 400 are kept.
  meter = Log().shell("pytest", true, "shell", std::string(1000, 'x')).meter();
  EXPECT_EQ(meter.evidence[0].excerpt, std::string(400, 'x'));
}

} // namespace
