/*
 * Starts programs in process groups of their own, carries their input and output, and ends them
 * while the group can still be addressed. Child::spawn finds the program, makes the pipes and has
 * launch::start create the process; the pipes then go to the caller, as Input and LineReader, or
 * to a detached thread that fills two shared Stream buffers. Waiting runs through observe, which
 * sees the leader end but leaves it a zombie, and then release, which reaps it. That order
 * matters: the unreaped leader reserves the group id that kill_group signals.
 */
#include "proc/child.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "proc/launch.h"
#include "proc/watcher.h"
#include "text/text.h"

extern char** environ;

namespace proc {

void own_group(posix_spawnattr_t& attr) {
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  // The mask, default signals and group set above take effect only through these flags; group 0
  // means the child's own pid becomes its group id.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}
namespace fs = std::filesystem;
namespace {

std::string system_text(int error) {
  return std::system_category().message(error);
}

// A directory can pass the X_OK test as well, since there it means searchable, so the regular-file
// test comes first. With the error code overload a missing path gives false instead of throwing.
bool executable(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// NAME=value entries: the inherited ones, each overridden name replaced.
std::vector<std::string> environment(const std::vector<std::pair<std::string, std::string>>& env,
                                     const std::vector<std::string>& unset) {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    // An entry without "=" counts as a name in full, since find then gives npos and substr takes
    // everything.
    const auto name = text.substr(0, text.find('='));
    bool replaced = std::find(unset.begin(), unset.end(), name) != unset.end();
    for (const auto& [key, value] : env)
      replaced = replaced || key == name;
    if (!replaced) out.emplace_back(text);
  }
  for (const auto& [key, value] : env)
    out.push_back(key + "=" + value);
  return out;
}

// Owns one descriptor while spawn sets up, so that each early return closes the pipes made so far.
// release passes the descriptor on and leaves -1, which the destructor skips.
struct Fd {
  int fd = -1;
  ~Fd() { close(); }
  void close() {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
  int release() { return std::exchange(fd, -1); }
};

} // namespace

// The buffer of one output, shared by the reader thread and the Child. The mutex guards data, cut
// and done; cap, sink and stop_when_full are set before the thread starts and are not changed
// afterwards.
struct Child::Stream {
  std::mutex mutex;
  std::condition_variable ended;
  std::string data;
  std::size_t cap = 0;
  std::function<void(std::string_view)> sink;
  bool cut = false;
  bool done = false;
  bool stop_when_full = false;

  // True when the stream should be read no further.
  bool append(const char* bytes, std::size_t n) {
    // The sink runs on the reader thread without the lock, so a slow sink holds up the draining of
    // both pipes, and the child with them once a pipe is full.
    if (sink) {
      sink(std::string_view(bytes, n));
      return false;
    }
    std::lock_guard lock(mutex);
    // A chunk is stored whole or not at all: with a cap of 10 and 8 bytes held, a chunk of 5 makes
    // 13, and the chunk after it is dropped and sets cut.
    if (data.size() < cap)
      data.append(bytes, n);
    else
      cut = true;
    // Here cut is set as soon as the cap is reached, even if nothing more would have come, because
    // returning true makes the reader close the pipe.
    if (stop_when_full && data.size() >= cap) cut = true;
    return stop_when_full && data.size() >= cap;
  }
  void finish() {
    {
      // done changes under the lock so that collect cannot test it, miss the notification and then
      // sleep until its deadline.
      std::lock_guard lock(mutex);
      done = true;
    }
    ended.notify_all();
  }

  // Drains both pipes to their ends on one thread, keeping at most `cap`
  // bytes (plus one chunk) of each, and meanwhile writes `input` to `in_fd`
  // (when there is one) as fast as the child takes it, so that neither side
  // waits on a full pipe. The input closes after its last byte, when the
  // child stops reading or when both outputs have ended.
  static void read_all(std::shared_ptr<Stream> out, int out_fd, std::shared_ptr<Stream> err,
                       int err_fd, int in_fd, std::shared_ptr<const std::string> input) {
    sigset_t broken;
    sigemptyset(&broken);
    sigaddset(&broken, SIGPIPE);
    // A child that closed its input fails our write with EPIPE; the signal
    // stays pending on this thread instead of reaching the process.
    if (in_fd >= 0) ::pthread_sigmask(SIG_BLOCK, &broken, nullptr);
    pollfd fds[3] = {{.fd = out_fd, .events = POLLIN, .revents = 0},
                     {.fd = err_fd, .events = POLLIN, .revents = 0},
                     {.fd = in_fd, .events = POLLOUT, .revents = 0}};
    Stream* streams[2] = {out.get(), err.get()};
    std::size_t written = 0;
    auto close_input = [&] {
      if (fds[2].fd >= 0) ::close(std::exchange(fds[2].fd, -1));
    };
    // Closing at once gives the child end of file. It also keeps the loop below from polling for
    // room to write nothing.
    if (input && input->empty()) close_input();
    char buffer[8192];
    int open = 2;
    // open counts the two outputs only, so input that is still unwritten does not keep the thread
    // alive once both have ended.
    while (open > 0) {
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        // A hang-up also sets revents, without POLLIN when the pipe is empty; the read then
        // returns 0 and the stream is finished below. Bytes left in a closed pipe are still read
        // first, one chunk per round.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Falling through means end of file, a read error or a stream that is full and wants no
        // more; each closes the pipe and finishes the stream.
        if (n > 0 && !streams[i]->append(buffer, static_cast<std::size_t>(n))) continue;
        ::close(fds[i].fd);
        // poll skips negative descriptors and reports no events for them, so the slot stays in the
        // array unused.
        fds[i].fd = -1;
        streams[i]->finish();
        --open;
      }
      if (fds[2].fd < 0 || fds[2].revents == 0) continue;
      // A full pipe whose reader has gone reports an error without POLLOUT. If it still has room,
      // POLLOUT is set too, and the write below finds out through EPIPE.
      if ((fds[2].revents & POLLOUT) == 0) {
        close_input();
        continue;
      }
      // The descriptor is non-blocking, set so in spawn, so a large input goes out in the pieces
      // that fit and the outputs are drained in between. An open input descriptor implies that
      // input is set.
      const ssize_t n = ::write(fds[2].fd, input->data() + written, input->size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 && errno == EPIPE) {
        // Takes the pending SIGPIPE off this thread; the zero timeout means it does not wait if
        // there is none.
        const timespec now{};
        (void)::sigtimedwait(&broken, nullptr, &now);
      }
      if (written == input->size() || (n < 0 && errno != EINTR && errno != EAGAIN)) close_input();
    }
    // Reached with outputs still open only when poll failed. They are finished all the same, or
    // collect would wait its whole limit for a thread that has ended.
    close_input();
    for (int i = 0; i < 2; ++i)
      if (fds[i].fd >= 0) {
        ::close(fds[i].fd);
        streams[i]->finish();
      }
  }

  // Takes ownership of all three descriptors, whether or not the thread starts. The thread holds
  // its own shared pointers, so the buffers outlive the Child if a pipe stays open.
  static std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>>
  start(int out_fd, int err_fd, std::size_t cap, const std::function<void(std::string_view)>& sink,
        bool stop_output_when_full, int in_fd, std::shared_ptr<const std::string> input) {
    auto out = std::make_shared<Stream>();
    auto err = std::make_shared<Stream>();
    out->cap = err->cap = cap;
    out->sink = err->sink = sink;
    // Set for standard output alone; standard error is drained to its end even past the cap.
    out->stop_when_full = stop_output_when_full;
    try {
      std::thread(read_all, out, out_fd, err, err_fd, in_fd, std::move(input)).detach();
    } catch (const std::system_error&) {
      // Without a reader the child sees closed pipes instead of blocking.
      for (int fd : {out_fd, err_fd, in_fd})
        if (fd >= 0) ::close(fd);
      // No thread will call finish, so the streams are marked done here and collect returns at
      // once with empty output.
      out->done = err->done = true;
    }
    return {out, err};
  }
};

Input& Input::operator=(Input&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Input::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// The limit applies to each wait for room, not to the whole call: with a stall of 100 ms, a reader
// that makes room every 90 ms never trips it. It relies on a non-blocking descriptor, as spawn
// sets up, since a blocking one would wait inside write. After Stalled or Failed, part of the
// bytes may already be in the pipe.
Input::WriteResult Input::write_all(std::string_view bytes, std::chrono::milliseconds stall) {
  if (fd_ < 0) return {Written::Failed, EBADF};
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return {Written::Failed, errno};
    // A write that moves nothing yet reports no error is treated as a failure, so the loop cannot
    // spin on it.
    if (n == 0) return {Written::Failed, EIO};
    // The pipe is full: wait for the reader to take some of it.
    pollfd fd{.fd = fd_, .events = POLLOUT, .revents = 0};
    int rc;
    do {
      rc = ::poll(&fd, 1, static_cast<int>(stall.count()));
    } while (rc < 0 && errno == EINTR);
    // A reader that has gone also wakes poll, with a positive result; the next write then reports
    // the actual error.
    if (rc < 0) return {Written::Failed, errno};
    if (rc == 0) return {Written::Stalled, 0};
  }
  return {};
}

LineReader::LineReader(LineReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), max_line_(other.max_line_),
      buffer_(std::move(other.buffer_)), head_(other.head_), scanned_(other.scanned_),
      dropping_(other.dropping_), ended_(other.ended_) {}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> LineReader::next() {
  auto line = read(Overlong::KeepHead, 0);
  if (!line) return std::nullopt;
  return std::move(line->text);
}

std::optional<LineReader::Line> LineReader::next_line(std::size_t head) {
  return read(Overlong::HandOutAtOnce, head);
}

// Each round looks for a line feed in what is buffered, then deals with an overlong line, then
// reads one more chunk. While dropping_ is set, the buffer holds either the kept head of the line
// (KeepHead) or nothing (HandOutAtOnce), and the tail is discarded chunk by chunk.
std::optional<LineReader::Line> LineReader::read(Overlong overlong, std::size_t head) {
  const bool at_once = overlong == Overlong::HandOutAtOnce;
  char chunk[8192];
  while (true) {
    if (const auto at = text::find_newline(buffer_, head_ + scanned_); at != std::string::npos) {
      const std::size_t length = at - head_;
      // The length includes a carriage return: with a max_line_ of 5, "abcde\r\n" has length 6, so
      // it comes back as "abcde" marked overlong.
      const bool whole = length <= max_line_ && !dropping_;
      std::string text =
          buffer_.substr(head_, std::min(length, at_once && !whole ? head : max_line_));
      // Lines handed out stay in front of `head_` until the next read, so
      // that a chunk of many lines is not moved once per line.
      head_ = at + 1;
      scanned_ = 0;
      dropping_ = false;
      if (whole && !text.empty() && text.back() == '\r') text.pop_back();
      return Line{std::move(text), !whole};
    }
    // No line feed is left past head_, so what was handed out can go and the rest is known to be
    // scanned. After "ab" is taken from "ab\ncd", head_ is 3; the erase leaves "cd" with scanned_
    // at 2, and the next search starts behind it.
    buffer_.erase(0, head_);
    head_ = 0;
    scanned_ = buffer_.size();
    if (buffer_.size() > max_line_ && !dropping_) {
      dropping_ = true;
      if (at_once) {
        // Only the head leaves; the buffer's memory is given back.
        Line line{buffer_.substr(0, std::min(head, buffer_.size())), true};
        std::string().swap(buffer_);
        scanned_ = 0;
        return line;
      }
      // Keep the head of an overlong line; drop what follows until its end.
      buffer_.resize(max_line_);
      scanned_ = max_line_;
    }
    if (ended_ || fd_ < 0) {
      // A line handed out at once ends here with nothing more to give.
      if (buffer_.empty()) return std::nullopt;
      // The output ended without a final line feed, so the remainder is the last line. The buffer
      // is emptied so that the next call reports the end.
      std::string text = std::move(buffer_);
      buffer_.clear();
      scanned_ = 0;
      const bool whole = !dropping_;
      if (whole && text.back() == '\r') text.pop_back();
      dropping_ = false;
      return Line{std::move(text), !whole};
    }
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read error ends the output just as end of file does. Going round once more hands out
      // what is still buffered.
      ended_ = true;
      continue;
    }
    const auto size = static_cast<std::size_t>(n);
    if (!dropping_) {
      // A long line grows into room for the longest one at once, rather than
      // by doublings that copy it and hold two buffers at their peak.
      if (buffer_.size() + size > buffer_.capacity() && buffer_.size() >= kGrowWhole &&
          max_line_ <= kMaxReserve)
        buffer_.reserve(max_line_ + sizeof chunk);
      buffer_.append(chunk, size);
    } else if (const auto at = text::find_newline({chunk, size}); at != std::string_view::npos) {
      // The dropped tail ends here: the next line starts after the feed.
      if (at_once && buffer_.empty())
        dropping_ = false; // the line is already handed out
      else
        buffer_.push_back('\n');
      buffer_.append(chunk + at + 1, size - at - 1);
    }
  }
}

// Meant for a blocking descriptor: EAGAIN is returned like any other error. After a failure part
// of the data may have been written, and the count is not reported.
int write_all(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

std::optional<fs::path> find_program(const std::string& program,
                                     const std::vector<std::pair<std::string, std::string>>& env) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos)
    return executable(program) ? std::optional<fs::path>(program) : std::nullopt;
  std::string path;
  bool set = false;
  // The last PATH in env wins when it is given more than once.
  for (const auto& [key, value] : env)
    if (key == "PATH") path = value, set = true;
  if (!set) {
    const char* inherited = std::getenv("PATH");
    path = inherited ? inherited : "/usr/local/bin:/usr/bin:/bin";
  }
  std::size_t start = 0;
  // The comparison includes the end of the string so that an empty last entry counts. For "/bin:"
  // the first round takes "/bin" and sets start to 5, which equals the size; the second finds an
  // empty entry and tries the current folder. An empty PATH gets that one round too.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const fs::path dir = end == start ? fs::path(".") : fs::path(path.substr(start, end - start));
    if (fs::path candidate = dir / program; executable(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// Until the process exists, each failure returns through the Fd guards, which close whatever was
// opened. not_found is set only when the lookup fails; later errors carry the system's text alone.
std::expected<Child, StartError> Child::spawn(const Options& options) {
  auto resolved = find_program(options.program, options.env);
  if (!resolved) return std::unexpected(StartError{true, system_text(ENOENT)});

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    return std::unexpected(StartError{false, system_text(errno)});
  Fd out_read{out_pipe[0]}, out_write{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0)
    return std::unexpected(StartError{false, system_text(errno)});
  Fd err_read{err_pipe[0]}, err_write{err_pipe[1]};

  Fd in_read, in_write;
  if (options.streaming || options.input) {
    int in_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0)
      return std::unexpected(StartError{false, system_text(errno)});
    in_read.fd = in_pipe[0];
    in_write.fd = in_pipe[1];
    // Our end only: a write that cannot go on waits in poll, with a limit.
    ::fcntl(in_write.fd, F_SETFL, ::fcntl(in_write.fd, F_GETFL) | O_NONBLOCK);
  }

  // Both string vectors are complete before pointers into them are taken, since growing one would
  // move its strings and leave the pointers dangling.
  std::vector<std::string> argv_text;
  argv_text.push_back(options.program);
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment(options.env, options.unset);
  std::vector<char*> envp;
  for (auto& entry : env_text)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  const launch::Plan plan{.path = resolved->c_str(),
                          .argv = argv.data(),
                          .envp = envp.data(),
                          .input = in_read.fd,
                          .output = out_write.fd,
                          .errors = err_write.fd,
                          .dir = options.dir.empty() ? nullptr : options.dir.c_str(),
                          .keep = options.keep_fds.data(),
                          .keep_count = options.keep_fds.size()};
  // Returns once the child runs the program or has failed, so the plan may point into locals of
  // this function.
  const auto started = launch::start(plan);
  if (!started) return std::unexpected(StartError{false, system_text(started.error())});
  const pid_t pid = *started;
  // The child made itself a group leader before it ran the program, so its pid already names the
  // group here.
  watcher::add_group(pid);

  Child child;
  child.pid_ = pid;
  // Stays -1 where the call fails; wait_for then sleeps in short steps instead of polling.
  child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Our copies of the child's ends must go: an open write end would keep the outputs from ever
  // reaching end of file, and an open read end would hide that the child stopped reading its
  // input.
  out_write.close();
  err_write.close();
  in_read.close();
  if (options.streaming) {
    child.in_fd_ = in_write.release();
    child.out_fd_ = out_read.release();
    child.err_fd_ = err_read.release();
    return child;
  }
  std::shared_ptr<const std::string> input;
  if (options.input) input = std::make_shared<const std::string>(*options.input);
  // From here the reader thread owns the pipes, and the Child keeps only the shared buffers.
  std::tie(child.out_, child.err_) =
      Stream::start(out_read.release(), err_read.release(), options.max_output, options.sink,
                    options.stop_output_when_full, in_write.release(), std::move(input));
  return child;
}

// The source is left with pid -1 and no descriptors, so its destructor neither kills nor closes
// anything.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)),
      exit_(std::move(other.exit_)), reaped_(std::exchange(other.reaped_, false)),
      out_(std::move(other.out_)), err_(std::move(other.err_)),
      in_fd_(std::exchange(other.in_fd_, -1)), out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Takes over the child held so far; when it goes out of scope at the end of this block, its
    // destructor kills and reaps that child if it was not reaped yet.
    Child gone(std::move(*this));
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    exit_ = std::move(other.exit_);
    reaped_ = std::exchange(other.reaped_, false);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    in_fd_ = std::exchange(other.in_fd_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
  }
  return *this;
}

Child::~Child() {
  // This waits for the leader to be reaped, so destroying a running child blocks for a moment.
  if (pid_ > 0 && !reaped_) kill_group();
  if (pidfd_ >= 0) ::close(pidfd_);
  for (int fd : {in_fd_, out_fd_, err_fd_})
    if (fd >= 0) ::close(fd);
}

std::expected<std::optional<Exit>, std::string> Child::observe(bool block) {
  // The first end seen is kept and answers later calls, including those after the leader was
  // reaped, when waitid would fail.
  if (exit_ || pid_ <= 0) return exit_;
  siginfo_t info{};
  int rc;
  do {
    // WNOWAIT: the leader stays a zombie, so its group id cannot be reused.
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::unexpected(system_text(errno));
  // With WNOHANG, waitid also succeeds when nothing has ended; si_pid staying 0 tells that case
  // apart, which is why info starts zeroed.
  if (info.si_pid == 0) return std::optional<Exit>();
  Exit exit;
  // For exit(3), si_status is 3 and becomes the code; for a SIGKILL it is 9 and becomes the
  // signal, while the code stays -1.
  if (info.si_code == CLD_EXITED) {
    exit.exited = true;
    exit.code = info.si_status;
  } else {
    exit.signal = info.si_status;
  }
  exit_ = exit;
  return exit_;
}

bool Child::output_open() const {
  for (const auto& stream : {out_, err_}) {
    // A streaming child has no buffers, so it counts as closed and its leader is reaped as soon as
    // its end is seen.
    if (!stream) continue;
    std::lock_guard lock(stream->mutex);
    if (!stream->done) return true;
  }
  return false;
}

void Child::release() {
  if (reaped_ || pid_ <= 0) return;
  int status = 0;
  // The callers have already observed the end, so this collects a zombie rather than waiting for a
  // running process.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  // Reaped: the group id may be reused once its last member is gone.
  watcher::remove_group(pid_);
}

std::expected<std::optional<Exit>, std::string> Child::reap(bool block) {
  auto observed = observe(block);
  // A leader whose output is still open stays unreaped until it ends or the
  // group is killed, so that `kill_group` still reaches what holds it.
  if (observed && *observed && !output_open()) release();
  return observed;
}

std::expected<std::optional<Exit>, std::string> Child::wait_for(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // Checked before the deadline, so a timeout of zero still looks once.
    auto reaped = reap(false);
    if (!reaped || *reaped) return reaped;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::optional<Exit>();
    if (pidfd_ >= 0) {
      // A pidfd becomes readable when the process ends. With 1.7 ms left, left is 1 and poll gets
      // 2.
      pollfd fd{.fd = pidfd_, .events = POLLIN, .revents = 0};
      // +1: poll rounds down, and the deadline is checked again above.
      const int rc = ::poll(&fd, 1, static_cast<int>(left.count()) + 1);
      if (rc < 0 && errno != EINTR) return std::unexpected(system_text(errno));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

// Does not record the end in exit_; the zombie remains, so a later observe reads the same status.
std::expected<void, std::string> Child::wait_ended() {
  if (exit_ || pid_ <= 0) return {};
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) return std::unexpected(system_text(errno));
  }
  return {};
}

Exit Child::kill_group() {
  // Once the leader is reaped the id may belong to another group, so nothing is signalled and the
  // stored end is returned. A leader that had already ended keeps its own status, as SIGKILL does
  // not change a zombie.
  if (!reaped_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    (void)observe(true);
    release();
  }
  return exit_.value_or(Exit{});
}

std::pair<Output, Output> Child::collect(std::chrono::milliseconds limit) {
  // One deadline serves both streams: if standard output uses 300 ms of a 500 ms limit, standard
  // error has 200 ms left. A stream already done is taken even when the time is up.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto take = [&](Stream& stream) {
    std::unique_lock lock(stream.mutex);
    stream.ended.wait_until(lock, deadline, [&] { return stream.done; });
    // Copied rather than moved, as the reader may still be appending to a stream that is not done,
    // and a second collect must find the bytes again.
    return Output{.bytes = stream.data, .cut = stream.cut, .complete = stream.done};
  };
  Output out = out_ ? take(*out_) : Output{};
  Output err = err_ ? take(*err_) : Output{};
  // The missing buffers of a streaming child do not count as incomplete here, so collecting from
  // one returns two empty outputs and does not kill it.
  if ((out_ && !out.complete) || (err_ && !err.complete))
    kill_group();
  else
    (void)reap(false);
  return {std::move(out), std::move(err)};
}

bool Child::output_cut() const {
  if (!out_) return false;
  std::lock_guard lock(out_->mutex);
  return out_->cut;
}

} // namespace proc
