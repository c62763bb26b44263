/*
 * Fetches each provider's model list over HTTP, parses it into uniform rows and merges those with
 * the local server's models. fetch_list does the request and yields the unparsed JSON array;
 * parse_models turns that array into sorted, distinct models. models_for puts the cache and the
 * hand-typed ids around these two, and the listing functions build on it, whereas test_provider
 * calls fetch_list directly so that it reaches the server. The cache holds the unparsed array, so
 * each hit is parsed again. list_all_models_core may run models_for on several threads at once
 * over the same app state.
 */
#include "providers/lists/models.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "core/state.h"
#include "images/local.h"
#include "llm/errors.h"
#include "llm/redact.h"
#include "net/http.h"
#include "ollama/endpoint.h"
#include "providers/cache.h"
#include "providers/configs.h"
#include "providers/target.h"
#include "secrets/vault.h"
#include "store/settings.h"
#include "text/text.h"
#include "types/json.h"
#include "usage/listed.h"

namespace providers {
namespace {

using Clock = std::chrono::steady_clock;

// models_for and test_provider must build the same key, so that the list a test has fetched is
// found by the next listing.
std::string key_for(const types::ProviderConfig& p) {
  return cache_key(p.id, p.base_url);
}

// A number, or a text reading as a decimal number; NaN and infinities excluded.
std::optional<double> number_of(const Json& value) {
  double out = 0;
  if (value.is_number()) {
    out = value.get<double>();
  } else if (value.is_string()) {
    std::string_view text = text::trim(value.get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text must be consumed: "0.5" reads as 0.5, while "0.5 USD" gives nothing instead
    // of a misleading 0.5.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // from_chars accepts "inf" and "nan" as texts, so parsing alone does not keep them out.
  if (!std::isfinite(out)) return std::nullopt;
  return out;
}

// A per-token price as a price per million tokens, to six decimals.
std::optional<double> per_million(const Json* value) {
  if (value == nullptr) return std::nullopt;
  auto price = number_of(*value);
  if (!price || *price < 0) return std::nullopt;
  // The first 1e6 converts the unit, the second shifts six decimals in front of the point for
  // rounding, and the division shifts them back. A price of 0.0000025 becomes 2500000 and then
  // 2.5, without the binary noise of the multiplication.
  return std::round(*price * 1e6 * 1e6) / 1e6;
}

// Checks for the path first, because at() throws on a missing one. The result points into `value`
// and lives only as long as it does.
const Json* at_pointer(const Json& value, const char* pointer) {
  Json::json_pointer p(pointer);
  return value.contains(p) ? &value.at(p) : nullptr;
}

// A text such as "0" or "0.00" counts as zero; a value that cannot be read as a number does not.
bool is_zero(const Json& value) {
  auto number = number_of(value);
  return number && *number == 0;
}

// Free means that prompt and completion are both listed and both zero. The other charges may be
// absent, but one that is listed must be zero too: prompt "0", completion "0" and request "0.01"
// is not free.
bool free_pricing(const Json& element) {
  auto pricing = element.find("pricing");
  if (pricing == element.end() || !pricing->is_object()) return false;
  for (const char* key : {"prompt", "completion"}) {
    auto it = pricing->find(key);
    if (it == pricing->end() || !is_zero(*it)) return false;
  }
  for (const char* key : {"request", "image", "web_search"}) {
    auto it = pricing->find(key);
    if (it != pricing->end() && !is_zero(*it)) return false;
  }
  return true;
}

// Three answers: true or false when there is an array to look in, nothing when there is none.
// can_chat depends on the difference, since it judges by the model's name only when the listing is
// silent.
std::optional<bool> array_holds(const Json* value, std::string_view text) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  return std::any_of(value->begin(), value->end(),
                     [&](const Json& item) { return item.is_string() && item == text; });
}

std::optional<std::string> key_of(const types::ProviderConfig& p) {
  return secrets::get(secret_name(p.id));
}

// Returns a copy, taken from a list read afresh on each call. An unreadable setting reads as no
// providers, so callers then report the id as unknown.
std::optional<types::ProviderConfig> find_config(state::AppState& app, std::string_view id) {
  for (auto& config : configs(app))
    if (config.id == id) return config;
  return std::nullopt;
}

// The steady clock keeps the figure right when the system time is changed during a request.
std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The row id joins provider and model as "{provider}::{model}", the same form under which
// note_prices files prices. Prices and the free mark are set only when the listing gave them,
// leaving the row's defaults otherwise.
types::ModelChoice cloud_row(const types::ProviderConfig& p, const RemoteModel& m) {
  types::ModelChoice row{.id = fmt::format("{}::{}", p.id, m.id),
                         .label = m.id,
                         .source = "cloud",
                         .provider_id = p.id,
                         .provider_name = p.name,
                         .tools_hint = m.tools_hint,
                         .context_length = m.context_length,
                         .output_text = can_chat(m.output_text, m.id),
                         .display_name = m.name.value_or(m.id)};
  if (m.prices) {
    row.price_in = m.prices->first;
    row.price_out = m.prices->second;
  }
  if (m.price_free) row.price_free = true;
  return row;
}

} // namespace

std::optional<RemoteModel> parse_model(const Json& element) {
  RemoteModel model;
  if (element.is_string()) {
    model.id = element.get<std::string>();
  } else if (element.is_object()) {
    auto id = element.find("id");
    if (id == element.end() || !id->is_string()) return std::nullopt;
    model.id = id->get<std::string>();
  } else {
    return std::nullopt;
  }
  // Stripped before sorting and comparing, so "models/x" and "x" in one reply count as the same
  // model.
  if (model.id.starts_with("models/")) model.id.erase(0, 7);
  if (!element.is_object()) return model;

  auto params = element.find("supported_parameters");
  model.tools_hint = array_holds(params == element.end() ? nullptr : &*params, "tools");
  auto context = element.find("context_length");
  if (context != element.end() && context->is_number_integer()) {
    // The signed case is tested apart because a negative number read as unsigned would wrap to a
    // huge length. Zero and negative lengths both leave the field unset, meaning unknown.
    if (context->is_number_unsigned()) {
      if (auto n = context->get<std::uint64_t>(); n > 0) model.context_length = n;
    } else if (auto n = context->get<std::int64_t>(); n > 0) {
      model.context_length = static_cast<std::uint64_t>(n);
    }
  }
  auto input = per_million(at_pointer(element, "/pricing/prompt"));
  auto output = per_million(at_pointer(element, "/pricing/completion"));
  // Prices are kept as a pair or not at all; a listing with only one readable price counts as
  // unpriced.
  if (input && output) model.prices = std::pair{*input, *output};
  model.price_free = free_pricing(element);
  model.output_text = array_holds(at_pointer(element, "/architecture/output_modalities"), "text");
  // "display_name" wins over "name", but a blank or non-text value falls through to the next key.
  // With neither, the name stays unset and cloud_row shows the id.
  for (const char* key : {"display_name", "name"}) {
    auto name = element.find(key);
    if (name == element.end() || !name->is_string()) continue;
    std::string_view text = text::trim(name->get_ref<const std::string&>());
    if (text.empty()) continue;
    model.name = std::string(text);
    break;
  }
  return model;
}

namespace {

// The reply's list of models: "data", else "models", else a bare array.
const Json* chosen_list(const Json& reply) {
  if (reply.is_array()) return &reply;
  if (!reply.is_object()) return nullptr;
  // A "data" that is not an array does not end the search; "models" is still tried. The pointer
  // returned leads into `reply`.
  for (const char* key : {"data", "models"})
    if (auto it = reply.find(key); it != reply.end() && it->is_array()) return &*it;
  return nullptr;
}

// Copies the list so that it outlives the reply body. JSON without a list becomes an empty array,
// so such a reply counts as a success with no models. The bare array is a form parse_models
// accepts again.
Json model_list(const Json& reply) {
  const Json* list = chosen_list(reply);
  return list ? *list : Json::array();
}

} // namespace

std::vector<RemoteModel> parse_models(const Json& reply) {
  const Json* list = chosen_list(reply);
  std::vector<RemoteModel> out;
  if (list == nullptr) return out;
  out.reserve(list->size());
  for (const Json& element : *list)
    if (auto model = parse_model(element)) out.push_back(std::move(*model));
  // unique() drops only neighbours, so equal ids must be brought together first. The sort has to
  // be stable, or the entry kept among duplicates would no longer be the first one in the reply.
  std::stable_sort(out.begin(), out.end(),
                   [](const RemoteModel& a, const RemoteModel& b) { return a.id < b.id; });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const RemoteModel& a, const RemoteModel& b) { return a.id == b.id; }),
            out.end());
  return out;
}

