// corvanthis-ipc [--data-dir DIR] [--window LABEL] COMMAND [ARGS_JSON]
// corvanthis-ipc [--data-dir DIR] [--window LABEL] --stdin
// corvanthis-ipc --list
//
// Runs one command call through the real dispatcher on a data folder and
// prints its answer: the result as compact JSON (exit 0) or "ERROR <sentence>"
// (exit 1). Argument values "__CHANNEL__:<n>" are channels whose events print
// as "EVENT <n> <json>" lines, in order, before the answer. The tool exits once
// the command has answered and every task it started has ended.
//
// --stdin keeps one state for every input line "COMMAND [ARGS_JSON]": each is
// dispatched as soon as it is read and answered as "ANSWER <k> <json>" or
// "ERROR <k> <sentence>" (k counts input lines from 1); a line "wait" holds
// the next lines until every earlier one is answered. At the end of input it
// waits for every answer, ends the terminals as the program's exit does, and
// exits 0. Calls come from the window LABEL ("ipc" unless given).
#include "core/dispatcher.h"
#include "core/rt.h"
#include "core/state.h"
#include "hardware/hw_state.h"
#include "net/http.h"
#include "ollama/cancel.h"
#include "shell/commands.h"
#include "shell/exit_steps.h"
#include "shell/tables.h"
#include "store/db.h"
#include "terminal/state.h"
#include "types/json.h"

#include <fmt/format.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

namespace {

constexpr const char* kUsage =
    "usage: corvanthis-ipc [--data-dir DIR] [--window LABEL] COMMAND [ARGS_JSON]\n"
    "       corvanthis-ipc [--data-dir DIR] [--window LABEL] --stdin\n"
    "       corvanthis-ipc --list\n";

// Writes whole lines to standard output, flushed; lines never interleave.
class Printer {
public:
  void line(std::string text) {
    text.push_back('\n');
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

private:
  std::mutex mutex_;
};

// Prints channel events as they arrive.
class PrintSink final : public shell::ChannelSink {
public:
  explicit PrintSink(std::shared_ptr<Printer> printer) : printer_(std::move(printer)) {}
  void send(std::uint64_t channel, const shell::Json& event) override {
    printer_->line(fmt::format("EVENT {} {}", channel, types::dump(event)));
  }
  bool send_frame(std::uint64_t channel, std::span<const std::uint8_t> frame) override {
    printer_->line(fmt::format("FRAME {} {}", channel, frame.size()));
    return true;
  }

private:
  std::shared_ptr<Printer> printer_;
};

struct Options {
  std::optional<std::filesystem::path> data_dir;
  std::string window = "ipc";
  bool list = false;
  bool lines = false;
  std::string command;
  std::string args_json = "{}";
};

std::string error_text(const shell::Answer& answer) {
  return answer.value.is_string() ? answer.value.get<std::string>() : types::dump(answer.value);
}

// Answers of the --stdin lines still outstanding.
class Outstanding {
public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
};

// The --stdin loop; returns at the end of input once every line is answered.
void serve_stdin(shell::Dispatcher& dispatcher, const std::string& window,
                 const std::shared_ptr<Printer>& printer) {
  auto sink = std::make_shared<PrintSink>(printer);
  auto outstanding = std::make_shared<Outstanding>();
  std::string line;
  for (std::uint64_t k = 1; std::getline(std::cin, line); ++k) {
    const auto start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos) continue;
    const auto end = line.find_first_of(" \t\r", start);
    const std::string name = line.substr(start, end - start);
    if (name == "wait") {
      outstanding->wait();
      continue;
    }
    std::string rest = end == std::string::npos ? std::string() : line.substr(end);
    if (rest.find_first_not_of(" \t\r") == std::string::npos) rest = "{}";
    shell::Json args;
    try {
      args = shell::Json::parse(rest);
    } catch (const shell::Json::parse_error& e) {
      printer->line(fmt::format("ERROR {} ARGS_JSON is not valid JSON: {}", k, e.what()));
      continue;
    }
    outstanding->add();
    shell::Call call{.name = name,
                     .args = std::move(args),
                     .window = window,
                     .channels = sink,
                     .respond = [printer, outstanding, k](shell::Answer a) {
                       printer->line(a.ok ? fmt::format("ANSWER {} {}", k, types::dump(a.value))
                                          : fmt::format("ERROR {} {}", k, error_text(a)));
                       outstanding->done();
                     }};
    if (!dispatcher.dispatch(std::move(call))) {
      printer->line(fmt::format("ERROR {} {}", k, shell::not_found_message(name)));
      outstanding->done();
    }
  }
  outstanding->wait();
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--data-dir") {
      if (i + 1 == argc) return std::nullopt;
      options.data_dir = argv[++i];
    } else if (arg == "--window") {
      if (i + 1 == argc) return std::nullopt;
      options.window = argv[++i];
    } else if (arg == "--stdin") {
      options.lines = true;
    } else if (arg == "--list") {
      options.list = true;
    } else {
      break;
    }
  }
  if (options.list || options.lines) return i == argc ? std::optional(options) : std::nullopt;
  if (i == argc || argc - i > 2) return std::nullopt;
  options.command = argv[i];
  if (i + 1 < argc) options.args_json = argv[i + 1];
  return options;
}

