/*
 * Turns a blocking HTTP request into a reply that can be awaited in short steps. Exchange runs the
 * request on its own thread, which queues the head, the body chunks and a final end or error; the
 * consumer takes them through poll_head first and poll_part after it. The two read loops wrap
 * those polls in wait, so cancellation and the chunk limit are noticed between chunks. LineBuf
 * carries an unfinished line from one chunk to the next.
 */
#include "ollama/stream.h"

#include <algorithm>
#include <atomic>

#include "text/text.h"

namespace ollama {
namespace {

// Past this an unfinished line's buffer is no longer grown step by step.
constexpr std::size_t kLongLine = std::size_t{1} << 20;

// Atomic because a test may change the limits while other threads read them. The two values are
// loaded separately, so a reader may see one changed before the other.
std::atomic<std::int64_t> reply_limit_ms{kReplyLimit.count()};
std::atomic<std::int64_t> chunk_limit_ms{kChunkLimit.count()};

std::optional<std::string> decoded_line(std::string_view bytes) {
  std::string text;
  if (text::is_utf8(bytes)) {
    text.assign(text::trim(bytes));
  } else {
    text.assign(text::trim(text::valid_utf8(bytes)));
  }
  if (text.empty()) return std::nullopt;
  return text;
}

} // namespace

Limits limits() {
  return {.reply = std::chrono::milliseconds(reply_limit_ms.load()),
          .chunk = std::chrono::milliseconds(chunk_limit_ms.load())};
}

namespace for_tests {
void set_limits(Limits limits) {
  reply_limit_ms = limits.reply.count();
  chunk_limit_ms = limits.chunk.count();
}
void reset_limits() {
  set_limits({});
}
} // namespace for_tests

// Expects at most one line feed, and that at the end. A line of exactly kMaxLine bytes plus its
// line feed still fits, hence the + 1 in the reservation below.
bool LineBuf::keep(std::string_view bytes) {
  // The line feed does not count towards the limit.
  const std::size_t text = bytes.ends_with('\n') ? bytes.size() - 1 : bytes.size();
  if (pending_.size() + text > kMaxLine) {
    overflowed_ = true;
    std::string().swap(pending_);
    return false;
  }
  // A long line gets the whole limit at once: growing by doubling would copy
  // it, holding old and new buffers together, and overshoot the limit.
  if (pending_.size() + bytes.size() > kLongLine && pending_.capacity() < kMaxLine + 1)
    pending_.reserve(kMaxLine + 1);
  pending_.append(bytes);
  return true;
}

// Pushing "ab" and then "c\nd\ne" gives nothing first, then "abc" and "d", with "e" left pending.
// Lines completed before one that is too long are still returned, so the caller should use them
// before it checks overflowed().
std::vector<std::string> LineBuf::push(std::string_view chunk) {
  std::vector<std::string> lines;
  if (overflowed_) return lines;
  std::size_t newline = chunk.find('\n');
  if (newline == std::string_view::npos) {
    keep(chunk);
    return lines;
  }
  // The first line may have begun in an earlier push; the others lie in `chunk`.
  if (!keep(chunk.substr(0, newline + 1))) return lines;
  if (auto line = decoded_line(pending_)) lines.push_back(std::move(*line));
  if (pending_.capacity() > kLongLine)
    std::string().swap(pending_); // give a long line's memory back
  else
    pending_.clear();
  for (std::size_t from = newline + 1;; from = newline + 1) {
    newline = chunk.find('\n', from);
    if (newline == std::string_view::npos) {
      keep(chunk.substr(from));
      break;
    }
    // Lines lying wholly inside the chunk bypass keep, so the limit is checked here too, again
    // without the line feed.
    if (newline - from > kMaxLine) {
      overflowed_ = true;
      break;
    }
    if (auto line = decoded_line(chunk.substr(from, newline + 1 - from)))
      lines.push_back(std::move(*line));
  }
  return lines;
}

// Meant for the end of the body, where the last line may lack its line feed. After an overflow
// nothing is pending, so this gives nothing.
std::optional<std::string> LineBuf::finish() {
  auto line = decoded_line(pending_);
  std::string().swap(pending_);
  return line;
}

Exchange::Exchange(std::shared_ptr<net::Client> client, net::Request request)
    : client_(std::move(client)), request_(std::move(request)) {}

Exchange::~Exchange() {
  abandoned_.store(true);
  drained_.notify_all();
  // The thread works on this object's members, so it must end before they are destroyed. It isn't
  // joinable if nothing was ever polled.
  if (thread_.joinable()) thread_.join();
}

// Body of the exchange's thread. The callbacks queue the head and chunks while send is still
// running; the end or error is queued after it returns, so it comes last.
void Exchange::run() {
  request_.cancel = &abandoned_;
  request_.on_head = [this](const net::Head& head) { return deliver(head); };
  request_.on_body = [this](std::string_view chunk) { return deliver(std::string(chunk)); };
  auto reply = client_->send(request_);
  if (reply)
    deliver(End{});
  else if (!abandoned_.load())
    deliver(std::move(reply.error()));
}

bool Exchange::deliver(Item item) {
  {
    std::unique_lock lock(mutex_);
    if (auto* chunk = std::get_if<std::string>(&item)) {
      // Room is checked before the chunk is added, so one chunk may go past the mark: with
      // 1,048,575 bytes waiting, a chunk of 16,384 is still accepted whole. Heads, ends and errors
      // don't wait for room.
      drained_.wait(lock, [&] { return abandoned_.load() || buffered_ < kMaxBuffered; });
      buffered_ += chunk->size();
    }
    if (abandoned_.load()) return false;
    items_.push_back(std::move(item));
  }
  ready_.notify_one();
  return true;
}

std::optional<Exchange::Item> Exchange::take(std::chrono::milliseconds up_to) {
  // The thread stays joinable after run returns, so the request is sent once. The check is made
  // without the lock, so polls must come from one thread.
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mutex_);
  if (!ready_.wait_for(lock, up_to, [&] { return !items_.empty(); })) return std::nullopt;
  Item item = std::move(items_.front());
  items_.pop_front();
  if (auto* chunk = std::get_if<std::string>(&item)) {
    // Chunks that arrived meanwhile are handed over as one.
    while (!items_.empty() && std::holds_alternative<std::string>(items_.front())) {
      chunk->append(std::get<std::string>(items_.front()));
      items_.pop_front();
    }
    // The producer waits only while the buffer is full, so it needs waking just when this take
    // brings the count back below the mark.
    const bool was_full = buffered_ >= kMaxBuffered;
    buffered_ -= chunk->size();
    if (was_full && buffered_ < kMaxBuffered) drained_.notify_one();
  }
  return item;
}

