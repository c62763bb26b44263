/*
 * Turns a configured local image server into model rows and a status. local_models asks for the
 * model listing first and falls back to the options request, so a server that answers without a
 * usable listing still yields one row. Transport failures end the lookup at once, worded for the
 * short probes, while an unsuccessful status or unusable body is judged step by step. local_status
 * runs the same lookup and folds its result into a record. Nothing is cached, so each call asks
 * the server again.
 */
#include "images/local.h"

#include <chrono>

#include <fmt/format.h>

#include "llm/errors.h"
#include "text/text.h"
#include "types/json.h"

namespace images {
namespace {

using namespace std::chrono_literals;

// Applies to each request separately, so a listing that needs both can take nearly 8 s. The
// time-out sentence in local_probe_error spells out the 4 seconds itself and has to change with
// this value.
constexpr auto kProbeLimit = 4000ms;
// The generation limit that the time-out sentence names.
constexpr int kGenerationMinutes = 30;

const std::vector<std::string> kLocalRatios = {"1:1", "2:3", "3:2",  "3:4",  "4:3",
                                               "4:5", "5:4", "9:16", "16:9", "21:9"};

std::string request_base(std::string_view base_url) {
  base_url = text::ascii_trim_end(base_url, "/");
  return std::string(base_url);
}

Json body_json(const std::string& body) {
  return types::parse_or_discarded(body);
}

bool success(int status) {
  return status >= 200 && status <= 299;
}

} // namespace

// The id prefers the title and the label prefers model_name, each standing in for the other: title
// "a.ckpt [12]" with model_name "a" gives ("a.ckpt [12]", "a"), and a title alone serves as both.
// Entries with neither string are skipped, and duplicates are kept.
std::vector<std::pair<std::string, std::string>> parse_sd_models(const Json& value) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!value.is_array()) return pairs;
  for (const Json& element : value) {
    if (!element.is_object()) continue;
    auto title = element.find("title");
    auto name = element.find("model_name");
    bool has_title = title != element.end() && title->is_string();
    bool has_name = name != element.end() && name->is_string();
    if (!has_title && !has_name) continue;
    std::string id = has_title ? title->get<std::string>() : name->get<std::string>();
    std::string label = has_name ? name->get<std::string>() : id;
    pairs.emplace_back(std::move(id), std::move(label));
  }
  return pairs;
}

types::ImageModel local_model(const types::ProviderConfig& provider, std::string model,
                              std::string label) {
  // Braced initializers run in order, so the id must be formatted before the next line moves model
  // away.
  return {.id = fmt::format("{}::{}", provider.id, model),
          .model = std::move(model),
          .label = std::move(label),
          .provider_id = provider.id,
          .provider_name = provider.name,
          .supports_edit = true,
          .aspect_ratios = kLocalRatios,
          .local = true};
}

std::string local_net_error(std::string_view name, std::string_view base, const net::Error& error) {
  if (error.kind == net::ErrorKind::Connect)
    return fmt::format(
        "{} isn't running at {}. Draw Things: open Settings, turn on API Server and set its "
        "protocol to HTTP (port 7860). Stable Diffusion WebUI, one of its forks or SD.Next: start "
        "it with the --api option. Then try again.",
        name, base);
  if (error.kind == net::ErrorKind::Timeout)
    return fmt::format("{} took too long to answer (over {} minutes). Try a smaller image, or "
                       "check the app for a stuck job.",
                       name, kGenerationMinutes);
  return llm::net_error(name, error);
}

std::string local_probe_error(std::string_view name, std::string_view base,
                              const net::Error& error) {
  // The generation wording would claim a 30-minute wait for a 4 s probe.
  if (error.kind == net::ErrorKind::Timeout)
    return fmt::format("{} did not answer at {} within 4 seconds.", name, base);
  // Time-outs have already returned, so the 30-minute wording can't be reached from here.
  return local_net_error(name, base, error);
}

std::expected<std::vector<types::ImageModel>, std::string>
local_models(net::Client& client, const types::ProviderConfig& provider) {
  const std::string base = request_base(provider.base_url);
  auto get = [&](std::string_view path) -> std::expected<net::Response, std::string> {
    auto reply = client.send({.url = base + std::string(path), .timeout = kProbeLimit});
    if (!reply) return std::unexpected(local_probe_error(provider.name, base, reply.error()));
    return std::move(*reply);
  };

  auto listing = get("/sdapi/v1/sd-models");
  if (!listing) return std::unexpected(std::move(listing.error()));
  // An error status, a body that isn't an array and an array without usable entries all fall
  // through to the options request.
  if (success(listing->status())) {
    auto pairs = parse_sd_models(body_json(listing->body));
    if (!pairs.empty()) {
      std::vector<types::ImageModel> rows;
      rows.reserve(pairs.size());
      for (auto& [id, label] : pairs)
        rows.push_back(local_model(provider, std::move(id), std::move(label)));
      return rows;
    }
  }

  auto options = get("/sdapi/v1/options");
  if (!options) return std::unexpected(std::move(options.error()));
  // Both requests got an HTTP answer by now, so the message speaks of the wrong kind of server
  // rather than one that isn't running.
  if (!success(options->status()))
    return std::unexpected(fmt::format(
        "Something answered at {} (HTTP {}) but it doesn't look like an image server. Draw "
        "Things: turn on API Server with protocol HTTP. Stable Diffusion WebUI: start it with "
        "--api.",
        base, options->status()));
  std::string name;
  Json value = body_json(options->body);
  if (value.is_object()) {
    auto member = value.find("model");
    // The second key is tried only if the first is absent. A missing or non-string value leaves
    // the name empty, which still yields a row, labelled "Current model".
    if (member == value.end()) member = value.find("sd_model_checkpoint");
    if (member != value.end() && member->is_string())
      name = std::string(text::trim(member->get_ref<const std::string&>()));
  }
  std::string label = name.empty() ? "Current model" : fmt::format("Current model ({})", name);
  return std::vector{local_model(provider, "default", std::move(label))};
}

types::LocalImageStatus local_status(net::Client& client, const types::ProviderConfig& provider) {
  types::LocalImageStatus status{
      .provider_id = provider.id, .provider_name = provider.name, .base_url = provider.base_url};
  auto models = local_models(client, provider);
  if (models) {
    status.ok = true;
    // A server reached through the fallback counts as one model, so a status that is ok never
    // shows zero.
    status.model_count = static_cast<std::uint32_t>(models->size());
  } else {
    status.error = std::move(models.error());
  }
  return status;
}

} // namespace images
