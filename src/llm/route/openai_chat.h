// The cloud half of the streaming chat path: a provider's chat-completions
// endpoint, streamed as server-sent events.
#pragma once

#include <span>
#include <string>

#include "ollama/chat.h"

namespace llm {

// Streams the reply of a cloud model reference ("{provider}::{model}"); the
// same contract as `ollama::chat_core_as` without the usage step. Every
// failure text is masked before it is logged and sent.
void openai_chat(state::AppState& app, const std::string& key, const std::string& model,
                 std::span<const types::ChatMessage> messages, const types::ChatOptions& options,
                 const ollama::Emit& emit);

} // namespace llm
