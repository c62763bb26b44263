// Fuzz target of the document readers that parse outside text: RTF, the
// office XML of DOCX and ODT, and HTML. The first byte picks the reader. Every
// reader must return (never crash or hang) and give valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <utf8.h>

#include "library/extract.h"
#include "library/rtf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The readers get decoded text, as extraction hands it over.
  std::string text;
  utf8::replace_invalid(input.begin(), input.end(), std::back_inserter(text), 0xFFFD);
  std::string out;
  switch (data[0] % 4) {
  case 0:
    out = library::extract::rtf(text);
    break;
  case 1:
    out = library::extract::docx_text(input).value_or("");
    break;
  case 2:
    out = library::extract::odt_text(input).value_or("");
    break;
  default:
    out = library::extract::html_text(text);
    break;
  }
  if (!utf8::is_valid(out.begin(), out.end())) std::abort();
  return 0;
}
