// The desktop program with the real dispatcher and store on the test's data
// folder, its quit request and exit steps, plus a few test_* commands (echo,
// streams, the quick window, the count of working agents), started
// by WebKitWebDriver in the window tests and the bridge benchmark.
#include <charconv>
#include <string>
#include <thread>

#include <unistd.h>

#include "core/rt.h"
#include "core/state.h"
#include "platform/background.h"
#include "platform/desktop.h"
#include "shell/commands.h"
#include "shell/exit_steps.h"
#include "shell/startup.h"
#include "store/db.h"

namespace {

std::thread::id gtk_thread;
// The agents the quit request counts as working; set by test_set_work.
std::atomic<std::size_t> working_agents{0};

void request_quit(platform::DesktopApp& app) {
  platform::background::request_quit(
      app.host,
      {.working = [] { return platform::background::WorkCounts{.agents = working_agents}; }});
}

std::optional<std::uint64_t> channel_id(const shell::Json& value) {
  constexpr std::string_view prefix = "__CHANNEL__:";
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  if (!text.starts_with(prefix)) return std::nullopt;
  std::uint64_t id = 0;
  auto digits = text.substr(prefix.size());
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

shell::Answer ok(shell::Json value) {
  return {.ok = true, .value = std::move(value)};
}
shell::Answer error(std::string text) {
  return {.ok = false, .value = std::move(text)};
}

bool dispatch(platform::DesktopApp& app, shell::Call call) {
  const std::string name = call.name;
  if (name == "test_echo") {
    app.commands.post(
        [call = std::move(call)] { call.respond(ok(call.args.value("value", shell::Json()))); });
    return true;
  }
  if (name == "test_set_work") {
    working_agents = call.args.value("agents", std::size_t{0});
    call.respond(ok(nullptr));
    return true;
  }
  if (name == "test_pid") {
    call.respond(ok(static_cast<std::int64_t>(getpid())));
    return true;
  }
  if (name == "test_thread") {
    app.commands.post(
        [call = std::move(call)] { call.respond(ok(std::this_thread::get_id() != gtk_thread)); });
    return true;
  }
  if (name == "test_stream") {
    // A task: events from a worker thread, then the answer after the last one.
    std::thread([call = std::move(call)] {
      auto id = channel_id(call.args.value("onEvent", shell::Json()));
      if (!id) return call.respond(error("invalid channel value"));
      shell::Channel channel(call.channels, *id);
      int count = call.args.value("count", 0);
      for (int i = 0; i < count; ++i)
        channel.send(shell::Json{{"type", "tick"}, {"n", i}});
      call.respond(ok(count));
    }).detach();
    return true;
  }
  if (name == "test_open_quick") {
    app.commands.post([&app, call = std::move(call)] {
      auto created = app.host.create_quick_window();
      if (!created) return call.respond(error(created.error()));
      app.host.show_window("quick");
      call.respond(ok(nullptr));
    });
    return true;
  }
  if (name == "test_notify") {
    app.commands.post([&app, call = std::move(call)] {
      auto shown = app.host.notify(call.args.value("title", ""), call.args.value("body", ""));
      call.respond(shown ? ok(nullptr) : error(shown.error()));
    });
    return true;
  }
  if (name == "test_emit") {
    app.commands.post([&app, call = std::move(call)] {
      app.host.emit(call.args.value("label", "main"), call.args.value("event", ""),
                    call.args.value("payload", shell::Json()));
      call.respond(ok(nullptr));
    });
    return true;
  }
  return false;
}

} // namespace

int main(int argc, char** argv) {
  gtk_thread = std::this_thread::get_id();
  rt::Runtime runtime;
  state::StateRegistry registry;
  std::unique_ptr<shell::Dispatcher> dispatcher;
  platform::DesktopHooks hooks;
  hooks.setup =
      [&](platform::DesktopApp& app) -> std::expected<platform::CallHandler, std::string> {
    // The real start-up, so that every state the front end's commands need is
    // in place.
    shell::startup::Context context{
        .args = {},
        .temp_dir = shell::startup::temp_dir(),
        .registry = registry,
        .hooks = {.install_menu =
                      [&app] { return app.host.install_app_menu([&app] { request_quit(app); }); }},
        .spawn = [&runtime](usage::Task task) { return runtime.spawn(std::move(task)); },
    };
    context.data_dir = app.data_dir;
    if (auto started = shell::startup::run(context); !started)
      return std::unexpected(started.error());
    dispatcher = std::make_unique<shell::Dispatcher>(registry, runtime, app.commands.executor());
    shell::register_all(*dispatcher);
    return [&app, &dispatcher](shell::Call call) {
      if (call.name.starts_with("test_")) return dispatch(app, std::move(call));
      return dispatcher->dispatch(std::move(call));
    };
  };
  hooks.exiting = [&](platform::DesktopApp&) { shell::run_exit_steps(registry); };
  int status = platform::run_desktop(argc, argv, std::move(hooks));
  dispatcher.reset();
  return status;
}
