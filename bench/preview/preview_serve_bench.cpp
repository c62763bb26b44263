// The static preview server beside cpp-httplib's static file server
// (set_mount_point) on the same folder, in the same run:
//   small_*: 64 keep-alive connections fetch a 2 KiB file 200,000 times in
//            all; counters rps (requests per second) and p99_ms.
//   big_*:   32 parallel downloads of a 200 MB file; counters MBps and
//            peak_growth_MiB (this process's peak resident memory growth).
//   signature: the folder signature of 5,000 files beside a 50,000-file
//            node_modules, warm.
// The client is a plain socket client of our own, one thread per connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>
#include <strings.h>

#include "core/rt.h"
#include "preview/signature.h"
#include "preview/state.h"
#include "support/bench_scale.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs the same client and workloads against two servers. Each server type starts itself in its
// constructor and offers a port and a root path, which `on` hands to a workload. A workload starts
// one thread per connection, each with its own Client, and reports the wall time from before the
// first thread until the last has joined. Both servers read the one folder made on first use, so
// they send the same bytes. The signature benchmark needs no server: it builds a project tree in
// that folder and walks it directly.
const int kRequests = bench::scaled(200'000);
const std::size_t kBigBytes = bench::scaled<std::size_t>(200'000'000);
constexpr int kSmallConnections = 64;
constexpr int kDownloads = 32;

// A blocking keep-alive client that reconnects when the server closes.
class Client {
public:
  explicit Client(std::uint16_t port) : port_(port) {}
  ~Client() { disconnect(); }

  // Fetches `path`; the body is counted, not kept. False on a failure of
  // the connection; `status` is the answer's status.
  bool get(const std::string& path, std::size_t& body_bytes, int& status) {
    // Only a failed send or read gets a second attempt, on a new connection, since disconnect
    // resets fd_. A refused connect returns false at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !connect()) return false;
      const std::string request =
          fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", path, port_);
      // MSG_NOSIGNAL turns a write to a closed socket into an error return; without it SIGPIPE
      // would end the whole benchmark.
      if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(request.size()) &&
          read_response(body_bytes, status))
        return true;
      disconnect(); // a kept-alive connection the server had closed: once more
    }
    return false;
  }

private:
  bool connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    disconnect();
    return false;
  }
  void disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Bytes left from the old connection must not be parsed as the head of the next answer.
    buffer_.clear();
  }
  bool fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  // Reads one answer: fills the buffer up to the blank line, parses the head, then drops the body,
  // first from the buffer and then from the socket. The body's end is known from Content-Length
  // alone; without that header the length is 0.
  bool read_response(std::size_t& body_bytes, int& status) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return false;
    const std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    std::size_t length = 0;
    bool close = false;
    std::size_t at = 0;
    // The first match is the end of the status line, so the loop sees header lines only.
    while ((at = head.find("\r\n", at)) != std::string::npos) {
      at += 2;
      // The head was cut before its blank line, so the last header has no line end: line_end is
      // npos and substr takes the rest.
      const auto line_end = head.find("\r\n", at);
      const std::string line = head.substr(at, line_end - at);
      if (::strncasecmp(line.c_str(), "content-length:", 15) == 0)
        length = std::strtoull(line.c_str() + 15, nullptr, 10);
      if (::strncasecmp(line.c_str(), "connection:", 11) == 0 &&
          line.find("close") != std::string::npos)
        close = true;
    }
    // "HTTP/1.1 " is 9 characters long, so the status digits start at index 9.
    status = std::atoi(head.c_str() + 9);
    std::size_t left = length;
    // If 500 bytes of a 2,048-byte body came with the head, those 500 leave the buffer and 1,548
    // are still to be received.
    const std::size_t buffered = std::min(left, buffer_.size());
    buffer_.erase(0, buffered);
    left -= buffered;
    char chunk[65536];
    while (left > 0) {
      // Asking for no more than `left` keeps the read from running into a following answer.
      const ssize_t n = ::recv(fd_, chunk, std::min(left, sizeof chunk), 0);
      if (n <= 0) return false;
      left -= static_cast<std::size_t>(n);
    }
    body_bytes = length;
    if (close) disconnect();
    return true;
  }

  std::uint16_t port_;
  int fd_ = -1;
  std::string buffer_;
};