namespace {

// The fetched list as the reply gives it, before parsing.
std::expected<Json, std::string> fetch_list(state::AppState& app, const types::ProviderConfig& p) {
  auto target = target_from(p, key_of(p), "");
  // A view into `target.key`, handed to redact() so that the key does not show up in an error
  // message; `target` must outlive it.
  std::optional<std::string_view> key;
  if (target.key) key = *target.key;

  std::string base = target.base_url;
  // Cuts the trailing slash so that a base ending in "/v1/" gives "/v1/models" and not
  // "/v1//models".
  base.resize(text::ascii_trim_end(base, "/").size());
  net::Request request{.url = base + "/models", .timeout = kModelListLimit};
  if (target.key) request.headers.emplace_back("Authorization", "Bearer " + *target.key);
  for (const auto& header : target.headers)
    request.headers.push_back(header);

  auto reply = app.http->send(request);
  if (!reply) {
    // A failure while the body was being read gets its own wording, because the server had already
    // begun to answer.
    if (reply.error().in_body)
      return std::unexpected(llm::redact(
          fmt::format("Reading {}'s model list failed: {}", p.name, reply.error().message), key));
    return std::unexpected(llm::redact(llm::net_error(p.name, reply.error()), key));
  }
  // The header is server-supplied text bound for an error message, so a value with control or
  // non-ASCII characters is left out.
  std::optional<std::string_view> retry_after;
  if (auto value = reply->head.header("retry-after");
      value && std::all_of(value->begin(), value->end(),
                           [](char c) { return (c >= ' ' && c <= '~') || c == '\t'; }))
    retry_after = *value;
  if (reply->status() < 200 || reply->status() > 299)
    return std::unexpected(
        llm::redact(llm::http_error_message(p.name, static_cast<std::uint16_t>(reply->status()),
                                            reply->body, retry_after, ""),
                    key));
  Json body = types::parse_or_discarded(reply->body);
  if (body.is_discarded())
    return std::unexpected(fmt::format("{} sent a model list that is not JSON.", p.name));
  return model_list(body);
}

// Keeps the prices of a listing just read.
void note_prices(state::AppState& app, const types::ProviderConfig& p,
                 const std::vector<RemoteModel>& models) {
  std::vector<usage::ListedPrice> prices;
  for (const auto& m : models)
    if (m.prices)
      prices.push_back({.model = fmt::format("{}::{}", p.id, m.id),
                        .input = m.prices->first,
                        .output = m.prices->second});
  usage::note_listing(app, prices);
}

} // namespace

