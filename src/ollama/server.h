// Read-only requests to the local model server: status, installed models and
// a model's details. Each request carries its own 5-second limit and blocks
// its thread; nothing is cached or retried.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "ollama/records.h"

namespace ollama {

// The default address: the loopback address on port 11434.
inline constexpr std::string_view kDefaultEndpoint = "http://127.0.0.1:11434";

// GET {endpoint}/api/version; every failure is reported inside the record.
types::OllamaStatus status_at(net::Client& client, std::string_view endpoint);
// GET {endpoint}{path}, parsed as JSON.
std::expected<types::Json, std::string> get_json_at(net::Client& client, std::string_view endpoint,
                                                    std::string_view path);
// GET {endpoint}/api/tags.
std::expected<std::vector<types::ModelInfo>, std::string> list_models_at(net::Client& client,
                                                                         std::string_view endpoint);
// POST {endpoint}/api/show with {"model": name}: the reply, and the record.
std::expected<types::Json, std::string> show_at(net::Client& client, std::string_view endpoint,
                                                const std::string& name);
std::expected<types::ModelDetails, std::string>
model_details_at(net::Client& client, std::string_view endpoint, const std::string& name);

// The records built from the server's replies.
std::vector<types::ModelInfo> models_from(const types::Json& tags);
types::ModelDetails details_from(const std::string& name, const types::Json& show);

// The "capabilities" of an /api/show reply; nothing when the reply has none.
std::optional<std::vector<std::string>> capabilities_of(const types::Json& show);
// What the server tells of a model's text output: whether its capabilities
// hold "completion", else false for a BERT family, else nothing (the name
// decides, in providers::can_chat).
std::optional<bool> text_output(const std::optional<std::vector<std::string>>& capabilities,
                                const std::optional<std::string>& family);

} // namespace ollama
