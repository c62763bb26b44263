// Fuzz target of the document readers that parse outside text: RTF, the
// office XML of DOCX and ODT, and HTML. The first byte picks the reader. Every
// reader must return (never crash or hang) and give valid UTF-8; RTF and HTML
// fed in pieces must read as the whole source does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <utf8.h>

#include "library/extract.h"
#include "library/rtf.h"
#include "library/stream.h"

namespace {

// The source fed in pieces whose size the first byte picks.
std::string streamed(library::extract::Stripper::Kind kind, std::string_view text,
                     std::uint8_t seed) {
  library::extract::Stripper stripper(kind, library::extract::kCharBudget);
  const std::size_t piece = 1 + seed % 13;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    std::size_t end = std::min(text.size(), at + piece);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
      ++end; // pieces hold whole characters, as the decoder gives them
    stripper.feed(text.substr(at, end - at));
    at = end - piece;
  }
  return stripper.finish();
}

// Shows the input whose pieces read otherwise, then stops.
[[noreturn]] void differs(const std::string& text) {
  std::fprintf(stderr, "read in pieces, this differs from the whole: %s\n", text.c_str());
  std::abort();
}

} // namespace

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
    if (library::extract::tidy(out) !=
        streamed(library::extract::Stripper::Kind::Rtf, text, data[0]))
      differs(text);
    break;
  case 1:
    out = library::extract::docx_text(input).value_or("");
    break;
  case 2:
    out = library::extract::odt_text(input).value_or("");
    break;
  default:
    out = library::extract::html_text(text);
    if (out != streamed(library::extract::Stripper::Kind::Html, text, data[0])) differs(text);
    break;
  }
  if (!utf8::is_valid(out.begin(), out.end())) std::abort();
  return 0;
}
