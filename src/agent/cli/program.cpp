#include "agent/cli/program.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <signal.h>

#include "agent/cli/git.h"
#include "agent/cli/harnesses.h"
#include "agent/cli/parser.h"
#include "agent/cli/read.h"
#include "agent/harness.h"
#include "agent/text.h"
#include "mcp/exec.h"
#include "proc/child.h"
#include "proc/watcher.h"
#include "text/text.h"

namespace agent::cli {
namespace {

using namespace std::chrono_literals;
using Event = types::AgentEvent;

constexpr auto kStopPoll = 150ms;
constexpr auto kExitWait = std::chrono::seconds(10);
// Lines waiting in the channel; past this the readers wait for the run, so a
// flood cannot fill memory (the pipes hold the program back as they would).
constexpr std::size_t kChannelBytes = 4 * 1024 * 1024;

// The lines of both output streams, in arrival order. Closes when both
// writers are done; writers stop when the receiver is gone.
class LineChannel {
public:
  explicit LineChannel(int writers) : writers_(writers) {}

  // False when the receiver is gone.
  bool send(std::string line) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return gone_ || bytes_ < kChannelBytes; });
    if (gone_) return false;
    bytes_ += line.size();
    lines_.push_back(std::move(line));
    ready_.notify_one();
    return true;
  }
  void writer_done() {
    std::lock_guard lock(mutex_);
    --writers_;
    ready_.notify_all();
  }
  enum class Got { Line, Timeout, Closed };
  Got recv_for(std::chrono::milliseconds timeout, std::string& line) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !lines_.empty() || writers_ == 0; });
    if (lines_.empty()) return writers_ == 0 ? Got::Closed : Got::Timeout;
    line = std::move(lines_.front());
    lines_.pop_front();
    bytes_ -= line.size();
    space_.notify_all();
    return Got::Line;
  }
  void receiver_gone() {
    std::lock_guard lock(mutex_);
    gone_ = true;
    lines_.clear();
    bytes_ = 0;
    space_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable ready_, space_;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
  int writers_;
  bool gone_ = false;
};

// Reads one stream to its end on a thread of its own. The thread owns its
// reader and shares only the channel, so it may outlive the run when a
// process that escaped the group still holds the pipe.
void start_reader(proc::LineReader reader, std::shared_ptr<LineChannel> channel) {
  std::thread([reader = std::move(reader), channel = std::move(channel)]() mutable {
    while (auto line = reader.next()) {
      std::string text = text::is_utf8(*line) ? std::move(*line) : text::valid_utf8(*line);
      if (!channel->send(std::move(text))) break;
    }
    channel->writer_done();
  }).detach();
}

usage::NewUsage usage_record(const types::AgentConfig& config, const StreamParser& parser,
                             const UsageEntry& entry) {
  const std::string model_trimmed(text::trim(config.model));
  const std::string reported = parser.model.empty() ? "default" : parser.model;
  usage::NewUsage record{.cost = entry.cost,
                         .source = "agent",
                         .input = entry.input,
                         .output = entry.output,
                         .api_equivalent = true};
  const bool routed = descriptor(config.harness).routes_locally && !model_trimmed.empty();
  if (routed && !entry.label) {
    record.provider = "Ollama";
    record.model = config.model;
    record.local = true;
    record.api_equivalent = false;
    record.cost = std::nullopt;
  } else if (entry.label) {
    record.provider = std::string(*entry.label);
    record.model =
        lower_ascii(*entry.label) + "::" + (model_trimmed.empty() ? reported : model_trimmed);
  } else if (const auto own = usage_source(config.harness, entry).usage) {
    own({.reported = reported, .configured = model_trimmed.empty() ? reported : model_trimmed},
        record);
  }
  return record;
}

void emit_all(Session& session, Events events) {
  for (auto& event : events)
    session.emit(std::move(event));
}

// Reads lines until both streams end (true) or a stop is asked for (false),
// emitting their events and recording their usage line by line.
bool read_lines(Session& session, LineChannel& channel, StreamParser& parser,
                const types::AgentConfig& config) {
  std::string line;
  while (true) {
    if (session.stop_requested.load()) return false;
    const auto got = channel.recv_for(kStopPoll, line);
    if (got == LineChannel::Got::Closed) return true;
    if (got == LineChannel::Got::Timeout) continue;
    emit_all(session, parser.feed(redact(line)));
    for (const auto& entry : parser.usage)
      session.record_usage(usage_record(config, parser, entry));
    parser.usage.clear();
  }
}

