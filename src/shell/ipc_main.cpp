// corvanthis-ipc [--data-dir DIR] [--window LABEL] COMMAND [ARGS_JSON]
// corvanthis-ipc [--data-dir DIR] [--window LABEL] --stdin
//                [--phone-loopback PORT --cert FILE --key FILE]
// corvanthis-ipc --list
//
// Runs command calls through the real dispatcher on a data folder.
//
// One-shot form: prints the answer of one call, the result as compact JSON
// (exit 0) or "ERROR <sentence>" (exit 1). Argument values "__CHANNEL__:<n>"
// are channels whose events print as "EVENT <n> <json>" lines as they arrive,
// before the answer. The tool then waits for every task the call started and
// runs the program's exit steps.
//
// --stdin: one dispatcher and one application state for every input line.
// Each line "COMMAND [ARGS_JSON]" is dispatched as soon as it is read; the
// answer of input line k prints as "ANSWER <k> <json>" or "ERROR <k>
// <sentence>"; a line "wait" holds the next lines until every earlier line is
// answered. At the end of input the tool waits for all answers, runs the exit
// steps (which end what outlives calls: preview servers, terminals, a
// capture), waits for the remaining tasks and exits 0.
//
// --phone-loopback (with --stdin): the phone server's router also serves over
// TLS on 127.0.0.1:PORT (0 picks one) with the certificate and key in FILE
// (PEM), from the run's own state and to loopback peers only, recorded as the
// live server until the run ends.
//
// --keyring-wait SECONDS: each keychain call gives up after SECONDS instead
// of the program's 60, for tests of a prompt nobody answers.
//
// Calls come from the window LABEL ("ipc" unless given).
//
// Every output line is flushed as written; a closed output ends the tool with
// status 1 and no message.
#include "agent/registry.h"
#include "arena_agents/runner.h"
#include "core/dispatcher.h"
#include "core/rt.h"
#include "core/state.h"
#include "evals/runner.h"
#include "flows/runner/decisions.h"
#include "hardware/hw_state.h"
#include "lab/state.h"
#include "library/lib.h"
#include "mcp/slots.h"
#include "net/http.h"
#include "ollama/cancel.h"
#include "platform/command_thread.h"
#include "preview/state.h"
#include "proc/watcher.h"
#include "remote/remote.h"
#include "secrets/keychain.h"
#include "secrets/vault.h"
#include "shell/commands.h"
#include "shell/exit_steps.h"
#include "shell/startup.h"
#include "shell/tables.h"
#include "store/db.h"
#include "terminal/state.h"
#include "text/text.h"
#include "types/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <unistd.h>

namespace {

constexpr const char* kUsage =
    "usage: corvanthis-ipc [--data-dir DIR] [--window LABEL] COMMAND [ARGS_JSON]\n"
    "       corvanthis-ipc [--data-dir DIR] [--window LABEL] [--keyring-wait SECONDS] --stdin\n"
    "                      [--phone-loopback PORT --cert FILE --key FILE]\n"
    "       corvanthis-ipc --list\n";

// Writes whole lines to standard output, one at a time, each flushed.
void write_line(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
    std::_Exit(1); // the reader went away: nobody is left to tell
}

// "{head}{value}\n", the value written straight into the line.
std::string json_line(std::string head, const shell::Json& value) {
  types::dump_to(head, value);
  head += '\n';
  return head;
}

// An answer's line: `head`, its value's text (as the command wrote it, when
// it did), a line break.
std::string answer_line(std::string head, const shell::Answer& answer) {
  if (answer.text.empty()) return json_line(std::move(head), answer.value);
  head += answer.text;
  head += '\n';
  return head;
}

class PrintSink final : public shell::ChannelSink {
public:
  void send(std::uint64_t channel, const shell::Json& event) override {
    write_line(json_line(fmt::format("EVENT {} ", channel), event));
  }
  bool send_frame(std::uint64_t channel, std::span<const std::uint8_t> frame) override {
    write_line(fmt::format("FRAME {} {}\n", channel, frame.size()));
    return true;
  }
};

struct Options {
  std::optional<std::filesystem::path> data_dir;
  bool list = false;
  bool from_stdin = false;
  std::string window = "ipc";
  std::string command;
  std::string args_json = "{}";
  std::optional<std::uint16_t> phone_port;
  std::filesystem::path cert, key;
  std::optional<std::chrono::seconds> keyring_wait;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--data-dir") {
      if (i + 1 == argc) return std::nullopt;
      options.data_dir = argv[++i];
    } else if (arg == "--list") {
      options.list = true;
    } else if (arg == "--window") {
      if (i + 1 == argc) return std::nullopt;
      options.window = argv[++i];
    } else if (arg == "--stdin") {
      options.from_stdin = true;
    } else if (arg == "--keyring-wait") {
      if (i + 1 == argc) return std::nullopt;
      std::string_view value = argv[++i];
      unsigned seconds = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (ec != std::errc() || end != value.data() + value.size() || seconds == 0)
        return std::nullopt;
      options.keyring_wait = std::chrono::seconds(seconds);
    } else if (arg == "--phone-loopback" || arg == "--cert" || arg == "--key") {
      if (i + 1 == argc) return std::nullopt;
      std::string_view value = argv[++i];
      if (arg == "--cert") {
        options.cert = value;
      } else if (arg == "--key") {
        options.key = value;
      } else {
        unsigned port = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
        if (ec != std::errc() || end != value.data() + value.size() || port > 65535)
          return std::nullopt;
        options.phone_port = static_cast<std::uint16_t>(port);
      }
    } else {
      break;
    }
  }
  if (options.list && options.from_stdin) return std::nullopt;
  const bool phone = options.phone_port || !options.cert.empty() || !options.key.empty();
  if (phone &&
      (!options.from_stdin || !options.phone_port || options.cert.empty() || options.key.empty()))
    return std::nullopt;
  if (options.list || options.from_stdin) return i == argc ? std::optional(options) : std::nullopt;
  if (i == argc || argc - i > 2) return std::nullopt;
  options.command = argv[i];
  if (i + 1 < argc) options.args_json = argv[i + 1];
  return options;
}

