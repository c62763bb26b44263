// corvanthis-ipc [--data-dir DIR] COMMAND [ARGS_JSON]
// corvanthis-ipc --list
//
// Runs one command call through the real dispatcher on a data folder and
// prints its answer: the result as compact JSON (exit 0) or "ERROR <sentence>"
// (exit 1). Argument values "__CHANNEL__:<n>" are channels whose events print
// as "EVENT <n> <json>" lines, in order, before the answer. The tool exits once
// the command has answered and every task it started has ended.
#include "core/dispatcher.h"
#include "core/rt.h"
#include "core/state.h"
#include "library/lib.h"
#include "net/http.h"
#include "ollama/cancel.h"
#include "shell/commands.h"
#include "shell/tables.h"
#include "store/db.h"
#include "types/json.h"

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

namespace {

constexpr const char* kUsage = "usage: corvanthis-ipc [--data-dir DIR] COMMAND [ARGS_JSON]\n"
                               "       corvanthis-ipc --list\n";

// Prints channel events as they arrive; lines never interleave.
class PrintSink final : public shell::ChannelSink {
public:
  void send(std::uint64_t channel, const shell::Json& event) override {
    std::string line = fmt::format("EVENT {} {}\n", channel, types::dump(event));
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  void send_frame(std::uint64_t channel, std::span<const std::uint8_t> frame) override {
    std::string line = fmt::format("FRAME {} {}\n", channel, frame.size());
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
  }

private:
  std::mutex mutex_;
};

struct Options {
  std::optional<std::filesystem::path> data_dir;
  bool list = false;
  std::string command;
  std::string args_json = "{}";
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
    } else {
      break;
    }
  }
  if (options.list) return i == argc ? std::optional(options) : std::nullopt;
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
  try {
    args = shell::Json::parse(options->args_json);
  } catch (const shell::Json::parse_error& e) {
    fmt::print(stderr, "corvanthis-ipc: ARGS_JSON is not valid JSON: {}\n", e.what());
    return 2;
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
  app->cancels = std::make_shared<ollama::CancelRegistry>();
  app->library = std::make_shared<library::Core>();
  registry.manage(app);

  std::promise<shell::Answer> answered;
  auto answer = answered.get_future();
  shell::Call call{.name = options->command,
                   .args = std::move(args),
                   .window = "ipc",
                   .channels = std::make_shared<PrintSink>(),
                   .respond = [&answered](shell::Answer a) { answered.set_value(std::move(a)); }};
  if (!dispatcher.dispatch(std::move(call)))
    return fail(shell::not_found_message(options->command));

  shell::Answer result = answer.get();
  dispatcher.wait_idle();
  runtime.wait_idle();
  runtime.stop();
  std::fflush(stdout);
  if (result.ok) {
    fmt::print("{}\n", types::dump(result.value));
    return 0;
  }
  return fail(result.value.is_string() ? result.value.get<std::string>()
                                       : types::dump(result.value));
}
