/*
 * Reads newline-ended messages from one descriptor, gives each to a handler and writes the replies
 * to another, strictly one after the other on the calling thread. The reader caps how much of a
 * line it gathers, so an endless line cannot grow memory; the serving loop tells a cut line from a
 * whole one by its missing line feed.
 */
#include "shell/line_loop.h"

#include <cerrno>
#include <vector>

#include <unistd.h>

#include "text/text.h"

namespace shell {
namespace {

// A small buffered reader over a file descriptor; reads never look past what
// the caller asked for beyond the buffer it already holds.
class Reader {
public:
  explicit Reader(int fd) : fd_(fd), buffer_(kDiscardChunk) {}

  // Appends to `out` up to and including the next line feed, at most `limit`
  // bytes. False on a read error.
  bool read_line(std::string& out, std::size_t limit) {
    while (out.size() < limit) {
      // End of input is not an error: it returns true with whatever was gathered, so a last line
      // without a line feed still counts, and an empty `out` means nothing is left.
      if (pos_ == end_ && !fill()) return !error_;
      const std::size_t want = std::min(limit - out.size(), end_ - pos_);
      const char* begin = buffer_.data() + pos_;
      const std::size_t nl = text::find_newline({begin, want});
      const bool found = nl != std::string_view::npos;
      const std::size_t take = found ? nl + 1 : want;
      out.append(begin, take);
      pos_ += take;
      if (found) return true;
    }
    // The limit was reached without a line feed; the rest of the line stays unread for the next
    // call.
    return true;
  }

private:
  bool fill() {
    pos_ = end_ = 0;
    while (true) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n > 0) {
        end_ = static_cast<std::size_t>(n);
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      error_ = n < 0;
      return false;
    }
  }

  int fd_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0, end_ = 0;
  bool error_ = false;
};

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool send(int fd, std::string reply) {
  reply.push_back('\n');
  return write_all(fd, reply);
}

bool blank(std::string_view s) {
  return text::ascii_trim(s).empty();
}

} // namespace

void serve_lines(int in_fd, int out_fd, const LineHandler& handle) {
  Reader reader(in_fd);
  while (true) {
    std::string line;
    // The extra byte leaves room for the line feed: 1,048,576 bytes plus a line feed pass, while
    // 1,048,577 bytes without one are refused below.
    if (!reader.read_line(line, kMaxLine + 1) || line.empty()) return;
    if (line.size() > kMaxLine && line.back() != '\n') {
      std::string rest;
      rest.reserve(kDiscardChunk);
      while (true) {
        rest.clear();
        // Drops the refused line up to its line feed, so that its tail is not taken for a new
        // message.
        if (!reader.read_line(rest, kDiscardChunk) || rest.empty() || rest.back() == '\n') break;
      }
      if (!send(out_fd, std::string(kTooLargeReply))) return;
      continue;
    }
    const std::string text = text::valid_utf8(line);
    if (blank(text)) continue;
    if (auto reply = handle(text)) {
      if (!send(out_fd, std::move(*reply))) return;
    }
  }
}

} // namespace shell
