/*
 * Carries an image request to its back end and reduces the outcome to parsed JSON or one sentence
 * to show. send sets the limits, then sorts the result in stages: no reply, a success status whose
 * body must parse, or a failure status, which is worded by local_status_error for SdWebUi and by
 * cloud_status_error for the rest. Both look for a readable detail inside the error body before
 * falling back to the body itself. The Base64 and media type helpers at the end hold no state and
 * do not depend on send.
 */
#include "images/transport.h"

#include <chrono>
#include <optional>
#include <span>

#include <fmt/format.h>
#include <re2/re2.h>

#include "images/local.h"
#include "llm/errors.h"
#include "llm/redact.h"
#include "platform/updater.h"
#include "text/text.h"

namespace images {
namespace {

using namespace std::chrono_literals;

// The words must be in lower case, because cloud_status_error lowers the body before it searches.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words)
    if (text.find(word) != std::string_view::npos) return true;
  return false;
}

// "oom" as a whole word: a maximal run of Unicode letters and digits.
bool says_oom(std::string_view lowered) {
  // Compiled once, on the first call. "cuda_oom: 2 GB" matches, since "_" is neither a letter nor
  // a digit; "room" and "oom2" do not.
  static const RE2 word("(?:^|[^\\pL\\pN])oom(?:[^\\pL\\pN]|$)");
  return RE2::PartialMatch(lowered, word);
}

// Empty stands for "not a string" as well as "blank", so local_detail can move on to its next
// candidate in both cases.
std::string non_blank(const Json& value) {
  if (!value.is_string()) return {};
  return std::string(text::trim(value.get_ref<const std::string&>()));
}

// Tries the error shapes from most to least specific. With {"detail":[{"msg":"field required"}]}
// the first step finds an array, which non_blank turns into an empty text, and the pointer below
// then yields "field required". A body that is not a JSON object is used as it is, trimmed.
std::string local_detail(std::string_view body) {
  Json value = types::parse_or_discarded(body);
  if (value.is_object()) {
    if (auto it = value.find("detail"); it != value.end()) {
      if (auto text = non_blank(*it); !text.empty()) return text;
    }
    const Json::json_pointer first_msg("/detail/0/msg");
    if (value.contains(first_msg) && value.at(first_msg).is_string())
      return value.at(first_msg).get<std::string>();
    for (const char* key : {"errors", "error"})
      if (auto it = value.find(key); it != value.end())
        if (auto text = non_blank(*it); !text.empty()) return text;
  }
  return std::string(text::trim(body));
}

std::string local_status_error(const Target& target, int status, std::string_view body) {
  const std::string detail = text::valid_utf8(local_detail(body));
  const std::string lowered = text::ascii_lower(detail);
  const std::string_view name = target.provider_name;
  if (status == 404)
    return fmt::format("{} is running but has no image API at this address (HTTP 404). Check the "
                       "base URL; Stable Diffusion WebUI needs the --api option, Draw Things "
                       "needs API Server set to HTTP.",
                       name);
  // Tested before the status ranges, so that memory exhaustion gets its own advice whether the
  // server reports it as a 400 or a 500. Only 404 takes precedence.
  if (lowered.find("out of memory") != std::string::npos || says_oom(lowered))
    return fmt::format("{} ran out of memory: {}. Try a smaller aspect ratio or a lighter model.",
                       name, text::first_chars(detail, 200));
  if (status == 400 || status == 422)
    return fmt::format("{} rejected the request: {}", name, text::first_chars(detail, 300));
  if (status < 500)
    return fmt::format("{} answered HTTP {}: {}", name, status, text::first_chars(detail, 300));
  return fmt::format("{} hit an error while drawing (HTTP {}): {}", name, status,
                     text::first_chars(detail, 300));
}

std::string cloud_status_error(const Target& target, int status, std::string_view body,
                               std::optional<std::string_view> retry_after,
                               std::string_view model) {
  const std::string lowered = text::ascii_lower(body);
  const std::string_view name = target.provider_name;
  // Comes before any look at the status: a bad key answered with 400 would otherwise be worded as
  // a rejected request.
  if (contains_any(lowered, {"api key not valid", "api_key_invalid", "incorrect api key"}))
    return fmt::format("{} rejected the API key (HTTP {}). Check it in Settings > Providers.", name,
                       status);
  if (status == 400) {
    // Searches the whole lowered body, not just the extracted detail, so a marker in another
    // field, such as an error code, counts too. The safety words are tried before the
    // unsupported-model words, and so win when a body holds both.
    if (contains_any(lowered, {"safety", "content_policy", "moderation", "blocked"}))
      return fmt::format("{} blocked this request for safety reasons (HTTP 400). Try rephrasing "
                         "the prompt or using a different input image.",
                         name);
    const std::string detail = text::valid_utf8(extract_detail(body));
    // "modalit" is a stem that covers both "modality" and "modalities".
    if (contains_any(lowered, {"modalit", "does not support", "not supported", "invalid model"}))
      return fmt::format("{} says the model \"{}\" cannot do this (HTTP 400): {}", name, model,
                         text::first_chars(detail, 300));
    return fmt::format("{} rejected the request (HTTP 400): {}", name,
                       text::first_chars(detail, 300));
  }
  // Statuses other than 400 share the wording used for chat requests, which also receives the
  // retry-after value.
  return llm::http_error_message(name, static_cast<std::uint16_t>(status), body, retry_after,
                                 model);
}

bool visible_ascii(std::string_view text) {
  for (char c : text)
    if (!(c == '\t' || (c >= ' ' && c <= '~'))) return false;
  return true;
}

} // namespace

