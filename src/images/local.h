// The local image server (a Stable Diffusion WebUI-style HTTP API, preset
// "sdwebui"): its model list and its status probe.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http.h"
#include "providers/config.h"
#include "types/image_records.h"
#include "types/json.h"

namespace images {

using Json = types::Json;

// (model id, label) pairs of an sd-models reply; nothing unless an array.
std::vector<std::pair<std::string, std::string>> parse_sd_models(const Json& value);

// One image-model row of a local server's model.
types::ImageModel local_model(const types::ProviderConfig& provider, std::string model,
                              std::string label);

// The transport-failure sentence for a local image server at `base`.
std::string local_net_error(std::string_view name, std::string_view base, const net::Error& error);

// The same for the short (4 s) probes, whose time-out is worded apart.
std::string local_probe_error(std::string_view name, std::string_view base,
                              const net::Error& error);

// The server's models, falling back to its current checkpoint; each request
// is limited to 4 s. Blocks its thread.
std::expected<std::vector<types::ImageModel>, std::string>
local_models(net::Client& client, const types::ProviderConfig& provider);

// Whether the listing works and how many models it finds; never fails.
types::LocalImageStatus local_status(net::Client& client, const types::ProviderConfig& provider);

} // namespace images
