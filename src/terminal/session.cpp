/*
 * Runs one shell's terminal with detached threads around a shared block. The writer moves queued
 * input to the terminal, the reader puts output into a bounded queue, the waiter reaps the shell
 * and adds the exit code to that queue, and the emitter joins chunks into batches for the callback
 * and ends with the exit code. A kill sends its signals from a further thread. The threads own the
 * shared block jointly and never touch the Session, so they may outlive it.
 */
#include "terminal/session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/rt.h"

namespace terminal {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 8192;
constexpr std::size_t kQueueItems = 64;
constexpr std::size_t kBatchBytes = 32'767;
constexpr auto kBatchWindow = std::chrono::milliseconds(16);
constexpr auto kExitDelay = std::chrono::milliseconds(100);
constexpr auto kKillGrace = std::chrono::seconds(1);
constexpr auto kProbeEvery = std::chrono::milliseconds(25);

std::string cause(int code) {
  return std::error_code(code, std::system_category()).message();
}

// An output chunk or the exit code.
using Msg = std::variant<std::string, std::int32_t>;

// The output queue: at most 64 items, two senders (reader, waiter), one
// receiver (the emitter). A sender waits while it is full.
class OutQueue {
public:
  enum class Status { Item, Timeout, Closed };

  // False when the receiver is gone.
  bool send(Msg msg) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return receiver_gone_ || items_.size() < kQueueItems; });
    if (receiver_gone_) return false;
    items_.push_back(std::move(msg));
    ready_.notify_one();
    return true;
  }
  // Each of the two senders calls this once as it ends; an empty queue reads as Closed only after
  // both have.
  void sender_done() {
    std::lock_guard lock(mutex_);
    --senders_;
    ready_.notify_all();
  }
  // Drops what is queued and wakes blocked senders, whose send then returns false so that they can
  // end.
  void receiver_done() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    items_.clear();
    space_.notify_all();
  }
  // Closed: empty and no sender left.
  Status recv(Msg& out, std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return !items_.empty() || senders_ == 0; };
    if (deadline) {
      if (!ready_.wait_until(lock, *deadline, ready)) return Status::Timeout;
    } else {
      ready_.wait(lock, ready);
    }
    if (items_.empty()) return Status::Closed;
    out = std::move(items_.front());
    items_.pop_front();
    space_.notify_one();
    return Status::Item;
  }

private:
  std::mutex mutex_;
  std::condition_variable ready_, space_;
  std::deque<Msg> items_;
  int senders_ = 2;
  bool receiver_gone_ = false;
};

// Emitters and kill threads still running, for the program's exit.
struct Quiet {
  std::mutex mutex;
  std::condition_variable cv;
  int busy = 0;
};
Quiet& quiet() {
  static Quiet* instance = new Quiet; // detached threads may outlive statics
  return *instance;
}
// Made before its thread starts and moved into it, so the count is already up when the starting
// call returns and wait_quiet cannot miss the thread.
struct Busy {
  Busy() {
    std::lock_guard lock(quiet().mutex);
    ++quiet().busy;
  }
  ~Busy() {
    std::lock_guard lock(quiet().mutex);
    if (--quiet().busy == 0) quiet().cv.notify_all();
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
};

// The terminal may take only part of the bytes, so the rest is offered again; a write of 0 counts
// as failure, or the loop might never end.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

struct Cmd {
  bool stop = false;
  std::string bytes;
};

} // namespace

struct Session::Shared {
  rt::Queue<Cmd> commands;
  OutQueue output;
  // Held while the descriptor is used as well as when it is closed, so its number cannot be reused
  // for another file in the middle of a call.
  std::mutex master_mutex;
  std::optional<int> master; // emptied (closed) when the shell ended or was killed
  // Bytes accepted by Session::write that the writer has not dealt with yet.
  std::atomic<std::size_t> pending = 0;
  // Set once the shell is reaped; from then on the system may give its process id to another
  // process.
  std::atomic<bool> exited = false;

  void close_master() {
    std::lock_guard lock(master_mutex);
    if (master) ::close(*master);
    master.reset();
  }
};