std::expected<Json, std::string> send(net::Client& client, net::Request request,
                                      const Target& target, std::string_view model) {
  const bool local = target.kind == Kind::SdWebUi;
  request.timeout = local ? std::chrono::milliseconds(1800s) : std::chrono::milliseconds(240s);
  // 256 MiB of Base64 text holds about 192 MiB of image bytes, as four characters carry three
  // bytes.
  request.max_body = std::size_t{256} << 20; // several Base64 images
  auto reply = client.send(request);
  if (!reply) {
    const net::Error& error = reply.error();
    // A failure inside the body means that the server had already begun to answer, so it is worded
    // before the branches for other network errors, for local and cloud targets alike.
    if (error.in_body)
      return std::unexpected(llm::redact(
          fmt::format("Reading {}'s reply failed: {}", target.provider_name, error.message),
          target.key));
    if (local)
      return std::unexpected(local_net_error(target.provider_name, target.base_url, error));
    return std::unexpected(llm::redact(llm::net_error(target.provider_name, error), target.key));
  }
  const int status = reply->status();
  if (status >= 200 && status <= 299) {
    Json value = types::parse_or_discarded(reply->body);
    // Discarded means that parsing failed, which is not the same as a JSON null. Any value that
    // parses is returned, so the caller still has to check its shape.
    if (value.is_discarded())
      return std::unexpected(
          fmt::format("{} sent a reply that is not JSON.", target.provider_name));
    return value;
  }
  if (local) return std::unexpected(local_status_error(target, status, reply->body));
  std::optional<std::string_view> retry_after = reply->head.header("retry-after");
  // A value with control or non-ASCII characters is treated as if the header were absent.
  if (retry_after && !visible_ascii(*retry_after)) retry_after.reset();
  return std::unexpected(
      llm::redact(cloud_status_error(target, status, reply->body, retry_after, model), target.key));
}

std::string extract_detail(std::string_view body) {
  Json value = types::parse_or_discarded(body);
  const Json::json_pointer pointer("/error/message");
  // The contains test must come first, because at() throws when the path does not exist.
  if (!value.is_discarded() && value.contains(pointer) && value.at(pointer).is_string())
    return value.at(pointer).get<std::string>();
  return std::string(text::trim(body));
}

std::expected<std::string, std::string> decode(std::string_view text) {
  auto fail = [] {
    return std::unexpected(std::string("The provider sent image data that could not be decoded."));
  };
  text = text::trim(text);
  // Whole groups of four keep the loop's reads in range. Empty text passes this test, skips the
  // loop and decodes to an empty string, not to an error.
  if (text.size() % 4 != 0) return fail();
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      // "=" counts as padding only in the third or fourth place of the last group. Anywhere else
      // it reaches value(), which answers -1, and the text is refused.
      if (c == '=' && last && k >= 2) {
        ++padding;
        v[k] = 0;
        continue;
      }
      if (padding > 0) return fail(); // data after "="
      v[k] = value(c);
      if (v[k] < 0) return fail();
    }
    // Four 6-bit values make one 24-bit block. "TWE=" gives 19, 22, 4 and 0, hence 0x4D6100, which
    // is written as the two bytes "Ma". "TWF=" would give 0x4D6140, whose low byte is not zero,
    // and is refused below.
    const std::uint32_t block =
        (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
        (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // Canonical: the bits under the padding are zero.
    if ((padding == 1 && (block & 0xFF) != 0) || (padding == 2 && (block & 0xFFFF) != 0))
      return fail();
    out.push_back(static_cast<char>(block >> 16));
    if (padding < 2) out.push_back(static_cast<char>((block >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(block & 0xFF));
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  return platform::updater::base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sniff(std::string_view bytes, std::string_view fallback) {
  // The hex escape ends at "P" because that is not a hex digit; a letter from A to F there would
  // be read as part of the escape.
  if (bytes.size() >= 4 && bytes.starts_with("\x89PNG")) return "image/png";
  if (bytes.size() >= 3 && bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  // Bytes 4 to 7 hold the RIFF length and are skipped; "WEBP" follows at 8. RIFF alone would also
  // match other formats, such as WAV.
  if (bytes.size() >= 13 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP")
    return "image/webp";
  // The bytes outrank the declared type, which counts only when no signature matched. It is then
  // returned unchanged.
  if (fallback.starts_with("image/")) return std::string(fallback);
  return "image/png";
}

} // namespace images
