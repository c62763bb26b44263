#include "proc/launch.h"

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace proc::launch {
namespace {

constexpr std::size_t kStackSize = 256 * 1024;

// What the child reads, and where it leaves the errno of a failure. It lives
// on the spawner's stack, which the child shares until it runs the program.
struct Shared {
  const Plan* plan = nullptr;
  pid_t parent = 0;
  int error = 0;
};

[[noreturn]] void fail(Shared& shared, int error) {
  shared.error = error;
  ::_exit(127);
}

// `from` as descriptor `to`, left open across exec.
bool place(int from, int to) {
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
  return ::dup2(from, to) == to;
}

// The child, on a stack of its own in our memory: async-signal-safe calls only.
int child_main(void* arg) {
  Shared& shared = *static_cast<Shared*>(arg);
  const Plan& plan = *shared.plan;
  // No handler of ours may run in a copy that shares our memory; the mask
  // inherited from the spawner holds every signal until the last step.
  // The system call itself: the C library refuses the signals it keeps for
  // its own use, and a parent may have left those ignored too.
  struct {
    unsigned long handler = 0, flags = 0, restorer = 0, mask = 0;
  } fallback; // SIG_DFL, no flags, empty mask in every layout
  for (int signal = 1; signal < _NSIG; ++signal)
    (void)::syscall(SYS_rt_sigaction, signal, &fallback, nullptr, sizeof fallback.mask);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(shared, errno);
  // The signal counts from now: a parent that already ended sends none.
  if (::getppid() != shared.parent) ::_exit(127);
  if (::setpgid(0, 0) != 0) fail(shared, errno);
  if (plan.input >= 0) {
    if (!place(plan.input, 0)) fail(shared, errno);
  } else {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0) fail(shared, errno);
    if (null != 0) {
      if (::dup2(null, 0) != 0) fail(shared, errno);
      ::close(null);
    }
  }
  if (!place(plan.output, 1) || !place(plan.errors, 2)) fail(shared, errno);
  // The child's descriptor table is its own: every descriptor above the
  // standard streams, ours or inherited from whoever started us, closes on
  // exec; only the kept ones lose the flag again.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(shared, errno);
  for (std::size_t i = 0; i < plan.keep_count; ++i)
    if (::fcntl(plan.keep[i], F_SETFD, 0) != 0) fail(shared, errno);
  if (plan.dir && ::chdir(plan.dir) != 0) fail(shared, errno);
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail(shared, errno);
  ::execve(plan.path, plan.argv, plan.envp);
  fail(shared, errno);
}

// The one thread every child is created on. It is never stopped: the
// program's children die with it, so it lives as long as the program.
class Spawner {
public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner(); // never destroyed, like its thread
    return *spawner;
  }

  std::expected<pid_t, int> run(const Plan& plan) {
    if (!ready_) return std::unexpected(EAGAIN);
    Job job{.plan = &plan};
    std::unique_lock lock(mutex_);
    queue_.push_back(&job);
    wake_.notify_one();
    finished_.wait(lock, [&] { return job.done; });
    return job.result;
  }

private:
  struct Job {
    const Plan* plan = nullptr;
    std::expected<pid_t, int> result = std::unexpected(0);
    bool done = false;
  };

  Spawner() {
    void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return;
    stack_ = static_cast<char*>(stack);
    try {
      std::thread([this] { loop(); }).detach();
      ready_ = true;
    } catch (const std::system_error&) {
      ::munmap(stack, kStackSize);
      stack_ = nullptr;
    }
  }

  void loop() {
    // Signals go to other threads; a child starts with all of them held.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      job->result = start_here(*job->plan);
      lock.lock();
      job->done = true;
      finished_.notify_all();
    }
  }

  std::expected<pid_t, int> start_here(const Plan& plan) {
    Shared shared{.plan = &plan, .parent = ::getpid()};
    // The child shares our memory and we wait until it runs the program or
    // ends, as posix_spawn does.
    const pid_t pid =
        ::clone(child_main, stack_ + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &shared);
    if (pid < 0) return std::unexpected(errno);
    if (shared.error != 0) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::unexpected(shared.error);
    }
    return pid;
  }

  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  std::deque<Job*> queue_;
  char* stack_ = nullptr;
  bool ready_ = false;
};

} // namespace

std::expected<pid_t, int> start(const Plan& plan) {
  return Spawner::instance().run(plan);
}

} // namespace proc::launch
