/*
 * Puts one prompt to several models in turn and reports progress as events. arena_run builds a
 * Live participant and gives it to drive, which registers the run, brackets the contenders with
 * "start" and "finished", and calls each one; Live::run turns chat events into arena events on the
 * same sink. Cancelling works on two levels that need each other: the run's flag, which drive
 * reads between contenders, and a key for each contender's chat. drive expects models that
 * validate has already cleaned and counted.
 */
#include "lab/arena.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "lab/state.h"
#include "ollama/cancel.h"
#include "ollama/chat_core/chat_core.h"
#include "ollama/endpoint.h"
#include "providers/lists/models.h"
#include "store/settings.h"
#include "text/text.h"
#include "types/record.h"

namespace lab::arena {
namespace {

using types::record::kind;
using types::record::required;
namespace ev = arena_event;

// The tags and field names here are the ones to_json writes, so renaming one changes what the
// channel's receiver must look for.
constexpr auto kEventKinds = std::tuple{
    kind<ev::Start>("start", required("index", &ev::Start::index),
                    required("model", &ev::Start::model)),
    kind<ev::Token>("token", required("index", &ev::Token::index),
                    required("text", &ev::Token::text)),
    kind<ev::Done>(
        "done", required("index", &ev::Done::index), required("seconds", &ev::Done::seconds),
        required("tokens_per_second", &ev::Done::tokens_per_second),
        required("tokens", &ev::Done::tokens), required("first_token", &ev::Done::first_token)),
    kind<ev::Error>("error", required("index", &ev::Error::index),
                    required("message", &ev::Error::message)),
    kind<ev::Finished>("finished", required("cancelled", &ev::Finished::cancelled)),
};

} // namespace

Json to_json(const ArenaEvent& event) {
  return types::record::write_tagged(static_cast<const ev::Variant&>(event), "type", kEventKinds);
}

std::string contender_key(std::string_view run_id, std::uint64_t index) {
  return fmt::format("arena:{}:{}", run_id, index);
}

void Live::run(std::uint64_t index, const std::string& model, const std::string& prompt,
               const Sink& sink) {
  // Such a model is closed by its "error" event alone, without a chat request, and drive goes on
  // to the next contender.
  if (std::ranges::find(cannot_chat_, model) != cannot_chat_.end()) {
    sink(ev::Error{.index = index, .message = ollama::cannot_chat_message(model)});
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  // Each contender gets the prompt as the sole message, so no answer can be influenced by an
  // earlier one.
  const types::ChatMessage messages[] = {{.role = "user", .content = prompt}};
  const types::ChatOptions options{
      .temperature = temperature_, .num_ctx = kContext, .think = false};
  // The key must be the one that cancel raises. The callback refers to locals of this function, so
  // it may run only while this call lasts.
  ollama::chat_core_as(
      app_, "arena", contender_key(run_id_, index), model, messages, options,
      [&](const types::ChatEvent& event) {
        if (const auto* token = std::get_if<types::ChatEvent::Token>(&event)) {
          sink(ev::Token{.index = index, .text = token->text});
        } else if (const auto* error = std::get_if<types::ChatEvent::Error>(&event)) {
          sink(ev::Error{.index = index, .message = error->message});
        } else if (const auto* done = std::get_if<types::ChatEvent::Done>(&event)) {
          const auto elapsed = std::chrono::steady_clock::now() - start;
          // The clock started before the chat call, so this time includes any wait before the
          // first token.
          const double seconds = std::max(0.0, std::chrono::duration<double>(elapsed).count());
          const types::ChatMetrics& m = done->metrics;
          ev::Done out{.index = index, .seconds = seconds, .tokens = m.eval_count.value_or(0)};
          // The chat's own rate is preferred. Without it, 120 tokens in 4 s give 30 per second;
          // with no elapsed time the rate stays 0, which avoids a division by zero.
          if (m.tokens_per_second)
            out.tokens_per_second = *m.tokens_per_second;
          else if (seconds > 0)
            out.tokens_per_second = static_cast<double>(out.tokens) / seconds;
          // Milliseconds become seconds, 850 giving 0.85. Without a measurement the field stays 0.
          if (m.time_to_first_token_ms)
            out.first_token = static_cast<double>(*m.time_to_first_token_ms) / 1000.0;
          sink(out);
        }
      });
}

std::expected<std::vector<std::string>, std::string> validate(std::string_view prompt,
                                                              std::span<const std::string> models) {
  if (text::trim(prompt).empty()) return std::unexpected(std::string("Write a prompt first."));
  std::vector<std::string> kept;
  for (const std::string& model : models)
    if (auto trimmed = text::trim(model); !trimmed.empty()) kept.emplace_back(trimmed);
  // Counted after blanks are dropped, so "a" and "  " make one model and are refused.
  if (kept.size() < kMinModels)
    return std::unexpected(fmt::format("Pick at least {} models.", kMinModels));
  if (kept.size() > kMaxModels)
    return std::unexpected(fmt::format("The arena holds at most {} models.", kMaxModels));
  // Compares each name with those before it: for a, b, a the match comes at i = 2. As the names
  // are already trimmed, "a" and " a" count as the same model.
  for (std::size_t i = 1; i < kept.size(); ++i)
    if (std::find(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(i), kept[i]) !=
        kept.begin() + static_cast<std::ptrdiff_t>(i))
      return std::unexpected(fmt::format("{} is picked twice.", kept[i]));
  return kept;
}

void drive(state::AppState& app, const std::string& run_id, std::span<const std::string> models,
           const std::string& prompt, Contender& contender, const Sink& emit) {
  State& registry = state_of(app);
  const state::StopFlag flag = registry.begin(run_id);
  store::log(*app.db, "info", "arena",
             fmt::format("Arena: {} models, one at a time", models.size()));
  bool cancelled = false;
  for (std::size_t index = 0; index < models.size(); ++index) {
    // Read before "start" is sent, so models not yet reached when the run is cancelled produce no
    // events at all.
    if (flag->load()) {
      cancelled = true;
      break;
    }
    emit(ev::Start{.index = index, .model = models[index]});
    contender.run(index, models[index], prompt, emit);
  }
  // A cancel during the last contender counts too.
  cancelled = cancelled || flag->load();
  // Sent while the run is still registered; the registry entry is ended only afterwards.
  emit(ev::Finished{.cancelled = cancelled});
  registry.end(run_id, flag);
}

void cancel(state::AppState& app, std::string_view run_id) {
  // The flag goes up before the keys. In the opposite order a chat could end through its key and
  // drive could start the next model before seeing the flag. All possible keys are raised because
  // the current index is not known here.
  state_of(app).stop(run_id);
  for (std::uint64_t index = 0; index < kMaxModels; ++index)
    ollama::set_cancel(app, contender_key(run_id, index));
}

} // namespace lab::arena

namespace lab {

void arena_run(state::AppState& app, const std::string& run_id, std::span<const std::string> models,
               const std::string& prompt, const arena::Sink& emit) {
  arena::Live live(run_id, app, arena::kTemperature, providers::cannot_chat(app));
  arena::drive(app, run_id, models, prompt, live, emit);
}

} // namespace lab
