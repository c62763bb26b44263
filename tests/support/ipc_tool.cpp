/*
 * Drives a child process through its stdin and stdout, one command per line, and pairs replies
 * with commands by number. Sending returns the line's number, which answer then looks for in the
 * output; events are found by channel number instead. Both search the full list of lines that
 * LiveProcess keeps, so reading one kind does not use up the other. finish closes the input, so it
 * belongs after the last command.
 */
#include "support/ipc_tool.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace support {

using types::Json;

IpcTool::IpcTool(const std::string& endpoint, std::vector<std::string> env) {
  env.push_back("HOME=" + home_.path().string());
  env.push_back("XDG_DATA_HOME=" + (home_.path() / "data").string());
  tool_ = std::make_unique<LiveProcess>(
      std::vector<std::string>{built_program("src/shell/corvanthis-ipc"), "--data-dir",
                               data_.path().string(), "--stdin"},
      env);
  // This command uses up a line number too, so tests should rely on the number that send returns
  // rather than count their own commands.
  EXPECT_TRUE(call("set_setting", {{"key", "endpoint"}, {"value", endpoint}}));
}

IpcTool::~IpcTool() = default;

// The text must hold no line break, or the count would fall behind the lines really written.
int IpcTool::send(const std::string& line) {
  tool_->write(line + "\n");
  return ++line_;
}

// dump() without an indent gives a single line and escapes line breaks inside strings, which keeps
// one command on one line.
int IpcTool::send(const std::string& command, const Json& args) {
  return send(command + " " + args.dump());
}

// The cursor belongs to the caller and ends just past the match, or past the last line seen, so
// the next search goes on from there. Lines are checked before the deadline, so even a zero
// timeout finds one that has already arrived.
std::optional<std::string> IpcTool::find_line(const std::function<bool(const std::string&)>& match,
                                              std::size_t& cursor,
                                              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto lines = tool_->lines();
    for (; cursor < lines.size(); ++cursor)
      if (match(lines[cursor])) return lines[cursor++];
    // The wait below follows its own position in the output, so it may return at once with a line
    // already checked here; the loop then looks again.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Waits for one more line; `lines()` keeps every line, taken or not.
    (void)tool_->next_line(std::chrono::milliseconds(100));
  }
}

std::expected<Json, std::string> IpcTool::answer(int k, std::chrono::milliseconds timeout) {
  // The trailing space ends the number: "ANSWER 1 " does not match "ANSWER 12 {}".
  const std::string ok = "ANSWER " + std::to_string(k) + " ";
  const std::string error = "ERROR " + std::to_string(k) + " ";
  // Starts from the first line each time, so answers can be fetched in any order, even twice.
  std::size_t cursor = 0;
  auto line =
      find_line([&](const std::string& l) { return l.starts_with(ok) || l.starts_with(error); },
                cursor, timeout);
  if (!line) {
    ADD_FAILURE() << "no answer to line " << k;
    return std::unexpected(std::string("<no answer>"));
  }
  if (line->starts_with(ok)) return Json::parse(line->substr(ok.size()));
  return std::unexpected(line->substr(error.size()));
}

std::expected<Json, std::string> IpcTool::call(const std::string& command, const Json& args) {
  return answer(send(command, args));
}

std::expected<Json, std::string> IpcTool::start_run(const std::filesystem::path& project,
                                                    const std::string& objective,
                                                    const std::string& access, int channel) {
  return call("agent_start", {{"config",
                               {{"project_path", project.string()},
                                {"model", "tiny:1b"},
                                {"objective", objective},
                                {"access", access}}},
                              {"onEvent", "__CHANNEL__:" + std::to_string(channel)}});
}

Json IpcTool::event(int channel, const std::string& type) {
  const std::string prefix = "EVENT " + std::to_string(channel) + " ";
  // A reference, so the position survives between calls. Events of other types are passed over for
  // good: after "a", "b", asking for "b" and then "a" finds no "a".
  std::size_t& cursor = cursors_[channel];
  // The 20 seconds start afresh for each event on the channel, not once for the whole call.
  while (auto next = find_line([&](const std::string& l) { return l.starts_with(prefix); }, cursor,
                               std::chrono::seconds(20))) {
    Json e = Json::parse(next->substr(prefix.size()));
    if (e["type"] == type) return e;
  }
  ADD_FAILURE() << "no " << type << " event on channel " << channel;
  return nullptr;
}

std::optional<int> IpcTool::finish(std::chrono::milliseconds timeout) {
  tool_->close_input();
  return tool_->wait(timeout);
}

} // namespace support
