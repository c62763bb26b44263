// The shell command: `sh -lc` in the run folder, confined when the folder is
// registered with the sandbox, its output captured in bounded memory.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/tools.h"
#include "evals/sandbox.h"
#include "proc/child.h"
#include "text/text.h"

namespace agent::tools {

std::string truncate_middle(std::string_view text) {
  constexpr std::size_t kWhole = 8192, kHead = 3072, kTail = 5120;
  if (text.size() <= kWhole) return std::string(text);
  const auto continuation = [&](std::size_t at) {
    return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  std::size_t head = kHead;
  while (head > 0 && continuation(head))
    --head;
  std::size_t tail = text.size() - kTail;
  while (tail < text.size() && continuation(tail))
    ++tail;
  return fmt::format("{}\n… output truncated ({} bytes omitted) …\n{}", text.substr(0, head),
                     tail - head, text.substr(tail));
}

namespace {

// What a command printed, in bounded memory: the first bytes, a ring of the
// last bytes, and the count of all.
class Capture {
public:
  static constexpr std::size_t kHead = 16384, kTail = 16384;

  void add(std::string_view chunk) {
    std::lock_guard lock(mutex_);
    total_ += chunk.size();
    const std::size_t to_head = std::min(chunk.size(), kHead - std::min(kHead, head_.size()));
    head_.append(chunk.substr(0, to_head));
    chunk.remove_prefix(to_head);
    if (chunk.size() >= kTail) chunk = chunk.substr(chunk.size() - kTail);
    // Written in at most two pieces around the ring's end.
    const std::size_t first = std::min(chunk.size(), kTail - next_);
    std::memcpy(ring_.data() + next_, chunk.data(), first);
    std::memcpy(ring_.data(), chunk.data() + first, chunk.size() - first);
    next_ = (next_ + chunk.size()) % kTail;
    filled_ = std::min(kTail, filled_ + chunk.size());
  }

  // Decoded with replacement, then cut in the middle.
  std::string text() const {
    std::lock_guard lock(mutex_);
    std::string tail;
    if (filled_ < kTail) {
      tail.assign(ring_.data(), filled_);
    } else {
      tail.assign(ring_.data() + next_, kTail - next_);
      tail.append(ring_.data(), next_);
    }
    if (head_.size() + tail.size() == total_)
      return truncate_middle(text::valid_utf8(head_ + tail));
    // Bytes were dropped between head and tail: cut each side on its own.
    const std::string head = text::valid_utf8(head_);
    const std::string end = text::valid_utf8(tail);
    const auto continuation = [](std::string_view s, std::size_t at) {
      return (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80;
    };
    std::size_t h = std::min<std::size_t>(3072, head.size());
    while (h > 0 && h < head.size() && continuation(head, h))
      --h;
    std::size_t t = end.size() > 5120 ? end.size() - 5120 : 0;
    while (t < end.size() && continuation(end, t))
      ++t;
    const std::size_t omitted = total_ - h - (end.size() - t);
    return fmt::format("{}\n… output truncated ({} bytes omitted) …\n{}", head.substr(0, h),
                       omitted, end.substr(t));
  }

private:
  mutable std::mutex mutex_;
  std::string head_;
  std::vector<char> ring_ = std::vector<char>(kTail);
  std::size_t next_ = 0;   // where the next tail byte goes
  std::size_t filled_ = 0; // tail bytes held, up to kTail
  std::size_t total_ = 0;
};

} // namespace

CommandResult Tools::run_command(std::string_view command, std::chrono::seconds limit,
                                 const std::atomic<bool>& stop) const {
  // Confined: the reporter says how the shell ended on the status pipe, and
  // the workspace's private folder is its temporary folder.
  std::optional<evals::sandbox::StatusPipe> status;
  std::shared_ptr<const evals::sandbox::PrivateTemp> temp;
  std::vector<std::string> argv = {"sh", "-lc", std::string(command)};
  if (sandboxed) {
    status.emplace();
    if (!status->ok())
      return {.ok = false,
              .text = fmt::format("Error: could not start the shell: {}", status->error())};
    temp = evals::sandbox::private_temp(root);
    argv = evals::sandbox::argv(root, {}, "-lc", command,
                                {.private_temp = temp->path(),
                                 .status_fd = status->write_fd(),
                                 .json_status_fd = status->json_fd(),
                                 .seccomp_fd = status->filter_fd()});
  }
  auto capture = std::make_shared<Capture>();
  proc::Options options{.program = argv.front(),
                        .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                        .dir = root,
                        .env = {},
                        .sink = [capture](std::string_view chunk) { capture->add(chunk); }};
  if (status) options.keep_fds = status->child_fds();
  auto child = proc::Child::spawn(options);
  if (status) status->close_write();
  if (!child) {
    if (sandboxed && child.error().not_found)
      return {.ok = false,
              .text = "Error: could not start the shell: bwrap is not installed (or "
                      "is not on the PATH)."};
    return {.ok = false,
            .text = fmt::format("Error: could not start the shell: {}", child.error().message)};
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<proc::Exit> exit;
  bool timed_out = false;
  while (!exit) {
    if (stop.load()) {
      child->kill_group();
      return {.stopped = true};
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      exit = child->kill_group();
      timed_out = true;
      break;
    }
    const auto wait = std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(150),
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    auto waited = child->wait_for(wait);
    if (!waited) {
      exit = child->kill_group();
      break;
    }
    exit = *waited;
  }
  (void)child->collect(timed_out ? std::chrono::milliseconds(500) : std::chrono::seconds(5));
  const std::string output = capture->text();
  if (timed_out)
    return {.ok = false,
            .text = fmt::format("Command timed out after {}s and was killed.\n{}", limit.count(),
                                output)};
  int code = exit->exited ? exit->code : -1;
  if (status) {
    // bwrap's exit code, refined by the reporter into a signal; without a
    // pid from bwrap the sandbox never started.
    const auto ended = status->ended();
    if (!ended.started)
      return {.ok = false,
              .text = fmt::format("Error: could not start the shell: {}",
                                  evals::sandbox::start_failure(output))};
    code = ended.status && !ended.status->signalled ? ended.status->number : -1;
  }
  return {.ok = code == 0, .text = fmt::format("exit {}\n{}", code, output)};
}

} // namespace agent::tools
