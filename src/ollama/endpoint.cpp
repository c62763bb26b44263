/*
 * Reads and checks the configured server address, then passes it with the shared HTTP client to
 * the request functions. Since the address is resolved again for each call, a changed setting
 * takes effect on the next request. Capabilities of models are the one thing remembered between
 * calls, in a process-wide cache with its own mutex.
 */
#include "ollama/endpoint.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "ollama/server.h"
#include "store/settings.h"
#include "text/text.h"

namespace ollama {
namespace {

struct CapabilityCache {
  std::mutex mutex;
  // "{endpoint}|{name}|{modified_at}" to the capabilities the server named.
  std::map<std::string, std::optional<std::vector<std::string>>, std::less<>> entries;
};

CapabilityCache& capability_cache() {
  static CapabilityCache cache;
  return cache;
}

} // namespace

std::expected<std::string, std::string> endpoint(state::AppState& app) {
  auto value = store::setting(*app.db, "endpoint");
  if (!value || !value->is_string()) return std::string(kDefaultEndpoint);
  const std::string& stored = value->get_ref<const std::string&>();
  const std::string_view trimmed = text::trim(stored);
  if (trimmed.empty()) return std::string(kDefaultEndpoint);
  std::string_view url = trimmed;
  url = text::ascii_trim_end(url, "/");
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
  if (rest.empty() || rest.starts_with('/') || text::has_space(rest))
    return std::unexpected(
        fmt::format("Invalid Ollama endpoint \"{}\": missing or malformed host", stored));
  return std::string(url);
}

types::OllamaStatus status_core(state::AppState& app) {
  auto url = endpoint(app);
  // A rejected address is reported as a disconnected status showing the default endpoint; the
  // error text carries the stored value.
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

std::vector<std::optional<bool>> text_outputs(state::AppState& app,
                                              const std::vector<types::ModelInfo>& models) {
  // Results line up with the models by index, so each pass of the loop must push exactly one
  // entry.
  std::vector<std::optional<bool>> flags;
  flags.reserve(models.size());
  auto url = endpoint(app);
  CapabilityCache& cache = capability_cache();
  for (const types::ModelInfo& model : models) {
    // A change of server, name or modification time gives a new key, so a model that was updated
    // is asked about again. Old entries stay in the map.
    const std::string key =
        fmt::format("{}|{}|{}", url ? *url : std::string(), model.name, model.modified_at);
    // The outer optional says whether an answer is known, the inner one whether that answer named
    // capabilities. An answer without capabilities is therefore cached too and not asked for
    // again.
    std::optional<std::optional<std::vector<std::string>>> known;
    {
      std::lock_guard lock(cache.mutex);
      if (auto it = cache.entries.find(key); it != cache.entries.end()) known = it->second;
    }
    // With an invalid address nothing is requested and each model is judged by its family. A
    // failed request is not cached, so the next call tries again.
    if (!known && url) {
      // The request runs without the lock; two overlapping askers both ask.
      auto show = show_at(*app.http, *url, model.name);
      if (show) {
        known = capabilities_of(*show);
        std::lock_guard lock(cache.mutex);
        cache.entries.insert_or_assign(key, *known);
      }
    }
    flags.push_back(text_output(known ? *known : std::nullopt, model.family));
  }
  return flags;
}

std::string cannot_chat_message(std::string_view model) {
  return fmt::format("{} is an embedding model; it cannot chat.", model);
}

} // namespace ollama
