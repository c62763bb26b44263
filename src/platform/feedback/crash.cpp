// The crash hook. Everything the signal path needs is prepared when the hook
// is installed; the handler itself formats into static buffers and calls only
// async-signal-safe functions (libbacktrace is built without malloc). The
// debug information is read only when a report is written: kept from start,
// it would hold tens of MiB for the life of the program.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <fstream>
#include <vector>

#include <backtrace.h>
#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/feedback/feedback.h"
#include "store/clock.h"

namespace platform::feedback {
namespace fs = std::filesystem;

std::optional<std::uint64_t> crash_time(const fs::path& path) {
  std::string stem = path.stem().string();
  if (!stem.starts_with("crash-")) return std::nullopt;
  std::string_view digits = std::string_view(stem).substr(6);
  digits = digits.substr(0, digits.find('-'));
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

void prune(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<std::pair<std::uint64_t, fs::path>> reports;
  for (const auto& entry : it)
    if (auto t = crash_time(entry.path())) reports.emplace_back(*t, entry.path());
  std::sort(reports.begin(), reports.end());
  for (std::size_t i = 0; i + 10 < reports.size(); ++i)
    fs::remove(reports[i].second, ec);
}

namespace {

constexpr std::size_t kBacktraceLines = 80;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// A fixed buffer the signal path appends to; it never allocates.
template <std::size_t N> struct Buffer {
  char data[N];
  std::size_t size = 0;
  void add(std::string_view text) {
    std::size_t n = std::min(text.size(), N - 1 - size);
    std::memcpy(data + size, text.data(), n);
    size += n;
    data[size] = '\0';
  }
  void add_number(std::uint64_t value, int width = 0) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0);
    while (n < width)
      digits[n++] = '0';
    while (n > 0) {
      char c = digits[--n];
      add(std::string_view(&c, 1));
    }
  }
  std::string_view view() const { return {data, size}; }
};

struct Prepared {
  std::string version;
  std::string folder; // "{data}/crashes"
  // The home folder as it is, with "\\" as "/" and with "/" as "\\".
  std::optional<std::string> home_forms[3];
  std::optional<std::string> user;
  backtrace_state* trace = nullptr;
  struct sigaction previous[std::size(kSignals)]{};
};
Prepared* prepared = nullptr;
std::terminate_handler previous_terminate = nullptr;
std::atomic<bool> reporting{false};
// The signal path's own stack: libbacktrace reads the debug information on
// it. Mapped, not filled, so that its pages cost nothing until a fault.
constexpr std::size_t kSignalStack = 1024 * 1024;

// The objects loaded when the hook went in, by address range.
struct Module {
  uintptr_t start = 0, end = 0;
  char name[256]{};
};
Module modules[512];
std::size_t module_count = 0;

int on_module(dl_phdr_info* info, std::size_t, void*) {
  if (module_count == std::size(modules)) return 1;
  uintptr_t low = UINTPTR_MAX, high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& h = info->dlpi_phdr[i];
    if (h.p_type != PT_LOAD) continue;
    low = std::min<uintptr_t>(low, info->dlpi_addr + h.p_vaddr);
    high = std::max<uintptr_t>(high, info->dlpi_addr + h.p_vaddr + h.p_memsz);
  }
  if (low >= high) return 0;
  Module& m = modules[module_count++];
  m.start = low;
  m.end = high;
  const char* name = info->dlpi_name;
  if (!name || !*name) {
    // The executable itself has no name here.
    ssize_t n = ::readlink("/proc/self/exe", m.name, sizeof m.name - 1);
    m.name[n > 0 ? n : 0] = '\0';
    if (n <= 0) std::memcpy(m.name, "<program>", 10);
  } else {
    std::strncpy(m.name, name, sizeof m.name - 1);
  }
  return 0;
}

struct Trace {
  Buffer<16384> lines;
  std::size_t count = 0;
  Buffer<1024> at;
};

// Starts frame line `t.count`; false once the trace is full.
bool start_frame(Trace& t) {
  if (t.count >= kBacktraceLines) return false;
  if (t.count > 0) t.lines.add("\n");
  t.lines.add("  ");
  t.lines.add_number(t.count);
  t.lines.add(": ");
  return true;
}

int on_address(void* data, uintptr_t pc);

// A frame by function, file and line; one without a function's name by its
// object and offset.
int on_frame(void* data, uintptr_t pc, const char* file, int line, const char* function) {
  if (!function) return on_address(data, pc);
  auto& t = *static_cast<Trace*>(data);
  if (!start_frame(t)) return 1;
  t.lines.add(function);
  if (file) {
    t.lines.add("\n             at ");
    t.lines.add(file);
    t.lines.add(":");
    t.lines.add_number(static_cast<std::uint64_t>(line > 0 ? line : 0));
    // The hook's own frames are not where the failure happened.
    std::string_view f(file);
    if (t.at.size == 0 && line > 0 && !f.ends_with("feedback/crash.cpp")) {
      t.at.add(file);
      t.at.add(":");
      t.at.add_number(static_cast<std::uint64_t>(line > 0 ? line : 0));
    }
  } else {
    (void)pc;
  }
  ++t.count;
  return 0;
}

