/*
 * Turns texts into unit vectors through Ollama's embed endpoint and works out which embedding
 * model is in force. embed adds the model's prompt prefixes, cuts the texts into batches and hands
 * each to embed_batch, which sends the request, checks the reply and scales the vectors.
 * status_core takes the model from the stored setting or picks one from the installed names, using
 * the same name rules that split those names into embedders and others.
 */
#include "library/embed.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "core/state.h"
#include "net/http.h"
#include "ollama/endpoint.h"
#include "store/settings.h"
#include "text/text.h"
#include "types/record.h"

namespace library {
namespace {

namespace record = types::record;
using types::Json;

constexpr auto kStatusFields = std::tuple{
    record::required("ollama_connected", &LibraryStatus::ollama_connected),
    record::nullable("error", &LibraryStatus::error),
    record::required("embed_model", &LibraryStatus::embed_model),
    record::required("embed_installed", &LibraryStatus::embed_installed),
    record::required("embedders", &LibraryStatus::embedders),
    record::required("other_models", &LibraryStatus::other_models),
    record::required("default_model", &LibraryStatus::default_model),
};

// In order of preference: status_core takes the earliest entry that is installed, whatever order
// the server lists its models in.
constexpr std::array<std::string_view, 7> kRecommended = {
    "embeddinggemma:300m",    "embeddinggemma", "nomic-embed-text", "mxbai-embed-large", "bge-m3",
    "snowflake-arctic-embed", "all-minilm"};

// Matched anywhere in a lower-cased name, so new entries must be lower case. "bge-m3:latest"
// matches through "bge-", while "llama3" matches nothing.
constexpr std::array<std::string_view, 8> kFragments = {
    "embed", "minilm", "bge-", "bge:", "gte-", "e5-", "arctic-embed", "granite-embedding"};

// Removes the seven characters of ":latest" and keeps any other tag, so "bge-m3:latest" becomes
// "bge-m3" but "embeddinggemma:300m" stays distinct from "embeddinggemma".
std::string_view without_latest(std::string_view name) {
  if (name.ends_with(":latest")) name.remove_suffix(7);
  return name;
}

std::string quoted(const std::string& model) {
  return fmt::format("\"{}\"", model);
}

// One batch: the prepared texts to their unit vectors.
std::expected<std::vector<std::vector<float>>, std::string>
embed_batch(net::Client& http, std::string_view endpoint, const std::string& model,
            std::vector<std::string> input) {
  // Taken before input is moved into the body; the reply is checked against it below.
  const std::size_t count = input.size();
  Json body = Json::object();
  body["input"] = std::move(input);
  // Asks Ollama to keep the model loaded for ten minutes, which spares the following batches a
  // reload. With truncate, a text longer than the model's context is cut instead of refused.
  body["keep_alive"] = "10m";
  body["model"] = model;
  body["truncate"] = true;
  auto sent = http.send({.method = net::Method::Post,
                         .url = fmt::format("{}/api/embed", endpoint),
                         .headers = {{"Content-Type", "application/json"}},
                         .body = types::dump(body),
                         .timeout = std::chrono::seconds(300)});
  if (!sent) {
    const net::Error& e = sent.error();
    // A timeout while connecting is left to the next branch, since a server that cannot be reached
    // calls for different advice than one that is slow to answer.
    if (e.kind == net::ErrorKind::Timeout || (e.kind != net::ErrorKind::Connect && e.timed_out))
      return std::unexpected(fmt::format(
          "Ollama at {} took too long to embed. Try again or choose a smaller embedding model.",
          endpoint));
    if (e.kind == net::ErrorKind::Connect)
      return std::unexpected(
          fmt::format("Could not connect to Ollama at {}. Is it running?", endpoint));
    std::string message = e.message;
    // Drops the part of the message that repeats the request URL.
    if (auto cut = message.find(" for url"); cut != std::string::npos) message.resize(cut);
    return std::unexpected("Embedding request failed: " + message);
  }
  const std::string& text = sent->body;
  const int status = sent->status();
  std::optional<Json> parsed;
  // Parsed before the status is looked at, because an error reply may also carry JSON whose
  // "error" string is the best detail. Failing that, the start of the raw body is used, made valid
  // UTF-8 so it can be shown.
  if (auto value = types::parse_lenient(text)) parsed = std::move(*value);
  if (status < 200 || status > 299) {
    std::string detail;
    if (parsed && parsed->is_object() && parsed->contains("error") &&
        (*parsed)["error"].is_string())
      detail = (*parsed)["error"].get<std::string>();
    else
      detail = text::valid_utf8(text::first_chars(text, 200));
    if (status == 404 || detail.find("not found") != std::string::npos)
      return std::unexpected(fmt::format("The embedding model \"{}\" is not installed. Download it "
                                         "from the Library page (or run: ollama pull {}).",
                                         model, model));
    return std::unexpected(
        fmt::format("Ollama could not embed with \"{}\": {} (HTTP {})", model, detail, status));
  }
  if (!parsed) return std::unexpected(std::string("Ollama sent an unreadable embedding reply."));
  if (!parsed->is_object() || !parsed->contains("embeddings") ||
      !(*parsed)["embeddings"].is_array())
    return std::unexpected(quoted(model) + " returned no vectors. Is it an embedding model?");
  const Json& embeddings = (*parsed)["embeddings"];
  // Callers match vectors to texts by position, so one too few or too many would attach vectors to
  // the wrong passages.
  if (embeddings.size() != count)
    return std::unexpected(fmt::format("{} returned {} vectors for {} passages.", quoted(model),
                                       embeddings.size(), count));
  std::vector<std::vector<float>> out;
  out.reserve(count);
  for (const Json& element : embeddings) {
    std::vector<float> v;
    if (element.is_array()) {
      v.reserve(element.size());
      for (const Json& x : element)
        if (x.is_number()) v.push_back(static_cast<float>(x.get<double>()));
    }
    if (v.empty())
      return std::unexpected(quoted(model) +
                             " returned an empty vector. Is it an embedding model?");
    // Scales to length 1, so that a dot product of two results is their cosine similarity: (3, 4)
    // has norm 5 and becomes (0.6, 0.8). The tiny floor prevents a division by zero, and an
    // all-zero vector stays zero.
    float norm = 0;
    for (float x : v)
      norm += x * x;
    norm = std::max(std::sqrt(norm), 1e-12f);
    for (float& x : v)
      x /= norm;
    out.push_back(std::move(v));
  }
  return out;
}

} // namespace

Json to_json(const LibraryStatus& status) {
  return record::write(status, kStatusFields);
}

namespace embed {

bool looks_like_embedder(std::string_view model) {
  const std::string lower = text::ascii_lower(model);
  return std::any_of(kFragments.begin(), kFragments.end(),
                     [&](std::string_view f) { return lower.find(f) != std::string::npos; });
}

bool same_model(std::string_view a, std::string_view b) {
  return without_latest(a) == without_latest(b);
}

// Works in steps of kBatch: 40 texts go out as 16, 16 and 8. The first failed batch ends the call
// and the vectors already received are dropped, so the result is complete or an error. No texts
// means no request and an empty result.
std::expected<std::vector<std::vector<float>>, std::string>
embed(net::Client& http, std::string_view endpoint, const std::string& model,
      const std::vector<std::string>& texts, Purpose purpose) {
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  // These models expect a task prefix that differs between queries and documents, so purpose
  // matters for them; other models get the text unchanged. Changing a prefix makes new vectors a
  // poor match for stored ones.
  const bool gemma = model.starts_with("embeddinggemma");
  for (std::size_t start = 0; start < texts.size(); start += kBatch) {
    std::vector<std::string> input;
    for (std::size_t i = start; i < std::min(texts.size(), start + kBatch); ++i) {
      if (!gemma)
        input.push_back(texts[i]);
      else if (purpose == Purpose::Query)
        input.push_back("task: search result | query: " + texts[i]);
      else
        input.push_back("title: none | text: " + texts[i]);
    }
    auto vectors = embed_batch(http, endpoint, model, std::move(input));
    if (!vectors) return std::unexpected(std::move(vectors.error()));
    for (auto& v : *vectors)
      out.push_back(std::move(v));
  }
  return out;
}

} // namespace embed

// Settles the model first and then the fields that depend on it. A stored choice wins even when it
// is not installed, which then shows in embed_installed.
LibraryStatus status_core(state::AppState& app) {
  LibraryStatus status;
  std::optional<std::string> chosen;
  if (auto value = store::setting(*app.db, kEmbedModelSetting); value && value->is_string()) {
    std::string text = value->get<std::string>();
    // A blank setting counts as no choice. Trimming is only for this test; the stored text is kept
    // as written.
    if (!text::trim(text).empty()) chosen = std::move(text);
  }
  auto models = ollama::list_models_core(app);
  // Without the model list the record keeps its defaults: not connected, nothing installed, both
  // lists empty. The chosen or default model is still named.
  if (!models) {
    status.error = models.error();
    status.embed_model = chosen.value_or(std::string(kDefaultEmbedModel));
    return status;
  }
  std::vector<std::string> names;
  for (const auto& m : *models)
    names.push_back(m.name);
  if (chosen) {
    status.embed_model = *chosen;
  } else {
    // With "all-minilm:latest" and "bge-m3:latest" installed, the pick is "bge-m3:latest", as it
    // stands earlier in kRecommended. The installed name is kept, tag included.
    std::optional<std::string> pick;
    for (std::string_view wanted : kRecommended) {
      for (const auto& name : names)
        if (embed::same_model(name, wanted)) {
          pick = name;
          break;
        }
      if (pick) break;
    }
    // Falls back to the first installed name that looks like an embedder, and after that to the
    // default, which need not be installed.
    if (!pick)
      for (const auto& name : names)
        if (embed::looks_like_embedder(name)) {
          pick = name;
          break;
        }
    status.embed_model = pick.value_or(std::string(kDefaultEmbedModel));
  }
  for (const auto& name : names)
    (embed::looks_like_embedder(name) ? status.embedders : status.other_models).push_back(name);
  // Compared without ":latest", so a setting of "bge-m3" finds an installed "bge-m3:latest".
  status.embed_installed = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return embed::same_model(name, status.embed_model);
  });
  status.ollama_connected = true;
  return status;
}

} // namespace library
