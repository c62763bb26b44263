// The page bridge: calls from the page's script message handler, read, checked
// and handed to the command thread or the call handler; answers and window
// events go back through the page's ordered queue.
#include <future>
#include <span>

#include <fmt/format.h>

#include "config/permissions.h"
#include "platform/gtk/desktop.h"
#include "platform/gtk/schemes.h"
#include "platform/modules.h"

namespace platform::gtk {

void Desktop::answer_error(const std::shared_ptr<Page>& page, std::uint64_t id, std::string text) {
  page->answer(id, shell::Answer{.ok = false, .value = std::move(text)});
}

void Desktop::on_script_message(Window& window, WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  if (text[0] == '#') {
    const std::string_view message(text + 1);
    const std::size_t feed = message.find('\n');
    if (feed != std::string_view::npos)
      on_staged_message(window, message.substr(0, feed), message.substr(feed + 1));
    g_free(text);
    return;
  }
  auto parsed = types::parse_strict_detailed(text);
  g_free(text);
  // A refused call is still answered when its id and name were read before the
  // failure, as the bridge writes them first.
  Json message = parsed ? std::move(*parsed) : std::move(parsed.error().partial);
  // A frame that is not our own page (a project's page in a preview) has no
  // key: its calls are dropped unanswered.
  if (!message.is_object()) return;
  auto key = message.find("key");
  if (key == message.end() || *key != bridge_key_) return;
  // Acknowledgements come alone; a call's arguments cannot add them.
  if (auto acks = message.find("acks");
      parsed && acks != message.end() && acks->is_array() && !message.contains("id")) {
    for (const auto& ack : *acks)
      if (ack.is_array() && ack.size() == 2 && ack[0].is_number_unsigned() &&
          ack[1].is_number_unsigned())
        window.page->acknowledge(ack[0].get<std::uint64_t>(), ack[1].get<std::size_t>());
    return;
  }
  auto id = message.find("id");
  auto cmd = message.find("cmd");
  if (id == message.end() || !id->is_number_unsigned() || cmd == message.end() ||
      !cmd->is_string()) {
    if (!parsed)
      fmt::print(stderr, "[corvanthis] a call from the page could not be read: {}\n",
                 parsed.error().message);
    return; // not a call of our bridge
  }
  PageCall call{.id = id->get<std::uint64_t>(), .cmd = std::move(cmd->get_ref<std::string&>())};
  if (!parsed) {
    const auto& failure = parsed.error();
    std::span<const std::string> keys = failure.keys;
    answer_error(
        window.page, call.id,
        !keys.empty() && keys.front() == "args"
            ? shell::unreadable_args_message(call.cmd, keys.subspan(1), failure.message)
            : fmt::format("The call of {} could not be read: {}", call.cmd, failure.message));
    return;
  }
  if (auto args = message.find("args"); args != message.end()) call.args = std::move(*args);
  hand_on(window, std::move(call));
}

// The head is that of a call, or {"key", "stage": true}. A stage keeps the
// body for the page's later calls; a call's arguments are the staged text
// followed by the body.
void Desktop::on_staged_message(Window& window, std::string_view head, std::string_view body) {
  auto parsed = types::parse_strict(head);
  if (!parsed || !parsed->is_object()) return;
  const Json& message = *parsed;
  auto key = message.find("key");
  if (key == message.end() || *key != bridge_key_) return;
  Page& page = *window.page;
  Page::Staged& staged = page.staged;
  if (auto stage = message.find("stage"); stage != message.end() && *stage == true) {
    // A reading of the text before ends before the text changes.
    staged.prefix = {};
    if (body.size() > Page::kMostStaged) {
      staged.text.clear();
      return;
    }
    staged.text.assign(body);
    staged.prefix = std::async(std::launch::async, [text = std::string_view(staged.text)] {
      return types::JsonPrefix::read(text);
    });
    return;
  }
  auto id = message.find("id");
  auto cmd = message.find("cmd");
  if (id == message.end() || !id->is_number_unsigned() || cmd == message.end() ||
      !cmd->is_string())
    return;
  PageCall call{.id = id->get<std::uint64_t>(), .cmd = cmd->get<std::string>()};
  // The staged text read ahead serves the first call that continues it; any
  // other reads the whole text, and so does one the prefix cannot decide.
  std::optional<types::JsonPrefix> prefix;
  if (staged.prefix.valid()) prefix = staged.prefix.get();
  if (auto joined = prefix ? std::move(*prefix).join(body) : std::nullopt) {
    call.args = std::move(*joined);
  } else {
    std::string text;
    text.reserve(staged.text.size() + body.size());
    text.append(staged.text).append(body);
    auto args = types::parse_strict_detailed(text);
    if (!args) {
      answer_error(window.page, call.id,
                   shell::unreadable_args_message(call.cmd, args.error().keys, args.error().message));
      return;
    }
    call.args = std::move(*args);
  }
  hand_on(window, std::move(call));
}

void Desktop::hand_on(Window& window, PageCall call) {
  std::shared_ptr<Page> page = window.page;
  const char* uri = webkit_web_view_get_uri(window.view);
  std::string_view address = uri ? uri : "";
  auto origin = is_app_page(address) ? config::Origin::Local : config::Origin::Remote;
  const std::string& label = window.config.label;
  if (auto allowed = config::check_call(call.cmd, label, label, origin); !allowed) {
    answer_error(page, call.id, allowed.error());
    return;
  }
  // A call handed to an idle command thread is waited for a little, so that
  // a quick answer leaves with the handler's return. Behind other work it is
  // not: a burst of calls must not hold the window thread once per call.
  const bool idle = commands_.idle();
  const std::uint64_t posted = commands_.posted();
  auto respond = [page, id = call.id, wait = answer_wait_,
                  ticket = answer_wait_->expect()](shell::Answer answer) {
    page->answer(id, answer);
    wait->answered(ticket);
  };
  if (call.cmd.starts_with("plugin:")) {
    commands_.post([this, respond = std::move(respond), call = std::move(call), label] {
      auto result = run_module_command(*this, context_, ModuleCall{call.cmd, call.args, label});
      respond(result ? shell::Answer{.ok = true, .value = std::move(*result)}
                     : shell::Answer{.ok = false, .value = result.error()});
    });
  } else {
    shell::Call handed{.name = call.cmd,
                       .args = std::move(call.args),
                       .bytes_payload = false,
                       .window = label,
                       .channels = page,
                       .respond = std::move(respond),
                       .text_answers = true};
    if (!handler_ || !handler_(std::move(handed)))
      answer_error(page, call.id, fmt::format("Command {} not found", call.cmd));
  }
  if (idle && commands_.posted() != posted) answer_wait_->wait();
  // What was answered by now goes out from the handler itself.
  page->deliver_now();
}

void Desktop::emit(std::string_view label, std::string_view event, const Json& payload) {
  std::string name(label), ev(event);
  auto page = on_main([this, name]() -> std::shared_ptr<Page> {
    Window* w = find(name);
    return w ? w->page : nullptr;
  });
  if (page) page->window_event(ev, payload);
}

} // namespace platform::gtk