// Reads a call's arguments as the strict reader does; a refused text gives
// the dispatcher's sentence, naming the argument being read.
struct Refused {
  std::string sentence;
  bool syntax = false;
};
std::expected<shell::Json, Refused> read_args(std::string_view command, std::string_view text) {
  auto parsed = types::parse_strict_detailed(text);
  if (parsed) return std::move(*parsed);
  const auto& failure = parsed.error();
  if (failure.syntax)
    return std::unexpected(
        Refused{fmt::format("ARGS_JSON is not valid JSON: {}", failure.message), true});
  return std::unexpected(
      Refused{shell::unreadable_args_message(command, failure.keys, failure.message)});
}

std::string error_text(const shell::Json& value) {
  return value.is_string() ? value.get<std::string>() : types::dump(value);
}

int fail(std::string_view sentence) {
  write_line(fmt::format("ERROR {}\n", sentence));
  return 1;
}

std::expected<std::shared_ptr<state::AppState>, std::string> open_app(const Options& options,
                                                                      rt::Runtime& runtime) {
  auto app = std::make_shared<state::AppState>();
  if (options.data_dir) {
    app->data_dir = *options.data_dir;
  } else {
    auto dir = state::default_data_dir();
    if (!dir) return std::unexpected(dir.error());
    app->data_dir = *dir;
  }
  std::error_code ec;
  std::filesystem::create_directories(app->data_dir, ec);
  if (ec)
    return std::unexpected(fmt::format("Could not create the data folder {}: {}",
                                       app->data_dir.string(), ec.message()));
  auto connection = store::open(app->data_dir, shell::table_setups());
  if (!connection) return std::unexpected(connection.error());
  app->db = std::make_shared<store::Db>(std::move(*connection));
  app->http = std::make_shared<net::Client>();
  app->cancels = std::make_shared<ollama::CancelRegistry>();
  app->agents = std::make_shared<agent::Registry>();
  app->decisions = std::make_shared<flows::runner::Decisions>();
  app->hw = std::make_shared<hardware::HwState>();
  app->library = std::make_shared<library::Core>();
  app->preview = preview::State::create(runtime);
  app->lab = std::make_shared<lab::State>();
  app->mcp = std::make_shared<mcp::Slots>();
  return app;
}

int run_once(const Options& options, state::StateRegistry& registry, shell::Dispatcher& dispatcher,
             rt::Runtime& runtime) {
  auto args = read_args(options.command, options.args_json);
  if (!args && args.error().syntax) {
    fmt::print(stderr, "corvanthis-ipc: {}\n", args.error().sentence);
    return 2;
  }
  if (!args) return fail(args.error().sentence);

  std::promise<shell::Answer> answered;
  auto answer = answered.get_future();
  shell::Call call{.name = options.command,
                   .args = std::move(*args),
                   .window = options.window,
                   .channels = std::make_shared<PrintSink>(),
                   .respond = [&answered](shell::Answer a) { answered.set_value(std::move(a)); },
                   .text_answers = true};
  if (!dispatcher.dispatch(std::move(call))) return fail(shell::not_found_message(options.command));

  shell::Answer result = answer.get();
  dispatcher.wait_idle();
  runtime.wait_idle();
  shell::run_exit_steps(registry);
  runtime.stop();
  if (!result.ok) return fail(error_text(result.value));
  write_line(answer_line({}, result));
  return 0;
}

// Counts the calls not yet answered, for "wait" and the end of input.
class Outstanding {
public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return count_ == 0; });
  }

private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

// Splits standard input into lines, reading it in large blocks. A last line
// without a line feed still counts.
class LineReader {
public:
  explicit LineReader(int fd) : fd_(fd) {}