namespace {

using Shared = Session::Shared;

void writer(std::shared_ptr<Shared> shared, int fd) {
  while (auto cmd = shared->commands.recv()) {
    if (cmd->stop) break;
    // A failed write is not reported: the shell's end reports itself.
    (void)write_all(fd, cmd->bytes);
    // Subtracted after a failed write too, or lost bytes would count against the limit for good.
    shared->pending.fetch_sub(cmd->bytes.size());
  }
  shared->commands.close();
  ::close(fd);
}

void reader(std::shared_ptr<Shared> shared, int fd) {
  std::vector<char> buffer(kReadSize);
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // On Linux this read fails with EIO once the subordinate side is closed everywhere, so an
    // error is the usual end here.
    if (n <= 0) break;
    // A full queue holds the reader here; the terminal's buffer then fills and slows the program
    // down.
    if (!shared->output.send(std::string(buffer.data(), std::size_t(n)))) break;
  }
  ::close(fd);
  shared->output.sender_done();
}

void waiter(std::shared_ptr<Shared> shared, pid_t pid) {
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  std::int32_t code = -1;
  // An exit with 3 gives 3, a death by SIGKILL (9) gives 137, and a failed wait leaves -1.
  if (done == pid) code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  shared->exited = true;
  // The emitter stops at the exit code, so the reader gets this time to queue the shell's last
  // output ahead of it.
  std::this_thread::sleep_for(kExitDelay);
  (void)shared->output.send(code);
  shared->output.sender_done();
  (void)shared->commands.send(Cmd{.stop = true});
  shared->close_master();
}

void emitter(std::shared_ptr<Shared> shared, OutputCallback output, std::unique_ptr<Busy>) {
  Msg msg;
  while (shared->output.recv(msg, std::nullopt) == OutQueue::Status::Item) {
    if (auto* code = std::get_if<std::int32_t>(&msg)) {
      output(*code);
      break;
    }
    std::string batch = std::move(std::get<std::string>(msg));
    const auto deadline = Clock::now() + kBatchWindow;
    std::optional<std::int32_t> exit;
    // The size is checked before each chunk is added: a batch of 32,767 bytes can still take a
    // full read of 8,192 and end at 40,959.
    while (batch.size() <= kBatchBytes &&
           shared->output.recv(msg, deadline) == OutQueue::Status::Item) {
      if (auto* code = std::get_if<std::int32_t>(&msg)) {
        exit = *code;
        break;
      }
      batch += std::get<std::string>(msg);
    }
    output(std::move(batch));
    if (exit) {
      output(*exit);
      break;
    }
  }
  // Programs left in the background can keep the terminal open after the shell's exit, so the
  // reader may still be sending and has to be released.
  shared->output.receiver_done();
}

// Signal 0 delivers nothing; it only tests whether the group exists and may be signalled.
bool alive(pid_t group) {
  return ::kill(-group, 0) == 0;
}

// Hangs up the shell's group and the foreground group, which differ while a job runs in front,
// then kills whatever is left after one second.
void killer(std::shared_ptr<Shared> shared, std::optional<std::uint32_t> pid,
            std::unique_ptr<Busy>) {
  std::vector<pid_t> groups;
  if (pid && !shared->exited) groups.push_back(pid_t(*pid));
  {
    std::lock_guard lock(shared->master_mutex);
    if (shared->master) {
      const pid_t fg = pty::foreground_group(*shared->master);
      if (std::find(groups.begin(), groups.end(), fg) == groups.end()) groups.push_back(fg);
    }
  }
  // Negated, 1 would signal every process within reach, 0 this program's own group, and the
  // failure value -1 process 1.
  std::erase_if(groups, [](pid_t g) { return g <= 1; });
  for (pid_t g : groups)
    ::kill(-g, SIGHUP);
  const auto until = Clock::now() + kKillGrace;
  while (std::any_of(groups.begin(), groups.end(), alive) && Clock::now() < until)
    std::this_thread::sleep_for(kProbeEvery);
  for (pid_t g : groups)
    if (alive(g)) ::kill(-g, SIGKILL);
  shared->close_master();
}

} // namespace

std::string closed_message() {
  return "The terminal is closed.";
}

std::uint16_t clamp_size(std::uint64_t value) {
  return std::uint16_t(std::clamp<std::uint64_t>(value, 2, 1000));
}

