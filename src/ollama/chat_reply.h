// The body of a successful streamed chat reply, shared by the local and the
// cloud half: lines to the half's handler, and the end of the reply however
// the body ends.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "ollama/stream.h"

namespace ollama {

struct ReplyHandlers {
  // Handles one line; true once the reply has ended (final line or error).
  std::function<bool(std::string_view)> line;
  // At the end of the body, after the remainder: true when the reply is
  // complete; otherwise the reply fails as cut short.
  std::function<bool()> at_end;
  std::function<void()> cancelled;
  std::function<void(const std::string&)> fail;
};

// `model_label` names what stopped responding; `peer` names who closed or
// dropped the connection.
void read_reply(Exchange& exchange, const CancelFlag& flag, std::string_view model_label,
                std::string_view peer, const ReplyHandlers& handlers);

} // namespace ollama
