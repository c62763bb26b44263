/*
 * Reads two price sources, the built-in document and the OpenRouter list, and looks models up in
 * them. parse_openrouter turns downloaded per-token prices into per-million ones, write_cache
 * saves such a list as a file, and cached loads it back once into a shared slot guarded by a
 * mutex. The download is read leniently, dropping entries it cannot use, while the built-in
 * document and the cache file are refused whole when one row is bad. Both lookups answer with a
 * Quote that carries the date of its prices.
 */
#include "usage/pricing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "bounded/bounded.h"
#include "text/text.h"
#include "types/json.h"
#include "usage/builtin_prices.h"

namespace usage::pricing {
namespace {

std::optional<double> number_of(const Json& value) {
  // Numeric text is refused here, unlike in per_token_price, because serialize writes the cached
  // prices as numbers.
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

// Reads one table row; none when "id", "input" or "output" is unusable.
std::optional<BuiltinModel> builtin_row(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  auto id = row.find("id");
  auto input = row.find("input");
  auto output = row.find("output");
  if (id == row.end() || !id->is_string() || input == row.end() || !input->is_number() ||
      output == row.end() || !output->is_number())
    return std::nullopt;
  BuiltinModel model{
      .id = id->get<std::string>(), .input = input->get<double>(), .output = output->get<double>()};
  // Aliases may be missing, but one that is not text rejects the row, and through parse_builtin
  // the whole table.
  if (auto aliases = row.find("aliases"); aliases != row.end()) {
    if (!aliases->is_array()) return std::nullopt;
    for (const Json& alias : *aliases) {
      if (!alias.is_string()) return std::nullopt;
      model.aliases.push_back(alias.get<std::string>());
    }
  }
  // Null means the same as a missing field: no cache-read price, rather than a price of 0.
  if (auto cache = row.find("cache_read"); cache != row.end() && !cache->is_null()) {
    if (!cache->is_number()) return std::nullopt;
    model.cache_read = cache->get<double>();
  }
  return model;
}

// An empty text passes too; the callers hand in pieces of fixed length.
bool is_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name without a trailing "-YYYYMMDD" or "-YYYY-MM-DD"; none when it has
// neither or the stem would be empty.
std::optional<std::string_view> without_date_suffix(std::string_view name) {
  auto stem_of = [&](std::size_t suffix) -> std::optional<std::string_view> {
    if (name.size() <= suffix) return std::nullopt;
    std::string_view stem = name.substr(0, name.size() - suffix);
    if (stem.empty()) return std::nullopt;
    return stem;
  };
  // Nine characters are the hyphen and eight digits: "m-99999999" gives "m", as the digits are not
  // checked to form a real date. A hyphenated date fails this test, since its ninth character from
  // the end is a digit, and goes on to the next.
  if (name.size() >= 9) {
    std::string_view tail = name.substr(name.size() - 9);
    if (tail[0] == '-' && is_digits(tail.substr(1))) return stem_of(9);
  }
  // In these eleven characters the hyphens stand at 0, 5 and 8, with the year at 1 to 4, the month
  // at 6 and 7 and the day at 9 and 10.
  if (name.size() >= 11) {
    std::string_view tail = name.substr(name.size() - 11);
    if (tail[0] == '-' && tail[5] == '-' && tail[8] == '-' && is_digits(tail.substr(1, 4)) &&
        is_digits(tail.substr(6, 2)) && is_digits(tail.substr(9, 2)))
      return stem_of(11);
  }
  return std::nullopt;
}

const BuiltinModel* find_row(const BuiltinProvider& provider, std::string_view name) {
  // Ids are searched in a pass of their own, so an exact id wins over an equal alias in an earlier
  // row. The result points into the provider and is valid only as long as its table.
  for (const BuiltinModel& model : provider.models)
    if (model.id == name) return &model;
  for (const BuiltinModel& model : provider.models)
    if (std::find(model.aliases.begin(), model.aliases.end(), name) != model.aliases.end())
      return &model;
  return nullptr;
}

// A per-token price as JSON number or numeric text, finite and not negative.
std::optional<double> per_token_price(const Json& value) {
  double price = 0;
  if (value.is_number()) {
    price = value.get<double>();
  } else if (value.is_string()) {
    std::string_view text = text::ascii_trim(value.get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    // The number must fill the text to its end, so "0.000003 USD" is refused and not read as a
    // price.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), price);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // from_chars also accepts "inf" and "nan", which are dropped here along with negative prices.
  if (!std::isfinite(price) || price < 0) return std::nullopt;
  return price == 0 ? 0.0 : price; // -0 reads as 0
}

double per_million(double per_token) {
  // Rounding to six decimals removes the noise of binary fractions, so that 0.00000015 per token
  // becomes 0.15 and not a value just beside it.
  double million = per_token * 1'000'000;
  return std::round(million * 1'000'000) / 1'000'000;
}

} // namespace

Builtin parse_builtin(std::string_view document) {
  Json doc = types::parse_or_discarded(document);
  // Each failure returns an empty table, never a partly filled one; builtin_quote then finds no
  // provider in it and the next price source is tried.
  if (doc.is_discarded() || !doc.is_object()) return {};
  Builtin table;
  auto as_of = doc.find("as_of");
  auto providers = doc.find("providers");
  if (as_of == doc.end() || !as_of->is_string() || providers == doc.end() ||
      !providers->is_object())
    return {};
  table.as_of = as_of->get<std::string>();
  for (const auto& [key, entry] : providers->items()) {
    if (!entry.is_object()) return {};
    BuiltinProvider provider;
    // The source is optional: when missing or not text it keeps its default and the provider is
    // still read.
    if (auto source = entry.find("source"); source != entry.end() && source->is_string())
      provider.source = source->get<std::string>();
    auto models = entry.find("models");
    if (models == entry.end() || !models->is_array()) return {};
    for (const Json& row : *models) {
      auto model = builtin_row(row);
      if (!model) return {};
      provider.models.push_back(std::move(*model));
    }
    table.providers.emplace(key, std::move(provider));
  }
  return table;
}

const Builtin& builtin() {
  // Parsed on the first call; the language makes that thread-safe. The table never changes
  // afterwards, so references and row pointers into it stay valid and need no lock.
  static const Builtin table = parse_builtin(kBuiltinDocument);
  return table;
}

// Makes spellings that differ in case or in dot and hyphen compare equal: "M-4.5" and "m-4-5" both
// become "m-4-5".
std::string normalize(std::string_view text) {
  std::string out = text::ascii_lower(text);
  std::replace(out.begin(), out.end(), '.', '-');
  return out;
}

std::optional<std::string_view> openrouter_prefix(std::string_view key) {
  // The slash belongs to the prefix, so a longer vendor name that begins the same does not match.
  // The views refer to literals and stay valid after the return.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kPrefixes{{
      {"anthropic", "anthropic/"},
      {"openai", "openai/"},
      {"gemini", "google/"},
      {"deepseek", "deepseek/"},
      {"moonshot", "moonshotai/"},
      {"mistral", "mistralai/"},
      {"xai", "x-ai/"},
  }};
  for (const auto& [k, prefix] : kPrefixes)
    if (k == key) return prefix;
  return std::nullopt;
}

std::optional<Quote> builtin_quote(const Builtin& table, std::string_view key,
                                   std::string_view model_name) {
  auto provider = table.providers.find(std::string(key));
  if (provider == table.providers.end()) return std::nullopt;
  // The full name is tried first, so a dated model with a row of its own keeps its price; only
  // then does the undated row stand in.
  const BuiltinModel* row = find_row(provider->second, model_name);
  if (!row) {
    if (auto stem = without_date_suffix(model_name)) row = find_row(provider->second, *stem);
  }
  if (!row) return std::nullopt;
  return Quote{.input = row->input,
               .output = row->output,
               .cache_read = row->cache_read,
               .as_of = table.as_of,
               .from_openrouter = false};
}

std::optional<Quote> openrouter_quote(const OrCache& list, std::string_view key,
                                      std::string_view model_name) {
  auto prefix = openrouter_prefix(key);
  if (!prefix) return std::nullopt;
  // Only case and dots are evened out; a date suffix is not removed as in builtin_quote. For key
  // "xai", the name "M-1.5" matches the id "x-ai/m-1-5". The first match in list order is taken.
  const std::string wanted = normalize(model_name);
  for (const OrModel& model : list.models) {
    std::string id = text::ascii_lower(model.id);
    if (!id.starts_with(*prefix)) continue;
    if (normalize(std::string_view(id).substr(prefix->size())) != wanted) continue;
    return Quote{.input = model.input,
                 .output = model.output,
                 .cache_read = model.cache_read,
                 .as_of = local_date(list.fetched_at),
                 .from_openrouter = true};
  }
  return std::nullopt;
}

std::vector<OrModel> parse_openrouter(const Json& data) {
  std::vector<OrModel> models;
  // Data that is not an array gives the same empty result as a list without usable models.
  if (!data.is_array()) return models;
  for (const Json& element : data) {
    if (!element.is_object()) continue;
    auto id = element.find("id");
    if (id == element.end() || !id->is_string()) continue;
    auto pricing = element.find("pricing");
    if (pricing == element.end() || !pricing->is_object()) continue;
    auto prompt = pricing->find("prompt");
    auto completion = pricing->find("completion");
    if (prompt == pricing->end() || completion == pricing->end()) continue;
    auto input = per_token_price(*prompt);
    auto output = per_token_price(*completion);
    // Both prices are required: an entry with a negative or unreadable one is left out, and the
    // rest of the list is kept.
    if (!input || !output) continue;
    OrModel model{
        .id = id->get<std::string>(), .input = per_million(*input), .output = per_million(*output)};
    // A bad cache-read price costs the model only that price, not its place in the list.
    if (auto cache = pricing->find("input_cache_read"); cache != pricing->end())
      if (auto price = per_token_price(*cache)) model.cache_read = per_million(*price);
    models.push_back(std::move(model));
  }
  return models;
}

std::string serialize(const OrCache& list) {
  Json models = Json::array();
  for (const OrModel& model : list.models) {
    Json row = {{"id", model.id}, {"input", model.input}, {"output", model.output}};
    // Left out when there is none, which parse_cache reads back as none. The field names here must
    // stay the same as those it looks for.
    if (model.cache_read) row["cache_read"] = *model.cache_read;
    models.push_back(std::move(row));
  }
  return types::dump(Json{{"fetched_at", list.fetched_at}, {"models", std::move(models)}});
}

std::optional<OrCache> parse_cache(std::string_view text) {
  Json doc = types::parse_or_discarded(text);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto fetched_at = doc.find("fetched_at");
  auto models = doc.find("models");
  if (fetched_at == doc.end() || !fetched_at->is_number_integer() || models == doc.end() ||
      !models->is_array())
    return std::nullopt;
  // A value above INT64_MAX would turn negative in the conversion below.
  if (fetched_at->is_number_unsigned() &&
      fetched_at->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;
  OrCache list{.fetched_at = fetched_at->get<std::int64_t>()};
  for (const Json& row : *models) {
    // One bad row refuses the whole file, so cached never serves a list with models silently
    // missing.
    if (!row.is_object()) return std::nullopt;
    auto id = row.find("id");
    if (id == row.end() || !id->is_string()) return std::nullopt;
    auto input = row.find("input");
    auto output = row.find("output");
    if (input == row.end() || output == row.end()) return std::nullopt;
    auto in = number_of(*input);
    auto out = number_of(*output);
    if (!in || !out) return std::nullopt;
    OrModel model{.id = id->get<std::string>(), .input = *in, .output = *out};
    if (auto cache = row.find("cache_read"); cache != row.end() && !cache->is_null()) {
      auto price = number_of(*cache);
      if (!price) return std::nullopt;
      model.cache_read = *price;
    }
    list.models.push_back(std::move(model));
  }
  return list;
}

std::filesystem::path cache_path(const std::filesystem::path& data_dir) {
  return data_dir / "openrouter-prices.json";
}

Memory& memory() {
  // Built on first use and shared by all callers, who must hold its mutex while they touch the
  // list.
  static Memory slot;
  return slot;
}

std::shared_ptr<const OrCache> cached(const std::filesystem::path& data_dir) {
  Memory& slot = memory();
  // Held during the file read as well, so callers arriving together read the file once.
  std::lock_guard lock(slot.mutex);
  if (slot.list) return slot.list;
  auto text = bounded::read(cache_path(data_dir), {.cap = bounded::kText});
  // A failure is not remembered: the slot stays empty and the next call tries the file again.
  if (!text) return nullptr;
  auto list = parse_cache(*text);
  if (!list) return nullptr;
  slot.list = std::make_shared<const OrCache>(std::move(*list));
  // The caller shares ownership, so its list stays valid even if the slot is given another one
  // later.
  return slot.list;
}

bool write_cache(const std::filesystem::path& data_dir, const OrCache& list) {
  // Only the file is written here; the slot in memory is untouched, so cached goes on returning a
  // list it has already loaded.
  const std::filesystem::path target = cache_path(data_dir);
  std::filesystem::path temp = target;
  // Kept beside the target so that the rename stays within one file system, where it replaces the
  // old file in a single step: a reader finds the old list or the new one, never half of one.
  temp += ".tmp";
  const std::string text = serialize(list);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t written = 0;
  bool ok = true;
  while (written < text.size()) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped, and a call
    // interrupted by a signal is repeated.
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, as a crash could otherwise leave the final name on a file whose
  // data never reached the disk.
  if (ok && ::fsync(fd) != 0) ok = false;
  // Runs after a failed write too, so the descriptor is not leaked. An error reported only at
  // closing also counts as a failed write.
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  std::error_code ec;
  // With the error code passed in, a failed rename is returned as false instead of thrown, and the
  // old list stays in place.
  std::filesystem::rename(temp, target, ec);
  return !ec;
}

std::string local_date(std::int64_t unix_seconds) {
  std::time_t time = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  // Fills a local struct, so threads share no buffer as they would with localtime. A time that
  // cannot be converted gives empty text.
  if (!localtime_r(&time, &local)) return {};
  // tm_year counts from 1900 and tm_mon from 0, so 130 and 0 are written as 2030-01.
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

} // namespace usage::pricing
