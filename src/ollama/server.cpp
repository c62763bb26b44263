/*
 * Asks the model server for its version, its models and one model's details, and builds records
 * from the JSON replies. Requests go through exchange, which reduces transport failures and
 * non-2xx statuses to one sentence, and then through parse. The functions that build records do no
 * I/O and are lenient: a missing or mistyped field becomes an empty value, not an error. No state
 * is kept between calls.
 */
#include "ollama/server.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "ollama/errors.h"
#include "text/text.h"
#include "types/json.h"

namespace ollama {
namespace {

using Json = types::Json;
using namespace std::chrono_literals;

constexpr auto kLimit = 5s;

// Sends one request and gives the body of a successful reply, or the sentence.
std::expected<std::string, std::string> exchange(net::Client& client, net::Request request,
                                                 std::string_view endpoint) {
  // Overwrites whatever timeout the caller's request carried, so the limit holds for all requests
  // sent from here.
  request.timeout = kLimit;
  auto reply = client.send(request);
  // A status that is already known outranks a broken body: a 404 cut off midway is reported as an
  // HTTP error with no text. A timeout, or a 200 whose body breaks off, is reported as a network
  // error instead.
  if (!reply) {
    const net::Error& error = reply.error();
    const int status = error.head.status;
    // A failed reply whose body could not be read counts as an empty body.
    if (error.in_body && !error.timed_out && (status < 200 || status > 299))
      return std::unexpected(http_err(status, ""));
    return std::unexpected(network_error(endpoint, error));
  }
  if (reply->status() < 200 || reply->status() > 299)
    return std::unexpected(http_err(reply->status(), reply->body));
  return std::move(reply->body);
}

// The name in the message is the caller's choice: status_at passes the endpoint, the other
// requests pass "Ollama".
std::expected<Json, std::string> parse(const std::string& body, std::string_view who) {
  auto value = types::parse_lenient(body);
  if (!value)
    return std::unexpected(fmt::format("Unexpected reply from {}: {}", who, value.error()));
  return value;
}

std::optional<std::string> text_at(const Json& j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Accepts non-negative integers only: 4096 is kept, while -1, 4096.5 and "4096" give nothing.
std::optional<std::uint64_t> count_of(const Json& j) {
  if (!j.is_number_unsigned()) return std::nullopt;
  return j.get<std::uint64_t>();
}

} // namespace

types::OllamaStatus status_at(net::Client& client, std::string_view endpoint) {
  types::OllamaStatus status{.endpoint = std::string(endpoint)};
  auto body = exchange(client, {.url = fmt::format("{}/api/version", endpoint)}, endpoint);
  if (!body) {
    status.error = body.error();
    return status;
  }
  auto reply = parse(*body, endpoint);
  if (!reply) {
    status.error = reply.error();
    return status;
  }
  // A reply that is valid JSON but has no text under "version" leaves connected false and error
  // empty, so connected is the field to test.
  status.version = text_at(*reply, "version");
  status.connected = status.version.has_value();
  return status;
}

// The path is appended to the endpoint as it stands, so it has to begin with a slash.
std::expected<Json, std::string> get_json_at(net::Client& client, std::string_view endpoint,
                                             std::string_view path) {
  auto body = exchange(client, {.url = fmt::format("{}{}", endpoint, path)}, endpoint);
  if (!body) return std::unexpected(body.error());
  return parse(*body, "Ollama");
}

std::expected<std::vector<types::ModelInfo>, std::string>
list_models_at(net::Client& client, std::string_view endpoint) {
  auto tags = get_json_at(client, endpoint, "/api/tags");
  if (!tags) return std::unexpected(tags.error());
  return models_from(*tags);
}

std::expected<Json, std::string> show_at(net::Client& client, std::string_view endpoint,
                                         const std::string& name) {
  auto body = exchange(client,
                       {.method = net::Method::Post,
                        .url = fmt::format("{}/api/show", endpoint),
                        .headers = {{"Content-Type", "application/json"}},
                        .body = types::dump(Json{{"model", name}})},
                       endpoint);
  if (!body) return std::unexpected(body.error());
  return parse(*body, "Ollama");
}

std::expected<types::ModelDetails, std::string>
model_details_at(net::Client& client, std::string_view endpoint, const std::string& name) {
  auto reply = show_at(client, endpoint, name);
  if (!reply) return std::unexpected(reply.error());
  return details_from(name, *reply);
}

std::vector<types::ModelInfo> models_from(const Json& tags) {
  std::vector<types::ModelInfo> out;
  // A reply of another shape counts as no models, so an empty list doesn't prove that the server
  // sent an empty one.
  if (!tags.is_object() || !tags.contains("models") || !tags["models"].is_array()) return out;
  for (const Json& m : tags["models"]) {
    auto name = text_at(m, "name");
    // A model without a name is skipped. Having a name also proves that m is an object, which the
    // lookups below rely on.
    if (!name) continue;
    types::ModelInfo info{.name = *name};
    // The key is tested first because indexing a const JSON object with an absent key is
    // undefined.
    if (m.contains("size")) info.size = count_of(m["size"]).value_or(0);
    info.modified_at = text_at(m, "modified_at").value_or("");
    if (m.contains("details")) {
      const Json& d = m["details"];
      info.family = text_at(d, "family");
      info.parameter_size = text_at(d, "parameter_size");
      info.quantization = text_at(d, "quantization_level");
    }
    out.push_back(std::move(info));
  }
  return out;
}

types::ModelDetails details_from(const std::string& name, const Json& show) {
  types::ModelDetails details{.name = name};
  if (!show.is_object()) return details;
  // The record can't tell absent capabilities from an empty list; callers that need the difference
  // use capabilities_of.
  if (auto caps = capabilities_of(show)) details.capabilities = std::move(*caps);
  if (auto info = show.find("model_info"); info != show.end() && info->is_object()) {
    std::vector<std::string> keys;
    for (auto it = info->begin(); it != info->end(); ++it)
      keys.push_back(it.key());
    // Sorting makes the choice independent of the order in the reply: with "a.context_length" and
    // "b.context_length" the first is taken. If its value isn't a count, the second isn't tried.
    std::sort(keys.begin(), keys.end());
    auto found = std::find_if(keys.begin(), keys.end(),
                              [](const std::string& k) { return k.ends_with(".context_length"); });
    if (found != keys.end()) details.context_length = count_of((*info)[*found]);
  }
  if (auto license = text_at(show, "license")) {
    // Keeps the first line that isn't blank: "\n  \nMIT License\nCopyright" gives "MIT License". A
    // text of blank lines alone leaves the license unset. The views point into license, which
    // outlives the loop.
    for (std::string_view rest = *license;;) {
      const std::size_t nl = rest.find('\n');
      const std::string_view line = text::trim(rest.substr(0, nl));
      if (!line.empty()) {
        details.license = std::string(line);
        break;
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return details;
}

std::optional<std::vector<std::string>> capabilities_of(const Json& show) {
  if (!show.is_object()) return std::nullopt;
  auto caps = show.find("capabilities");
  if (caps == show.end() || !caps->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& c : *caps)
    if (c.is_string()) out.push_back(c.get<std::string>());
  return out;
}

std::optional<bool> text_output(const std::optional<std::vector<std::string>>& capabilities,
                                const std::optional<std::string>& family) {
  // A list that is present settles the answer even when empty: ["embedding"] and [] both give
  // false, and the family isn't looked at.
  if (capabilities)
    return std::find(capabilities->begin(), capabilities->end(), "completion") !=
           capabilities->end();
  // The family can only rule text output out: "Nomic-BERT" gives false, while "llama" gives
  // nothing rather than true.
  if (family && text::ascii_lower(*family).find("bert") != std::string::npos) return false;
  return std::nullopt;
}

} // namespace ollama
