// The sentences for failed calls to cloud providers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace llm {

// A transport failure of a request to the service `name`.
std::string net_error(std::string_view name, const net::Error& error);

// A reply whose status is not a success; `model` is empty when the request
// was not about a model.
std::string http_error_message(std::string_view name, std::uint16_t status, std::string_view body,
                               std::optional<std::string_view> retry_after, std::string_view model);

} // namespace llm
