// Streamed replies cut into chunks anywhere: the line splitter, then the
// server-sent-events parser and the local server's chat and download lines.
// The first byte of the input chooses the chunk size.
#include <cstdint>
#include <string_view>

#include "llm/sse.h"
#include "ollama/chat_parser.h"
#include "ollama/pull.h"
#include "ollama/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  ollama::LineBuf lines;
  llm::SseChatParser sse("Fuzz");
  ollama::ChatParser local;
  auto take = [&](std::string_view line) {
    if (auto payload = llm::sse_data(line)) (void)sse.feed(*payload);
    (void)local.feed_line(line);
    (void)ollama::parse_pull_line(line);
  };
  while (!body.empty()) {
    const std::string_view piece = body.substr(0, chunk);
    body.remove_prefix(piece.size());
    for (const std::string& line : lines.push(piece))
      take(line);
  }
  if (auto rest = lines.finish()) take(*rest);
  (void)sse.finish_eof();
  (void)local.partial_metrics();
  return 0;
}
