/*
 * Carries out one node according to its kind and returns its text, with a port for routers, or an
 * error sentence. `exec` is the entry: model and agent work goes to the host, while gate and shell
 * nodes first block in `decide` until a person answers. An approved shell command runs as a child
 * process whose latest output is gathered in `ShellOutput`. Progress goes out through the run's
 * sink along the way, separately from the returned result.
 */
#include "flows/runner/exec.h"

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "flows/runner/decisions.h"
#include "lab/ideas.h"
#include "proc/child.h"
#include "store/clock.h"
#include "text/text.h"

namespace flows::runner {
namespace {

using model::FlowEvent;
using model::FlowNode;
using model::NodeKind;
using model::NodeState;
using Result = std::expected<NodeResult, std::string>;

// Progress carries the end of the text so far, not just the new part, so a dropped update is made
// good by the next one.
constexpr std::size_t kProgressChars = 20000;
constexpr std::size_t kShellLiveChars = 1500;
constexpr std::size_t kShellTailChars = 6000;
constexpr std::size_t kInputChars = 100000;
// The timeout message in `run_shell` spells this out as 15 minutes; change both together.
constexpr auto kShellLimit = std::chrono::seconds(900);
// How long the output readers may go on after the shell has exited, in all;
// `collect` waits for the two streams in turn.
constexpr auto kReaderGrace = std::chrono::seconds(2);

std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

// The throttle is shared because `std::function` copies its callable and a `Throttle`, which holds
// a mutex, cannot be copied. `env` is held by reference and must outlive the callback.
Progress model_progress(const RunEnv& env, const std::string& node_id) {
  auto throttle = std::make_shared<Throttle>();
  return [&env, node_id, throttle](std::string_view text) {
    if (throttle->ready()) emit_output(env, node_id, text::tail_chars(text, kProgressChars));
  };
}

Result text_reply(Reply reply) {
  if (!reply) return fail(std::move(reply.error()));
  const std::string_view trimmed = text::trim(*reply);
  if (trimmed.empty()) return fail("The model returned nothing.");
  // Trimmed in place: the reply may be large.
  const auto begin = static_cast<std::size_t>(trimmed.data() - reply->data());
  // The end is cut before the front, while `begin` still fits. For "  hi \n", `begin` is 2:
  // resizing to 4 leaves "  hi", then erasing 2 leaves "hi". `trimmed` points into the reply and
  // must not be used after this.
  reply->resize(begin + trimmed.size());
  reply->erase(0, begin);
  return NodeResult{.text = std::move(*reply), .port = {}};
}

Result run_agent(const RunEnv& env, const FlowNode& node, const std::string& model,
                 const std::string& input, std::stop_token stop) {
  std::string project(text::trim(node.cfg("project")));
  if (project.empty()) return fail("Choose a project folder for this agent.");
  AgentJob job{.project = std::move(project),
               .model = model,
               .prompt = render(node.cfg("template"), input),
               .access = access_of(node.cfg("access"))};
  // Shared by all copies of the callback. Events may come from another thread, so the fields
  // change under the mutex.
  struct ProgressRecord {
    std::mutex mutex;
    std::string status = "starting";
    std::uint32_t calls = 0;
    std::string last_tool;
    Throttle throttle;
  };
  auto record = std::make_shared<ProgressRecord>();
  const std::string id = node.id;
  auto on_event = [&env, id, record](const std::string& session, const types::AgentEvent& event) {
    // Status changes and approval requests skip the throttle so that they show at once; they do
    // not use up its 80 ms slot either.
    const bool at_once = std::holds_alternative<types::AgentEvent::Status>(event) ||
                         std::holds_alternative<types::AgentEvent::ApprovalRequest>(event);
    std::string text;
    {
      // The summary is built under the lock, but sending waits until it is released, so a slow
      // sink does not hold up other events.
      std::lock_guard lock(record->mutex);
      if (const auto* status = std::get_if<types::AgentEvent::Status>(&event))
        record->status = status->state;
      if (const auto* call = std::get_if<types::AgentEvent::ToolCall>(&event)) {
        ++record->calls;
        record->last_tool = fmt::format("{} {}", call->name, call->summary);
      }
      text = fmt::format("{} - {}\n> {}", record->status,
                         text::count_text(record->calls, "tool call"), record->last_tool);
    }
    if (env.agent_sessions) env.agent_sessions->note(id, session);
    // The event itself goes out every time; only the text summary below is throttled.
    env.send(FlowEvent::agent(id, session, event));
    if (at_once || record->throttle.ready()) emit_output(env, id, text);
  };
  auto reply = env.host->agent(job, on_event, stop);
  if (!reply) return fail(std::move(reply.error()));
  return NodeResult{.text = std::move(*reply), .port = {}};
}

Result run_router(const RunEnv& env, const FlowNode& node, const std::string& model,
                  const std::string& input, std::stop_token stop) {
  const auto routes = node.routes();
  if (routes.empty()) return fail("Add at least one route.");
  std::string names;
  for (const auto& route : routes)
    names += (names.empty() ? "" : ", ") + route;
  const std::string prompt =
      fmt::format("Classify the text below into exactly one of these categories: {}.\nReply with "
                  "only the category name, nothing else.\n\nTEXT:\n{}",
                  names, input);
  auto reply = env.host->complete(model, prompt, model_progress(env, node.id), stop);
  if (!reply) return fail(std::move(reply.error()));
  const std::string lower = text::ascii_lower(*reply);
  // The first route is the fallback when the reply names none of them.
  std::string port = routes.front();
  // Routes are tried in their listed order, ignoring case, and the first one found anywhere in the
  // reply wins. With routes "bug" and "feature", "Feature." picks "feature" and "unsure" falls
  // back to "bug".
  for (const auto& route : routes)
    if (lower.find(text::ascii_lower(route)) != std::string::npos) {
      port = route;
      break;
    }
  emit_output(env, node.id, "-> " + port);
  // The input passes on unchanged; the model's reply only selects the port.
  return NodeResult{.text = input, .port = std::move(port)};
}

Result run_idea(const RunEnv& env, const FlowNode& node, const std::string& model,
                const std::string& input, std::stop_token stop) {
  // A blank or unreadable seed setting gives a random one.
  const std::uint64_t seed = parse_seed(node.cfg("seed")).value_or(random_seed());
  const auto picks = lab::ideas::roll_idea(seed);
  const std::string extra = text::trim(input).empty()
                                ? std::string()
                                : fmt::format("EXTRA DIRECTION FROM THE USER: {}\n", input);
  const std::string prompt = fmt::format(
      "Invent one specific, buildable software project idea from these ingredients:\nDOMAIN: "
      "{}\nTWIST: {}\nCONSTRAINT: {}\n{}\nReply in exactly this format, plain text, no "
      "preamble:\nTITLE: <a punchy 2-4 word product name>\nPITCH: <one sentence>\nHOW IT "
      "WORKS:\n- <bullet>\n- <bullet>\n- <bullet>\nFIRST STEP: <the very first thing to build, "
      "one sentence>",
      picks[0], picks[1], picks[2], extra);
  return text_reply(env.host->complete(model, prompt, model_progress(env, node.id), stop));
}

Result run_gate(const RunEnv& env, const FlowNode& node, const std::string& input,
                std::stop_token stop) {
  const std::string& raw = node.cfg("note");
  // A blank note becomes "Continue?"; any other is shown untrimmed.
  const std::string note = text::trim(raw).empty() ? std::string("Continue?") : raw;
  if (!decide(env, node, "gate", note, input, stop)) return fail("Stopped at the gate.");
  // `decide` reported the Gate state, so approval has to report Running again. This reaches the
  // sink only, not the states in `Book`.
  env.send(FlowEvent::node_state(node.id, NodeState::Running));
  return NodeResult{.text = input, .port = {}};
}

// An unset variable reads as empty; building a string from the null pointer would be undefined.
std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// What the shell's two streams delivered, shared with the reader thread,
// which may outlive the node when a background child holds a pipe. Only the
// last 64 KiB are read, from a character's first byte on: more than either
// tail needs.
struct ShellOutput {
  // 6000 characters of at most four bytes need 24000 bytes, well under these 65536.
  static constexpr std::size_t kKeep = 64 * 1024;

