/*
 * Converts a provider's configuration to JSON and back. Optional members are left out when absent,
 * and the reader takes a missing or null one as absent. Reading reports the first error in key
 * order and returns no partly filled configuration.
 */
#include "providers/config.h"

#include "types/record.h"

namespace types {
namespace {

using record::Status;

// Stops at the first header that cannot be read; `out` may then be half filled, which is harmless
// as the caller drops the whole configuration.
Status read_headers(const Json& value, std::map<std::string, std::string>& out) {
  if (!value.is_object()) return std::unexpected(record::invalid_type(value, "a map"));
  for (const auto& [name, header] : value.items()) {
    std::string text;
    if (auto status = record::read_value(header, text); !status) return status;
    out[name] = std::move(text);
  }
  return {};
}

} // namespace

Json to_json(const ProviderConfig& c) {
  Json j = {{"id", c.id},
            {"name", c.name},
            {"preset", c.preset},
            {"base_url", c.base_url},
            {"enabled", c.enabled}};
  if (c.extra_headers) {
    Json headers = Json::object();
    for (const auto& [name, value] : *c.extra_headers)
      headers[name] = value;
    j["extra_headers"] = std::move(headers);
  }
  // An empty list is still written, so it stays distinct from an absent one.
  if (c.manual_models) j["manual_models"] = *c.manual_models;
  return j;
}

template <> std::expected<ProviderConfig, std::string> read<ProviderConfig>(const Json& j) {
  // The order is that of the positional array: `keys[3]` is also element 3.
  constexpr std::string_view keys[] = {"id",      "name",          "preset",       "base_url",
                                       "enabled", "extra_headers", "manual_models"};
  auto source = record::Source::open(j, {.name = "ProviderConfig", .positional_min = 5}, 7);
  if (!source) return std::unexpected(std::move(source.error()));
  ProviderConfig c;
  auto required = [&](std::size_t index, auto& member) -> Status {
    const Json* value = source->get(index, keys[index]);
    if (!value) return std::unexpected(record::missing_field(keys[index]));
    return record::read_value(*value, member);
  };
  // Each step runs only while `status` is good, so the first error is kept.
  Status status = required(0, c.id);
  if (status) status = required(1, c.name);
  if (status) status = required(2, c.preset);
  if (status) status = required(3, c.base_url);
  if (status) status = required(4, c.enabled);
  // `emplace` comes only after the null check, so null leaves the member absent.
  if (const Json* headers = source->get(5, keys[5]); status && headers && !headers->is_null())
    status = read_headers(*headers, c.extra_headers.emplace());
  if (const Json* models = source->get(6, keys[6]); status && models && !models->is_null())
    status = record::read_value(*models, c.manual_models.emplace());
  if (!status) return std::unexpected(std::move(status.error()));
  return c;
}

} // namespace types
