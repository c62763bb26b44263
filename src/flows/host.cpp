/*
 * Does the work that flow nodes hand to the application: model calls, coding-agent sessions, skill
 * texts and the undoing of a session. complete settles on a model, then runs complete_one directly
 * or under a fallback helper; complete_one resolves the backend and passes a Call to the cloud or
 * the Ollama path. agent starts a session whose events travel through a queue that follow drains
 * until the session ends, after which agent_answer builds the text from the session's records.
 * Failures come back as messages meant for display. Drafting calls are cancelled through one
 * shared flag, other calls through their stop token.
 */
#include "flows/host.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "agent/paths.h"
#include "agent/registry.h"
#include "agent/restore.h"
#include "agent/runner/runner.h"
#include "agent/text.h"
#include "core/rt.h"
#include "lab/results.h"
#include "llm/chat.h"
#include "llm/route/resolve.h"
#include "net/http.h"
#include "ollama/endpoint.h"
#include "ollama/stream.h"
#include "runs/store.h"
#include "skills/skills.h"
#include "store/clock.h"
#include "store/db.h"
#include "store/settings.h"
#include "text/grow.h"
#include "text/text.h"
#include "usage/record.h"
#include "ziruvevir/entry.h"

namespace flows::host {

// One flag serves every drafting call, so raising it cancels all that are under way. CallFlag
// hands it out without clearing it, so it has to be lowered before a new draft starts.
const std::shared_ptr<std::atomic<bool>> DESCRIBE_CANCEL =
    std::make_shared<std::atomic<bool>>(false);

namespace {

using runner::Reply;
using Json = types::Json;

// Applies to drafting replies alone; too_long reports it as 64 KB.
constexpr std::size_t kDraftReplyBytes = 65536;
constexpr auto kCloudLimit = std::chrono::seconds(600);
// Kept short because model selection waits for this list.
constexpr auto kTagsLimit = std::chrono::seconds(5);
constexpr std::string_view kNoModel =
    "No model to use. Pick one on the node, or install an Ollama model.";

// The unexpected value converts to any expected with a string error, so the same helper serves
// functions with different results.
std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

// A setting that is blank or not a string counts as unset. Trimming is part of the test only; the
// stored text is returned as it is.
std::optional<std::string> kept_default(state::AppState& app) {
  auto value = store::setting(*app.db, "default_model");
  if (value && value->is_string() && !text::trim(value->get<std::string>()).empty())
    return value->get<std::string>();
  return std::nullopt;
}

std::string too_long(std::size_t limit) {
  return fmt::format("The model's reply went over {} KB, so it was stopped. Try a shorter job "
                     "description or another model.",
                     limit / 1024);
}

// A count that is missing, not an integer or negative becomes 0. The unsigned case is taken first
// because a large unsigned value would not fit the signed type.
std::uint64_t count_of(const nlohmann::json& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// The token counts of a final stream line.
std::optional<usage::ReplyTokens> ollama_usage(const nlohmann::json& line) {
  if (!line.is_object()) return std::nullopt;
  auto done = line.find("done");
  // Counts are taken from the line marked done; for other lines nothing is returned, so the caller
  // keeps what it already has.
  if (done == line.end() || !done->is_boolean() || !done->get<bool>()) return std::nullopt;
  return usage::ReplyTokens{.cost = std::nullopt,
                            .input = count_of(line, "prompt_eval_count"),
                            .output = count_of(line, "eval_count")};
}

// The line's piece of the answer, read in place.
const std::string* content_of(const nlohmann::json& line) {
  // The result points into the given line and is valid only while that line lives unchanged. Null
  // means the line holds no text.
  if (!line.is_object()) return nullptr;
  auto message = line.find("message");
  if (message == line.end() || !message->is_object()) return nullptr;
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return nullptr;
  return &content->get_ref<const std::string&>();
}

// A flag raised when `stop` is asked (or, for drafting, the shared flag).
struct CallFlag {
  ollama::CancelFlag flag;
  // Empty while drafting. Declared after the flag its callback raises, and removed before it on
  // destruction.
  std::optional<std::stop_callback<std::function<void()>>> link;

  // A drafting call ignores the stop token. For other calls, a token that was already stopped runs
  // the callback during construction, so the flag is raised before any request is sent.
  CallFlag(bool drafting, std::stop_token stop)
      : flag(drafting ? DESCRIBE_CANCEL : std::make_shared<std::atomic<bool>>(false)) {
    // The callback keeps its own share of the flag instead of pointing back at this object.
    if (!drafting) link.emplace(stop, std::function<void()>([f = flag] { f->store(true); }));
  }
  bool raised() const { return flag->load(std::memory_order_acquire); }
};

} // namespace

// An unreachable server, an unexpected body and an empty installation all give an empty list;
// callers cannot tell them apart.
std::vector<std::string> installed(net::Client& client, const std::string& address) {
  auto reply =
      client.send({.method = net::Method::Get,
                   .url = address + "/api/tags",
                   .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kTagsLimit)});
  std::vector<std::string> names;
  if (!reply) return names;
  auto body = types::parse_or_discarded<nlohmann::json>(reply->body);
  if (!body.is_object() || !body.contains("models") || !body["models"].is_array()) return names;
  for (const auto& model : body["models"])
    if (model.is_object() && model.contains("name") && model["name"].is_string())
      names.push_back(model["name"].get<std::string>());
  return names;
}

// Prefers an installed quick model, then the user's default, then the first installed model. The
// user's default is returned without checking that it is installed, so it also serves when the
// list could not be fetched. A missing endpoint fails before any of this.
Reply default_model(state::AppState& app) {
  const auto kept = kept_default(app);
  auto address = ollama::endpoint(app);
  if (!address) return fail(address.error());
  const auto names = installed(*app.http, *address);
  // The order of the preference list decides, not the order in which the server names its models.
  for (std::string_view preferred : ziruvevir::kQuickModels)
    if (std::ranges::find(names, preferred) != names.end()) return std::string(preferred);
  if (kept) return *kept;
  if (!names.empty()) return names.front();
  return fail(std::string(kNoModel));
}

Reply default_agent_model(state::AppState& app) {
  auto address = ollama::endpoint(app);
  if (!address) return fail(address.error());
  const auto names = installed(*app.http, *address);
  const auto grades = lab::load_results(app);
  const std::vector<std::string> preferred(std::begin(ziruvevir::kAgentModels),
                                           std::end(ziruvevir::kAgentModels));
  const auto best = lab::best_agent_model(grades, preferred, names);
  const auto kept = kept_default(app);
  // No candidate came out of the grades, the preferred list and the installed models, so the
  // user's default is the last resort.
  if (!best) {
    if (kept) return *kept;
    return fail(std::string(kNoModel));
  }
  auto grade = grades.find(*best);
  // A model is good when it is on the preferred list or graded A or B. One graded C and not on the
  // list gives way to the user's default, and is used itself when there is no default.
  const bool good =
      std::ranges::find(preferred, *best) != preferred.end() ||
      (grade != grades.end() && (grade->second.grade == "A" || grade->second.grade == "B"));
  if (good) return *best;
  return kept ? *kept : *best;
}

AppHost::AppHost(state::StateRegistry& registry, rt::Runtime& runtime, HostOptions options)
    : registry_(registry), runtime_(runtime), options_(std::move(options)) {}

// A named model may fall back under the host's own task kind; with none set, it gets a single try.
Reply AppHost::complete(std::string_view model, std::string_view prompt,
                        const runner::Progress& progress, std::stop_token stop) {
  auto& app = registry_.get<state::AppState>();
  std::string chosen(text::trim(model));
  std::optional<ziruvevir::TaskKind> fallback = options_.busy_task;
  if (chosen.empty()) {
    // The host's task kind belongs to a model chosen by name. An automatic choice starts without a
    // fallback and gets one back only when the pick came from the "free" source.
    fallback.reset();
    if (auto pick = ziruvevir::auto_pick(app, ziruvevir::TaskKind::Chat)) {
      chosen = pick->model;
      if (pick->source == "free") fallback = ziruvevir::TaskKind::Chat;
    } else if (auto refused = ziruvevir::local_only_error(app, ziruvevir::TaskKind::Chat)) {
      return fail(std::move(*refused));
    } else {
      auto found = default_model(app);
      if (!found) return found;
      chosen = std::move(*found);
    }
  }
  if (!fallback) return complete_one(chosen, prompt, progress, stop);
  // The lambda borrows this function's locals and is valid only during the call. Each try builds
  // its answer from nothing, so the progress text starts over when another model takes over.
  return ziruvevir::run_with_fallback(
      app, *fallback, chosen, options_.run_id,
      [&](const std::string& current) { return complete_one(current, prompt, progress, stop); });
}

namespace {

// One model call of a flow node: what it asks and where its usage goes.
struct Call {
  // The references and views here are borrowed; complete_one keeps the flag and its arguments
  // alive until the call returns.
  state::AppState& app;
  const HostOptions& options;
  // The name usage is recorded under. A cloud request sends the resolved target's model name
  // instead.
  const std::string& model;
  std::string_view prompt;
  const runner::Progress& progress;
  const CallFlag& flag;
  // Besides the byte limit below, this caps how many tokens Ollama may generate.
  bool drafting = false;
  std::optional<std::size_t> limit; // reply bytes, while drafting

