// Server-sent event bodies: each event's data on one "data:" line followed by
// a blank line, and a comment line ":" whenever the stream has been silent
// for the keep-alive period (counted again from every event and comment).
// Events that are ready together go out in one piece, so a fast source is
// not held to one write per event.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/server.h"

namespace rt {
class Runtime;
}

namespace http {

// Where the events come from.
class EventSource {
public:
  virtual ~EventSource() = default;
  // Calls `ready` exactly once, from any thread: the next event's data (a
  // text without line breaks), or nothing when the stream ends. The source
  // may be destroyed while a call is pending; `ready` then does nothing.
  virtual void next(std::move_only_function<void(std::optional<std::string>)> ready) = 0;
  // Appends to `piece`, as `event_text` writes them, the events that are
  // ready now, until it holds at least `limit` bytes; called right after
  // `next` handed out an event. Sources that queue nothing append nothing.
  virtual void append_ready(std::string& piece, std::size_t limit) {
    (void)piece;
    (void)limit;
  }
};

// A body that sends `source`'s events, with keep-alive comments from the
// runtime's timers. The body owns the source.
std::unique_ptr<Stream>
event_stream(rt::Runtime& runtime, std::unique_ptr<EventSource> source,
             std::chrono::milliseconds keep_alive = std::chrono::seconds(15));

// "data: {data}\n\n"
std::string event_text(std::string_view data);

} // namespace http
