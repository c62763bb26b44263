// The local model server's chat stream: one JSON object per line, turned
// into chat events and metrics. No input or output of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "llm/stream_fields.h"
#include "types/chat.h"

namespace ollama {

class ChatParser {
public:
  // Creation is the start of the metrics.
  explicit ChatParser(llm::Now now = llm::steady_now);

  std::vector<types::ChatEvent> feed_line(std::string_view line);
  // The metrics so far, for a stream that was cancelled.
  types::ChatMetrics partial_metrics() const;

  bool done() const { return done_; }
  bool errored() const { return errored_; }

private:
  llm::Now now_;
  llm::Instant start_;
  std::optional<llm::Instant> first_token_;
  std::optional<std::uint64_t> first_token_ms_;
  std::uint64_t content_pieces_ = 0;
  bool done_ = false;
  bool errored_ = false;
};

} // namespace ollama
