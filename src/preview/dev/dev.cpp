/*
 * Runs a project's npm script as a child process and keeps the tail of its output for polling.
 * spawn starts the child and three blocking tasks that share one Dev: two push lines from the
 * output and error pipes, and a Watcher records the end. push cleans each line and looks for the
 * server's address until one is found; status copies the result out. status takes the exit and url
 * locks while holding the lines lock, so code holding either of those must not take the lines
 * lock.
 */
#include "preview/dev/dev.h"

#include <signal.h>

#include <charconv>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>
#include <utf8.h>

#include "core/rt.h"
#include "mcp/exec.h"
#include "proc/child.h"
#include "text/text.h"

namespace preview::dev {
namespace {

// The first alternative matches codes such as ESC[32m, the second ESC] sequences ended by a BEL
// byte.
const RE2& ansi_pattern() {
  static const RE2 pattern(R"(\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07]*\x07)");
  return pattern;
}

const RE2& url_pattern() {
  static const RE2 pattern(
      R"((?i)(https?)://(localhost|127\.0\.0\.1|0\.0\.0\.0|\[::1\]|\[::\]):(\d{2,5})(/[^\s'\x22<>)\]]*)?)");
  return pattern;
}

} // namespace

types::Json to_json(const DevStatus& status) {
  return types::Json{
      {"running", status.running},
      {"command", status.command},
      {"url", status.url ? types::Json(*status.url) : types::Json(nullptr)},
      {"lines", status.lines},
      {"next", status.next},
      {"exit_code", status.exit_code ? types::Json(*status.exit_code) : types::Json(nullptr)},
      {"exited", status.exited}};
}

std::string strip_ansi(std::string_view text) {
  std::string out(text);
  if (out.find('\x1b') == std::string::npos) return out;
  RE2::GlobalReplace(&out, ansi_pattern(), "");
  return out;
}

std::optional<std::string> detect_url(std::string_view line) {
  const std::string text = strip_ansi(line);
  // Every address holds "://"; most output lines do not.
  if (text.find("://") == std::string::npos) return std::nullopt;
  std::string scheme, host, port, path;
  if (!RE2::PartialMatch(text, url_pattern(), &scheme, &host, &port, &path)) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The pattern lets any five digits through, so a port such as 70000 has to be refused here.
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535 || value == 1420)
    return std::nullopt;
  path.resize(text::ascii_trim_end(path, ".,;").size());
  if (path.empty()) path = "/";
  return fmt::format("{}://{}:{}{}", text::ascii_lower(scheme) == "https" ? "https" : "http",
                     text::ascii_lower(host) == "localhost" ? "localhost" : "127.0.0.1", value,
                     path);
}

void kill_group(std::uint32_t pid) {
  mcp::exec::kill_tree(pid);
}

void Dev::push(std::string_view raw) {
  std::string line = strip_ansi(text::valid_utf8(raw));
  line.resize(text::ascii_trim_end(line).size());
  line.resize(text::first_chars(line, kMaxLineChars).size());
  if (line.empty()) return;
  {
    std::lock_guard lock(url_mutex_);
    // Set before the line is stored, so a status that shows the line already has its address.
    if (!url_) url_ = detect_url(line);
  }
  std::lock_guard lock(lines_mutex_);
  lines_.push_back(std::move(line));
  // Each call adds one line, so dropping one is enough; dropped_ keeps line positions growing
  // while old lines go.
  if (lines_.size() > kMaxLines) {
    lines_.pop_front();
    ++dropped_;
  }
}

DevStatus Dev::status(std::uint64_t since) const {
  std::lock_guard lock(lines_mutex_);
  const std::uint64_t skip = since < dropped_ ? 0 : since - dropped_;
  DevStatus status;
  {
    std::lock_guard exit_lock(exit_mutex_);
    status.running = !ended_;
    status.exit_code = exit_code_;
  }
  status.exited = !status.running;
  status.command = command_;
  {
    std::lock_guard url_lock(url_mutex_);
    status.url = url_;
  }
  if (skip < lines_.size())
    status.lines.assign(lines_.begin() + static_cast<std::ptrdiff_t>(skip), lines_.end());
  status.next = dropped_ + lines_.size();
  return status;
}

bool Dev::running() const {
  std::lock_guard lock(exit_mutex_);
  return !ended_;
}

void Dev::kill_now() {
  // Set before the kill, so the Watcher finds it and closes the output with [stopped] instead of
  // an exit code.
  stopping_.exchange(true);
  if (!running()) return;
  std::lock_guard lock(pid_mutex_);
  if (pid_) kill_group(*pid_);
}

// Waits for the child's end, kills what it left in its group, then records
// the end.
struct Watcher {
  std::shared_ptr<Dev> dev;
  proc::Child child;

  void operator()() {
    const bool waited = child.wait_ended().has_value();
    proc::Exit exit;
    {
      // The group is signalled before the reap, while its id cannot be reused.
      std::lock_guard lock(dev->pid_mutex_);
      exit = child.kill_group();
      // Cleared under the same lock as the reap, so kill_now finds no id to signal afterwards.
      dev->pid_.reset();
    }
    std::optional<std::int32_t> code;
    if (waited && exit.exited) code = exit.code;
    // Gives the two readers time to push their last lines ahead of the closing one.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    if (dev->stopping_.load())
      dev->push("[stopped]");
    else
      dev->push(fmt::format("[the process ended{}]",
                            code ? fmt::format(" with code {}", *code) : std::string()));
    // Recorded after the closing line is pushed, so a caller may stop polling once status says
    // exited.
    std::lock_guard lock(dev->exit_mutex_);
    dev->ended_ = true;
    dev->exit_code_ = code;
  }
};

std::expected<std::shared_ptr<Dev>, std::string>
spawn(rt::Runtime& runtime, const std::filesystem::path& folder, const std::string& script) {
  const std::string command = "npm run " + script;
  proc::Options options = mcp::exec::command("npm");
  options.args = {"run", script};
  options.dir = folder;
  options.env.emplace_back("BROWSER", "none");
  options.env.emplace_back("FORCE_COLOR", "0");
  options.env.emplace_back("CI", "");
  options.streaming = true;
  auto child = proc::Child::spawn(options);
  if (!child)
    return std::unexpected(fmt::format("Could not start {}: {}. Is Node.js installed?", command,
                                       child.error().message));
  // With its input closed, a script that reads from it meets the end of input instead of waiting.
  child->take_input().close();

  auto dev = std::make_shared<Dev>(command);
  // Set without the lock, as no other thread has this Dev yet.
  dev->pid_ = static_cast<std::uint32_t>(child->pid());
  dev->push("$ " + command);
  auto read = [&](proc::LineReader reader) {
    // A refused reader closes its pipe; the child then meets a broken pipe.
    runtime.spawn_blocking([dev, reader = std::move(reader)]() mutable {
      while (auto line = reader.next())
        dev->push(*line);
    });
  };
  read(child->take_output(kMaxReadLine));
  read(child->take_errors(kMaxReadLine));
  if (!runtime.spawn_blocking(Watcher{dev, std::move(*child)}))
    return std::unexpected(fmt::format("Could not start {}: {}. Is Node.js installed?", command,
                                       "the program is shutting down"));
  return dev;
}

} // namespace preview::dev
