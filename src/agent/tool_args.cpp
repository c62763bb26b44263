// Reading a tool call's arguments.
#include <charconv>
#include <cmath>
#include <limits>

#include "agent/tools.h"
#include "text/text.h"

namespace agent::tools {

// A non-object, a missing key and a non-string value all give "", just like an empty string
// argument.
std::string text_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::int64_t> int_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Tested before the signed case, because `is_number_integer` also accepts unsigned values and
  // reading one above `kMax` as signed would wrap.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    // Drops the fraction toward zero: -2.7 gives -2.
    const double v = std::trunc(it->get<double>());
    if (std::isnan(v)) return 0;
    // As a double this literal rounds up to 2^63, so `>=` stops the first value whose cast would
    // be undefined.
    if (v >= 9223372036854775807.0) return kMax;
    if (v <= -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_string()) {
    std::string_view s = text::trim(it->get_ref<const std::string&>());
    // `from_chars` takes a minus sign but no plus.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The whole text must be one number in range: "12" gives 12, "12px" and "3.5" nothing.
    if (ec != std::errc() || end != s.data() + s.size() || s == "-") return std::nullopt;
    return value;
  }
  return std::nullopt;
}

} // namespace agent::tools
