// The strict and lenient readers on any bytes; what the strict reader accepts
// must write out and read back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "types/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = types::parse_strict(text)) {
    const std::string out = types::dump(*value);
    auto again = types::parse_strict(out);
    if (!again || types::dump(*again) != out) std::abort();
  }
  if (auto value = types::parse_lenient(text)) (void)types::dump(*value);
  if (auto value = types::parse_lenient<nlohmann::json>(text)) (void)value->dump();
  return 0;
}
