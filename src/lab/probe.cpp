/*
 * Probes chat models for tool calling and speed, then stores and reports what it finds.
 * `run_probes` takes the models one after another; for each, `probe` resolves the backend and
 * hands over to the local or the cloud variant, which both send a tool prompt, classify the reply,
 * time a second prompt and build a `LabResult`. One stop flag per run is passed down to the
 * requests, and a raised flag ends the run, whereas an ordinary failure only moves it on to the
 * next model. Results go through `save_result`, whose lock is shared by concurrent runs, before
 * they are emitted.
 */
#include "lab/probe.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "agent/tool_schemas.h"
#include "agent/tool_table.h"
#include "lab/state.h"
#include "llm/chat.h"
#include "llm/route/resolve.h"
#include "net/http.h"
#include "ollama/cancel.h"
#include "ollama/chat_core/chat_core.h"
#include "ollama/endpoint.h"
#include "providers/lists/models.h"
#include "store/clock.h"
#include "store/settings.h"
#include "text/text.h"
#include "types/record.h"
#include "usage/record.h"

namespace lab {

namespace {

using types::record::kind;
using types::record::required;

// These names are the JSON that listeners receive, with the first string of each kind written
// under "type". A run that went to its end closes with type "finished" and "cancelled" false.
constexpr auto kEventKinds = std::tuple{
    kind<lab_event::Started>("started", required("model", &lab_event::Started::model),
                             required("index", &lab_event::Started::index),
                             required("total", &lab_event::Started::total)),
    kind<lab_event::Result>("result", required("model", &lab_event::Result::model),
                            required("result", &lab_event::Result::result)),
    kind<lab_event::Failed>("failed", required("model", &lab_event::Failed::model),
                            required("error", &lab_event::Failed::error)),
    kind<lab_event::Finished>("finished", required("cancelled", &lab_event::Finished::cancelled)),
};

} // namespace

Json to_json(const LabEvent& event) {
  return types::record::write_tagged(static_cast<const lab_event::Variant&>(event), "type",
                                     kEventKinds);
}

namespace probe {
namespace {

constexpr Limits kDefaultLimits{};
// Atomic because `KeyWatch` reads the limits on its own thread while another thread may set them.
// The two are loaded separately, so a reader can see one new value beside one old.
std::atomic<std::int64_t> request_limit_ms{kDefaultLimits.request.count()};
std::atomic<std::int64_t> poll_ms{kDefaultLimits.poll.count()};

// Text for people only: `run_probes` recognises a cancelled run by its flag, not by comparing this
// message.
constexpr std::string_view kCancelled = "The probe was cancelled.";
// Entries must be lower case, since `refuses_tools` lowers the failure text but not these phrases.
constexpr std::string_view kRefusals[] = {"does not support tools", "tools are not supported",
                                          "not support tool"};

bool raised(const state::StopFlag& flag) {
  return flag->load(std::memory_order_acquire);
}

// Tells a model that cannot take tools from a request that went wrong. The former is a valid
// finding, so both probes record "none" for it and carry on; the latter ends the probe.
bool refuses_tools(std::string_view failure) {
  const std::string lower = text::ascii_lower(failure);
  return std::any_of(std::begin(kRefusals), std::end(kRefusals), [&](std::string_view phrase) {
    return lower.find(phrase) != std::string::npos;
  });
}

Json user_message(std::string_view prompt) {
  return {{"role", "user"}, {"content", prompt}};
}

// A member as a float: integers converted, anything else 0.
double number(const Json& reply, std::string_view key) {
  if (!reply.is_object()) return 0;
  auto it = reply.find(key);
  return it != reply.end() && it->is_number() ? it->get<double>() : 0;
}

// One usage row for a reply that carries token counts.
void record_usage(state::AppState& app, const std::string& model, const Json& reply) {
  auto tokens = usage::tokens_in_reply(reply);
  if (!tokens) return;
  // Stays 0 unless the reply holds a non-negative integer. Without the sign test, -1 would turn
  // into a huge unsigned count.
  std::uint64_t cached = 0;
  if (reply.is_object())
    if (auto u = reply.find("usage"); u != reply.end() && u->is_object())
      if (auto c = u->find("cached_tokens");
          c != u->end() && (c->is_number_unsigned() || (c->is_number_integer() && *c >= 0)))
        cached = c->get<std::uint64_t>();
  usage::record_call_cached(app, kSource, model, *tokens, cached, kSource);
}

// Returns a reference into `reply`, so the reply must outlive it. The static null stands in when
// there is no message, and `classify_tool_reply` turns that into "none".
const Json& message_of(const Json& reply) {
  static const Json none;
  if (!reply.is_object()) return none;
  auto it = reply.find("message");
  return it == reply.end() ? none : *it;
}

// Raises the chat key `key` once `flag` is raised, looking at the flag every
// poll interval for as long as it lives; raised again at each look, since the
// chat enters its key only once it has begun.
class KeyWatch {
public:
  // The thread keeps a reference to `app` and uses this object's members, so both must outlive it.
  // The flag is looked at before the first wait, which means one raised beforehand takes effect at
  // once.
  KeyWatch(state::AppState& app, std::string key, state::StopFlag flag)
      : thread_([this, &app, key = std::move(key), flag = std::move(flag)](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          while (!stop.stop_requested()) {
            if (raised(flag)) {
              fired_.store(true);
              ollama::set_cancel(app, key);
            }
            // The predicate is always false, so the wait ends only when the poll interval runs out
            // or a stop is requested. Passing the stop token lets the destructor wake the thread
            // without sitting out the interval.
            wake_.wait_for(lock, stop, limits().poll, [] { return false; });
          }
        }) {}
  // Joining here guarantees that the key is not raised again once the watch has gone out of scope.
  ~KeyWatch() {
    thread_.request_stop();
    thread_.join();
  }
  KeyWatch(const KeyWatch&) = delete;
  KeyWatch& operator=(const KeyWatch&) = delete;
  // Whether the key was raised.
  bool fired() const { return fired_.load(); }

private:
  std::atomic<bool> fired_ = false;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  // Declared last so that the flag, mutex and condition variable exist before the thread starts to
  // use them.
  std::jthread thread_;
};

// Sends two non-streaming requests, so the timings come from the figures Ollama reports rather
// than from a clock here. An error in the speed request fails the whole probe, even when the tool
// part succeeded.
std::expected<LabResult, std::string> probe_local(state::AppState& app, const std::string& model,
                                                  const std::string& endpoint,
                                                  const state::StopFlag& flag) {
  std::string tool_call;
  const Json tool_body = {
      {"model", model},
      {"stream", false},
      {"tools", read_file_schema()},
      {"options", {{"temperature", 0}, {"num_ctx", 4096}}},
      {"messages", Json::array({user_message(kToolPrompt)})},
  };
  auto tool_reply = ollama_post(app, endpoint, kChatPath, tool_body, flag);
  if (!tool_reply) {
    if (!refuses_tools(tool_reply.error())) return std::unexpected(std::move(tool_reply.error()));
    tool_call = "none";
  } else {
    record_usage(app, model, *tool_reply);
    tool_call = classify_tool_reply(message_of(*tool_reply));
  }
  // Keeps a run that was stopped during the tool request from starting the speed request.
  if (raised(flag)) return std::unexpected(std::string(kCancelled));

  // The reply is capped at 120 tokens to keep the measurement short, and no tools are offered, so
  // models that refuse them can still be timed.
  const Json speed_body = {
      {"model", model},
      {"stream", false},
      {"think", false},
      {"options", {{"temperature", 0}, {"num_predict", 120}, {"num_ctx", 4096}}},
      {"messages", Json::array({user_message(kSpeedPrompt)})},
  };
  auto speed = ollama_post(app, endpoint, kChatPath, speed_body, flag);
  if (!speed) return std::unexpected(std::move(speed.error()));
  record_usage(app, model, *speed);
  // Ollama gives durations in nanoseconds: 120 tokens over 2,000,000,000 ns come to 60 tokens per
  // second. A missing or zero duration gives 0 instead of a division by zero.
  const double eval_duration = number(*speed, "eval_duration");
  const double tokens_per_second =
      eval_duration > 0 ? number(*speed, "eval_count") / eval_duration * 1e9 : 0;
  // Adds loading the model to reading the prompt, the work done before any output. With
  // 500,000,000 ns and 250,000,000 ns the result is 0.75 seconds.
  const double first_token =
      (number(*speed, "load_duration") + number(*speed, "prompt_eval_duration")) / 1e9;

  // The context length is optional extra information: if the lookup fails or has no value, 0 is
  // recorded and the probe still succeeds.
  std::uint64_t context = 0;
  if (auto details = ollama::model_details_core(app, model); details && details->context_length)
    context = *details->context_length;
  // Both replies are in: a flag raised now stops the run after this model.
  return make_result(std::move(tool_call), tokens_per_second, first_token, context);
}

} // namespace

Limits limits() {
  return {.request = std::chrono::milliseconds(request_limit_ms.load()),
          .poll = std::chrono::milliseconds(poll_ms.load())};
}

namespace for_tests {
// Applies to the whole process, so a test should call `reset_limits` afterwards. A request already
// built keeps its old timeout, while a running `KeyWatch` picks up the new interval at its next
// wait.
void set_limits(Limits limits) {
  request_limit_ms = limits.request.count();
  poll_ms = limits.poll.count();
}
void reset_limits() {
  set_limits(kDefaultLimits);
}
} // namespace for_tests

// Filters the agent's own schemas instead of keeping a copy, so the probe offers the tool just as
// the agent defines it. Entries without a function name are dropped too, and the list is empty if
// nothing matches.
std::vector<Json> read_file_schema() {
  std::vector<Json> schemas = agent::tools::all_schemas();
  std::erase_if(schemas, [](const Json& schema) {
    const Json* name = nullptr;
    if (auto f = schema.find("function"); f != schema.end() && f->is_object())
      if (auto n = f->find("name"); n != f->end()) name = &*n;
    return name == nullptr ||
           *name != std::string(agent::tools::name(agent::tools::Tool::ReadFile));
  });
  return schemas;
}

// "native" takes a structured call to the right tool whose arguments mention notes.txt; the dumped
// arguments are searched, so the parameter's name does not matter. After that, any call written
// out in the content counts as "text", without a check of its tool or arguments. A structured call
// to another tool with no content ends up as "none".
std::string classify_tool_reply(const Json& message) {
  for (const auto& call : agent::tools::native_calls(message))
    if (call.name == agent::tools::name(agent::tools::Tool::ReadFile) &&
        types::dump(call.args).find("notes.txt") != std::string::npos)
      return "native";
  // Stays empty when the content is missing or null, which a message made up only of tool calls
  // may have.
  std::string_view content;
  if (message.is_object())
    if (auto c = message.find("content"); c != message.end() && c->is_string())
      content = c->get_ref<const std::string&>();
  if (!agent::tools::text_tool_calls(content).empty()) return "text";
  return "none";
}

// Returns the parsed body for a 2xx status and a readable message for everything else. A 2xx body
// that is not JSON comes back as null, which `message_of` and `number` accept as having nothing in
// it.
std::expected<Json, std::string> ollama_post(state::AppState& app, std::string_view endpoint,
                                             std::string_view path, const Json& body,
                                             const state::StopFlag& flag) {
  // The client looks at the flag at least every 100 ms while it waits.
  net::Request request{.method = net::Method::Post,
                       .url = fmt::format("{}{}", endpoint, path),
                       .headers = {{"Content-Type", "application/json"}},
                       .body = types::dump(body),
                       .timeout = limits().request,
                       .cancel = flag.get()};
  auto reply = app.http->send(request);
  if (!reply) {
    const net::Error& error = reply.error();
    // Tested before the other kinds: once the flag is up, a broken connection or a timeout is
    // reported as the cancellation, not as a fault of the server.
    if (error.kind == net::ErrorKind::Cancelled || raised(flag))
      return std::unexpected(std::string(kCancelled));
    if (error.kind == net::ErrorKind::Connect)
      return std::unexpected(fmt::format("Could not reach Ollama at {}. Is it running?", endpoint));
    if (error.timed_out) return std::unexpected(std::string("The model took too long to answer."));
    if (error.in_body) return std::unexpected("Reading Ollama's reply failed: " + error.message);
    return std::unexpected("Request to Ollama failed: " + error.message);
  }
  Json parsed = types::parse_or_discarded(reply->body);
  if (parsed.is_discarded()) parsed = nullptr;
  const int status = reply->status();
  if (status < 200 || status > 299) {
    // Ollama's own error text is passed on unchanged, because `refuses_tools` searches it for the
    // refusal phrases.
    if (parsed.is_object())
      if (auto e = parsed.find("error"); e != parsed.end() && e->is_string())
        return std::unexpected(e->get<std::string>());
    return std::unexpected(fmt::format("Ollama returned HTTP {}.", net::status_text(status)));
  }
  return parsed;
}

// The tool prompt goes straight to the provider, while the speed prompt runs through the regular
// chat path, whose final event carries the metrics. Usage for the tool reply is recorded under
// `model`, the caller's reference, although the request itself names `target.model`.
std::expected<LabResult, std::string> probe_cloud(state::AppState& app, const std::string& model,
                                                  const llm::OpenAiTarget& target,
                                                  const state::StopFlag& flag) {
  std::string tool_call;
  const Json messages[] = {user_message(kToolPrompt)};
  const std::vector<Json> tools = read_file_schema();
  const Json body = llm::agent_body(target.model, messages, std::span<const Json>(tools));
  auto reply = llm::agent_request(*app.http, target, body, limits().request, flag.get());
  if (!reply) {
    // Comes first because a request stopped by the flag also arrives here as an error and would
    // otherwise be reported as a failure of the provider.
    if (raised(flag)) return std::unexpected(std::string(kCancelled));
    if (std::holds_alternative<llm::TimedOut>(reply.error()))
      return std::unexpected(fmt::format("{} took too long to answer.", target.name));
    std::string failure = std::get<llm::Failed>(reply.error()).message;
    if (!refuses_tools(failure)) return std::unexpected(std::move(failure));
    tool_call = "none";
  } else {
    record_usage(app, model, *reply);
    tool_call = classify_tool_reply(message_of(*reply));
  }
  if (raised(flag)) return std::unexpected(std::string(kCancelled));

  // Every probe gets a fresh key, so raising it ends this chat and no other.
  std::string key = store::new_uuid();
  std::erase(key, '-');
  key.insert(0, "lab:");
  const types::ChatMessage speed_messages[] = {
      {.role = "user", .content = std::string(kSpeedPrompt)}};
  std::optional<types::ChatMetrics> metrics;
  std::optional<std::string> error;
  {
    // The chat is cancelled by key rather than by flag, so the watch carries the flag over to the
    // key. Its scope covers just the chat and the check of `fired`, which has to happen while the
    // watch still exists.
    KeyWatch watch(app, key, flag);
    ollama::chat_core_as(app, kSource, key, model, speed_messages,
                         {.temperature = 0.0, .think = false}, [&](const types::ChatEvent& event) {
                           if (auto* done = std::get_if<types::ChatEvent::Done>(&event))
                             metrics = done->metrics;
                           else if (auto* e = std::get_if<types::ChatEvent::Error>(&event))
                             error = e->message;
                         });
    // A chat ended by its raised key closed early: its measurements are of no use.
    if (watch.fired()) return std::unexpected(std::string(kCancelled));
  }
  // An error event overrides any metrics. With neither an error nor metrics, the probe still
  // succeeds, with both speed figures at 0.
  if (error) return std::unexpected(std::move(*error));
  double tokens_per_second = 0;
  double first_token = 0;
  if (metrics) {
    // The reported rate is preferred. Otherwise it is worked out over the total time: 90 tokens in
    // 3000 ms give 30 per second. A total of 0 ms is left out to avoid dividing by zero.
    if (metrics->tokens_per_second) {
      tokens_per_second = *metrics->tokens_per_second;
    } else if (metrics->eval_count && metrics->total_ms && *metrics->total_ms != 0) {
      tokens_per_second = static_cast<double>(*metrics->eval_count) /
                          (static_cast<double>(*metrics->total_ms) / 1000.0);
    }
    if (metrics->time_to_first_token_ms)
      first_token = static_cast<double>(*metrics->time_to_first_token_ms) / 1000.0;
  }
  // The last argument is the context length, which this path does not look up, so it is stored as
  // 0.
  return make_result(std::move(tool_call), tokens_per_second, first_token, 0);
}

// Both variants return the same `LabResult`, so callers need not know which backend answered. A
// model that cannot be resolved fails here, before any prompt is sent.
std::expected<LabResult, std::string> probe(state::AppState& app, const std::string& model,
                                            const state::StopFlag& flag) {
  auto backend = llm::resolve(app, model);
  if (!backend) return std::unexpected(std::move(backend.error()));
  if (auto* local = std::get_if<llm::Ollama>(&*backend))
    return probe_local(app, model, local->endpoint, flag);
  return probe_cloud(app, model, std::get<llm::OpenAi>(*backend).target, flag);
}

} // namespace probe

namespace {

// One save at a time across every run: each rewrites both settings whole.
std::mutex save_mutex;

} // namespace

std::expected<void, std::string> save_result(state::AppState& app, const std::string& model,
                                             const probe::LabResult& result) {
  // Held from the reads to the last write. Otherwise two runs could start from the same stored
  // values, and the later write would erase the earlier run's result.
  std::lock_guard lock(save_mutex);
  Results results = results_from_value(store::setting(*app.db, kResultsKey), Unreadable::Skipped);
  std::vector<HistoryEntry> history =
      history_from_value(store::setting(*app.db, kHistoryKey), Unreadable::Skipped);
  // The results keep one entry per model, the latest, while the history gains an entry for every
  // save.
  results.insert_or_assign(model, result);
  history.insert(history.begin(), HistoryEntry{.model = model, .result = result});
  // New entries go in at the front, so cutting the tail drops the oldest.
  if (history.size() > kHistoryLimit) history.resize(kHistoryLimit);

  Json stored_results = Json::object();
  for (const auto& [reference, item] : results)
    stored_results[reference] = probe::to_json(item);
  Json stored_history = Json::array();
  for (const auto& entry : history)
    stored_history.push_back(to_json(entry));
  // If this write fails, the function returns before touching the stored history.
  if (auto r = store::set_setting_value(*app.db, kResultsKey, stored_results); !r) return r;
  return store::set_setting_value(*app.db, kHistoryKey, stored_history);
}

// Blocks until the run is over, calling `emit` on the calling thread. Each model that is begun
// gets a Started event followed by Result or Failed, except one interrupted by the flag, which
// gets neither; Finished comes last.
void run_probes(state::AppState& app, const std::string& run_id,
                std::span<const std::string> models,
                const std::function<void(const LabEvent&)>& emit) {
  State& registry = state_of(app);
  const state::StopFlag flag = registry.begin(run_id);
  // Read once, so the whole run judges its models by the same list. Those on it fail with a
  // message and are never sent a prompt.
  const std::vector<std::string> cannot_chat = providers::cannot_chat(app);
  bool cancelled = false;
  for (std::size_t index = 0; index < models.size(); ++index) {
    const std::string& model = models[index];
    // Looked at before Started, so listeners never hear of a model that the cancelled run will not
    // probe.
    if (flag->load()) {
      cancelled = true;
      break;
    }
    emit(lab_event::Started{.model = model, .index = index, .total = models.size()});
    std::expected<probe::LabResult, std::string> result =
        std::ranges::find(cannot_chat, model) != cannot_chat.end()
            ? std::unexpected(ollama::cannot_chat_message(model))
            : probe::probe(app, model, flag);
    if (!result) {
      // With the flag up, any error counts as the cancellation: it is neither logged nor emitted
      // as a failure of the model.
      if (flag->load()) {
        cancelled = true;
        break;
      }
      store::log(*app.db, "warn", probe::kSource,
                 fmt::format("Lab probe \u00b7 {} \u00b7 {}", model, result.error()));
      emit(lab_event::Failed{.model = model, .error = result.error()});
      continue;
    }
    store::log(*app.db, "info", probe::kSource,
               fmt::format("Lab probe \u00b7 {} \u00b7 {}", model, result->grade));
    // A failed save is only logged, and listeners still get the measurement. The result is moved
    // into its event afterwards, so saving and logging must stay ahead of the emit.
    if (auto saved = save_result(app, model, *result); !saved)
      store::log(*app.db, "error", probe::kSource,
                 fmt::format("Could not save the result for {}: {}", model, saved.error()));
    emit(lab_event::Result{.model = model, .result = std::move(*result)});
  }
  // Ended before the last event, so a listener reacting to Finished finds the run already closed
  // in the registry.
  registry.end(run_id, flag);
  // True only if the flag cut the loop short. Raised after the last model has been probed
  // successfully, it leaves this false, since no work was skipped.
  emit(lab_event::Finished{.cancelled = cancelled});
}

} // namespace lab
