// The sentences for failed requests to the local model server.
#pragma once

#include <string>
#include <string_view>

#include "net/http.h"

namespace ollama {

// "Could not connect to Ollama at {endpoint}. Is it running?"
std::string connect_failed(std::string_view endpoint);
// "Ollama at {endpoint} did not respond in time."
std::string timed_out(std::string_view endpoint);
// "Ollama request failed: {cause}"
std::string request_failed(std::string_view cause);
// One of the three above, tested in that order.
std::string network_error(std::string_view endpoint, const net::Error& error);

// A reply whose status lies outside 200 to 299: "Ollama: {detail} (HTTP {status})",
// or "Ollama returned HTTP {status}" without a detail.
std::string http_err(int status, std::string_view body);

} // namespace ollama
