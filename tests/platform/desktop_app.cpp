// The desktop program with the real dispatcher and store on the test's data
// folder, its quit request and exit steps, plus a few test_* commands (echo,
// streams from a task and from the command thread, the quick window, the count of working agents,
// paced flow runs), started by WebKitWebDriver in the window tests and the bridge benchmark.
// Each view also gets the script message handler "engine_echo", which answers
// from inside the handler: the bridge benchmark's peer.
#include <charconv>
#include <chrono>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "core/rt.h"
#include "core/state.h"
#include "flows/runner/env.h"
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

// Flow runs paced by the test: once armed by test_pace_flow_runs, `flow_run`
// walks the flow's nodes in list order, each sending `per_node` node outputs
// (a growing tail of printed lines, as a shell node shows) at `rate` outputs
// a second overall, between its running and done states and log lines, and
// ends with the record; the events are the runner's own.
std::atomic<int> paced_rate{0};
std::atomic<int> paced_per_node{0};

void paced_run(shell::Channel channel, flows::model::Flow flow, std::string run_id) {
  using flows::model::FlowEvent;
  using flows::model::NodeState;
  using Clock = std::chrono::steady_clock;
  const auto gap = std::chrono::nanoseconds(1'000'000'000 / std::max(1, paced_rate.load()));
  const int per_node = std::max(1, paced_per_node.load());
  flows::model::RunRecord record{.id = run_id,
                                 .flow_name = flow.name,
                                 .started_at =
                                     flows::model::timestamp(std::chrono::system_clock::now()),
                                 .status = "done"};
  auto say = [&](std::string text) {
    record.log.push_back(std::move(text));
    channel.send(FlowEvent::log(record.log.back()));
  };
  channel.send(FlowEvent::run_started(run_id, flow.name));
  for (const auto& node : flow.nodes)
    channel.send(FlowEvent::node_state(node.id, NodeState::Waiting));
  auto next = Clock::now();
  int line = 0;
  for (const auto& node : flow.nodes) {
    channel.send(FlowEvent::node_state(node.id, NodeState::Running));
    say("-> " + node.title());
    std::string shown;
    for (int i = 0; i < per_node; ++i) {
      std::this_thread::sleep_until(next);
      next += gap;
      shown += "line " + std::to_string(++line) + " of the output\n";
      if (shown.size() > 1500) shown.erase(0, shown.size() - 1500);
      channel.send(FlowEvent::node_output(node.id, shown));
    }
    channel.send(FlowEvent::node_state(node.id, NodeState::Done));
    say("ok " + node.title());
    record.nodes.push_back({.id = node.id,
                            .title = node.title(),
                            .kind = node.kind,
                            .state = NodeState::Done,
                            .output = shown,
                            .error = std::nullopt});
    if (node.kind == flows::model::NodeKind::Output) record.result = shown;
  }
  say("finished");
  record.finished_at = flows::model::timestamp(std::chrono::system_clock::now());
  channel.send(FlowEvent::finished(record));
}

// Sends `count` ticks on the `onEvent` channel, then answers the count.
void ticks(const shell::Call& call) {
  auto id = channel_id(call.args.value("onEvent", shell::Json()));
  if (!id) return call.respond(error("invalid channel value"));
  shell::Channel channel(call.channels, *id);
  int count = call.args.value("count", 0);
  for (int i = 0; i < count; ++i)
    channel.send(shell::Json{{"type", "tick"}, {"n", i}});
  call.respond(ok(count));
}

// The engine's own round trip: the posted text goes back at once to the page's
// window.__engineAnswer, evaluated from inside the message handler.
void engine_echo(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::string script = std::string("window.__engineAnswer(") + text + ");";
  g_free(text);
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.data(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void add_engine_echo(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) {
    WebKitUserContentManager* content =
        webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(widget));
    g_signal_connect(content, "script-message-received::engine_echo", G_CALLBACK(engine_echo),
                     widget);
    webkit_user_content_manager_register_script_message_handler(content, "engine_echo");
  } else if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(
        GTK_CONTAINER(widget), [](GtkWidget* child, gpointer) { add_engine_echo(child); }, nullptr);
  }
}

void add_engine_echo_to_every_view() {
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next)
    add_engine_echo(GTK_WIDGET(w->data));
  g_list_free(windows);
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
    std::thread([call = std::move(call)] { ticks(call); }).detach();
    return true;
  }
  if (name == "test_inline_stream") {
    // An inline command: the same from the command thread.
    app.commands.post([call = std::move(call)] { ticks(call); });
    return true;
  }
  if (name == "test_pace_flow_runs") {
    paced_rate = call.args.value("rate", 0);
    paced_per_node = call.args.value("per_node", 1);
    call.respond(ok(nullptr));
    return true;
  }
  if (name == "flow_run" && paced_rate > 0) {
    auto id = channel_id(call.args.value("onEvent", shell::Json()));
    auto flow = types::read<flows::model::Flow>(call.args.value("flow", shell::Json()));
    if (!id || !flow) {
      call.respond(error("invalid arguments"));
      return true;
    }
    const std::string run_id =
        "paced-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    std::thread(paced_run, shell::Channel(call.channels, *id), std::move(*flow), run_id).detach();
    call.respond(ok(run_id));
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
      if (call.name == "flow_run" && paced_rate > 0) return dispatch(app, std::move(call));
      return dispatcher->dispatch(std::move(call));
    };
  };
  hooks.exiting = [&](platform::DesktopApp&) { shell::run_exit_steps(registry); };
  hooks.first_page = add_engine_echo_to_every_view;
  int status = platform::run_desktop(argc, argv, std::move(hooks));
  dispatcher.reset();
  return status;
}
