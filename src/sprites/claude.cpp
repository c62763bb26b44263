/*
 * Answers a prompt by running the claude program as a child process and returning what it prints.
 * A request finds the program, starts it in a temp folder, then waits in short steps until it
 * exits, is stopped or prints too much; after an exit it collects both streams. Requests share one
 * process-wide signal, which the cancel command fires while they wait.
 */
#include "sprites/claude.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/dispatcher.h"
#include "llm/redact.h"
#include "proc/child.h"
#include "proc/temp.h"
#include "text/text.h"

namespace sprites {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds how late a stop or an overlong output is noticed, since both are checked between waits.
constexpr auto kPoll = 50ms;
constexpr auto kOutputGrace = 2s;
// The most of standard output an answer may be; one byte more shows it went past.
constexpr std::size_t kMaxAnswer = 4 * 1024 * 1024;
constexpr std::string_view kTooLong = "claude printed more than 4 MiB, so its answer was not used.";

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string describe(const proc::Exit& exit) {
  if (exit.exited) return fmt::format("exit status: {}", exit.code);
  return fmt::format("signal: {}", exit.signal);
}

} // namespace

rt::Broadcast& cancel() {
  static rt::Broadcast signal;
  return signal;
}

std::vector<fs::path> search_dirs() {
  std::vector<fs::path> dirs;
  if (auto path = env("PATH")) {
    std::string_view rest = *path;
    while (true) {
      const auto colon = rest.find(':');
      // Without a colon the count is npos, so substr takes the rest and the last folder is added
      // before the loop ends: "/a:/b" gives "/a", then "/b".
      dirs.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // USERPROFILE counts when HOME is unset; a HOME set to an empty text is still used.
  auto home = env("HOME");
  if (!home) home = env("USERPROFILE");
  if (home) {
    dirs.push_back(fs::path(*home) / ".local" / "bin");
    dirs.push_back(fs::path(*home) / ".claude" / "local");
  }
  for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"})
    dirs.emplace_back(dir);
  return dirs;
}

std::expected<fs::path, std::string> find_claude() {
  for (const fs::path& dir : search_dirs()) {
    const fs::path candidate = dir / "claude";
    std::error_code ec;
    // With the error code a missing or unreadable folder gives false instead of throwing, so the
    // search moves on.
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::unexpected(std::string("The claude CLI was not found (looked in PATH, "
                                     "~/.local/bin, /opt/homebrew/bin, /usr/local/bin)."));
}

std::expected<std::string, std::string> sprites_ask_claude(std::string_view prompt) {
  auto program = find_claude();
  if (!program) return std::unexpected(std::move(program.error()));
  const fs::path temp = proc::temp::folder();
  // The prompt comes after "--", so one that starts with a dash is not read as an option.
  proc::Options options{
      .program = program->string(),
      .args = {"--print", "--output-format", "text", "--tools", "", "--strict-mcp-config",
               "--model", "sonnet", "--", std::string(prompt)},
      .dir = temp,
      .env = {{"PATH", "/opt/homebrew/bin:/usr/local/bin:" + env("PATH").value_or("")}},
      .max_output = kMaxAnswer + 1,
      .stop_output_when_full = true,
  };
  auto child = proc::Child::spawn(options);
  if (!child)
    return std::unexpected(fmt::format("could not start claude: {}", child.error().message));
  // Only a stop that comes while the program runs ends the request.
  auto listener = cancel().listen();

  std::optional<proc::Exit> exit;
  // Once a wait reports the exit, the signal is not looked at again: a stop landing in that last
  // wait leaves the answer standing.
  while (!exit) {
    if (listener.flag()) {
      child->kill_group();
      return std::unexpected(std::string("stopped"));
    }
    if (child->output_cut()) {
      child->kill_group();
      return std::unexpected(std::string(kTooLong));
    }
    auto waited = child->wait_for(kPoll);
    if (!waited) {
      child->kill_group();
      return std::unexpected(std::move(waited.error()));
    }
    exit = *waited;
  }
  // Both streams to their ends; a process the child left behind and still
  // holding one is killed with its group after kOutputGrace.
  const auto streams = child->collect(kOutputGrace);
  // Checked again because the last output may arrive after the loop's final check.
  if (streams.first.cut) return std::unexpected(std::string(kTooLong));
  std::string out = text::valid_utf8(streams.first.bytes);
  // Printed text is the answer even after a failed exit, and a successful exit may answer with an
  // empty text. The error below needs both a failure and no output.
  if (exit->success() || !out.empty()) return out;
  const std::string err = text::valid_utf8(streams.second.bytes);
  // Redacted before the cut to 400, since a secret split by the cut might no longer be recognised.
  return std::unexpected(fmt::format("claude exited with {}: {}", describe(*exit),
                                     text::first_chars(llm::redact(err), 400)));
}

void register_commands(shell::Dispatcher& dispatcher) {
  dispatcher.add({.name = "sprites_ask_claude",
                  .runs = shell::Runs::Task,
                  .params = {{.key = "prompt"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto answer = sprites_ask_claude(ctx.args.text("prompt"));
                    if (!answer) return std::unexpected(std::move(answer.error()));
                    return types::Json(std::move(*answer));
                  }});
  // Returns without waiting for the requests to end; they see the signal on their next pass.
  dispatcher.add({.name = "sprites_cancel_claude", .body = [](shell::Context&) -> shell::Result {
                    cancel().fire();
                    return types::Json(nullptr);
                  }});
}

} // namespace sprites