std::optional<std::expected<net::Head, net::Error>>
Exchange::poll_head(std::chrono::milliseconds up_to) {
  auto item = take(up_to);
  if (!item) return std::nullopt;
  if (auto* head = std::get_if<net::Head>(&*item)) return std::move(*head);
  if (auto* error = std::get_if<net::Error>(&*item)) return std::unexpected(std::move(*error));
  // The client hands over the head before any body.
  return std::unexpected(net::Error{.message = "no reply received", .cause = "no reply received"});
}

// The head must have been taken by poll_head before: one still queued would fall through to the
// last line and look like the end of the body.
std::optional<Exchange::Part> Exchange::poll_part(std::chrono::milliseconds up_to) {
  auto item = take(up_to);
  if (!item) return std::nullopt;
  if (auto* chunk = std::get_if<std::string>(&*item)) return Part(std::move(*chunk));
  if (auto* error = std::get_if<net::Error>(&*item)) return Part(std::move(*error));
  return Part(End{});
}

BodyRead read_lines(Exchange& exchange, const CancelFlag& flag, LineBuf& lines,
                    const std::function<bool(std::string&)>& on_line) {
  for (;;) {
    auto waited = wait(exchange.part(), flag, limits().chunk);
    if (std::holds_alternative<Cancelled>(waited)) return {.end = BodyEnd::Cancelled};
    if (std::holds_alternative<TimedOut>(waited)) return {.end = BodyEnd::TimedOut};
    auto& part = std::get<Exchange::Part>(waited);
    if (auto* error = std::get_if<net::Error>(&part))
      return {.end = BodyEnd::Failed, .error = std::move(*error)};
    if (std::holds_alternative<Exchange::End>(part)) return {.end = BodyEnd::Ended};
    // When the handler asks to stop, the remaining lines of this chunk are dropped.
    for (std::string& line : lines.push(std::get<std::string>(part)))
      if (on_line(line)) return {.end = BodyEnd::Stopped};
    if (lines.overflowed()) return {.end = BodyEnd::TooLong};
  }
}

std::optional<std::string> read_error_body(Exchange& exchange, const CancelFlag& flag) {
  std::string body;
  for (;;) {
    auto waited = wait(exchange.part(), flag, limits().chunk);
    if (std::holds_alternative<Cancelled>(waited)) return std::nullopt;
    // A timeout or read failure discards the text gathered so far instead of returning part of it.
    if (std::holds_alternative<TimedOut>(waited)) return std::string();
    auto& part = std::get<Exchange::Part>(waited);
    if (std::holds_alternative<net::Error>(part)) return std::string();
    if (std::holds_alternative<Exchange::End>(part)) return body;
    const auto& chunk = std::get<std::string>(part);
    // Past the cap the body is still read to its end, but nothing more is kept. With 65,000 bytes
    // held, a chunk of 1,000 adds 536. The size never exceeds the cap, so the subtraction can't
    // wrap around.
    body.append(chunk, 0, std::min(chunk.size(), kMaxErrorBody - body.size()));
  }
}

} // namespace ollama
