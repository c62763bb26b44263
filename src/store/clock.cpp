#include "store/clock.h"

#include <array>
#include <chrono>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace store {

namespace {

// "YYYY-MM-DDTHH:MM:SS" of the whole second of `t`, in UTC, then `rest`.
std::string utc_text(std::chrono::system_clock::time_point t, std::string_view rest) {
  using namespace std::chrono;
  std::time_t seconds = system_clock::to_time_t(floor<std::chrono::seconds>(t));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, rest);
}

} // namespace

std::string now_rfc3339() {
  using namespace std::chrono;
  auto now = floor<milliseconds>(system_clock::now());
  auto millis = (now.time_since_epoch() % 1000ms).count();
  return utc_text(now, fmt::format(".{:03}Z", millis));
}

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

std::string new_uuid() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    throw std::runtime_error("the system random source failed");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                     "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                     b[12], b[13], b[14], b[15]);
}

} // namespace store