void on_trace_error(void*, const char*, int) {}

int on_address(void* data, uintptr_t pc) {
  auto& t = *static_cast<Trace*>(data);
  if (!start_frame(t)) return 1;
  const Module* found = nullptr;
  for (std::size_t i = 0; i < module_count && !found; ++i)
    if (pc >= modules[i].start && pc < modules[i].end) found = &modules[i];
  static constexpr char kHex[] = "0123456789abcdef";
  char hex[2 + 2 * sizeof(uintptr_t)];
  std::size_t n = 0;
  uintptr_t value = found ? pc - found->start : pc;
  do {
    hex[sizeof hex - 1 - n++] = kHex[value & 15];
    value >>= 4;
  } while (value != 0);
  if (found) {
    t.lines.add(found->name);
    t.lines.add("+");
  }
  t.lines.add("0x");
  t.lines.add(std::string_view(hex + sizeof hex - n, n));
  ++t.count;
  return 0;
}

// The failing thread's frames, with names and lines where the debug
// information has them.
[[gnu::noinline]] void take_trace(Trace& trace) {
  backtrace_full(prepared->trace, 2, on_frame, on_trace_error, &trace);
}

// RFC 3339 UTC text of `secs` without gmtime (not async-signal-safe).
template <std::size_t N> void add_time(Buffer<N>& out, std::int64_t secs, long millis) {
  std::int64_t days = secs / 86400, rest = secs % 86400;
  // Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
  days += 719468;
  const std::int64_t era = days / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  out.add_number(static_cast<std::uint64_t>(y), 4);
  out.add("-");
  out.add_number(static_cast<std::uint64_t>(m), 2);
  out.add("-");
  out.add_number(static_cast<std::uint64_t>(d), 2);
  out.add("T");
  out.add_number(static_cast<std::uint64_t>(rest / 3600), 2);
  out.add(":");
  out.add_number(static_cast<std::uint64_t>(rest / 60 % 60), 2);
  out.add(":");
  out.add_number(static_cast<std::uint64_t>(rest % 60), 2);
  out.add(".");
  out.add_number(static_cast<std::uint64_t>(millis), 3);
  out.add("Z");
}

// Replaces every occurrence of `what` (when at least `min` bytes) by `with`.
template <std::size_t N>
void replace_in(Buffer<N>& text, const std::optional<std::string>& what, std::size_t min,
                std::string_view with) {
  if (!what || what->size() < min) return;
  static Buffer<N> out;
  out.size = 0;
  std::string_view rest = text.view();
  while (true) {
    std::size_t found = rest.find(*what);
    if (found == std::string_view::npos) break;
    out.add(rest.substr(0, found));
    out.add(with);
    rest.remove_prefix(found + what->size());
  }
  out.add(rest);
  std::memcpy(text.data, out.data, out.size + 1);
  text.size = out.size;
}

// Deletes all but the 10 newest reports with raw directory reads.
void prune_safe(const char* folder) {
  int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  struct Entry {
    std::uint64_t secs;
    char name[256];
  };
  static Entry entries[1024];
  std::size_t n = 0;
  alignas(8) char chunk[8192];
  while (true) {
    long got = ::syscall(SYS_getdents64, dir, chunk, sizeof chunk);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      auto* d = reinterpret_cast<struct dirent64*>(chunk + at);
      at += d->d_reclen;
      std::string_view name(d->d_name);
      if (!name.starts_with("crash-") || n == std::size(entries)) continue;
      std::string_view stem = name.substr(0, name.rfind('.'));
      std::string_view digits = stem.substr(6);
      digits = digits.substr(0, digits.find('-'));
      if (digits.starts_with('+')) digits.remove_prefix(1);
      bool ok = !digits.empty() && digits.size() < 20;
      std::uint64_t secs = 0;
      for (char c : digits)
        if (c < '0' || c > '9')
          ok = false;
        else
          secs = secs * 10 + static_cast<std::uint64_t>(c - '0');
      if (!ok || name.size() >= sizeof entries[0].name) continue;
      entries[n].secs = secs;
      std::memcpy(entries[n].name, name.data(), name.size());
      entries[n].name[name.size()] = '\0';
      ++n;
    }
  }
  while (n > 10) {
    std::size_t oldest = 0;
    for (std::size_t i = 1; i < n; ++i)
      if (entries[i].secs < entries[oldest].secs ||
          (entries[i].secs == entries[oldest].secs &&
           std::strcmp(entries[i].name, entries[oldest].name) < 0))
        oldest = i;
    ::unlinkat(dir, entries[oldest].name, 0);
    entries[oldest] = entries[--n];
  }
  ::close(dir);
}

void make_folders(const char* path) {
  static char partial[4096];
  std::size_t len = std::strlen(path);
  if (len >= sizeof partial) return;
  for (std::size_t i = 1; i <= len; ++i) {
    if (path[i] != '/' && path[i] != '\0') continue;
    std::memcpy(partial, path, i);
    partial[i] = '\0';
    ::mkdir(partial, 0777);
  }
}

