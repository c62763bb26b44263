// The local model server's address and the requests that start from it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"
#include "ollama/records.h"

namespace ollama {

// The setting "endpoint", trimmed and without trailing slashes; the default
// address when it is unset, not a string or blank. Read anew on every call.
std::expected<std::string, std::string> endpoint(state::AppState& app);

// The server requests at the configured address over the shared client.
types::OllamaStatus status_core(state::AppState& app);
std::expected<types::Json, std::string> get_json(state::AppState& app, std::string_view path);
std::expected<std::vector<types::ModelInfo>, std::string> list_models_core(state::AppState& app);
std::expected<types::ModelDetails, std::string> model_details_core(state::AppState& app,
                                                                   const std::string& name);

// What the server tells of the text output of each of `models` (as listed by
// the server at the configured address), by ollama::text_output. Each model's
// capabilities are asked once per name and modification time; a failed
// question falls back to its family.
std::vector<std::optional<bool>> text_outputs(state::AppState& app,
                                              const std::vector<types::ModelInfo>& models);
// "{model} is an embedding model; it cannot chat."
std::string cannot_chat_message(std::string_view model);

} // namespace ollama
