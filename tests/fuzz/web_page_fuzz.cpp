// Fetched pages and the addresses in them: the address parser on any text,
// which must read its own serialisation back unchanged, joins onto a base,
// and the page-to-text conversion.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/web/web_tool.h"
#include "net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const net::Url base = *net::parse_url("http://example.com/a/b?q#f");
  for (const net::Url* against : {static_cast<const net::Url*>(nullptr), &base}) {
    if (auto url = net::parse_url(text, against)) {
      const std::string href = url->href();
      auto again = net::parse_url(href);
      if (!again || again->href() != href) std::abort();
    }
  }
  (void)agent::web_tool::decode_entities(text);
  (void)agent::web_tool::html_to_text(text, base);
  return 0;
}
