// Reading streamed replies: the bounded, cancellable wait, the line splitter,
// and an HTTP exchange whose head and body chunks are awaited one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "net/http.h"
#include "ollama/cancel.h"

namespace ollama {

// How often a wait looks at its flag and its limit.
inline constexpr std::chrono::milliseconds kTick{200};
// The longest wait for a reply to begin, and for each next chunk of its body.
inline constexpr std::chrono::milliseconds kReplyLimit{300'000};
inline constexpr std::chrono::milliseconds kChunkLimit{300'000};

struct Limits {
  std::chrono::milliseconds reply = kReplyLimit;
  std::chrono::milliseconds chunk = kChunkLimit;
};
// The limits in force: the constants above unless a test shortened them.
Limits limits();

namespace for_tests {
// Replaces the limits for the whole process until reset; tests only.
void set_limits(Limits limits);
void reset_limits();
} // namespace for_tests

struct Cancelled {};
struct TimedOut {};
template <class T> using Waited = std::variant<T, Cancelled, TimedOut>;

// Awaits `poll`, a pending result: `poll(d)` waits up to `d` and gives the
// result once it is there. The flag is looked at before the first poll (a
// raised flag means the result is never asked for) and, with the limit, at
// every tick; the limit wins when both hold at one tick.
template <class Poll>
auto wait(Poll&& poll, const CancelFlag& flag, std::chrono::milliseconds limit)
    -> Waited<typename std::invoke_result_t<Poll&, std::chrono::milliseconds>::value_type> {
  const auto start = std::chrono::steady_clock::now();
  if (flag->load(std::memory_order_acquire)) return Cancelled{};
  for (;;) {
    if (auto result = poll(kTick)) return std::move(*result);
    if (std::chrono::steady_clock::now() - start >= limit) return TimedOut{};
    if (flag->load(std::memory_order_acquire)) return Cancelled{};
  }
}

// The longest line a streamed reply may send, and its text for messages.
inline constexpr std::size_t kMaxLine = std::size_t{64} << 20;
inline constexpr std::string_view kMaxLineText = "64 MiB";

// Splits a byte stream into lines at each line feed. Lines are decoded as
// UTF-8 (each invalid sequence becomes U+FFFD) and trimmed; empty lines are
// dropped. A character split between two pushes is decoded whole. A line
// longer than `kMaxLine` bytes overflows the buffer: its memory is given back
// and every later push gives nothing.
class LineBuf {
public:
  // The complete lines that `chunk` made available, in order.
  std::vector<std::string> push(std::string_view chunk);
  // The unterminated rest, if it holds any text; the buffer is then empty.
  std::optional<std::string> finish();
  bool overflowed() const { return overflowed_; }

private:
  // Adds bytes of the unfinished line; false once it is too long.
  bool keep(std::string_view bytes);

  std::string pending_;
  bool overflowed_ = false;
};

// One HTTP exchange run on a thread of its own, started by the first poll.
// Its head is awaited first, then its body part by part. The body is handed
// over as it arrives and at most `kMaxBuffered` bytes wait unread, so memory
// stays flat however long the reply. Destroying the exchange abandons it.
class Exchange {
public:
  struct End {};
  // A chunk of the body, its end, or a read failure.
  using Part = std::variant<std::string, End, net::Error>;

  static constexpr std::size_t kMaxBuffered = 1 << 20;

  Exchange(std::shared_ptr<net::Client> client, net::Request request);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // The reply's head, or the failure of the request.
  std::optional<std::expected<net::Head, net::Error>> poll_head(std::chrono::milliseconds up_to);
  std::optional<Part> poll_part(std::chrono::milliseconds up_to);

  // Pollers for `wait`.
  auto head() {
    return [this](std::chrono::milliseconds d) { return poll_head(d); };
  }
  auto part() {
    return [this](std::chrono::milliseconds d) { return poll_part(d); };
  }

private:
  using Item = std::variant<net::Head, std::string, End, net::Error>;
  void run();
  bool deliver(Item item);
  std::optional<Item> take(std::chrono::milliseconds up_to);

  std::shared_ptr<net::Client> client_;
  net::Request request_;
  std::atomic<bool> abandoned_ = false;
  std::mutex mutex_;
  std::condition_variable ready_;   // an item arrived
  std::condition_variable drained_; // room for more body
  std::deque<Item> items_;
  std::size_t buffered_ = 0;
  std::thread thread_;
};

// How reading a successful body line by line ended.
enum class BodyEnd {
  Stopped,   // the line handler asked to stop
  Ended,     // the body ended; the caller takes the splitter's remainder
  Cancelled, // the flag was raised
  TimedOut,  // no chunk within the chunk limit
  Failed,    // reading failed; see `error`
  TooLong,   // a line was longer than `kMaxLine`
};
struct BodyRead {
  BodyEnd end = BodyEnd::Ended;
  net::Error error = {};
};

// Awaits each next chunk (the chunk limit counted afresh for each) and hands
// every complete line to `on_line`, in order, until it returns true.
BodyRead read_lines(Exchange& exchange, const CancelFlag& flag, LineBuf& lines,
                    const std::function<bool(std::string&)>& on_line);

// The body of an unsuccessful reply, for its error text: empty when it cannot
// be read in time, nothing when the flag was raised meanwhile. At most
// `kMaxErrorBody` bytes are kept.
inline constexpr std::size_t kMaxErrorBody = 64 * 1024;
std::optional<std::string> read_error_body(Exchange& exchange, const CancelFlag& flag);

} // namespace ollama