// The folder both servers serve, made once.
struct Folder {
  Folder() {
    // mkdtemp writes the final name over the X's, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "corvanthis-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = fs::canonical(tmpl);
    std::ofstream(path / "index.html") << "<h1>bench</h1>";
    std::ofstream(path / "small.txt") << std::string(2048, 's');
    std::ofstream big(path / "big.bin", std::ios::binary);
    // Written in 1 MiB blocks so that the file is never whole in memory: 200,000,000 bytes are 190
    // full blocks and a last one of 770,560.
    const std::string block(1 << 20, 'b');
    for (std::size_t left = kBigBytes; left > 0;) {
      const std::size_t n = std::min(left, block.size());
      big.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  ~Folder() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

Folder& folder() {
  static Folder f;
  return f;
}

// Our server on the folder: its port and the path prefix of its token.
struct Ours {
  Ours() {
    auto base = state->ensure(folder().path, std::nullopt);
    if (!base) std::abort();
    const std::string prefix = "http://127.0.0.1:";
    port = static_cast<std::uint16_t>(std::stoi(base->substr(prefix.size())));
    root = base->substr(base->find('/', prefix.size()));
  }
  // Declared before `state`, which is created from it, so it is built first and destroyed last.
  rt::Runtime runtime; // the application's defaults
  std::shared_ptr<preview::State> state = preview::State::create(runtime);
  std::uint16_t port = 0;
  std::string root; // "/{token}/"
};

// The port is bound before the thread starts, so it is known at once. The constructor returns only
// when the server is running, so no client connects too early; the destructor's stop ends
// listen_after_bind, which lets the join return.
struct Peer {
  Peer() {
    server.set_mount_point("/", folder().path.string());
    port = static_cast<std::uint16_t>(server.bind_to_any_port("127.0.0.1"));
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Peer() {
    server.stop();
    thread.join();
  }
  httplib::Server server;
  std::uint16_t port = 0;
  std::string root = "/";
  std::thread thread;
};

// A size field of /proc/self/status ("VmHWM:", "VmRSS:") in KiB.
long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  // strtol skips the blanks after the field name and stops before the unit. A field that is not
  // found gives 0.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  return 0;
}

// On Linux this sets VmHWM back to the present resident size, so the peak read later belongs to
// the workload that follows.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

void small_files(benchmark::State& state, std::uint16_t port, const std::string& root) {
  for (auto _ : state) {
    // The threads draw from one shared count, so together they make exactly kRequests requests
    // however unevenly they progress.
    std::atomic<int> next = 0;
    std::atomic<int> failures = 0, busy = 0;
    // One list per thread, all made before the threads start, so recording a time needs no lock.
    std::vector<std::vector<double>> latencies(kSmallConnections);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < kSmallConnections; ++c)
      threads.emplace_back([&, c] {
        Client client(port);
        std::size_t bytes = 0;
        int status = 0;
        while (next.fetch_add(1) < kRequests) {
          const auto t0 = Clock::now();
          if (!client.get(root + "small.txt", bytes, status)) {
            ++failures;
          } else if (status == 503) {
            ++busy; // over the 32 requests in progress of a preview server
          } else if (status != 200 || bytes != 2048) {
            ++failures;
          }
          // Refused and failed requests are timed as well, so rps and p99_ms are to be read beside
          // failures and busy_503.
          latencies[c].push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
      });
    for (auto& t : threads)
      t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies)
      all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    state.counters["rps"] = kRequests / seconds;
    // With 200,000 times the index is 198,000; for a non-empty list it always stays below the
    // size.
    state.counters["p99_ms"] = all.empty() ? 0 : all[all.size() * 99 / 100];
    state.counters["failures"] = failures.load();
    state.counters["busy_503"] = busy.load();
    state.SetIterationTime(seconds);
  }
}

void big_files(benchmark::State& state, std::uint16_t port, const std::string& root) {
  for (auto _ : state) {
    reset_peak();
    const long before = status_kib("VmRSS:");
    std::atomic<int> failures = 0;
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kDownloads; ++i)
      threads.emplace_back([&] {
        Client client(port);
        std::size_t bytes = 0;
        int status = 0;
        if (!client.get(root + "big.bin", bytes, status) || status != 200 || bytes != kBigBytes)
          ++failures;
      });
    for (auto& t : threads)
      t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Full size, 32 downloads of 200 MB are 6,400 MB, so 4 seconds would give 1,600 MBps.
    state.counters["MBps"] = kDownloads * static_cast<double>(kBigBytes) / 1e6 / seconds;
    // The clients run in this process too, so their buffers and stacks are part of the growth for
    // either server.
    state.counters["peak_growth_MiB"] = (status_kib("VmHWM:") - before) / 1024.0;
    state.counters["failures"] = failures.load();
    state.SetIterationTime(seconds);
  }
}

// One workload on one server, started for the run and stopped after it.
using Workload = void (*)(benchmark::State&, std::uint16_t, const std::string&);
template <class Server> void on(benchmark::State& state, Workload workload) {
  Server server;
  workload(state, server.port, server.root);
}
void BM_small_ours(benchmark::State& state) {
  on<Ours>(state, small_files);
}
void BM_small_httplib(benchmark::State& state) {
  on<Peer>(state, small_files);
}
void BM_big_ours(benchmark::State& state) {
  on<Ours>(state, big_files);
}
void BM_big_httplib(benchmark::State& state) {
  on<Peer>(state, big_files);
}

void BM_signature(benchmark::State& state) {
  // A static, because the library may call this function several times while it settles the
  // iteration count; the tree is written once.
  static const fs::path root = [] {
    const fs::path dir = folder().path / "project";
    const int files = bench::scaled(5000), deps = bench::scaled(50000);
    for (int i = 0; i < files; ++i) {
      // 100 files to a folder: file 250 is src/d2/f250.js.
      const fs::path f = dir / fmt::format("src/d{}", i / 100) / fmt::format("f{}.js", i);
      fs::create_directories(f.parent_path());
      std::ofstream(f) << i;
    }
    for (int i = 0; i < deps; ++i) {
      const fs::path f =
          dir / "node_modules" / fmt::format("p{}", i / 100) / fmt::format("m{}.js", i);
      fs::create_directories(f.parent_path());
      std::ofstream(f) << i;
    }
    return dir;
  }();
  benchmark::DoNotOptimize(preview::signature(root)); // warm
  for (auto _ : state)
    benchmark::DoNotOptimize(preview::signature(root));
}

// One iteration is already a whole workload, and manual time makes the reported time the one the
// workload set, without server start and stop.
BENCHMARK(BM_small_ours)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_small_httplib)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_big_ours)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_big_httplib)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_signature)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
