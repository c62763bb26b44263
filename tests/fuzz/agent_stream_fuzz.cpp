// External agents' output lines, redacted and fed to the stream parser of
// the harness that the first byte chooses, then flushed as at a run's end.
#include <cstdint>
#include <string_view>

#include "agent/cli/git.h"
#include "agent/cli/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto harness = static_cast<types::Harness>(1 + data[0] % 7);
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  agent::cli::StreamParser parser(harness, (data[0] & 0x80) != 0, "/proj");
  while (!body.empty()) {
    const std::size_t end = std::min(body.find('\n'), body.size());
    (void)parser.feed(agent::cli::redact(body.substr(0, end)));
    parser.usage.clear();
    body.remove_prefix(std::min(end + 1, body.size()));
  }
  agent::cli::Events events;
  parser.flush_text(events);
  return 0;
}
