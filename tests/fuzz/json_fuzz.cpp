// The strict and lenient readers on any bytes; what the strict reader accepts
// must write out and read back to the same text, and the strict reader's quick
// pass must give the full reader's value wherever it gives one.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "types/json.h"
#include "types/json_fast.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto quick = types::detail::parse_fast(text)) {
    auto full = types::detail::parse_strict_full(text);
    if (!full || types::dump(*full) != types::dump(*quick)) std::abort();
  }
  if (auto value = types::parse_strict(text)) {
    const std::string out = types::dump(*value);
    auto again = types::parse_strict(out);
    if (!again || types::dump(*again) != out) std::abort();
  }
  if (auto value = types::parse_lenient(text)) (void)types::dump(*value);
  if (auto value = types::parse_lenient<nlohmann::json>(text)) (void)value->dump();
  return 0;
}