  bool next(std::string& line) {
    for (;;) {
      if (auto nl = text::find_newline(buffer_, scanned_); nl != std::string::npos) {
        line.assign(buffer_, start_, nl - start_);
        start_ = scanned_ = nl + 1;
        return true;
      }
      scanned_ = buffer_.size();
      if (eof_) {
        if (start_ == buffer_.size()) return false;
        line.assign(buffer_, start_);
        start_ = scanned_ = buffer_.size();
        return true;
      }
      fill();
    }
  }

private:
  void fill() {
    if (start_ > 0) {
      buffer_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    const auto used = buffer_.size();
    buffer_.resize(used + kBlock);
    ssize_t got;
    do {
      got = ::read(fd_, buffer_.data() + used, kBlock);
    } while (got < 0 && errno == EINTR);
    buffer_.resize(used + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got <= 0) eof_ = true;
  }

  static constexpr std::size_t kBlock = 64 * 1024;
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;   // first byte of the next line
  std::size_t scanned_ = 0; // bytes from start_ known to hold no line feed
  bool eof_ = false;
};

int run_lines(const Options& options, state::StateRegistry& registry, shell::Dispatcher& dispatcher,
              rt::Runtime& runtime) {
  auto sink = std::make_shared<PrintSink>();
  Outstanding outstanding;
  std::string line;
  LineReader input(STDIN_FILENO);
  for (std::size_t k = 1; input.next(line); ++k) {
    constexpr std::string_view kBlank = " \t\r";
    auto space = [&](char c) { return kBlank.find(c) != std::string_view::npos; };
    const std::string_view rest = text::ascii_trim(line, kBlank);
    if (rest.empty()) continue;
    if (rest == "wait") {
      outstanding.wait();
      continue;
    }
    auto end = std::find_if(rest.begin(), rest.end(), space);
    const std::string name(rest.begin(), end);
    const std::string_view text = text::ascii_trim_start(rest.substr(name.size()), kBlank);
    auto args = read_args(name, text.empty() ? std::string_view("{}") : text);
    if (!args) {
      write_line(fmt::format("ERROR {} {}\n", k, args.error().sentence));
      continue;
    }
    outstanding.add();
    shell::Call call{.name = name,
                     .args = std::move(*args),
                     .window = options.window,
                     .channels = sink,
                     .respond =
                         [k, &outstanding](shell::Answer a) {
                           write_line(a.ok ? answer_line(fmt::format("ANSWER {} ", k), a)
                                           : fmt::format("ERROR {} {}\n", k, error_text(a.value)));
                           outstanding.done();
                         },
                     .text_answers = true};
    if (!dispatcher.dispatch(std::move(call))) {
      write_line(fmt::format("ERROR {} {}\n", k, shell::not_found_message(name)));
      outstanding.done();
    }
  }
  outstanding.wait();
  // Terminals, captures and preview servers outlive their calls; the exit
  // steps end them before the last tasks are waited for.
  shell::run_exit_steps(registry);
  dispatcher.wait_idle();
  runtime.wait_idle();
  runtime.stop();
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread: it forks.
  proc::watcher::start();
  auto options = parse(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  if (options->keyring_wait)
    secrets::use_backend(std::make_shared<secrets::Keychain>(*options->keyring_wait));

  rt::Runtime runtime;
  state::StateRegistry registry;
  // Inline commands run one at a time on a command thread of their own when
  // lines keep coming, else on this thread.
  std::optional<platform::CommandThread> command_thread;
  if (options->from_stdin) command_thread.emplace();
  shell::Dispatcher dispatcher(
      registry, runtime,
      command_thread ? command_thread->executor() : [](std::function<void()> work) { work(); });
  shell::register_all(dispatcher);

  if (options->list) {
    std::string names;
    for (std::string_view name : dispatcher.names())
      names += fmt::format("{}\n", name);
    write_line(names);
    return 0;
  }

  auto app = open_app(*options, runtime);
  if (!app) return fail(app.error());
  registry.manage(std::make_shared<terminal::State>());
  registry.manage(std::make_shared<evals::runner::State>());
  registry.manage(std::make_shared<arena_agents::runner::State>());
  shell::startup::register_background_services(registry, &runtime);
  shell::startup::install_listing_reader(
      [&runtime](usage::Task task) { return runtime.spawn(std::move(task)); });
  registry.manage(*app);
  // Registered off; the tool never starts the service by itself.
  registry.manage(std::make_shared<remote::State>());
  if (options->phone_port) {
    auto served = remote::serve_loopback({.registry = &registry, .runtime = &runtime},
                                         *options->phone_port, options->cert, options->key);
    if (!served) return fail(served.error());
  }
  return options->from_stdin ? run_lines(*options, registry, dispatcher, runtime)
                             : run_once(*options, registry, dispatcher, runtime);
}