  void record(const usage::ReplyTokens& tokens, std::uint64_t cached) const {
    usage::record_call_cached(app, options.source, model, tokens, cached, options.run_id);
  }
};

// The cloud reply arrives in one piece, so progress is reported once, with the complete text.
Reply complete_cloud(const Call& call, const llm::OpenAi& cloud) {
  const Json message = {{"role", "user"}, {"content", call.prompt}};
  const Json body = llm::agent_body(cloud.target.model, std::span<const Json>(&message, 1));
  auto reply =
      llm::agent_request(*call.app.http, cloud.target, body, kCloudLimit, call.flag.flag.get());
  // Tested before the reply because a cancelled request may also come back as an error, which
  // would hide the real reason. A reply that did arrive is dropped as well.
  if (call.flag.raised()) return fail("Cancelled.");
  if (!reply) {
    if (std::holds_alternative<llm::TimedOut>(reply.error()))
      return fail(fmt::format("{} took too long to answer.", cloud.target.name));
    // With the time-out handled above, a Failed value is what remains; std::get would throw on any
    // further alternative.
    return fail(std::get<llm::Failed>(reply.error()).message);
  }
  // Recorded before the length check below, so a reply refused for its size still counts as usage.
  if (auto tokens = usage::tokens_in_reply(*reply)) {
    // Stays 0 unless the reply gives an unsigned count of cached tokens.
    std::uint64_t cached = 0;
    if (reply->contains("usage") && (*reply)["usage"].is_object()) {
      const auto& counts = (*reply)["usage"];
      if (auto it = counts.find("cached_tokens"); it != counts.end() && it->is_number_unsigned())
        cached = it->get<std::uint64_t>();
    }
    call.record(*tokens, cached);
  }
  std::string text;
  if (auto it = reply->find("message"); it != reply->end() && it->is_object())
    if (auto content = it->find("content"); content != it->end() && content->is_string())
      text = content->get<std::string>();
  if (call.limit && text.size() > *call.limit) return fail(too_long(*call.limit));
  call.progress(text);
  return text;
}

// Why the reply's head says no answer follows, or nothing when it does.
std::optional<std::string> head_failure(ollama::Exchange& exchange, const CallFlag& flag,
                                        const std::string& address) {
  // No limit on the wait for the reply to begin: a stop ends it.
  auto head = ollama::wait(exchange.head(), flag.flag, std::chrono::hours(24 * 365));
  // Any outcome other than a head or a network error is reported as a cancel. A time-out would
  // land here too, but the limit of 24 * 365 hours, one year, puts that out of practical reach.
  if (!std::holds_alternative<std::expected<net::Head, net::Error>>(head)) return "Cancelled.";
  auto& reply = std::get<std::expected<net::Head, net::Error>>(head);
  if (!reply) {
    // A refused connection gets its own message with the address, as the likely cause is that
    // Ollama is not running.
    if (reply.error().kind == net::ErrorKind::Connect)
      return fmt::format("Could not reach Ollama at {}. Is it running?", address);
    return fmt::format("Request to Ollama failed: {}", reply.error().message);
  }
  if (reply->status < 200 || reply->status > 299) {
    auto text = ollama::read_error_body(exchange, flag.flag);
    if (!text) return "Cancelled.";
    // The server's own error text is preferred; the bare status is used when the body is not JSON
    // with an "error" string.
    auto parsed = types::parse_or_discarded<nlohmann::json>(*text);
    if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string())
      return parsed["error"].get<std::string>();
    return fmt::format("Ollama returned HTTP {}.", net::status_text(reply->status));
  }
  return std::nullopt;
}

// The streamed answer, shown as it grows; its usage is recorded however it ends.
Reply read_answer(const Call& call, ollama::Exchange& exchange) {
  std::string answer;
  std::optional<std::string> failure;
  std::optional<usage::ReplyTokens> tokens;
  // Does nothing until a done line has brought counts, so an answer broken off before that line
  // records no usage.
  auto record = [&] {
    if (tokens) call.record(*tokens, 0);
  };
  ollama::LineBuf lines;
  // Returning true from the callback stops the reading; returning false asks for the next line.
  auto read = ollama::read_lines(exchange, call.flag.flag, lines, [&](std::string& text) {
    auto line = types::parse_or_discarded<nlohmann::json>(text);
    // A line that is not JSON is skipped without ending the answer.
    if (line.is_discarded()) return false;
    // An error can still arrive as a line in the stream after a successful status.
    if (line.is_object() && line.contains("error") && line["error"].is_string()) {
      failure = line["error"].get<std::string>();
      return true;
    }
    if (const auto* content = content_of(line)) {
      text::append_growing(answer, *content);
      // Receives the whole answer so far, not just the new piece.
      call.progress(answer);
      // Checked after appending, so the piece that crosses the limit ends the call and the partial
      // answer is discarded.
      if (call.limit && answer.size() > *call.limit) {
        failure = too_long(*call.limit);
        return true;
      }
    }
    if (auto counts = ollama_usage(line)) tokens = counts;
    return false;
  });
  // Comes before the switch because a stop asked for by the callback is not an error there;
  // without this test a failed answer would be returned as a finished one.
  if (failure) {
    record();
    return fail(std::move(*failure));
  }
  switch (read.end) {
  case ollama::BodyEnd::Cancelled:
    record();
    return fail("Cancelled.");
  case ollama::BodyEnd::TimedOut:
    record();
    return fail("Ollama stopped responding.");
  case ollama::BodyEnd::Failed:
  case ollama::BodyEnd::TooLong:
    record();
    return fail(
        fmt::format("Reading Ollama's reply failed: {}", read.end == ollama::BodyEnd::TooLong
                                                             ? std::string("a line was too long")
                                                             : read.error.message));
  case ollama::BodyEnd::Stopped:
  case ollama::BodyEnd::Ended:
    break;
  }
  // The last line may lack a line break and then stays in the buffer, so its text and counts are
  // collected here.
  if (auto rest = lines.finish()) {
    auto line = types::parse_or_discarded<nlohmann::json>(*rest);
    if (!line.is_discarded()) {
      if (const auto* content = content_of(line)) text::append_growing(answer, *content);
      if (auto counts = ollama_usage(line)) tokens = counts;
    }
  }
  record();
  return answer;
}

Reply complete_ollama(const Call& call, const std::string& address) {
  nlohmann::json options = {{"temperature", 0.4}, {"num_ctx", 8192}};
  // Ends a runaway draft at the source; other calls get no token cap from here.
  if (call.drafting) options["num_predict"] = 4096;
  // The extra braces around the message make "messages" an array holding one object. "keep_alive"
  // asks Ollama to keep the model loaded for 30 minutes, which spares later nodes the loading
  // time.
  const nlohmann::json body = {
      {"model", call.model}, {"messages", {{{"role", "user"}, {"content", call.prompt}}}},
      {"stream", true},      {"think", false},
      {"keep_alive", "30m"}, {"options", options}};
  ollama::Exchange exchange(call.app.http, {.method = net::Method::Post,
                                            .url = address + "/api/chat",
                                            .headers = {{"Content-Type", "application/json"}},
                                            .body = body.dump()});
  // The head has to be judged first: an error status carries an error body, not the stream of
  // answer lines that read_answer expects.
  if (auto failure = head_failure(exchange, call.flag, address)) return fail(std::move(*failure));
  return read_answer(call, exchange);
}

} // namespace

