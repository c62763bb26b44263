// The RTF reader: one forward scan that keeps an RTF document's visible text,
// paragraph and cell breaks and typographic characters, and skips the groups
// of fonts, styles, pictures, headers, metadata and other machinery.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace library::extract {

// Plain text of an RTF source (already decoded to UTF-8); never fails. The
// caller tidies the result.
std::string rtf(std::string_view source);

// The same reader fed a piece at a time: open groups keep their state, and a
// control word or escape that a piece's end cuts waits for the next piece.
// Each feed gives the text read so far; `last` marks the final piece.
class RtfStream {
public:
  RtfStream();
  ~RtfStream();
  std::string feed(std::string_view source, bool last = false);

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace library::extract
