/*
 * Builds the user-facing sentences for failed requests, either from a network error or from an
 * HTTP status and body.
 */
#include "ollama/errors.h"

#include <fmt/format.h>

#include "text/text.h"
#include "types/json.h"

namespace ollama {

std::string connect_failed(std::string_view endpoint) {
  return fmt::format("Could not connect to Ollama at {}. Is it running?", endpoint);
}

std::string timed_out(std::string_view endpoint) {
  return fmt::format("Ollama at {} did not respond in time.", endpoint);
}

std::string request_failed(std::string_view cause) {
  return fmt::format("Ollama request failed: {}", cause);
}

std::string network_error(std::string_view endpoint, const net::Error& error) {
  // Connect is tested first, so a connection attempt that also timed out gets the "Is it running?"
  // sentence.
  if (error.kind == net::ErrorKind::Connect) return connect_failed(endpoint);
  if (error.timed_out) return timed_out(endpoint);
  return request_failed(error.message);
}

std::string http_err(int status, std::string_view body) {
  const auto parsed = types::parse_or_discarded(body);
  std::string detail;
  // The order matters: on a const JSON object, indexing a missing key is undefined. Without a
  // string "error", up to 300 characters of the body serve as the detail.
  if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string())
    detail = parsed["error"].get<std::string>();
  else
    detail = std::string(text::first_chars(text::valid_utf8(text::trim(body)), 300));
  if (detail.empty()) return fmt::format("Ollama returned HTTP {}", net::status_text(status));
  return fmt::format("Ollama: {} (HTTP {})", detail, net::status_text(status));
}

} // namespace ollama