Reply AppHost::complete_one(const std::string& model, std::string_view prompt,
                            const runner::Progress& progress, std::stop_token stop) {
  auto& app = registry_.get<state::AppState>();
  auto backend = llm::resolve(app, model);
  if (!backend) return fail(backend.error());
  // Declared before the Call that refers to it, so it outlives that Call.
  CallFlag flag(drafting(), stop);
  const Call call{.app = app,
                  .options = options_,
                  .model = model,
                  .prompt = prompt,
                  .progress = progress,
                  .flag = flag,
                  .drafting = drafting(),
                  .limit =
                      drafting() ? std::optional<std::size_t>(kDraftReplyBytes) : std::nullopt};
  if (const auto* cloud = std::get_if<llm::OpenAi>(&*backend)) return complete_cloud(call, *cloud);
  // Anything that is not a cloud target is taken to be Ollama; a third kind of backend would make
  // std::get throw.
  return complete_ollama(call, std::get<llm::Ollama>(*backend).endpoint);
}

namespace {

struct AgentPick {
  std::string model;
  // Set only for an automatic pick from the "free" source, and passed on to the session's
  // settings.
  bool auto_free = false;
};

// The job's model, else the automatic pick, else the best local one.
std::expected<AgentPick, std::string> agent_model(state::AppState& app,
                                                  const runner::AgentJob& job) {
  AgentPick pick{.model = std::string(text::trim(job.model))};
  if (!pick.model.empty()) return pick;
  if (auto automatic = ziruvevir::auto_pick(app, ziruvevir::TaskKind::Agent)) {
    pick.model = automatic->model;
    pick.auto_free = automatic->source == "free";
  } else if (auto refused = ziruvevir::local_only_error(app, ziruvevir::TaskKind::Agent)) {
    return fail(std::move(*refused));
  } else {
    auto found = default_agent_model(app);
    if (!found) return fail(std::move(found.error()));
    pick.model = std::move(*found);
  }
  return pick;
}

// The project, model, objective, access and free-pick mark come from the job and the pick. The
// rest is fixed for every agent started from a flow: at most 40 steps, with no skills, web access
// or branch of its own.
types::AgentConfig agent_config(const runner::AgentJob& job, const AgentPick& pick) {
  return {.project_path = job.project,
          .model = pick.model,
          .objective = job.prompt,
          .access = job.access,
          .think = false,
          .max_steps = 40,
          .image_model = std::nullopt,
          .library = std::nullopt,
          .harness = types::Harness::Vessric,
          .skills = {},
          .claude_setup = false,
          .mcp = false,
          .own_branch = false,
          .access_before_switch = std::nullopt,
          .auto_free = pick.auto_free,
          .auto_mode = std::nullopt,
          .web = false};
}

// Passes the session's events on until it ends: its last state, or "Stopped."
// once `stop` is asked, with the session stopped.
Reply follow(agent::Session& session, rt::Queue<types::AgentEvent>& queue, const std::string& id,
             const runner::AgentEvents& events, std::stop_token stop) {
  std::string state = "running";
  bool ended = false;
  while (!ended) {
    if (stop.stop_requested()) {
      queue.close();
      session.stop();
      return fail("Stopped.");
    }
    // The short wait lets the loop look at the stop token about every 50 ms even when the session
    // sends nothing.
    auto event = queue.recv_for(std::chrono::milliseconds(50));
    if (!event) {
      // No event means either a closed queue, which ends the loop with the last state seen, or a
      // wait that ran out, which tries again.
      if (queue.closed()) break;
      continue;
    }
    if (const auto* status = std::get_if<types::AgentEvent::Status>(&*event)) state = status->state;
    // Passed on before the state is tested, so the listener also receives the event that ends the
    // session.
    events(id, *event);
    ended = state == "done" || state == "failed" || state == "stopped";
  }
  queue.close();
  return state;
}

// A finished run's summary (else its last words) and the files it changed;
// for any other end, its last error.
Reply agent_answer(const agent::Session& session, const std::string& state) {
  std::optional<std::string> error;
  std::string summary, said;
  // Later records overwrite earlier ones, so the last error, the last summary and the last words
  // win. Blank summaries and blank texts are ignored and do not erase a useful one.
  const auto outlined = session.outline([&](const types::AgentEventRecord& record) {
    if (const auto* failed = std::get_if<types::AgentEvent::Error>(&record.event)) {
      error = failed->message;
    } else if (const auto* done = std::get_if<types::AgentEvent::Done>(&record.event);
               done && !text::trim(done->summary).empty()) {
      summary = done->summary;
    } else if (const auto* words = std::get_if<types::AgentEvent::AssistantText>(&record.event);
               words && !text::trim(words->text).empty()) {
      said = words->text;
    }
  });
  // Without a recorded error the state itself becomes the message: "stopped" gives "Agent
  // stopped."
  if (state != "done") return fail(error ? *error : fmt::format("Agent {}.", state));
  std::string text(text::trim(summary.empty() ? said : summary));
  const auto& changed = outlined.view.changed_files;
  if (!changed.empty()) {
    text += "\n\nFiles changed: ";
    for (std::size_t i = 0; i < changed.size(); ++i)
      text += (i ? ", " : "") + changed[i];
  }
  return text;
}

} // namespace

