// One tool call: the offer check, approval, snapshot and checkpoint, and the
// tool itself raced against the session's stop flag.
#include <fmt/format.h>

#include <algorithm>
#include <future>

#include "agent/paths.h"
#include "agent/restore.h"
#include "agent/runner/preview_tool.h"
#include "agent/runner/runner.h"
#include "agent/text.h"
#include "agent/tool_schemas.h"
#include "agent/tool_table.h"
#include "agent/web/web_tool.h"
#include "core/rt.h"
#include "images/generate.h"
#include "library/agent.h"
#include "net/url.h"
#include "text/text.h"

namespace agent::runner {

namespace {

constexpr std::string_view kDenied =
    "The user denied this action. Do not retry it; choose another approach or finish.";

// A tool's text or error, or the description of the failure that ended it.
struct JobResult {
  // Means something only while crash is empty: a crashed job leaves an empty success here, so
  // crash has to be tested first.
  std::expected<std::string, std::string> value;
  std::optional<std::string> crash;
};

// Runs `work` on the blocking pool; nothing when the stop flag wins (the job
// runs on and its result is dropped).
std::optional<JobResult>
blocking_race(Session& session, rt::Runtime& runtime,
              std::function<std::expected<std::string, std::string>()> work) {
  // Shared between the job and this function, because after a stop this function returns while the
  // job still has to set its result. Sharing also keeps the lambda copyable, which a promise held
  // by value would not.
  auto promise = std::make_shared<std::promise<JobResult>>();
  auto future = promise->get_future();
  auto job = [promise, work = std::move(work)]() mutable {
    try {
      promise->set_value(JobResult{.value = work(), .crash = std::nullopt});
    } catch (const std::exception& e) {
      promise->set_value(JobResult{.value = std::string(), .crash = e.what()});
    }
  };
  // When the pool does not take the job it runs right here. The future is then ready at the first
  // wait, and its result is returned even if a stop came meanwhile.
  if (!runtime.spawn_blocking(job)) job();
  // The flag is read between waits of 150 ms, so a stop is noticed within about that time. A
  // result that is ready when a wait ends wins over a stop.
  while (future.wait_for(std::chrono::milliseconds(150)) != std::future_status::ready)
    if (session.stop_requested.load()) return std::nullopt;
  return future.get();
}

// One call as its executor sees it.
struct Call {
  // Apart from env, these are references into the caller's frame. They hold while the executor
  // runs, but a job may outlive it after a stop, so jobs capture copies or a shared pointer to the
  // session instead.
  Session& session;
  Env env;
  const llm::Backend& backend;
  const tools::Tools& tools;
  const tools::ToolCall& call;
};
using Executor = CallOutcome (*)(const Call&);

// Asks the user; nothing when the call may go ahead.
std::optional<CallOutcome> approve(Session& session, const tools::ToolCall& call,
                                   std::string preview) {
  const bool allowed = session.request_approval(call.name, call.args, std::move(preview));
  // Tested before the answer, so that a question ended by a stop is not reported to the model as
  // the user's denial.
  if (session.stop_requested.load()) return Stopped{};
  if (!allowed) return CallDone{.ok = false, .text = std::string(kDenied)};
  return std::nullopt;
}

// Turns a finished job into the model's text and puts "Error: " before a failure, so tools passed
// through here return their errors without that prefix.
CallDone done_of(const JobResult& result) {
  if (result.crash)
    return {.ok = false, .text = fmt::format("Error: tool crashed: {}", *result.crash)};
  if (result.value) return {.ok = true, .text = *result.value};
  return {.ok = false, .text = fmt::format("Error: {}", result.value.error())};
}

// A skill or tool-server call, with the tool server's approval first.
CallOutcome extension_call(Session& session, Env env, const ext::Ext& ext,
                           const tools::ToolCall& call) {
  const std::string& name = call.name;
  // A name without a route, such as a skill, runs without a question. With a route, only the pair
  // of Auto access and a trusted server skips it: Auto with an untrusted server asks, and so does
  // Ask with a trusted one.
  if (const auto* route = ext.route(name);
      route && !(session.config().access == types::Access::Auto && route->trusted)) {
    std::string preview;
    if (auto split = mcp::config::parse_function_name(name))
      preview = fmt::format("MCP server: {}\nTool: {}\nArguments:\n{}", split->first, split->second,
                            tools::truncate_chars(call.args.dump(2), 6000));
    if (auto refused = approve(session, call, std::move(preview))) return *refused;
  }
  // The extension, name and arguments are captured by value, since the job may go on after a stop
  // has ended this call.
  auto result =
      blocking_race(session, env.runtime,
                    [ext, name, args = call.args]() -> std::expected<std::string, std::string> {
                      auto reply = ext.call(name, args);
                      if (reply.ok) return reply.text;
                      return std::unexpected(std::move(reply.text));
                    });
  if (!result) return Stopped{};
  if (result->crash) return done_of(*result);
  // The extension's texts are whole already: errors carry their own "Error: ".
  if (result->value) return CallDone{.ok = true, .text = std::move(*result->value)};
  return CallDone{.ok = false, .text = std::move(result->value.error())};
}

// Only Ask access puts a question, and once per host: a granted host is remembered in the session
// and later calls skip it. An address that does not parse or has no host brings no question and
// goes on to the checks below.
CallOutcome fetch_url(const Call& c) {
  Session& session = c.session;
  const Env env = c.env;
  const tools::ToolCall& call = c.call;
  const std::string raw = tools::text_arg(call.args, "url");
  const std::string address(text::trim(raw));
  const bool ask = session.config().access == types::Access::Ask;
  if (ask) {
    auto parsed = net::parse_url(address);
    if (parsed && parsed->host && !parsed->host->empty()) {
      // Lowered before the lookup and before it is stored, so Example.com and example.com share
      // one answer.
      const std::string host = text::ascii_lower(*parsed->host);
      if (!session.web_host_allowed(host)) {
        const bool allowed = session.request_approval(
            call.name, call.args,
            fmt::format("Allow the agent to fetch web pages from {} for the rest of this run?\nWeb "
                        "pages can contain hidden instructions, and a URL can carry text out to "
                        "the site.\nFirst request: {}",
                        host, tools::truncate_chars(raw, 300)));
        if (session.stop_requested.load()) return Stopped{};
        if (!allowed)
          return CallDone{.ok = false,
                          .text = fmt::format("The user did not allow fetching from {}. Do not "
                                              "retry it; choose another approach or finish.",
                                              host)};
        session.allow_web_host(host);
      }
    }
  }
  const std::size_t budget = tools::page_budget(session.context_window.get());
  if (address.empty()) return CallDone{.ok = false, .text = "Error: fetch_url needs a url."};
  web_tool::Fetcher fetcher{.limit = std::chrono::seconds(15)};
  // Keeps the session alive for the job, which may run on after a stop and still reads the stop
  // flag and, under Ask access, the allowed hosts.
  auto self = session.shared_from_this();
  if (ask)
    fetcher.host_allowed = [self](const std::string& host) { return self->web_host_allowed(host); };
  auto result = blocking_race(session, env.runtime, [fetcher, address, budget, self] {
    return fetcher.fetch(address, budget, &self->stop_requested);
  });
  if (!result) return Stopped{};
  return done_of(*result);
}

CallOutcome search_docs(const Call& c) {
  Session& session = c.session;
  const tools::ToolCall& call = c.call;
  const auto* library = session.library_tool.get();
  if (!library)
    return CallDone{.ok = false, .text = "Error: the Library is not enabled for this session."};
  const std::string query(text::trim(tools::text_arg(call.args, "query")));
  if (query.empty())
    return CallDone{.ok = false, .text = "Error: search_docs needs a non-empty query."};
  // Stays empty when the argument is missing or not a string, so the search is then called without
  // a collection.
  std::optional<std::string> collection;
  if (call.args.is_object())
    if (auto it = call.args.find("collection"); it != call.args.end() && it->is_string())
      collection = it->get<std::string>();
  auto found = (*library)->search_k(query, collection, 5);
  if (!found) return CallDone{.ok = false, .text = fmt::format("Error: {}", found.error())};
  return CallDone{.ok = true, .text = std::move(*found)};
}

// Checks the path, generates on the pool, then saves on this thread. The snapshot is taken here
// after generation, because the final file name depends on the image type returned.
CallOutcome generate_image(const Call& c) {
  Session& session = c.session;
  const Env env = c.env;
  const tools::Tools& tools = c.tools;
  const tools::ToolCall& call = c.call;
  const ImageTarget* image = session.image_target.get();
  if (!image)
    return CallDone{.ok = false,
                    .text = "Error: image generation is not enabled for this session."};
  const std::string path = tools::text_arg(call.args, "path");
  // A first check without a type, so that a bad path fails before an image is requested.
  if (auto checked = tools.image_path(path, std::nullopt); !checked)
    return CallDone{.ok = false, .text = fmt::format("Error: {}", checked.error())};
  std::optional<std::string> ratio;
  if (const std::string text = tools::text_arg(call.args, "aspect_ratio");
      !text::trim(text).empty())
    ratio = text;
  // Carries the image out of the job, whose own result can hold only text. It is shared because a
  // job left behind by a stop still writes to it. Reading it below is sound once the future is
  // ready, as the job fills it before setting its promise.
  auto made = std::make_shared<std::optional<std::expected<images::Img, std::string>>>();
  auto result = blocking_race(
      session, env.runtime,
      [made, &http = env.http, target = image->target, model = image->model,
       prompt = tools::text_arg(call.args, "prompt"), ratio,
       self = session.shared_from_this()]() -> std::expected<std::string, std::string> {
        *made = images::generate_one(http, target, model, prompt,
                                     ratio ? std::optional<std::string_view>(*ratio) : std::nullopt,
                                     &self->stop_requested);
        return std::string();
      });
  if (!result) return Stopped{};
  if (result->crash) return done_of(*result);
  if (!*made || !**made)
    return CallDone{.ok = false,
                    .text = fmt::format("Error: {}", *made ? (*made)->error() : "no image")};
  // The last look at the flag before the disk is touched: a stop seen here leaves no file behind.
  if (session.stop_requested.load()) return Stopped{};
  const images::Img& img = ***made;
  auto final_path = tools.image_path(path, img.mime);
  if (!final_path)
    return CallDone{.ok = false, .text = fmt::format("Error: {}", final_path.error())};
  auto snap = tools.snapshot(*final_path);
  if (!snap) return CallDone{.ok = false, .text = fmt::format("Error: {}", snap.error())};
  const std::string rel = paths::rel(tools.root, snap->path);
  // Stored before the write, so that the earlier state is on record while the file changes. A
  // failed write drops it again, but only if this call stored it.
  const bool stored = session.precheckpoint(*snap, rel);
  auto written = tools.write_bytes(*final_path, img.data);
  if (!written) {
    if (stored) session.drop_precheckpoint(snap->path);
    return CallDone{.ok = false, .text = fmt::format("Error: {}", written.error())};
  }
  // Read back from the disk for a guarded undo, which compares the file with this size and digest.
  // It has to come before the checkpoint call, which moves the snapshot away together with its
  // path.
  auto left = written_state(tools.root, snap->path);
  const bool created = session.checkpoint(std::move(*snap), *written, std::move(left));
  session.emit(
      types::AgentEvent::FileChanged{.path = *written, .kind = created ? "created" : "modified"});
  // Tells the model when the saved name differs from the one it asked for, so that it can refer to
  // the real file. The comparison ignores spaces around the requested path.
  const std::string note =
      *final_path != text::trim(path)
          ? fmt::format(" (extension changed to match the image type returned: {})", img.mime)
          : std::string();
  return CallDone{
      .ok = true,
      .text = fmt::format("Saved image to {} ({} bytes){}.", *written, img.data.size(), note)};
}

// A file tool of the table, run on the blocking pool.
CallOutcome on_pool(const Call& c) {
  // Tools, name and arguments are copied into the job, because the originals belong to the caller
  // and may be gone when an abandoned job is still running.
  auto result = blocking_race(c.session, c.env.runtime,
                              [tools = c.tools, name = c.call.name, args = c.call.args] {
                                return tools.execute_with(name, args);
                              });
  if (!result) return Stopped{};
  return done_of(*result);
}

// Needs no blocking_race, as the tool is handed the stop flag itself and reports a stop through
// result.stopped.
CallOutcome run_command(const Call& c) {
  auto result = c.tools.run_command(tools::text_arg(c.call.args, "command"),
                                    std::chrono::seconds(120), c.session.stop_requested);
  if (result.stopped) return Stopped{};
  return CallDone{.ok = result.ok, .text = std::move(result.text)};
}

CallOutcome view_preview(const Call& c) {
  return preview_tool::run(c.session, c.env.http, c.backend);
}

// The image preview says where the prompt goes: this computer, for the
// local image back end.
void image_preview(const Session& session, std::string& preview) {
  const ImageTarget* image = session.image_target.get();
  if (!image || image->target.kind != images::Kind::SdWebUi) return;
  // Searches from the end, so that if the same words also occur earlier in the preview, only their
  // last occurrence is replaced. Without the note the preview stays as it is.
  if (auto at = preview.rfind(tools::kCloudImageNote); at != std::string::npos)
    preview.replace(at, tools::kCloudImageNote.size(), "Runs on this computer.");
}

struct Binding {
  Executor run;
  // Completes the table's approval preview with what only the run knows.
  void (*complete_preview)(const Session& session, std::string& preview) = nullptr;
};

Binding binding(tools::Tool id) {
  using tools::Tool;
  // There is no default label, so a compiler with switch warnings on can point out a new
  // enumerator that has no case. The return after the switch covers values outside the
  // enumeration.
  switch (id) {
  case Tool::ListFiles:
  case Tool::ReadFile:
  case Tool::Search:
  case Tool::WriteFile:
  case Tool::EditFile:
    return {.run = on_pool};
  case Tool::RunCommand:
    return {.run = run_command};
  case Tool::GenerateImage:
    return {.run = generate_image, .complete_preview = image_preview};
  case Tool::SearchDocs:
    return {.run = search_docs};
  case Tool::ViewPreview:
    return {.run = view_preview};
  case Tool::FetchUrl:
    return {.run = fetch_url};
  case Tool::UseSkill:
    // The run's skills own it and take it first; without them it is no tool.
    return {.run = on_pool};
  }
  return {.run = on_pool};
}

// Lists what can be called, so that the model can pick another tool, and tells a name that is
// known but not offered from one that does not exist.
std::string not_offered(const std::vector<std::string>& names, const std::string& name) {
  std::string offered;
  for (const auto& n : names)
    offered += (offered.empty() ? "" : ", ") + n;
  return fmt::format("Error: tool {} {}. Available tools: {}.", name,
                     tools::is_known(name) ? "is not available in this session" : "does not exist",
                     offered);
}

// Runs a tool that writes the file its `path` names, snapshotted first so
// that the write can be undone; a successful write is checkpointed.
CallOutcome with_snapshot(const Call& c, Executor run) {
  Session& session = c.session;
  auto snap = c.tools.snapshot(tools::text_arg(c.call.args, "path"));
  if (!snap) return CallDone{.ok = false, .text = fmt::format("Error: {}", snap.error())};
  const std::string rel = paths::rel(c.tools.root, snap->path);
  // Stored before the tool runs, so the earlier contents are already on record if the run is cut
  // short in the middle of a write.
  const bool stored = session.precheckpoint(*snap, rel);
  CallOutcome outcome = run(c);
  auto* done = std::get_if<CallDone>(&outcome);
  // After a stop the abandoned job may still write the file, so the early checkpoint is left in
  // place and no change is reported.
  if (!done) return outcome;
  if (done->ok) {
    // Has to run before the snapshot is moved into the checkpoint, since it needs the path. A file
    // that cannot be read back gives nullopt, and the checkpoint is made all the same.
    auto left = written_state(c.tools.root, snap->path);
    const bool created = session.checkpoint(std::move(*snap), rel, std::move(left));
    session.emit(
        types::AgentEvent::FileChanged{.path = rel, .kind = created ? "created" : "modified"});
  } else if (stored) {
    session.drop_precheckpoint(snap->path);
  }
  return outcome;
}

} // namespace

// Passes a call through its gates in order: offered, owned by an extension, path fit for writing,
// approved, then run. The first gate that refuses ends the call, and failures come back as text
// for the model, while Stopped is kept for a stop of the session.
CallOutcome execute_call(const std::vector<std::string>& names, Session& session, Env env,
                         const llm::Backend& backend, const tools::Tools& tools,
                         const tools::ToolCall& call) {
  const std::string& name = call.name;
  if (std::find(names.begin(), names.end(), name) == names.end())
    return CallDone{.ok = false, .text = not_offered(names, name)};
  // Asked before the table, so an extension that owns a name takes the call even if the table has
  // it too. Such calls follow the approval rule in extension_call, not needs_approval.
  if (const ext::Ext* ext = session.ext.get(); ext && ext->owns(name))
    return extension_call(session, env, *ext, call);

  const tools::Entry* entry = tools::find(name);
  // Refused before anything is asked: the answer could only be a failure.
  if (entry && entry->writes_path)
    if (auto refused = tools.refuse_write(tools::text_arg(call.args, "path")))
      return CallDone{.ok = false, .text = fmt::format("Error: {}", *refused)};
  // An offered name that the table lacks still gets an executor, on_pool, and execute_with decides
  // what becomes of it.
  const Binding bound = entry ? binding(entry->id) : Binding{.run = on_pool};
  if (tools::needs_approval(session.config().access, name)) {
    std::string preview = tools.preview(name, call.args);
    if (bound.complete_preview) bound.complete_preview(session, preview);
    if (auto refused = approve(session, call, std::move(preview))) return *refused;
  }
  const Call c{.session = session, .env = env, .backend = backend, .tools = tools, .call = call};
  // The snapshot is taken after approval, so edits the user makes while the question is open
  // belong to the contents that an undo brings back.
  if (entry && entry->snapshot_first) return with_snapshot(c, bound.run);
  return bound.run(c);
}

} // namespace agent::runner