// The error of a program that failed without its output saying why.
std::string failure_message(const Descriptor& harness, const StreamParser& parser,
                            const std::optional<proc::Exit>& exit) {
  std::string tail;
  for (const auto& kept : parser.tail)
    tail += (tail.empty() ? "" : " | ") + kept;
  const std::string code =
      exit && exit->exited ? fmt::format("exit code {}", exit->code) : "no exit code";
  const std::string hint = harness.failure_hint ? harness.failure_hint(parser.tail) : "";
  return tools::truncate_chars(fmt::format("{} {}stopped with {}{}", harness_name(harness.harness),
                                           hint, code, tail.empty() ? std::string() : ": " + tail),
                               1500);
}

// The normal end: the last text, the Read only check, the exit and the outcome.
void end_run(Session& session, const Descriptor& harness, StreamParser& parser, proc::Child& child,
             const std::optional<Snapshot>& before) {
  Events flushed;
  parser.flush_text(flushed);
  emit_all(session, std::move(flushed));
  if (before) {
    if (auto after = git_snapshot(session.root())) {
      const auto changed = snapshot_changes(*before, *after);
      if (!changed.empty()) {
        session.emit(Event::Error{.message = harness.read_only_changes(changed)});
        parser.failed = true;
      }
    }
  }

  std::optional<proc::Exit> exit;
  if (auto waited = child.wait_for(kExitWait); waited && *waited) exit = **waited;
  if (!exit) {
    mcp::exec::kill_tree(static_cast<std::uint32_t>(child.pid()));
    child.kill_group();
  }

  if (exit && exit->success() && !parser.failed) {
    const std::string summary = text::trim(parser.final_text).empty()
                                    ? fmt::format("{} finished.", harness_name(harness.harness))
                                    : parser.final_text;
    session.emit(Event::Done{.summary = summary, .steps = parser.turns ? parser.turns : 1});
    session.emit(Event::Status{.state = "done"});
    return;
  }
  if (!parser.failed) session.emit(Event::Error{.message = failure_message(harness, parser, exit)});
  session.emit(Event::Status{.state = "failed"});
}

} // namespace

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return false;
  const std::string_view text(value);
  return text::is_utf8(text);
}

void run_program(Session& session, Program program) {
  const Descriptor& harness = descriptor(program.config.harness);
  const std::filesystem::path root = session.root(); // the bytes, which the text copy may not hold

  // Taken before the start, so that nothing the program does is missed.
  const bool read_only_check =
      harness.read_only_changes && program.config.access == types::Access::ReadOnly;
  std::optional<Snapshot> before;
  if (read_only_check) before = git_snapshot(root);

  proc::Options options = mcp::exec::command(program.path);
  options.args = std::move(program.args);
  for (auto& pair : program.env)
    options.env.push_back(std::move(pair));
  options.dir = root;
  options.streaming = true;
  auto child = proc::Child::spawn(options);
  if (!child) {
    session.emit(
        Event::Error{.message = fmt::format("Could not start {}: {}", program.path.string(),
                                            child.error().message)});
    session.emit(Event::Status{.state = "failed"});
    return;
  }
  child->take_input().close(); // the program reads nothing
  auto channel = std::make_shared<LineChannel>(2);
  start_reader(child->take_output(), channel);
  start_reader(child->take_errors(), channel);
  struct Receiver {
    std::shared_ptr<LineChannel> channel;
    ~Receiver() { channel->receiver_gone(); }
  } receiver{channel};

  StreamParser parser(harness.harness, harness.routes_locally && names_model(program.config),
                      program.config.project_path);
  if (!read_lines(session, *channel, parser, program.config)) {
    mcp::exec::kill_tree(static_cast<std::uint32_t>(child->pid()));
    child->kill_group();
    (void)child->wait_for(3s);
    session.emit(Event::Status{.state = "stopped"});
    return;
  }

  end_run(session, harness, parser, *child, before);
}

} // namespace agent::cli
