// The one streaming chat path: a model reference's reply, piece by piece, as
// chat events, from the local model server or a cloud provider, metered.
//
// Every call ends with exactly one "done" or "error" event and sends nothing
// after it; failures reach the caller only as that event. The call registers
// a cancel flag under its key while it streams; raising it ends the reply
// with "done" and the metrics so far. Events are sent on the calling thread,
// in order, as each line of the reply arrives.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "ollama/chat.h"

namespace ollama {

// Streams `model`'s reply to `messages` (only role and content are sent).
// `source` labels the usage row of a reply that reports prompt tokens; `key`
// is the cancel key and that row's reference.
void chat_core_as(state::AppState& app, std::string_view source, const std::string& key,
                  const std::string& model, std::span<const types::ChatMessage> messages,
                  const types::ChatOptions& options, const Emit& emit);

} // namespace ollama