// Writes one report. `panic` is the failure's message; the signal path passes
// text that is already safe to copy.
void write_report(std::string_view thread, std::string_view panic, Trace& trace) {
  static Buffer<32768> text;
  text.size = 0;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t secs = now.tv_sec < 0 ? 0 : now.tv_sec;
  text.add(kProduct);
  text.add(" ");
  text.add(prepared->version);
  text.add("\nlinux x86_64\ntime: ");
  add_time(text, secs, now.tv_nsec / 1'000'000);
  text.add("\nthread: ");
  text.add(thread);
  text.add("\npanic: ");
  text.add(panic);
  text.add("\nat: ");
  text.add(trace.at.size ? trace.at.view() : std::string_view("unknown:0"));
  text.add("\n\nbacktrace:\n");
  text.add(trace.lines.view());
  text.add("\n");
  for (const auto& form : prepared->home_forms)
    replace_in(text, form, 4, "~");
  replace_in(text, prepared->user, 3, "<user>");

  make_folders(prepared->folder.c_str());
  static Buffer<4096> path;
  path.size = 0;
  path.add(prepared->folder);
  path.add("/crash-");
  path.add_number(static_cast<std::uint64_t>(secs));
  path.add("-");
  path.add_number(static_cast<std::uint64_t>(::getpid()));
  path.add(".txt");
  int fd = ::open(path.data, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < text.size) {
    ssize_t n = ::write(fd, text.data + done, text.size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  prune_safe(prepared->folder.c_str());
}

// The failing thread's name: "main" for the main thread.
void thread_name(char (&name)[32]) {
  if (::syscall(SYS_gettid) == ::getpid()) {
    std::memcpy(name, "main", 5);
    return;
  }
  name[0] = '\0';
  ::prctl(PR_GET_NAME, name, 0, 0, 0);
  name[31] = '\0';
  if (name[0] == '\0') std::memcpy(name, "unnamed", 8);
}

const char* signal_text(int sig) {
  switch (sig) {
  case SIGSEGV:
    return "signal SIGSEGV (segmentation fault)";
  case SIGBUS:
    return "signal SIGBUS (bus error)";
  case SIGFPE:
    return "signal SIGFPE (arithmetic error)";
  case SIGILL:
    return "signal SIGILL (illegal instruction)";
  case SIGABRT:
    return "signal SIGABRT (abort)";
  }
  return "signal";
}

void on_signal(int sig, siginfo_t*, void*) {
  // One report per process: a failure inside the hook, or the abort that an
  // uncaught exception's handler ends with, only hands on.
  if (!reporting.exchange(true) && prepared) {
    static Trace trace;
    take_trace(trace);
    char name[32];
    thread_name(name);
    write_report(name, signal_text(sig), trace);
  }
  for (std::size_t i = 0; i < std::size(kSignals); ++i)
    if (kSignals[i] == sig && prepared) ::sigaction(sig, &prepared->previous[i], nullptr);
  ::raise(sig);
}

void on_terminate() {
  if (!reporting.exchange(true) && prepared) {
    std::string message = "(non-text panic payload)";
    if (auto current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        message = e.what();
      } catch (const std::string& s) {
        message = s;
      } catch (const char* s) {
        message = s;
      } catch (...) { // any other payload keeps the placeholder text
      }
    } else {
      message = "terminate called without an active exception";
    }
    static Trace trace;
    take_trace(trace);
    char name[32];
    thread_name(name);
    // Not a signal: the token patterns can run here too.
    write_report(name, redact(message, std::nullopt, std::nullopt), trace);
  }
  if (previous_terminate) previous_terminate();
  std::abort();
}

} // namespace

void install_hook(std::string_view version, const fs::path& data_dir) {
  if (prepared) return;
  auto* p = new Prepared{.version = std::string(version),
                         .folder = (data_dir / "crashes").string(),
                         .user = user_name()};
  if (auto home = home_folder()) {
    std::string forward = *home, backward = *home;
    std::replace(forward.begin(), forward.end(), '\\', '/');
    std::replace(backward.begin(), backward.end(), '/', '\\');
    p->home_forms[0] = *home;
    p->home_forms[1] = forward;
    p->home_forms[2] = backward;
  }
  p->trace = backtrace_create_state(nullptr, 1, on_trace_error, nullptr);
  dl_iterate_phdr(on_module, nullptr);
  prepared = p;

  void* stack = ::mmap(nullptr, kSignalStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (stack != MAP_FAILED) {
    stack_t alt{};
    alt.ss_sp = stack;
    alt.ss_size = kSignalStack;
    ::sigaltstack(&alt, nullptr);
  }
  struct sigaction action {};
  action.sa_sigaction = on_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kSignals); ++i)
    ::sigaction(kSignals[i], &action, &p->previous[i]);
  previous_terminate = std::set_terminate(on_terminate);
}

} // namespace platform::feedback
