// Embeddings from the local model server, the rule that tells embedding
// models from chat models, and the library status.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "types/json.h"

namespace net {
class Client;
}
namespace state {
struct AppState;
}

namespace library {

inline constexpr std::string_view kDefaultEmbedModel = "embeddinggemma:300m";
inline constexpr std::string_view kEmbedModelSetting = "library_embed_model";

struct LibraryStatus {
  bool ollama_connected = false;
  std::optional<std::string> error;
  std::string embed_model;
  bool embed_installed = false;
  std::vector<std::string> embedders;
  std::vector<std::string> other_models;
  std::string default_model{kDefaultEmbedModel};
};
types::Json to_json(const LibraryStatus& status);

// The model in force, the installed models split by the name rule. Never
// fails: an unreachable server shows in the record.
LibraryStatus status_core(state::AppState& app);

namespace embed {

enum class Purpose { Document, Query };

inline constexpr std::size_t kBatch = 16;

// One unit vector per text, in order; batches of 16, one request at a time.
std::expected<std::vector<std::vector<float>>, std::string>
embed(net::Client& http, std::string_view endpoint, const std::string& model,
      const std::vector<std::string>& texts, Purpose purpose);

bool looks_like_embedder(std::string_view model);
// Equal after a trailing ":latest" is removed from each.
bool same_model(std::string_view a, std::string_view b);

} // namespace embed
} // namespace library
