/*
 * Starts a WebDriver server on a free loopback port, opens one session in it over HTTP and shuts
 * everything down again. The constructor spawns the process, waits for /status to answer and
 * creates the session; run(), get() and post() then go through Impl::request() with the session id
 * in the path. A reader thread copies what the spawned processes print into a log file, which
 * toolkit_complaints() scans. close() undoes these steps, and the destructor then removes the log.
 */
#include "webdriver.h"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

extern char** environ;

namespace webdriver {

namespace {

// The zeroed port makes the kernel pick an unused one, which getsockname() reads back. The socket
// is closed so that the driver can bind the number itself.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

} // namespace

// The most of the driver's and the program's output the log keeps.
constexpr std::size_t kLogCap = 4 << 20;

// A pid of -1, an empty id and an output of -1 each mean there is nothing to stop, so close() can
// run after a partial start and again from the destructor.
struct Session::Impl {
  pid_t driver = -1;
  std::unique_ptr<httplib::Client> http;
  std::string id;
  pid_t program = -1;
  std::string log;
  int output = -1; // the read end of the pipe both print to
  std::atomic<bool> stop_reading{false};
  std::thread reader;

  // Copies the pipe into the log up to the cap, then drains it, until told
  // to stop: browser helpers that outlive a killed program may hold the pipe
  // open, so its end is not waited for.
  void read_output() {
    std::ofstream file(log, std::ios::binary | std::ios::trunc);
    std::size_t kept = 0;
    char buffer[8192];
    while (!stop_reading.load()) {
      pollfd ready{.fd = output, .events = POLLIN, .revents = 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      const ssize_t n = ::read(output, buffer, sizeof buffer);
      if (n <= 0) break;
      // At the cap this is 0 and the loop goes on reading, so that writers do not block on a full
      // pipe. With 4,194,000 bytes kept, a read of 8192 stores the 304 that still fit.
      const std::size_t take = std::min(static_cast<std::size_t>(n), kLogCap - kept);
      file.write(buffer, static_cast<std::streamsize>(take));
      file.flush();
      kept += take;
    }
  }

  // A method other than GET and DELETE is sent as POST and needs a non-null body. A missing HTTP
  // answer throws, an error status still returns its JSON, and a body that is not JSON becomes a
  // discarded value.
  Json request(const std::string& method, const std::string& path, const Json* body) {
    httplib::Result res = method == "GET"      ? http->Get(path)
                          : method == "DELETE" ? http->Delete(path)
                                               : http->Post(path, body->dump(), "application/json");
    if (!res) throw std::runtime_error("WebDriver did not answer " + method + " " + path);
    return Json::parse(res->body, nullptr, false);
  }
};

Driver webkit(const std::string& binary, const std::vector<std::string>& args) {
  return {.program = "WebKitWebDriver",
          .capabilities = {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}},
          .ask_program_pid = true};
}

Session::Session(const Driver& driver) : impl_(std::make_unique<Impl>()) {
  int port = free_port();
  std::string port_arg = "--port=" + std::to_string(port);
  std::vector<char*> argv{const_cast<char*>(driver.program.c_str()), port_arg.data(), nullptr};
  // The driver and the programs it starts write to a log, not to the test's
  // output: browser helpers that outlive a killed program would hold it open.
  impl_->log = (std::filesystem::temp_directory_path() /
                ("corvanthis-webdriver-" + std::to_string(port) + ".log"))
                   .string();
  int pipe_ends[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the copies made as descriptors 1 and 2 lose
  // the flag and survive the exec.
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the driver's log");
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files, pipe_ends[1], 1);
  posix_spawn_file_actions_adddup2(&files, pipe_ends[1], 2);
  int rc =
      posix_spawnp(&impl_->driver, driver.program.c_str(), &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  ::close(pipe_ends[1]);
  impl_->output = pipe_ends[0];
  // The thread holds a bare pointer to Impl, so it must be joined before impl_ is destroyed.
  impl_->reader = std::thread([impl = impl_.get()] { impl->read_output(); });
  if (rc != 0) {
    // The pid is unspecified after a failed spawn, and close() would signal whatever it held.
    impl_->driver = -1;
    close();
    std::filesystem::remove(impl_->log);
    throw std::runtime_error(driver.program + " could not be started");
  }
  impl_->http = std::make_unique<httplib::Client>("127.0.0.1", port);
  impl_->http->set_read_timeout(600, 0);
  // A driver that came up without a session is stopped here: no destructor runs.
  try {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!impl_->http->Get("/status")) {
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error(driver.program + " did not come up");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Json caps = {{"capabilities", {{"alwaysMatch", driver.capabilities}}}};
    Json created = impl_->request("POST", "/session", &caps);
    if (!created.contains("value") || !created["value"].contains("sessionId"))
      throw std::runtime_error("no WebDriver session: " + created.dump());
    // Set before run(), whose path contains the id; from here on close() also deletes the session.
    impl_->id = created["value"]["sessionId"].get<std::string>();
    if (driver.ask_program_pid) {
      Json pid = run("return await window.__CORVANTHIS__.invoke('test_pid');");
      if (pid.value("ok", false)) impl_->program = pid["v"].get<pid_t>();
    }
  } catch (const std::exception&) {
    // Joins the reader as well: destroying a joinable std::thread would end the test process.
    close();
    std::filesystem::remove(impl_->log);
    throw;
  }
}

// Each step clears its own mark, so a second call finds nothing to do. The driver goes before the
// reader so that its last output can still reach the log.
void Session::close() {
  if (!impl_->id.empty()) {
    // A browser may take a while to quit on a busy machine.
    impl_->http->set_read_timeout(20, 0);
    // Sent without request(), which would throw when no answer comes; the destructor runs this
    // too.
    impl_->http->Delete("/session/" + impl_->id);
    impl_->id.clear();
  }
  if (impl_->program > 0) {
    // The driver started the program, so waitpid() cannot watch it from here; signal 0 only asks
    // whether the pid exists. It gets 100 times 20 ms, about two seconds, to leave by itself.
    for (int i = 0; i < 100 && kill(impl_->program, 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (kill(impl_->program, 0) == 0) kill(impl_->program, SIGKILL);
    impl_->program = -1;
  }
  if (impl_->driver > 0) {
    kill(impl_->driver, SIGTERM);
    for (int i = 0; i < 100 && waitpid(impl_->driver, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (kill(impl_->driver, 0) == 0) {
      kill(impl_->driver, SIGKILL);
      waitpid(impl_->driver, nullptr, 0);
    }
    impl_->driver = -1;
  }
  if (impl_->reader.joinable()) {
    impl_->stop_reading.store(true);
    impl_->reader.join();
  }
  if (impl_->output >= 0) {
    ::close(impl_->output);
    impl_->output = -1;
  }
}

std::vector<std::string> Session::toolkit_complaints() const {
  std::vector<std::string> out;
  std::ifstream file(impl_->log, std::ios::binary);
  for (std::string line; std::getline(file, line);) {
    // "(program:pid): Domain-LEVEL **: time: message"
    const auto critical = line.find("-CRITICAL **");
    const auto warning = line.find("-WARNING **");
    const auto opened = line.find("): ");
    // The four characters after "): " stand for the domain: "(app:12): GLib-GObject-WARNING **"
    // gives "GLib". Without that mark the domain is empty, and a warning on the line is not
    // reported.
    const std::string domain =
        opened == std::string::npos ? std::string() : line.substr(opened + 3, 4);
    const bool toolkit = domain == "Gtk-" || domain.starts_with("Gdk") || domain == "GLib";
    if (line.starts_with("(WebKit")) continue; // the web engine's own processes
    if (critical != std::string::npos || (warning != std::string::npos && toolkit))
      out.push_back(line.substr(0, 1000));
  }
  return out;
}

Session::~Session() {
  close();
  std::filesystem::remove(impl_->log);
}

Json Session::get(const std::string& path) {
  return impl_->request("GET", "/session/" + impl_->id + path, nullptr)["value"];
}

Json Session::post(const std::string& path, const Json& body) {
  return impl_->request("POST", "/session/" + impl_->id + path, &body)["value"];
}

// The async endpoint passes its callback as the last script argument, and the promise reports
// through it. undefined becomes null because JSON would drop the key. A body of "return 2;" gives
// {"ok": true, "v": 2}.
Json Session::run(const std::string& body) {
  std::string script = "const done = arguments[arguments.length - 1];"
                       "(async () => {" +
                       body +
                       "})().then(v => done({ok: true, v: v === undefined ? null : v}),"
                       " e => done({ok: false, e: typeof e === 'string' ? e : String(e)}));";
  return post("/execute/async", Json{{"script", script}, {"args", Json::array()}});
}

} // namespace webdriver