// Blocks until the session ends or is stopped. The checks on model, objective and folder come
// first, so a job that cannot run creates no session.
Reply AppHost::agent(const runner::AgentJob& job, const runner::AgentEvents& events,
                     std::stop_token stop) {
  auto& app = registry_.get<state::AppState>();
  auto pick = agent_model(app, job);
  if (!pick) return fail(std::move(pick.error()));
  // Refers to the pick and not to the config, because the config is moved into the session while
  // the name is still needed for the backend and the log.
  const std::string& model = pick->model;
  types::AgentConfig config = agent_config(job, *pick);
  if (text::trim(config.model).empty()) return fail("Choose a model first.");
  if (text::trim(config.objective).empty()) return fail("Describe what the agent should do.");
  auto root = agent::paths::canonical_root(config.project_path);
  if (!root) return fail(root.error());

  // Shared with the session's event callback, so events sent after this function has returned
  // still find a live queue.
  auto queue = std::make_shared<rt::Queue<types::AgentEvent>>();
  const std::string id = store::new_uuid();
  auto session =
      agent::Session::create(id, std::move(config), agent::paths::text(*root),
                             [queue](types::AgentEvent event) { queue->send(std::move(event)); });
  session->set_recorder(usage::recorder(registry_));
  agent::install_switcher(registry_, *session);
  // Resolved before the session is given its persister and registered, so a failure here leaves no
  // dead entry in the agent list.
  auto backend = llm::resolve(app, model);
  if (!backend) return fail(backend.error());
  session->set_persister(runs::persister(registry_));
  // Registered before it is started, so the session can be found by its id from its first event
  // on; undo_agent looks it up the same way later.
  app.agents->insert(session);
  store::log(*app.db, "info", "agent",
             fmt::format("Agent started from a flow ({}) in {}: {}", model, job.project,
                         agent::tools::truncate_chars(job.prompt, 120)));
  agent::spawn_session(registry_, runtime_, session, std::move(*backend));

  // Drains the events on the calling thread. An error here means the stop was asked for, and the
  // session's records are then not turned into an answer.
  auto state = follow(*session, *queue, id, events, stop);
  if (!state) return state;
  return agent_answer(*session, *state);
}

