/*
 * Drafts the text that goes with a ship, from the facts of a run, the chosen files and their diff.
 * `draft_input` gathers these first, then `draft` either fills a template or sends a prompt
 * through `text::ask` to a local or a cloud model and parses the answer. A model that is missing,
 * fails or answers in another format leads back to the template with a note saying why. Successful
 * calls are recorded as usage under "ship", and both request paths share one time limit.
 */
#include "ship/commands/draft.h"

#include <atomic>

#include <fmt/format.h>

#include "agent/view.h"
#include "core/state.h"
#include "llm/chat.h"
#include "llm/redact.h"
#include "llm/route/resolve.h"
#include "net/http.h"
#include "ship/core.h"
#include "ship/inspect.h"
#include "store/settings.h"
#include "text/text.h"
#include "threads/thread.h"
#include "usage/record.h"

namespace ship {
namespace fs = std::filesystem;
namespace {

// In bytes; applied to the diff after decoding and trimming.
constexpr std::size_t kDiffLimit = 6144;
constexpr std::size_t kNoteLimit = 160;
constexpr std::string_view kContinuing = "— CONTINUING —";
// Milliseconds, so two minutes by default. Atomic because a test may change it while requests on
// other threads read it.
std::atomic<long long> model_limit_ms{120'000};

// Strips repeated prompt marks: "$ $ make test" becomes "make test", while "$make" stays as it is.
std::string label_of(std::string_view label) {
  while (label.starts_with("$ "))
    label.remove_prefix(2);
  return std::string(label);
}

// A non-negative integer member, else 0.
std::uint64_t count(const types::Json& value, const char* key) {
  auto it = value.find(key);
  return it != value.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// A reply without the expected shape gives empty text instead of an error, and `draft` hands that
// to the parser like any other answer.
std::string content_of(const types::Json& reply) {
  auto message = reply.find("message");
  if (message == reply.end() || !message->is_object()) return {};
  auto content = message->find("content");
  return content != message->end() && content->is_string() ? content->get<std::string>()
                                                           : std::string();
}

std::expected<std::string, std::string> ask_local(state::AppState& app, const std::string& base,
                                                  const std::string& model,
                                                  const std::string& prompt,
                                                  const std::string& run_id) {
  const types::Json body = {
      {"model", model},
      {"stream", false},
      {"messages", types::Json::array({{{"role", "user"}, {"content", prompt}}})},
      {"options", {{"temperature", 0.2}}},
  };
  auto sent = app.http->send({.method = net::Method::Post,
                              .url = base + "/api/chat",
                              .headers = {{"Content-Type", "application/json"}},
                              .body = body.dump(),
                              .timeout = std::chrono::milliseconds(model_limit_ms.load())});
  if (!sent)
    return std::unexpected(
        fmt::format("Could not reach Ollama at {}: {}", base, sent.error().message));
  // The body is parsed before the status is looked at, because a refusal may carry its reason in
  // the "error" member. An error page that is not JSON is therefore reported as such, whatever its
  // status.
  const types::Json reply = types::parse_or_discarded(sent->body);
  if (reply.is_discarded())
    return std::unexpected(std::string("Ollama sent a reply that is not JSON."));
  if (sent->status() < 200 || sent->status() > 299) {
    if (reply.is_object())
      if (auto error = reply.find("error"); error != reply.end() && error->is_string())
        return std::unexpected(error->get<std::string>());
    return std::unexpected(std::string("Ollama refused the request."));
  }
  // Valid JSON that is no object, such as [], counts as an empty answer and records no usage.
  if (!reply.is_object()) return std::string();
  // Recorded before the content is examined, so the tokens count even when the answer turns out
  // unusable.
  usage::record_call_cached(app, "ship", model,
                            {.cost = std::nullopt,
                             .input = count(reply, "prompt_eval_count"),
                             .output = count(reply, "eval_count")},
                            0, run_id);
  return content_of(reply);
}

std::expected<std::string, std::string>
ask_cloud(state::AppState& app, const llm::OpenAiTarget& target, const std::string& model,
          const std::string& prompt, const std::string& run_id) {
  const types::Json message = {{"role", "user"}, {"content", prompt}};
  // The span covers the single local message, which must stay alive until the body is built.
  const auto body = llm::agent_body(target.model, std::span<const types::Json>(&message, 1));
  auto reply =
      llm::agent_request(*app.http, target, body, std::chrono::milliseconds(model_limit_ms.load()));
  if (!reply) {
    if (std::holds_alternative<llm::TimedOut>(reply.error()))
      return std::unexpected(fmt::format("{} took too long to answer.", target.name));
    return std::unexpected(std::get<llm::Failed>(reply.error()).message);
  }
  if (auto tokens = usage::tokens_in_reply(*reply)) {
    std::uint64_t cached = 0;
    if (auto used = reply->find("usage"); used != reply->end() && used->is_object())
      cached = count(*used, "cached_tokens");
    // Usage is filed under the model name the caller asked for, not under `target.model`, which
    // goes into the request.
    usage::record_call_cached(app, "ship", model, *tokens, cached, run_id);
  }
  return content_of(*reply);
}

} // namespace

namespace for_tests {
// Affects requests that start afterwards and stays in force until set again.
void set_model_limit(std::chrono::milliseconds limit) {
  model_limit_ms = limit.count();
}
} // namespace for_tests

// Gives nullopt for an empty id, an id starting with "arena:" and a run whose outline cannot be
// read; callers then go on without run facts.
std::optional<Run> run_facts(state::AppState& app, std::string_view run_id) {
  if (run_id.empty() || run_id.starts_with("arena:")) return std::nullopt;
  Run run;
  // The last "done" event's summary.
  auto outlined = agent::run_outline(app, run_id, [&](const types::AgentEventRecord& record) {
    if (const auto* done = std::get_if<types::AgentEvent::Done>(&record.event))
      run.summary = done->summary;
  });
  if (!outlined) return std::nullopt;
  const auto& config = outlined->config;
  // Only builds and tests that passed and are not stale may be claimed as checks.
  for (const auto& item : outlined->view.meter.evidence)
    if ((item.kind == "build" || item.kind == "test") && item.ok && !item.stale)
      run.checks.push_back(label_of(item.label));
  // A run of another harness, or one with a blank model, leaves `model` unset, so `drafting_model`
  // falls back to the stored default.
  if (config.harness == types::Harness::Vessric && !::text::trim(config.model).empty())
    run.model = config.model;
  const std::string_view objective = config.objective;
  // Keeps what precedes the marker: "Fix login — CONTINUING — more" gives "Fix login". Without a
  // marker, find returns npos and substr keeps the whole objective.
  run.task = std::string(::text::trim_end(objective.substr(0, objective.find(kContinuing))));
  run.changed_files = std::move(outlined->view.changed_files);
  return run;
}

// Fails only when the folder or its repository root cannot be found. Other trouble leaves the
// matching field empty, and the draft is made from what remains.
std::expected<DraftInput, std::string> draft_input(state::AppState& app, const std::string& git,
                                                   const Source& source,
                                                   const std::vector<std::string>& files,
                                                   bool use_model) {
  const auto run_id = source.run();
  auto folder = threads::effective_path(app, run_id, source.project_path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto root = core::repo_root(git, *folder);
  if (!root) return std::unexpected(std::move(root.error()));
  const std::optional<Run> run = run_id ? run_facts(app, *run_id) : std::nullopt;

  DraftInput out;
  text::TextIn& in = out.input;
  // A file that does not pass the path check is dropped without an error.
  for (const auto& file : files)
    if (auto checked = core::check_path(git, *root, file)) in.files.push_back(std::move(*checked));

  if (use_model && !in.files.empty()) {
    std::vector<std::string> shown;
    // Sensitive files stay in `files` by name, but they go to `withheld` and their contents are
    // left out of both git calls.
    for (const auto& file : in.files)
      (core::sensitive(file) ? in.withheld : shown).push_back(file);
    // Without this test an empty path list would make git diff the whole tree, withheld files
    // included.
    if (!shown.empty()) {
      std::vector<std::string> args = {"diff", "HEAD", "--no-color", "--no-ext-diff",
                                       "--no-textconv"};
      // Copied before "--" is added, since "--stat" after it would be taken for a path.
      std::vector<std::string> stat = args;
      stat.emplace_back("--stat");
      stat.emplace_back("--");
      stat.insert(stat.end(), shown.begin(), shown.end());
      if (auto text = core::git(git, *root, stat)) in.diff_stat = std::move(*text);
      // Read whole, not through `core::git`: a diff past the runner's cap still
      // gives its start.
      args.emplace_back("--");
      args.insert(args.end(), shown.begin(), shown.end());
      // A diff against HEAD leaves out untracked files, so those are known only by name.
      if (auto diff = proc::run(git, *root, args, core::kGitEnv, 60); diff && diff->ok)
        in.diff = ::text::prefix_bytes(::text::trim(::text::valid_utf8(diff->std_out)), kDiffLimit);
    }
  }

  // A task given with the source wins over the run's; a blank one counts as not given.
  if (source.task && !::text::trim(*source.task).empty())
    in.task = *source.task;
  else if (run)
    in.task = run->task;
  if (run) {
    in.summary = run->summary;
    in.checks = run->checks;
  }
  out.model = drafting_model(app, run);
  return out;
}

std::optional<std::string> drafting_model(state::AppState& app, const std::optional<Run>& run) {
  if (run && run->model) return run->model;
  // A stored value that is not a string is ignored. A blank string is returned as it is, and
  // `draft` treats it as no model.
  if (auto stored = ::store::setting(*app.db, "default_model"); stored && stored->is_string())
    return stored->get<std::string>();
  return std::nullopt;
}

namespace text {
std::expected<std::string, std::string> ask(state::AppState& app, const std::string& model,
                                            const std::string& prompt, const std::string& run_id) {
  auto backend = llm::resolve(app, model);
  if (!backend) return std::unexpected(std::move(backend.error()));
  if (const auto* local = std::get_if<llm::Ollama>(&*backend))
    return ask_local(app, local->endpoint, model, prompt, run_id);
  // std::get throws if the variant holds something else, so a further kind of backend needs its
  // own branch before this line.
  return ask_cloud(app, std::get<llm::OpenAi>(*backend).target, model, prompt, run_id);
}
} // namespace text

// Has no error result: each failure becomes a template with a note. Choosing no model is not a
// failure and gets no note.
text::Draft draft(state::AppState& app, const DraftInput& gathered, bool use_model,
                  const std::string& run_id) {
  const text::TextIn& in = gathered.input;
  if (!use_model) return text::from_template(in, std::nullopt);
  if (!gathered.model || ::text::trim(*gathered.model).empty())
    return text::from_template(in,
                               "No model is set up, so this is a template. Edit it as you like.");
  auto reply = text::ask(app, *gathered.model, text::prompt(in), run_id);
  // The error is redacted before it is clipped, since a secret cut in half might no longer be
  // recognised.
  if (!reply)
    return text::from_template(
        in, fmt::format("The model could not write it ({}), so this is a template.",
                        text::clip(llm::redact(reply.error()), kNoteLimit)));
  if (auto parsed = text::parse(*reply, in.checks)) return std::move(*parsed);
  return text::from_template(
      in, "The model did not answer in the expected format, so this is a template.");
}

} // namespace ship
