#include "remote/server/error.h"

#include <re2/re2.h>

#include "http/routes.h"
#include "llm/redact.h"

namespace remote::server {

ApiError ApiError::make(std::uint16_t status, std::string_view text) {
  return ApiError{.message = redact_paths(llm::redact(text)), .status = status};
}

std::string redact_paths(std::string_view text) {
  // `\s` and `\w` as Unicode classes: white space; letters, marks, digits and "_".
  static const RE2 pattern(R"((^|[\pZ\t\n\x0B\f\r\x{85}'"(=])((?:/[\pL\pM\p{Nd}_.@~+-]+){2,}))");
  if (!pattern.ok()) std::abort(); // "static pattern": the text above is fixed
  std::string out;
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece groups[3];
  std::size_t at = 0;
  // Matching with the whole text as context keeps "^" at its very start.
  while (at < text.size() && pattern.Match(whole, at, text.size(), RE2::UNANCHORED, groups, 3)) {
    const std::size_t begin = static_cast<std::size_t>(groups[0].data() - text.data());
    out.append(text.substr(at, begin - at));
    out.append(groups[1].data(), groups[1].size());
    std::string_view path(groups[2].data(), groups[2].size());
    out += "\u2026/";
    out += path.substr(path.rfind('/') + 1);
    at = begin + groups[0].size();
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

http::Response json_response(unsigned status, const types::Json& value) {
  return http::text_response(status, "application/json", types::dump(value));
}

http::Response error_response(const ApiError& error) {
  types::Json body = types::Json::object();
  body["error"] = error.message;
  return json_response(error.status, body);
}

http::Response result_response(const std::expected<types::Json, ApiError>& result) {
  return result ? json_response(200, *result) : error_response(result.error());
}

} // namespace remote::server
