/*
 * Writes clock times as RFC 3339 text, reads such text back and hands out ids. Both writers share
 * one helper for the date and whole seconds in UTC and add their own fraction and zone; the reader
 * moves a single cursor through the text and gives nullopt at the first mismatch.
 */
#include "store/clock.h"

#include <array>
#include <chrono>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

#include "proc/temp.h"

namespace store {

namespace {

// "YYYY-MM-DDTHH:MM:SS" of the whole second of `t`, in UTC, then `rest`.
std::string utc_text(std::chrono::system_clock::time_point t, std::string_view rest) {
  using namespace std::chrono;
  // Floored, so half a second before 1970 falls in second -1 and the fraction added by the callers
  // stays positive.
  std::time_t seconds = system_clock::to_time_t(floor<std::chrono::seconds>(t));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, rest);
}

} // namespace

std::string now_rfc3339() {
  using namespace std::chrono;
  // Seconds and milliseconds come from this one reading, so they cannot disagree across a second's
  // edge. The fixed width lets the project list sort these texts by time.
  auto now = floor<milliseconds>(system_clock::now());
  auto millis = (now.time_since_epoch() % 1000ms).count();
  return utc_text(now, fmt::format(".{:03}Z", millis));
}

// The fraction takes the shortest of 0, 3, 6 or 9 digits that loses nothing: 120 ms gives ".120",
// 1500 µs gives ".001500", a whole second gives none.
std::string rfc3339_offset(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto nanos = duration_cast<nanoseconds>(t - floor<seconds>(t)).count();
  std::string fraction;
  if (nanos % 1'000'000 == 0 && nanos != 0)
    fraction = fmt::format(".{:03}", nanos / 1'000'000);
  else if (nanos % 1000 == 0 && nanos != 0)
    fraction = fmt::format(".{:06}", nanos / 1000);
  else if (nanos != 0)
    fraction = fmt::format(".{:09}", nanos);
  return utc_text(t, fraction + "+00:00");
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  std::size_t at = 0;
  // Reads exactly this many digits and moves the cursor only on success.
  auto number = [&](std::size_t digits) -> std::optional<int> {
    if (at + digits > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const char c = text[at + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    at += digits;
    return value;
  };
  auto expect = [&](std::string_view allowed) {
    if (at >= text.size() || allowed.find(text[at]) == std::string_view::npos) return false;
    ++at;
    return true;
  };
  auto y = number(4);
  if (!y || !expect("-")) return std::nullopt;
  auto mo = number(2);
  if (!mo || !expect("-")) return std::nullopt;
  auto d = number(2);
  if (!d || !expect("Tt ")) return std::nullopt;
  auto h = number(2);
  if (!h || !expect(":")) return std::nullopt;
  auto mi = number(2);
  if (!mi || !expect(":")) return std::nullopt;
  auto s = number(2);
  if (!s) return std::nullopt;
  const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)),
                            day(static_cast<unsigned>(*d))};
  // The calendar check refuses dates such as 2023-02-29. Second 60 is let through for leap seconds
  // and lands on the next minute's second 0.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  nanoseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    ++at;
    // The first digit is worth 100,000,000 ns, so ".25" adds 200,000,000 and 50,000,000. After
    // nine digits the scale is 0: further ones are read but add nothing.
    std::int64_t scale = 100'000'000;
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      fraction += nanoseconds((text[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  minutes offset{0};
  // Nothing is left to do here: expect has consumed the letter and the offset stays 0.
  if (expect("Zz")) {
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at++] == '-' ? -1 : 1;
    auto oh = number(2);
    if (!oh || !expect(":")) return std::nullopt;
    auto om = number(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // The sign covers hours and minutes alike: "-02:30" is -150 minutes.
    offset = minutes(sign * (*oh * 60 + *om));
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  const auto local = sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s);
  // Local time is ahead of UTC by the offset, so it is subtracted: 12:00+02:00 becomes 10:00 UTC.
  return time_point_cast<system_clock::duration>(local + fraction - offset);
}

std::string new_uuid() {
  return proc::temp::uuid();
}

} // namespace store
