// Failures that the phone server answers: a status and a cleaned message,
// sent as {"error": message}. Messages are cleaned when the error is made:
// bearer tokens masked, absolute paths of the computer cut to "…/" and their
// last component.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "http/server.h"
#include "types/json.h"

namespace remote::server {

struct ApiError {
  std::string message;
  std::uint16_t status = 500;

  // The message becomes `redact_paths(llm::redact(text))`.
  static ApiError make(std::uint16_t status, std::string_view text);
};

// Every absolute path of two or more components, after the start of the
// text, white space, a quote, "(" or "=", becomes "…/" and its last component.
std::string redact_paths(std::string_view text);

// JSON with Content-Type and Content-Length.
http::Response json_response(unsigned status, const types::Json& value);
http::Response error_response(const ApiError& error);
// A handler's result: 200 with the value, or the error.
http::Response result_response(const std::expected<types::Json, ApiError>& result);

} // namespace remote::server