// Neither reads nor fills the cache: each call sends a request and notes the prices it finds.
std::expected<std::vector<RemoteModel>, std::string> fetch_models(state::AppState& app,
                                                                  const types::ProviderConfig& p) {
  auto list = fetch_list(app, p);
  if (!list) return std::unexpected(std::move(list.error()));
  auto models = parse_models(*list);
  note_prices(app, p, models);
  return models;
}

std::expected<std::vector<RemoteModel>, std::string> models_for(state::AppState& app,
                                                                const types::ProviderConfig& p) {
  // This preset has no list to fetch here: the result is empty without a request, even when ids
  // were typed by hand.
  if (p.preset == "sdwebui") return std::vector<RemoteModel>{};
  const std::string key = key_for(p);
  std::expected<std::vector<RemoteModel>, std::string> models;
  if (auto hit = cached_models(key)) {
    models = parse_models(hit->models);
  } else if (auto list = fetch_list(app, p)) {
    models = parse_models(*list);
    note_prices(app, p, *models);
    // Moved only after parsing, which copies what it needs out of the list. A failed fetch stores
    // nothing, so the next call asks the server again.
    cache_models(key, {Clock::now(), std::move(*list)});
  } else {
    models = std::unexpected(std::move(list.error()));
  }
  const bool typed = p.manual_models && !p.manual_models->empty();
  if (!typed) return models;
  // The fetch error is dropped here and the typed ids stand alone, with only their id set, in the
  // order and number they were typed.
  if (!models) {
    std::vector<RemoteModel> rows;
    for (const auto& id : *p.manual_models)
      rows.push_back({.id = id});
    return rows;
  }
  std::unordered_set<std::string_view> seen;
  for (const auto& m : *models)
    seen.insert(m.id);
  for (const auto& id : *p.manual_models)
    if (seen.insert(id).second) models->push_back({.id = id});
  return models;
}

bool can_chat(std::optional<bool> listed_text, std::string_view model) {
  if (listed_text) return *listed_text;
  // The provider part goes first so that its id cannot decide: "embed::llama" is judged by "llama"
  // and can chat, while "p1::Text-Embed" cannot.
  if (auto at = model.find("::"); at != std::string_view::npos) model.remove_prefix(at + 2);
  return text::ascii_lower(model).find("embed") == std::string::npos;
}