Reply AppHost::skill(std::string_view name) {
  auto& app = registry_.get<state::AppState>();
  auto value = store::setting(*app.db, "include_claude_skills");
  // Skills from that source are included unless the setting is a boolean false; a missing or
  // malformed setting counts as true.
  const bool include = value && value->is_boolean() ? value->get<bool>() : true;
  const auto found = skills::discover(include);
  const std::string wanted(text::trim(name));
  // Points into the list found above, which must stay alive until the skill is loaded.
  const skills::Skill* hit = nullptr;
  for (const auto& skill : found)
    if (skill.name == wanted) {
      hit = &skill;
      break;
    }
  // Tried only after the whole list has been searched for an exact match, so with "Foo" and "foo"
  // both installed, asking for "foo" gets "foo". Only ASCII letters are folded.
  if (!hit)
    for (const auto& skill : found)
      if (text::ascii_lower(skill.name) == text::ascii_lower(wanted)) {
        hit = &skill;
        break;
      }
  if (!hit)
    return fail(fmt::format(
        "The skill \"{}\" was not found. Open the Skills page to see what is installed.", wanted));
  return skills::load(hit->dir);
}

runner::AgentUndo AppHost::undo_agent(const std::string& session_id) {
  auto& app = registry_.get<state::AppState>();
  auto session = app.agents->get(session_id);
  // A session that is no longer registered gives the empty result, which is not an error.
  if (!session) return {};
  auto [report, changed] = (*session)->undo(agent::Guard::Unchanged);
  // Counts as undone when at least one file was restored or deleted.
  return {.undone = !report.restored.empty() || !report.deleted.empty(),
          .changed = std::move(changed)};
}

} // namespace flows::host
