#include "ollama/endpoint.h"

#include <fmt/format.h>

#include "llm/text.h"
#include "ollama/server.h"
#include "store/settings.h"

namespace ollama {

std::expected<std::string, std::string> endpoint(state::AppState& app) {
  auto value = store::setting(*app.db, "endpoint");
  if (!value || !value->is_string()) return std::string(kDefaultEndpoint);
  const std::string& stored = value->get_ref<const std::string&>();
  const std::string_view trimmed = llm::trim(stored);
  if (trimmed.empty()) return std::string(kDefaultEndpoint);
  std::string_view url = trimmed;
  while (url.ends_with('/'))
    url.remove_suffix(1);
  // The scheme is looked for before the slashes go, so "http://" alone reads
  // as an address without a host.
  std::size_t scheme = 0;
  if (trimmed.starts_with("http://"))
    scheme = 7;
  else if (trimmed.starts_with("https://"))
    scheme = 8;
  else
    return std::unexpected(fmt::format(
        "Invalid Ollama endpoint \"{}\": it must start with http:// or https://", stored));
  const std::string_view rest = url.size() > scheme ? url.substr(scheme) : std::string_view();
  if (rest.empty() || rest.starts_with('/') || llm::has_space(rest))
    return std::unexpected(
        fmt::format("Invalid Ollama endpoint \"{}\": missing or malformed host", stored));
  return std::string(url);
}

types::OllamaStatus status_core(state::AppState& app) {
  auto url = endpoint(app);
  if (!url)
    return {.connected = false,
            .version = std::nullopt,
            .endpoint = std::string(kDefaultEndpoint),
            .error = url.error()};
  return status_at(*app.http, *url);
}

std::expected<types::Json, std::string> get_json(state::AppState& app, std::string_view path) {
  auto url = endpoint(app);
  if (!url) return std::unexpected(url.error());
  return get_json_at(*app.http, *url, path);
}

std::expected<std::vector<types::ModelInfo>, std::string> list_models_core(state::AppState& app) {
  auto tags = get_json(app, "/api/tags");
  if (!tags) return std::unexpected(tags.error());
  return models_from(*tags);
}

std::expected<types::ModelDetails, std::string> model_details_core(state::AppState& app,
                                                                   const std::string& name) {
  auto url = endpoint(app);
  if (!url) return std::unexpected(url.error());
  return model_details_at(*app.http, *url, name);
}

} // namespace ollama
