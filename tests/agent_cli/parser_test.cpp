// The output stream parser: recorded streams of every harness against their
// expected events (golden files beside them; CORVANTHIS_REGENERATE=1 writes
// them anew), and the rules that depend on the run folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/cli/parser.h"
#include "support/temp_dir.h"
#include "types/json.h"

namespace {

namespace fs = std::filesystem;
using agent::cli::StreamParser;
using types::Harness;
using types::Json;

const fs::path kStreams = fs::path(CORVANTHIS_SOURCE_DIR) / "tests" / "fixtures" / "streams";

Json usage_json(const agent::cli::UsageEntry& entry) {
  return {{"cost", entry.cost ? Json(*entry.cost) : Json(nullptr)},
          {"label", entry.label ? Json(std::string(*entry.label)) : Json(nullptr)},
          {"input", entry.input},
          {"output", entry.output},
          {"claude", entry.claude},
          {"gemini", entry.gemini}};
}

// Every event, usage entry and the end state, one JSON value per line.
std::string replay(Harness harness, const fs::path& file) {
  StreamParser parser(harness, file.stem().string().starts_with("local"),
                      (kStreams / "root").string());
  std::ifstream in(file);
  std::string out, line;
  while (std::getline(in, line)) {
    for (const auto& event : parser.feed(line))
      out += types::dump(types::to_json(event)) + "\n";
    for (const auto& entry : parser.usage)
      out += types::dump(Json{{"usage", usage_json(entry)}}) + "\n";
    parser.usage.clear();
  }
  agent::cli::Events flushed;
  parser.flush_text(flushed);
  for (const auto& event : flushed)
    out += types::dump(types::to_json(event)) + "\n";
  out += types::dump(Json{{"end",
                           {{"final_text", parser.final_text},
                            {"turns", parser.turns},
                            {"failed", parser.failed},
                            {"model", parser.model},
                            {"tail", parser.tail},
                            {"pending", parser.calls.size()}}}}) +
         "\n";
  return out;
}

TEST(StreamParser, RecordedStreamsGiveTheirExpectedEvents) {
  const std::vector<std::pair<std::string, Harness>> harnesses = {
      {"claude", Harness::Claude},          {"codex", Harness::Codex},
      {"gemini", Harness::Gemini},          {"cursor", Harness::Cursor},
      {"opencode", Harness::OpenCode},      {"grok", Harness::Grok},
      {"antigravity", Harness::Antigravity}};
  const bool regenerate = std::getenv("CORVANTHIS_REGENERATE") != nullptr;
  std::size_t streams = 0;
  for (const auto& [folder, harness] : harnesses)
    for (const auto& entry : fs::directory_iterator(kStreams / folder)) {
      if (entry.path().extension() != ".jsonl") continue;
      ++streams;
      const std::string got = replay(harness, entry.path());
      fs::path golden = entry.path();
      golden.replace_extension(".events");
      if (regenerate) {
        std::ofstream(golden) << got;
        continue;
      }
      std::ifstream in(golden);
      ASSERT_TRUE(in) << "no golden file " << golden;
      const std::string expected((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(got, expected) << entry.path();
    }
  EXPECT_GE(streams, 7u);
}

std::vector<Json> fed_text(StreamParser& parser, std::string_view line) {
  std::vector<Json> out;
  for (const auto& event : parser.feed(line))
    out.push_back(types::to_json(event));
  return out;
}
std::vector<Json> fed(StreamParser& parser, const Json& line) {
  return fed_text(parser, types::dump(line));
}

TEST(StreamParser, FileChangesAreReportedRelativeToTheRunFolder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/proj/src/a.rs", R"({"type":"file_changed","path":"src/a.rs","kind":"modified"})"},
      {"/proj", R"({"type":"file_changed","path":"","kind":"modified"})"},
      {"src/a.rs", R"({"type":"file_changed","path":"src/a.rs","kind":"modified"})"},
      {"/proj2/a",
       R"({"type":"note","text":"OpenCode wrote a file outside the project: /proj2/a"})"},
      {"/proj/../etc/x",
       R"({"type":"note","text":"OpenCode wrote a file outside the project: /proj/../etc/x"})"},
      {"../x", R"({"type":"note","text":"OpenCode wrote a file outside the project: ../x"})"},
  };
  for (const auto& [path, expected] : cases) {
    StreamParser parser(Harness::OpenCode, false, "/proj");
    agent::cli::Events events;
    parser.file_changed(path, "modified", events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(types::dump(types::to_json(events[0])), expected) << path;
  }
}

TEST(StreamParser, GeminiWritesInsideAndOutsideAnAbsoluteRunFolder) {
  StreamParser parser(Harness::Gemini, false, "/proj");
  fed(parser, {{"type", "tool_use"},
               {"tool_name", "write_file"},
               {"tool_id", "a"},
               {"parameters", {{"file_path", "/proj/src/n.txt"}}}});
  auto events = fed(
      parser,
      {{"type", "tool_result"}, {"tool_id", "a"}, {"status", "success"}, {"output", "Created"}});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1],
            (Json{{"type", "file_changed"}, {"path", "src/n.txt"}, {"kind", "created"}}));

  fed(parser, {{"type", "tool_use"},
               {"tool_name", "replace"},
               {"tool_id", "b"},
               {"parameters", {{"file_path", "/proj/../etc/passwd"}}}});
  events = fed(parser, {{"type", "tool_result"}, {"tool_id", "b"}, {"status", "success"}});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["text"], "Gemini wrote a file outside the project: /proj/../etc/passwd");
}

TEST(StreamParser, AntigravityRefusalsAndCursorWritesOfExistingFiles) {
  const std::string line = "Error: PERMISSION to write was refused";
  StreamParser antigravity(Harness::Antigravity, false, "/proj");
  EXPECT_EQ(fed_text(antigravity, line)[0]["text"], "Antigravity refused an action: " + line);
  StreamParser codex(Harness::Codex, false, "/proj");
  EXPECT_EQ(fed_text(codex, line)[0]["text"], line);

  // A write whose file exists at the start is "modified", else "created".
  support::TempDir root;
  std::ofstream(root / "old.txt") << "x";
  StreamParser cursor(Harness::Cursor, false, root.path().string());
  for (const std::string name : {"old.txt", "new.txt"}) {
    fed(cursor, {{"type", "tool_call"},
                 {"subtype", "started"},
                 {"call_id", name},
                 {"tool_call", {{"writeToolCall", {{"args", {{"path", name}}}}}}}});
    std::ofstream(root / name) << "y";
    auto events =
        fed(cursor, {{"type", "tool_call"},
                     {"subtype", "completed"},
                     {"call_id", name},
                     {"tool_call", {{"writeToolCall", {{"result", {{"success", {}}}}}}}}});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["kind"], name == "old.txt" ? "modified" : "created");
  }
}

TEST(StreamParser, TextIsCutByCharactersNotBytes) {
  StreamParser parser(Harness::Claude, false, "/proj");
  const std::string line = std::string(499, 'a') + "é" + "tail";
  EXPECT_EQ(fed_text(parser, line)[0]["text"], std::string(499, 'a') + "é");
  EXPECT_EQ(parser.tail.back(), std::string(300, 'a'));
}

} // namespace
