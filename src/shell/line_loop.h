// Line framing of the tool-server mode: one message per input line of at
// most 1,048,576 bytes, one reply per output line, flushed at once.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

inline constexpr std::size_t kMaxLine = 1'048'576;
inline constexpr std::size_t kDiscardChunk = 65'536;
inline constexpr std::string_view kTooLargeReply =
    R"({"error":{"code":-32600,"message":"Request too large."},"id":null,"jsonrpc":"2.0"})";

using LineHandler = std::function<std::optional<std::string>(std::string_view line)>;

// Serves lines from `in_fd` until end of input, a read error, or a failed
// write to `out_fd`. Blank lines are skipped; invalid UTF-8 becomes U+FFFD.
void serve_lines(int in_fd, int out_fd, const LineHandler& handle);

} // namespace shell
