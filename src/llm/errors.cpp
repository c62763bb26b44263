/*
 * Turns transport failures and HTTP error replies into one sentence that can be shown to the user.
 * For a reply, the provider's own explanation is dug out of the body, cut to 300 characters and
 * attached to wording chosen by the status code. The texts may quote the body or the transport
 * error as received, so masking secrets is left to the callers.
 */
#include "llm/errors.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "text/text.h"
#include "types/json.h"

namespace llm {
namespace {

using Json = types::Json;

// The pointer leads into `j` and must not outlive it.
const std::string* string_at(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

const Json* member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// Tries the known error shapes from the most specific to the least: {"error": {"message": "x"}},
// {"error": "x"}, {"message": "x"}, then [{"error": {"message": "x"}}]. If none fits, the trimmed
// body itself is the detail. An empty message still counts as found and leaves the sentence
// without a detail.
std::string detail_of(const Json& body, std::string_view text) {
  if (const Json* error = member(body, "error"))
    if (const std::string* m = string_at(*error, "message")) return *m;
  if (const std::string* e = string_at(body, "error")) return *e;
  if (const std::string* m = string_at(body, "message")) return *m;
  if (body.is_array() && !body.empty())
    if (const Json* error = member(body.front(), "error"))
      if (const std::string* m = string_at(*error, "message")) return *m;
  return text::valid_utf8(text::trim(text));
}

// The whole body is searched as well, because `detail` has been cut and may have lost the telling
// word. Words match inside longer ones, so "credits" is found by "credit".
bool mentions_billing(std::string_view body, std::string_view detail) {
  const std::string lowered = text::ascii_lower(fmt::format("{} {}", body, detail));
  for (std::string_view word : {"insufficient", "balance", "credit", "quota", "billing"})
    if (lowered.find(word) != std::string::npos) return true;
  return false;
}

// " Retry after {n} s." for a Retry-After of whole seconds, else nothing.
std::string retry_text(std::optional<std::string_view> retry_after) {
  if (!retry_after) return {};
  std::string_view v = text::trim(*retry_after);
  // from_chars accepts no plus sign, so "+5" is reduced to "5" first.
  if (v.starts_with('+')) v.remove_prefix(1);
  // The header may also hold an HTTP date; that, like "-5" or "1.5", gives no hint.
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return {};
  std::uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  // Digits alone can still exceed 64 bits, and then the hint is dropped.
  if (ec != std::errc() || end != v.data() + v.size()) return {};
  return fmt::format(" Retry after {} s.", seconds);
}

} // namespace

std::string net_error(std::string_view name, const net::Error& error) {
  // Comes before the time-out test, so a connection attempt that timed out reads as a failure to
  // connect.
  if (error.kind == net::ErrorKind::Connect)
    return fmt::format(
        "Could not connect to {} ({}). Check your internet connection and the base URL.", name,
        error.cause);
  if (error.timed_out) return fmt::format("{} did not respond in time.", name);
  std::string_view description = error.message;
  // Cuts the URL off the end of the message. Without " for url", find gives npos and substr keeps
  // the whole text.
  description = description.substr(0, description.find(" for url"));
  return fmt::format("Request to {} failed: {}", name, description);
}

std::string http_error_message(std::string_view name, std::uint16_t status, std::string_view body,
                               std::optional<std::string_view> retry_after,
                               std::string_view model) {
  const Json parsed = types::parse_or_discarded(body);
  // A body that is not JSON is replaced by a null value, on which each lookup misses, so its plain
  // text becomes the detail.
  const std::string detail(
      text::first_chars(detail_of(parsed.is_discarded() ? Json() : parsed, body), 300));
  // The leading space belongs to the suffix, so a sentence without a detail ends cleanly.
  const std::string suffix = detail.empty() ? "" : fmt::format(" ({})", detail);
  switch (status) {
  case 401:
    return fmt::format(
        "{} rejected the API key (HTTP 401). Check it in Settings > Cloud providers.{}", name,
        suffix);
  case 402:
    return fmt::format("{} says the account has insufficient balance or credits (HTTP 402). Top it "
                       "up on the provider's billing page.{}",
                       name, suffix);
  case 403:
    return fmt::format(
        "{} refused the request (HTTP 403): the key may lack access to this model or region.{}",
        name, suffix);
  case 404: {
    // Both forms end in a space because the format string puts "(HTTP 404)" directly after them.
    const std::string what =
        model.empty() ? std::string("that endpoint ") : fmt::format("the model \"{}\" ", model);
    return fmt::format("{} could not find {}(HTTP 404). Check the model name and base URL.{}", name,
                       what, suffix);
  }
  case 429:
    // Providers use 429 both for an empty account and for too many requests. Waiting does not help
    // with the first, so its sentence carries no retry hint.
    if (mentions_billing(body, detail))
      return fmt::format("{} says the quota or balance is used up (HTTP 429).{}", name, suffix);
    return fmt::format("{} rate limit reached (HTTP 429).{}{}", name, retry_text(retry_after),
                       suffix);
  default:
    break;
  }
  if (status >= 500 && status <= 599)
    return fmt::format("{} had a server error (HTTP {}); try again shortly.{}", name, status,
                       suffix);
  if (detail.empty()) return fmt::format("{}: (HTTP {})", name, status);
  return fmt::format("{}: {} (HTTP {})", name, detail, status);
}

} // namespace llm
