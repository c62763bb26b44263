// Cloud chat streams: the data lines of server-sent events and the
// chat-completion chunks they carry, turned into chat events and metrics.
//
// The parser does no input or output; the engine feeds it payloads in
// arrival order and sends the events it gives, in the order given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/stream_fields.h"
#include "types/chat.h"

namespace llm {

// The data payload of one line: the text after "data:" (less one leading
// space), trimmed; nothing for comments and other fields.
std::optional<std::string_view> sse_data(std::string_view line);

class SseChatParser {
public:
  // `provider` prefixes error messages; creation is the start of the metrics.
  explicit SseChatParser(std::string provider, Now now = steady_now);

  std::vector<types::ChatEvent> feed(std::string_view payload);
  types::ChatMetrics metrics() const;
  // The final metrics when the body ended after a finish reason; nothing
  // after the end marker, after an error, or without a finish reason.
  std::optional<types::ChatMetrics> finish_eof();

  bool done() const { return done_; }
  bool errored() const { return errored_; }

private:
  std::string provider_;
  Now now_;
  Instant start_;
  std::optional<Instant> first_output_;
  std::optional<std::uint64_t> first_token_ms_;
  std::uint64_t content_pieces_ = 0;
  std::optional<std::uint64_t> completion_tokens_;
  std::optional<std::uint64_t> prompt_tokens_;
  std::optional<std::uint64_t> cached_tokens_;
  std::optional<double> cost_;
  bool finished_ = false;
  bool done_ = false;
  bool errored_ = false;
};

} // namespace llm