std::vector<types::ModelChoice> list_all_models_core(state::AppState& app) {
  std::vector<types::ModelChoice> rows;
  if (auto local = ollama::list_models_core(app)) {
    // Matched to `local` by index, so text_outputs must give one entry per local model in the same
    // order.
    const std::vector<std::optional<bool>> text = ollama::text_outputs(app, *local);
    for (std::size_t i = 0; i < local->size(); ++i) {
      const std::string& name = (*local)[i].name;
      rows.push_back({.id = name,
                      .label = name,
                      .source = "local",
                      .output_text = can_chat(text[i], name),
                      .display_name = name});
    }
  }
  std::vector<types::ProviderConfig> kept;
  for (auto& config : configs(app))
    if (config.enabled && config.preset != "sdwebui") kept.push_back(std::move(config));

  // Every provider is asked at once; a lone provider needs no thread.
  const auto policy = kept.size() > 1 ? std::launch::async : std::launch::deferred;
  // The tasks hold references to elements of `kept`, so that vector must not change from here on.
  // It is declared before the futures and so destroyed after them; the destructor of an async
  // future waits for its task.
  std::vector<std::future<std::expected<std::vector<RemoteModel>, std::string>>> lists;
  lists.reserve(kept.size());
  for (const auto& config : kept)
    lists.push_back(std::async(policy, [&app, &config] { return models_for(app, config); }));
  // Collected in the order of `kept`, whichever provider answers first, so the rows keep the
  // stored order. A deferred task runs inside get(), on this thread.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    auto models = lists[i].get();
    if (!models) continue;
    for (const auto& model : *models)
      rows.push_back(cloud_row(kept[i], model));
  }
  return rows;
}

void read_listing(state::AppState& app, std::string_view provider_id) {
  if (auto config = find_config(app, provider_id)) (void)models_for(app, *config);
}

// Costs a full listing, with a request to each enabled provider that is not cached. Cloud ids come
// back in the "{provider}::{model}" form, local ones as plain names.
std::vector<std::string> cannot_chat(state::AppState& app) {
  std::vector<std::string> ids;
  for (auto& row : list_all_models_core(app))
    if (row.output_text == false) ids.push_back(std::move(row.id));
  return ids;
}

std::expected<std::vector<std::string>, std::string> provider_models(state::AppState& app,
                                                                     std::string_view id) {
  auto config = find_config(app, id);
  if (!config) return std::unexpected(std::string("That provider no longer exists."));
  auto models = models_for(app, *config);
  if (!models) return std::unexpected(std::move(models.error()));
  std::vector<std::string> ids;
  ids.reserve(models->size());
  for (auto& model : *models)
    ids.push_back(std::move(model.id));
  return ids;
}

std::expected<types::ProviderTest, std::string> test_provider(state::AppState& app,
                                                              std::string_view id) {
  auto config = find_config(app, id);
  if (!config) return std::unexpected(std::string("That provider no longer exists."));
  const auto& p = *config;

  // This preset is tested through the image backend's status; nothing is fetched or cached as a
  // model list.
  if (p.preset == "sdwebui") {
    auto start = Clock::now();
    auto status = images::local_status(*app.http, p);
    auto ms = elapsed_ms(start);
    std::string detail =
        status.ok
            ? fmt::format("{}, {} ms", text::count_text(status.model_count, "image model"), ms)
            : fmt::format("failed ({})", status.error.value_or(""));
    store::log(*app.db, status.ok ? "info" : "warn", "providers",
               fmt::format("Tested {}: {}", p.name, detail));
    return types::ProviderTest{.ok = status.ok,
                               .model_count = status.model_count,
                               .latency_ms = ms,
                               .error = status.error};
  }

  // Without a key these presets get their answer at once, with no request and no log entry. A
  // "custom" provider may work without one, so it goes on to the fetch.
  if (p.preset != "custom" && !key_of(p))
    return types::ProviderTest{.error = fmt::format("No API key saved for {}.", p.name)};

  auto start = Clock::now();
  // Goes past models_for on purpose: a cached list or hand-typed ids would hide a server that does
  // not answer.
  auto list = fetch_list(app, p);
  auto ms = elapsed_ms(start);
  if (!list) {
    store::log(*app.db, "warn", "providers",
               fmt::format("Tested {}: failed ({})", p.name, list.error()));
    return types::ProviderTest{.latency_ms = ms, .error = std::move(list.error())};
  }
  // Counted before the list is moved into the cache on the next line. Repeated ids count once and
  // hand-typed ones not at all.
  const auto count = static_cast<std::uint32_t>(parse_models(*list).size());
  cache_models(key_for(p), {Clock::now(), std::move(*list)});
  store::log(*app.db, "info", "providers",
             fmt::format("Tested {}: {}, {} ms", p.name, text::count_text(count, "model"), ms));
  return types::ProviderTest{.ok = true, .model_count = count, .latency_ms = ms};
}

} // namespace providers