std::expected<std::shared_ptr<Session>, std::string>
Session::spawn(pty::Child child, std::filesystem::path cwd, OutputCallback output) {
  // Reader and writer each get a descriptor of their own to close, so closing the master cannot
  // pull one from under a blocked call.
  const int read_fd = ::fcntl(child.master, F_DUPFD_CLOEXEC, 0);
  const int read_errno = errno;
  const int write_fd = read_fd < 0 ? -1 : ::fcntl(child.master, F_DUPFD_CLOEXEC, 0);
  if (read_fd < 0 || write_fd < 0) {
    const std::string text = cause(read_fd < 0 ? read_errno : errno);
    if (read_fd >= 0) ::close(read_fd);
    ::close(child.master);
    // Reaped so that it leaves no zombie; the hang-up of the closed terminal ends it.
    std::thread([pid = child.pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return std::unexpected(text);
  }

  auto shared = std::make_shared<Shared>();
  shared->master = child.master;
  std::optional<std::uint32_t> pid;
  if (child.pid > 0) pid = std::uint32_t(child.pid);
  std::shared_ptr<Session> session(new Session(std::move(cwd), pid, shared));

  // Counts the running threads, which tells the undo what has no owner yet: if the reader fails to
  // start it is 1, so the writer closes its descriptor and `read_fd` is closed below.
  int started = 0;
  try {
    std::thread(writer, shared, write_fd).detach();
    ++started;
    std::thread(reader, shared, read_fd).detach();
    ++started;
    std::thread(waiter, shared, child.pid).detach();
    ++started;
    std::thread(emitter, shared, std::move(output), std::make_unique<Busy>()).detach();
  } catch (const std::system_error& e) {
    // Undo what started: the writer ends on the closed queue, the reader once
    // the killed shell's terminal is gone; an unstarted waiter's reaping is done here.
    shared->commands.close();
    shared->output.receiver_done();
    if (started < 1) ::close(write_fd);
    if (started < 2) ::close(read_fd);
    ::kill(-child.pid, SIGKILL);
    if (started < 3) {
      int status = 0;
      while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    shared->close_master();
    return std::unexpected(std::string(e.what()));
  }
  return session;
}

Session::Session(std::filesystem::path cwd, std::optional<std::uint32_t> pid,
                 std::shared_ptr<Shared> shared)
    : cwd_(std::move(cwd)), pid_(pid), shared_(std::move(shared)) {}

Session::~Session() = default;

std::expected<void, std::string> Session::write(std::string bytes) {
  const std::size_t size = bytes.size();
  if (size > kMaxWrite)
    return std::unexpected(std::string("That is too much to paste into the terminal at once."));
  // The bytes are reserved before they are queued. A failed exchange reloads `pending` and the
  // limit is checked again, so concurrent writes cannot exceed it together.
  std::size_t pending = shared_->pending.load();
  do {
    if (pending + size > kMaxPending)
      return std::unexpected(
          std::string("The program in the terminal is not reading its input right now."));
  } while (!shared_->pending.compare_exchange_weak(pending, pending + size));
  if (!shared_->commands.send(Cmd{.bytes = std::move(bytes)})) {
    // Nothing was queued, so the writer will not give this reservation back.
    shared_->pending.fetch_sub(size);
    return std::unexpected(closed_message());
  }
  return {};
}

std::expected<void, std::string> Session::resize(std::uint16_t rows, std::uint16_t cols) {
  std::lock_guard lock(shared_->master_mutex);
  if (!shared_->master) return std::unexpected(closed_message());
  return pty::resize(*shared_->master, clamp_size(rows), clamp_size(cols));
}

// Returns at once. The stop waits its turn behind input already queued, while the killer starts
// signalling without waiting for it.
void Session::kill() {
  (void)shared_->commands.send(Cmd{.stop = true});
  std::thread(killer, shared_, pid_, std::make_unique<Busy>()).detach();
}

// Returns silently at the limit too. An emitter stays busy as long as its shell runs, so sessions
// should be killed before this is called.
void wait_quiet(std::chrono::milliseconds limit) {
  std::unique_lock lock(quiet().mutex);
  quiet().cv.wait_for(lock, limit, [] { return quiet().busy == 0; });
}

} // namespace terminal