  std::mutex mutex;
  std::string bytes;
  bool closed = false; // the node has taken its tail; later chunks are dropped
  Throttle throttle;

  // Appends under the lock held by the caller; trims once 1 MiB is reached,
  // so that few bytes are ever moved.
  void add(std::string_view chunk) {
    bytes.append(chunk);
    if (bytes.size() > 16 * kKeep) trim();
  }
  void trim() {
    if (bytes.size() <= kKeep) return;
    std::size_t cut = bytes.size() - kKeep;
    // Bytes of the form 10xxxxxx continue a character. If the cut lands on the second byte of a
    // three-byte character, it moves on by two, so the kept text starts with a whole one.
    while (cut < bytes.size() && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80)
      ++cut;
    bytes.erase(0, cut);
  }
  std::string tail(std::size_t chars) {
    std::string kept;
    {
      // Only the trim and the copy hold the lock; the UTF-8 conversion runs without blocking the
      // reader. `tail` takes the lock itself, so the caller must not hold it.
      std::lock_guard lock(mutex);
      trim();
      kept = bytes;
    }
    return std::string(text::tail_chars(text::valid_utf8(kept), chars));
  }
};

Result run_shell(const RunEnv& env, const FlowNode& node, const std::string& input,
                 std::stop_token stop) {
  const std::string command(text::trim(node.cfg("command")));
  if (command.empty()) return fail("Enter a command.");
  std::string folder(text::trim(node.cfg("cwd")));
  if (folder.empty()) folder = env_text("HOME");
  if (folder.empty()) folder = env_text("USERPROFILE");
  if (folder.empty()) folder = ".";
  std::error_code ec;
  // The `error_code` form does not throw; a folder that cannot be checked counts as missing.
  if (!std::filesystem::is_directory(folder, ec))
    return fail(fmt::format("The working folder {} does not exist.", folder));

  // Whole characters, as many as the kernel passes in "FLOW_INPUT=...".
  const std::string_view given = text::prefix_bytes(text::first_chars(input, kInputChars),
                                                    proc::kMaxArgBytes - sizeof "FLOW_INPUT=");
  const std::string summary =
      fmt::format("$ {}\nin {}\n\nFLOW_INPUT: {} characters from the previous node", command,
                  folder, text::char_count(given));
  // Never ask about a command the question would show only in part.
  if (text::char_count(summary) > kMaxDecisionText)
    return fail("The command is too long to show for approval. Shorten it.");
  // This wait has no time limit of its own; the command's 15 minutes start only after the launch.
  if (!decide(env, node, "shell", "Run this command?", summary, stop))
    return fail("The command was not approved.");
  env.send(FlowEvent::node_state(node.id, NodeState::Running));

  // The two added folders come first: "/usr/bin:/bin" becomes
  // "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin". An empty PATH gets no trailing colon, since
  // an empty entry would mean the current folder.
  const std::string path = env_text("PATH");
  auto output = std::make_shared<ShellOutput>();
  const std::string id = node.id;
  // The callback owns copies of the sink pointer and the id, not a reference to `env`, because the
  // reader can still call it after this function returns.
  auto sink = env.sink;
  proc::Options options{
      .program = "sh",
      .args = {"-c", command},
      .dir = folder,
      .env = {{"FLOW_INPUT", std::string(given)},
              {"PATH", path.empty() ? std::string("/opt/homebrew/bin:/usr/local/bin")
                                    : "/opt/homebrew/bin:/usr/local/bin:" + path}},
      .sink = [output, id, sink](std::string_view chunk) {
        std::string kept;
        {
          std::lock_guard lock(output->mutex);
          if (output->closed) return;
          output->add(chunk);
          // Checked after `add`, so a skipped update loses nothing from the final tail.
          if (!output->throttle.ready()) return;
          // Trimming first keeps the copy made under the lock to 64 KiB.
          output->trim();
          kept = output->bytes;
        }
        const std::string shown(text::tail_chars(text::valid_utf8(kept), kShellLiveChars));
        if (sink && *sink) (*sink)(FlowEvent::node_output(id, shown));
      }};
  auto child = proc::Child::spawn(options);
  if (!child) return fail(fmt::format("Could not start the command: {}", child.error().message));

  const auto deadline = std::chrono::steady_clock::now() + kShellLimit;
  std::optional<proc::Exit> exit;
  // Each turn waits at most 50 ms, so a stop or the deadline is noticed soon. While the command
  // runs, `waited` holds an empty value and the loop goes on. The early returns end the whole
  // process group first.
  while (!exit) {
    if (stop.stop_requested()) {
      child->kill_group();
      return fail("Stopped.");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      child->kill_group();
      return fail("The command timed out after 15 minutes and was stopped.");
    }
    auto waited = child->wait_for(std::chrono::milliseconds(50));
    if (!waited) {
      child->kill_group();
      return fail(fmt::format("Waiting for the command failed: {}", waited.error()));
    }
    exit = *waited;
  }
  (void)child->collect(kReaderGrace / 2);
  std::string tail;
  {
    // Must come before the lock below: `tail` locks the same mutex, which cannot be locked twice
    // by one thread.
    tail = output->tail(kShellTailChars);
    std::lock_guard lock(output->mutex);
    output->closed = true;
  }
  // A command that did not exit by itself, such as one ended by a signal, counts as -1 and
  // therefore as failed.
  const int code = exit->exited ? exit->code : -1;
  // With `continueOnError` at "1", a command ending in status 2 still succeeds, with text starting
  // "exit 2". Stops, timeouts and launch failures have already returned and are not covered.
  if (code == 0 || node.cfg("continueOnError") == "1")
    return NodeResult{.text = fmt::format("exit {}\n{}", code, tail), .port = {}};
  return fail(fmt::format("Command exited with status {}.\n{}", code, tail));
}

} // namespace

std::string render(std::string_view template_text, std::string_view input) {
  std::string text =
      text::trim(template_text).empty() ? std::string("{{input}}") : std::string(template_text);
  constexpr std::string_view kMark = "{{input}}";
  if (text.find(kMark) == std::string::npos) return fmt::format("{}\n\n{}", text, input);
  std::string out;
  std::size_t from = 0;
  // Only the template is searched, so a mark inside the input stays as it is. For "A {{input}} B"
  // and input "x", the mark is at 2 and 9 long: "A " and "x" are added, the search resumes at 11,
  // and " B" follows after the loop.
  for (std::size_t at; (at = text.find(kMark, from)) != std::string::npos; from = at + kMark.size())
    out.append(text, from, at - from).append(input);
  out.append(text, from);
  return out;
}

types::Access access_of(std::string_view text) {
  if (text == "auto") return types::Access::Auto;
  if (text == "ask") return types::Access::Ask;
  // A misspelt or differently cased setting such as "Auto" lands here.
  return types::Access::ReadOnly;
}

std::optional<std::uint64_t> parse_seed(std::string_view text) {
  std::string_view s = text::trim(text);
  // Repeated prefixes all go, and the sign is looked for only afterwards: "0x+1F" parses, while
  // "+0x1F" fails at the "x".
  while (s.starts_with("0x"))
    s.remove_prefix(2);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    // Above this bound, shifting by four bits would lose the top digit. Sixteen significant digits
    // fit, a seventeenth is refused, and leading zeros do not count.
    if (digit < 0 || value > (UINT64_MAX >> 4)) return std::nullopt;
    // "1F" goes 1, then 1 * 16 + 15 = 31.
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::uint64_t random_seed() {
  std::string hex;
  for (char c : store::new_uuid())
    if (c != '-') hex += c;
  // A UUID has 32 hex digits without its dashes; the last 16 fill 64 bits.
  const std::uint64_t value = std::strtoull(hex.substr(16, 16).c_str(), nullptr, 16);
  // The remainder is at most 0xEFFFFFFE, so the sum stays between 0x10000000 and 0xFFFFFFFE,
  // always eight hex digits.
  return value % 0xEFFFFFFFULL + 0x10000000ULL;
}

bool decide(const RunEnv& env, const FlowNode& node, std::string_view kind, std::string_view note,
            std::string_view text, std::stop_token stop) {
  // Cut to the same limit as in `add`, so the event and the table show the same text.
  const std::string shown(text::first_chars(text, kMaxDecisionText));
  // Registered before any event goes out, so that an answer sent as soon as the question appears
  // finds its entry.
  auto answer = env.decisions->add(DecisionInfo{.run_id = env.run_id,
                                                .node_id = node.id,
                                                .kind = std::string(kind),
                                                .title = node.title(),
                                                .note = std::string(note),
                                                .text = shown,
                                                .since = store::now_rfc3339()});
  env.send(FlowEvent::node_state(node.id, NodeState::Gate));
  env.send(FlowEvent::decision(node.id, kind, note, shown));
  // A `std::future` cannot wait on a stop token, hence the polling. An answer that is ready counts
  // even if a stop has been asked. A stop returns without a `decision_resolved` event and leaves
  // the entry in the table for `withdraw`.
  while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    if (stop.stop_requested()) return false;
  bool allowed = false;
  try {
    // A promise destroyed without a value also makes the future ready, and `get` then throws
    // `future_error`.
    allowed = answer.get();
  } catch (const std::future_error&) {
    allowed = false; // replaced or withdrawn without an answer
  }
  env.send(FlowEvent::decision_resolved(node.id, allowed));
  return allowed;
}

std::expected<NodeResult, std::string> exec(const RunEnv& env, const FlowNode& node,
                                            const std::string& input, std::stop_token stop) {
  const std::string model(text::trim(node.cfg("model")));
  switch (node.kind) {
  case NodeKind::Start:
    // A start node ignores its input and gives its configured text.
    return NodeResult{.text = node.cfg("text"), .port = {}};
  case NodeKind::Prompt:
    return text_reply(env.host->complete(model, render(node.cfg("template"), input),
                                         model_progress(env, node.id), stop));
  case NodeKind::Agent:
    return run_agent(env, node, model, input, stop);
  case NodeKind::Router:
    return run_router(env, node, model, input, stop);
  case NodeKind::Skill: {
    const std::string name(text::trim(node.cfg("skill")));
    // Without a chosen skill the node just passes its input on.
    if (name.empty()) return NodeResult{.text = input, .port = {}};
    auto text = env.host->skill(name);
    if (!text) return fail(std::move(text.error()));
    return NodeResult{.text = fmt::format("{}\n\n--- SKILL: {} ---\n{}", input, name, *text),
                      .port = {}};
  }
  case NodeKind::Idea:
    return run_idea(env, node, model, input, stop);
  case NodeKind::Merge:
  case NodeKind::Output:
    return NodeResult{.text = input, .port = {}};
  case NodeKind::Gate:
    return run_gate(env, node, input, stop);
  case NodeKind::Shell:
    return run_shell(env, node, input, stop);
  }
  // Reached by a kind without a case above. Having no `default` lets compilers warn when a new
  // kind is not handled.
  return fail("Unknown node kind.");
}

std::string first_line(std::string_view text) {
  auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  // A "\r" is dropped only before a "\n": "a\r\nb" gives "a", while a text without "\n" is
  // returned whole.
  if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

} // namespace flows::runner
