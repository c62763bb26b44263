// The transport of image requests: time limits, failure sentences, and the
// small decoders the image paths share.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "images/target.h"
#include "net/http.h"
#include "types/json.h"

namespace images {

using Json = types::Json;

// Sends `request` with the target's time limit (1800 s local, 240 s cloud)
// and answers the reply's JSON or one sentence; cloud sentences are redacted
// of the key. Blocks its thread; shares nothing between calls.
std::expected<Json, std::string> send(net::Client& client, net::Request request,
                                      const Target& target, std::string_view model);

// The detail text of a cloud error body: "/error/message", else the body trimmed.
std::string extract_detail(std::string_view body);

// Strict standard Base64 (canonical padding, nothing outside the alphabet
// between the trimmed ends).
std::expected<std::string, std::string> decode(std::string_view text);

// Standard Base64 with padding, no line breaks.
std::string encode_base64(std::string_view bytes);

// The media type of image bytes, by their first bytes, else `fallback` when it
// is an image type, else "image/png".
std::string sniff(std::string_view bytes, std::string_view fallback);

} // namespace images