int fail(std::string_view sentence) {
  fmt::print("ERROR {}\n", sentence);
  return 1;
}

} // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto options = parse(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  rt::Runtime runtime;
  state::StateRegistry registry;
  // Inline commands run here, on the tool's only command thread.
  shell::Dispatcher dispatcher(registry, runtime, [](std::function<void()> work) { work(); });
  shell::register_all(dispatcher);

  if (options->list) {
    for (std::string_view name : dispatcher.names())
      fmt::print("{}\n", name);
    return 0;
  }

  shell::Json args;
  if (!options->lines) {
    try {
      args = shell::Json::parse(options->args_json);
    } catch (const shell::Json::parse_error& e) {
      fmt::print(stderr, "corvanthis-ipc: ARGS_JSON is not valid JSON: {}\n", e.what());
      return 2;
    }
  }

  auto app = std::make_shared<state::AppState>();
  if (options->data_dir) {
    app->data_dir = *options->data_dir;
  } else {
    auto dir = state::default_data_dir();
    if (!dir) return fail(dir.error());
    app->data_dir = *dir;
  }
  std::error_code ec;
  std::filesystem::create_directories(app->data_dir, ec);
  if (ec)
    return fail(fmt::format("Could not create the data folder {}: {}", app->data_dir.string(),
                            ec.message()));
  auto connection = store::open(app->data_dir, shell::table_setups());
  if (!connection) return fail(connection.error());
  app->db = std::make_shared<store::Db>(std::move(*connection));
  app->http = std::make_shared<net::Client>();
  app->hw = std::make_shared<hardware::HwState>();
  app->cancels = std::make_shared<ollama::CancelRegistry>();
  registry.manage(std::make_shared<terminal::State>());
  registry.manage(app);
  auto printer = std::make_shared<Printer>();

  if (options->lines) {
    serve_stdin(dispatcher, options->window, printer);
    shell::run_exit_steps(registry);
    dispatcher.wait_idle();
    runtime.wait_idle();
    runtime.stop();
    return 0;
  }

  std::promise<shell::Answer> answered;
  auto answer = answered.get_future();
  shell::Call call{.name = options->command,
                   .args = std::move(args),
                   .window = options->window,
                   .channels = std::make_shared<PrintSink>(printer),
                   .respond = [&answered](shell::Answer a) { answered.set_value(std::move(a)); }};
  if (!dispatcher.dispatch(std::move(call)))
    return fail(shell::not_found_message(options->command));

  shell::Answer result = answer.get();
  dispatcher.wait_idle();
  runtime.wait_idle();
  shell::run_exit_steps(registry);
  runtime.stop();
  if (result.ok) {
    printer->line(types::dump(result.value));
    return 0;
  }
  return fail(error_text(result));
}
