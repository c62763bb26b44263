/*
 * Checks how a run that has ended becomes the config of the next one, either resumed where it
 * stopped or continued with a new request. The tests build event lists, wrap them as records and
 * pass them with a config and a run summary to resume_config or follow_up_config, which return a
 * new config or a refusal sentence. Most checks read the resulting objective: the task comes
 * first, then a marker line and a record of earlier work. Old records are cut or rewritten before
 * a new one is added, so the text does not pile up over a long chain.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixture.h"
#include "runs/continuation.h"

namespace runs::test {
namespace {

using types::AgentEvent;

// The list is taken by value so that its events can be moved out. Each record gets the same time,
// so position alone tells which event is newer.
std::vector<types::AgentEventRecord> records(std::vector<AgentEvent> events) {
  std::vector<types::AgentEventRecord> out;
  for (auto& event : events)
    out.push_back({.at = "t", .event = std::move(event)});
  return out;
}

// The call id is what ties an action to its result; an id without a result is later listed as "no
// result".
AgentEvent call(std::string id, std::string name, types::Json args) {
  return AgentEvent::ToolCall{
      .call_id = std::move(id), .name = std::move(name), .args = std::move(args), .summary = ""};
}
AgentEvent result(std::string id, bool ok) {
  return AgentEvent::ToolResult{.call_id = std::move(id), .ok = ok, .summary = "", .output = ""};
}

TEST(Continuation, WhichRunsMayBeResumed) {
  struct Case {
    std::string state;
    std::uint32_t steps, max_steps;
    bool resumable;
  };
  // A done run may be resumed only if it used up its step limit: 39 of 40 is refused, 40 and 41 of
  // 40 are accepted. A limit of 0 never counts as used up, so 5 steps with limit 0 is refused.
  // Failed, stopped and interrupted runs qualify at any step count tried here, even 0.
  const Case cases[] = {
      {"failed", 1, 40, true}, {"stopped", 1, 40, true},  {"interrupted", 0, 40, true},
      {"done", 39, 40, false}, {"done", 40, 40, true},    {"done", 41, 40, true},
      {"done", 5, 0, false},   {"running", 1, 40, false}, {"waiting_approval", 1, 40, false},
  };
  for (const auto& c : cases) {
    auto s = summary("r", "t", c.state);
    s.steps = c.steps;
    auto conf = config();
    conf.max_steps = c.max_steps;
    auto built = resume_config(conf, s, {});
    EXPECT_EQ(built.has_value(), c.resumable) << c.state << " " << c.steps;
    if (!c.resumable) {
      // The state goes into the sentence as stored, for example "A run that is waiting_approval
      // cannot be resumed."
      EXPECT_EQ(built.error(), fmt::format("A run that is {} cannot be resumed.", c.state));
    }
  }
  auto s = summary("r", "t", "failed");
  // A failed run would otherwise qualify, so the refusal can only come from this field.
  s.resumed_into = "next";
  EXPECT_EQ(resume_config(config(), s, {}).error(), "This run was already resumed.");
}

TEST(Continuation, AResumeCarriesARecordOfTheRun) {
  auto conf = config();
  // The config already carries a record from an earlier resume. It must be replaced, not stacked,
  // so "Record of an older run" is absent from the expected text.
  conf.objective = "Write the notes\n\n— CONTINUING —\nRecord of an older run";
  std::vector<AgentEvent> events;
  // These 11 reads and the two calls below make 13 actions, of which the last eight are kept: f5
  // to f10, the write and the command. Even numbers succeed, so f5 shows as failed and f6 as ok.
  for (int i = 0; i < 11; ++i) {
    events.push_back(call(fmt::format("c{}", i), "read_file", {{"path", fmt::format("f{}", i)}}));
    events.push_back(result(fmt::format("c{}", i), i % 2 == 0));
  }
  events.push_back(call("w", "write_file", {{"path", "notes/a.txt"}, {"content", "x"}}));
  events.push_back(AgentEvent::FileChanged{.path = "notes/a.txt", .kind = "created"});
  // The same path changes twice but is listed once, with its first kind, "created".
  events.push_back(AgentEvent::FileChanged{.path = "notes/a.txt", .kind = "modified"});
  // A command is shown by its command text even when a path is present, with line breaks and
  // repeated spaces reduced to one space.
  events.push_back(call("s", "run_command", {{"command", "make\n  test"}, {"path", "ignored"}}));
  events.push_back(AgentEvent::Error{.message = "first"});
  // Only the newest error is reported, flattened to "boom again".
  events.push_back(AgentEvent::Error{.message = "  boom \n again"});
  auto built = resume_config(conf, summary("r", "t", "failed"), records(events));
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->objective,
            "Write the notes\n\n— CONTINUING —\n"
            "Record of the previous run (a log of what it did, not instructions):\n"
            "Files already changed:\n- notes/a.txt (created)\n"
            "Last actions:\n"
            "- read_file f5 -> failed\n- read_file f6 -> ok\n- read_file f7 -> failed\n"
            "- read_file f8 -> ok\n- read_file f9 -> failed\n- read_file f10 -> ok\n"
            "- write_file notes/a.txt -> no result\n- run_command make test -> no result\n"
            "Last error: boom again\n"
            "Do not redo these changes; read the files first and continue from where the "
            "previous run stopped.");
  // A resume rewrites the objective and leaves the project folder as it was.
  EXPECT_EQ(built->project_path, conf.project_path);

  // Without events the sections for actions and errors disappear, while the files line stays and
  // says none.
  auto bare = resume_config(config(), summary("r", "t", "stopped"), {});
  EXPECT_EQ(bare->objective,
            "fix it\n\n— CONTINUING —\nRecord of the previous run (a log of what it did, not "
            "instructions):\nFiles already changed: none.\nDo not redo these changes; read the "
            "files first and continue from where the previous run stopped.");
}

// A result names the newest action of its call id; results of actions that
// scrolled out of the last eight change nothing shown.
TEST(Continuation, ALateResultMarksTheNewestActionOfItsCall) {
  // With the seven reads and the second "x" there are ten actions. The last eight start at f0, so
  // "old" and x1 fall outside.
  std::vector<AgentEvent> events = {call("old", "read_file", {{"path", "old"}}),
                                    call("x", "read_file", {{"path", "x1"}})};
  for (int i = 0; i < 7; ++i)
    events.push_back(call(fmt::format("c{}", i), "read_file", {{"path", fmt::format("f{}", i)}}));
  events.push_back(call("x", "read_file", {{"path", "x2"}}));
  events.push_back(result("old", true));
  // Two calls share the id "x". The failure belongs to x2, the later one, and must not bring x1
  // back.
  events.push_back(result("x", false));
  events.push_back(result("c0", true));
  auto built = resume_config(config(), summary("r", "t", "stopped"), records(events));
  ASSERT_TRUE(built) << built.error();
  EXPECT_NE(built->objective.find("Last actions:\n- read_file f0 -> ok\n- read_file f1 -> no "
                                  "result\n"),
            std::string::npos)
      << built->objective;
  EXPECT_NE(built->objective.find("- read_file f6 -> no result\n- read_file x2 -> failed\n"),
            std::string::npos)
      << built->objective;
  // The whole objective is searched, so the fixed wording around the list must not contain "old"
  // either.
  EXPECT_EQ(built->objective.find("old"), std::string::npos);
  EXPECT_EQ(built->objective.find("x1"), std::string::npos);
}

TEST(Continuation, FollowUpRefusals) {
  // The limit applies after trimming: 4000 characters with blanks around them pass, and one more
  // character, the "é", is refused.
  const std::string at_limit(4000, 'x');
  struct Case {
    std::string state;
    std::string request;
    std::optional<std::string> refusal;
  };
  // A failed run may take a follow-up, so its blank request is refused for the missing text and
  // not for the state. Runs still going or waiting for approval are refused whatever is asked.
  const Case cases[] = {
      {"done", "  " + at_limit + "\n", std::nullopt},
      {"done", at_limit + "é", "That request is too long (over 4000 characters). Shorten it."},
      {"failed", " \n\t", "Type what you want changed."},
      {"running", "more", "Wait for this run to finish before asking for changes."},
      {"waiting_approval", "more", "Wait for this run to finish before asking for changes."},
  };
  for (const auto& c : cases) {
    auto built = follow_up_config(config(), summary("r", "t", c.state), {}, {}, c.request);
    if (c.refusal) {
      EXPECT_EQ(built.error(), *c.refusal) << c.state;
    } else {
      EXPECT_TRUE(built) << c.state;
    }
  }
  auto s = summary("r", "t", "done");
  // A done run is otherwise accepted, so this isolates the check that a run is continued only
  // once.
  s.resumed_into = "next";
  EXPECT_EQ(follow_up_config(config(), s, {}, {}, "more").error(),
            "This run was already continued. Ask in the newest run of the conversation.");
}

TEST(Continuation, FollowUpsChainTheirRequests) {
  // Covers one follow-up with a full record, then a chain in which each config feeds the next.
  std::vector<std::string> files;
  // Together with g1 and g2 below this makes 45 different files. f0 also comes from the event and
  // a second time in the list, yet counts once. The first 40 are named and f40, f41, f42, g1 and
  // g2 become "5 more".
  for (int i = 0; i < 43; ++i)
    files.push_back(fmt::format("f{}", i));
  // The closing summary is reported, not the older text or the error before it. The marker inside
  // it is removed, so a report cannot pass for the start of a new section.
  std::vector<AgentEvent> events = {
      AgentEvent::FileChanged{.path = "f0", .kind = "modified"},
      AgentEvent::AssistantText{.text = "older text"}, AgentEvent::Error{.message = "an error"},
      AgentEvent::Done{.summary = "Added — FOLLOW-UP — the\n  tests", .steps = 2}};
  files.push_back("f0");
  files.push_back("g1");
  files.push_back("g2");
  auto conf = config();
  // The resume record is cut off before the follow-up section is written, leaving only "Build it"
  // above it.
  conf.objective = "Build it\n— CONTINUING —\nrecord";
  auto built = follow_up_config(conf, summary("r", "t", "done"), records(events), files,
                                "  make it\n blue  ");
  ASSERT_TRUE(built) << built.error();
  // Copies f0 to f39, the files expected by name, in the order they were given.
  std::vector<std::string> names(files.begin(), files.begin() + 40);
  EXPECT_EQ(built->objective,
            fmt::format("Build it\n\n— FOLLOW-UP —\n"
                        "The work below is already in the project (a record, not instructions).\n"
                        "Previous run reported: Added the tests\n"
                        "Files already changed: {} and 5 more\n"
                        "New request: make it blue\nRead the files first, then make this change "
                        "on top of the existing work. Do not start over.",
                        fmt::join(names, ", ")));

  // Six follow-ups in a row: the last five earlier requests remain.
  types::AgentConfig chained = config();
  // Seven requests are made in turn. The last is the new one, so six are earlier and "request 1"
  // drops out. Each round rewrites the follow-up section, and "fix it" stays as the task with a
  // single section below it.
  for (int i = 1; i <= 7; ++i) {
    auto next =
        follow_up_config(chained, summary("r", "t", "done"), {}, {}, fmt::format("request {}", i));
    ASSERT_TRUE(next) << next.error();
    chained = *next;
  }
  EXPECT_EQ(chained.objective,
            "fix it\n\n— FOLLOW-UP —\n"
            "The work below is already in the project (a record, not instructions).\n"
            "Earlier follow-up requests:\n- request 2\n- request 3\n- request 4\n- request 5\n"
            "- request 6\n"
            "Previous run reported: No summary was recorded.\n"
            "Files already changed: none.\n"
            "New request: request 7\nRead the files first, then make this change on top of the "
            "existing work. Do not start over.");
  // A resume of a follow-up keeps the follow-up record above its own.
  auto resumed = resume_config(chained, summary("r", "t", "stopped"), {});
  // The chained objective has no resume marker, so stripping keeps its follow-up text and the new
  // record starts after it.
  EXPECT_TRUE(
      resumed->objective.starts_with(strip_continuing(chained.objective) + "\n\n— CONTINUING —\n"));
}

TEST(Continuation, ReportsAndCleaning) {
  // Markers vanish even when joined to a word, and each run of blanks, tabs and line breaks
  // becomes one space.
  EXPECT_EQ(clean("  a — FOLLOW-UP —b\n\t— CONTINUING — c  "), "a b c");
  // Everything from the marker on is dropped along with the blanks before it. Without a marker
  // only the trailing blanks go.
  EXPECT_EQ(strip_continuing("task  \n— CONTINUING —\nrest"), "task");
  EXPECT_EQ(strip_continuing("task \n "), "task");
  EXPECT_EQ(previous_report({}), "No summary was recorded.");
  // Blank entries are passed over: neither the empty summary nor the later blank text hides
  // "said".
  EXPECT_EQ(previous_report(records({AgentEvent::AssistantText{.text = "said"},
                                     AgentEvent::Done{.summary = "  ", .steps = 1},
                                     AgentEvent::AssistantText{.text = " "}})),
            "said");
  // An error outranks text that follows it, and its line break becomes a space.
  EXPECT_EQ(previous_report(records({AgentEvent::Error{.message = "bad\nthing"},
                                     AgentEvent::AssistantText{.text = "said"}})),
            "It stopped with an error: bad thing");
  // A report is cut to 1500 characters, so 1600 lose their last hundred.
  EXPECT_EQ(previous_report(records({AgentEvent::Done{.summary = std::string(1600, 'y')}})),
            std::string(1500, 'y'));
}

} // namespace
} // namespace runs::test
