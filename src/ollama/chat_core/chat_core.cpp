/*
 * Chooses the cloud or the local half by whether the model reference splits as a cloud one, and
 * passes both the same wrapped callback. The wrapper records usage when a Done event arrives, then
 * forwards every event unchanged.
 */
#include "ollama/chat_core/chat_core.h"

#include "llm/route/openai_chat.h"
#include "llm/route/resolve.h"
#include "usage/record.h"

namespace ollama {

void chat_core_as(state::AppState& app, std::string_view source, const std::string& key,
                  const std::string& model, std::span<const types::ChatMessage> messages,
                  const types::ChatOptions& options, const Emit& emit) {
  const Emit metered = [&](const types::ChatEvent& event) {
    const auto* done = std::get_if<types::ChatEvent::Done>(&event);
    // A cancelled local reply has no prompt tokens and so leaves no usage row.
    if (done && done->metrics.prompt_tokens) {
      const types::ChatMetrics& m = done->metrics;
      usage::record_call_cached(
          app, source, model,
          {.cost = m.cost, .input = *m.prompt_tokens, .output = m.eval_count.value_or(0)},
          m.cached_tokens.value_or(0), key);
    }
    emit(event);
  };
  if (llm::split_ref(model))
    llm::openai_chat(app, key, model, messages, options, metered);
  else
    chat_stream(app, key, model, messages, options, metered);
}

} // namespace ollama
