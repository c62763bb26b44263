/*
 * Carries out calls whose key looks like "plugin:module|command" against a Host and returns JSON
 * or an error text. run_module_command splits the key, answers the app, webview and autostart
 * modules itself and hands window, event, dialog and opener calls to one function each. Those read
 * their arguments through small helpers that treat a value of the wrong type as absent, so each
 * command chooses its own default or error. Commands with nothing to report succeed with JSON
 * null.
 */
#include "platform/modules.h"

#include <atomic>

#include <fmt/format.h>

#include "config/context.h"
#include "config/permissions.h"

namespace platform {

namespace {

using Result = std::expected<Json, std::string>;

// Gives nullopt when args is no object, the key is missing or the value is not a string, so a
// number 5 counts as absent.
std::optional<std::string> text_arg(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a JSON true counts; the string "true" and the number 1 both read as false.
bool bool_arg(const Json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

const Json& object_arg(const Json& args, const char* key) {
  // Static, so the returned reference stays valid after the call. In the other case it points into
  // args and lives only as long as they do.
  static const Json empty = Json::object();
  if (!args.is_object()) return empty;
  auto it = args.find(key);
  return it != args.end() && it->is_object() ? *it : empty;
}

// Expects an object, which object_arg guarantees. Entries that are not objects are skipped and
// extensions that are not strings dropped, but a filter left without extensions is still kept.
std::vector<FileFilter> filters(const Json& options) {
  std::vector<FileFilter> out;
  auto it = options.find("filters");
  if (it == options.end() || !it->is_array()) return out;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    FileFilter filter;
    filter.name = f.value("name", std::string());
    if (auto ext = f.find("extensions"); ext != f.end() && ext->is_array())
      for (const auto& e : *ext)
        if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
    out.push_back(std::move(filter));
  }
  return out;
}

// Null means "no such property" and window_command turns it into an error, so a known property
// must not return null.
Json window_json(const WindowInfo& info, std::string_view what) {
  if (what == "title") return info.title;
  if (what == "is_visible") return info.visible;
  if (what == "is_focused") return info.focused;
  if (what == "is_maximized") return info.maximized;
  if (what == "is_minimized") return info.minimized;
  if (what == "is_fullscreen") return info.fullscreen;
  if (what == "is_decorated") return info.decorated;
  if (what == "is_resizable") return info.resizable;
  if (what == "is_always_on_top") return info.always_on_top;
  // WindowInfo has no fields for these, so the answer is fixed.
  if (what == "is_maximizable" || what == "is_minimizable" || what == "is_closable" ||
      what == "is_enabled")
    return true;
  if (what == "scale_factor") return info.scale;
  // WindowInfo holds logical pixels and the reply is multiplied by scale: 1360 x 880 at scale 2
  // gives 2720 x 1760. There is one stored size, so inner and outer are equal.
  if (what == "inner_size" || what == "outer_size")
    return Json{{"width", info.width * info.scale}, {"height", info.height * info.scale}};
  if (what == "inner_position" || what == "outer_position")
    return Json{{"x", info.x * info.scale}, {"y", info.y * info.scale}};
  if (what == "theme") return "dark";
  return nullptr;
}

Result window_command(Host& host, std::string_view command, const ModuleCall& call) {
  if (command == "get_all_windows") return host.window_labels();
  // Without a label the command applies to the window named in the call.
  std::string label = text_arg(call.args, "label").value_or(std::string(call.window));
  // Answered before the lookup, so it succeeds for an unknown label too.
  if (command == "internal_toggle_maximize") return nullptr; // the window manager's business
  auto info = host.window_info(label);
  if (!info) return std::unexpected(fmt::format("window not found: {}", label));
  Json value = window_json(*info, command);
  if (value.is_null())
    return std::unexpected(fmt::format("{} is not available on this desktop", call.key));
  return value;
}

// The answer's shape depends on the command: true or the user's choice for message, a path, a list
// or null for open, a path or null for save.
Result dialog_command(Host& host, std::string_view command, const ModuleCall& call) {
  if (command == "message") {
    MessageOptions options{.title = text_arg(call.args, "title").value_or(""),
                           .message = text_arg(call.args, "message").value_or("")};
    std::string kind = text_arg(call.args, "kind").value_or("info");
    // A missing or unknown kind falls back to Info.
    options.kind = kind == "warning" ? MessageKind::Warning
                   : kind == "error" ? MessageKind::Error
                                     : MessageKind::Info;
    if (auto ok = text_arg(call.args, "okLabel")) options.ok_label = *ok;
    auto cancel = text_arg(call.args, "cancelLabel");
    // The presence of cancelLabel selects the dialog. Without it a plain message is shown and the
    // reply is true; with it the reply is the user's choice.
    if (!cancel) {
      host.message(options);
      return true;
    }
    options.cancel_label = *cancel;
    return host.confirm(options);
  }
  // A reference into call.args or to the static empty object, so missing options simply give
  // defaults.
  const Json& o = object_arg(call.args, "options");
  std::optional<std::filesystem::path> default_path;
  if (auto p = text_arg(o, "defaultPath")) default_path = *p;
  if (command == "open") {
    OpenDialogOptions options{.title = text_arg(o, "title").value_or(""),
                              .default_path = default_path,
                              .filters = filters(o),
                              .directory = bool_arg(o, "directory"),
                              .multiple = bool_arg(o, "multiple")};
    auto chosen = host.open_dialog(options);
    if (!chosen) return nullptr;
    // A single choice is returned as a plain string, a multiple one as an array even when it holds
    // just one path.
    if (!options.multiple) return chosen->empty() ? Json(nullptr) : Json(chosen->front().string());
    Json list = Json::array();
    for (const auto& p : *chosen)
      list.push_back(p.string());
    return list;
  }
  if (command == "save") {
    auto chosen = host.save_dialog(SaveDialogOptions{.title = text_arg(o, "title").value_or(""),
                                                     .default_path = default_path,
                                                     .filters = filters(o)});
    if (!chosen) return nullptr;
    return chosen->string();
  }
  return std::unexpected(fmt::format("{} is not available on this desktop", call.key));
}

Result opener_command(Host& host, std::string_view command, const ModuleCall& call) {
  if (command == "open_url") {
    auto url = text_arg(call.args, "url");
    if (!url) return std::unexpected(std::string("open_url needs a url"));
    auto with = text_arg(call.args, "with");
    // The host opens what it is given, so the check has to come first. "with" is used only for
    // this check, as open_url has no parameter for it.
    if (auto allowed = config::check_open_url(*url, with); !allowed)
      return std::unexpected(allowed.error());
    if (auto opened = host.open_url(*url); !opened) return std::unexpected(opened.error());
    return nullptr;
  }
  if (command == "reveal_item_in_dir") {
    std::vector<std::string> paths;
    // Both spellings are accepted and combined, with the single "path" first.
    if (auto p = text_arg(call.args, "path")) paths.push_back(*p);
    if (call.args.is_object())
      if (auto it = call.args.find("paths"); it != call.args.end() && it->is_array())
        for (const auto& p : *it)
          if (p.is_string()) paths.push_back(p.get<std::string>());
    if (paths.empty()) return std::unexpected(std::string("reveal_item_in_dir needs a path"));
    // Stops at the first failure; paths before it have already been revealed.
    for (const auto& p : paths)
      if (auto shown = host.reveal(p); !shown) return std::unexpected(shown.error());
    return nullptr;
  }
  return std::unexpected(fmt::format("{} is not available on this desktop", call.key));
}

Result event_command(Host& host, std::string_view command, const ModuleCall& call) {
  // One counter for all windows, atomic so that calls on different threads get different ids.
  // Nothing is stored under an id, which is why unlisten has nothing to do.
  static std::atomic<std::uint64_t> next_listener{1};
  if (command == "listen") return next_listener++;
  if (command == "unlisten") return nullptr;
  auto event = text_arg(call.args, "event");
  if (!event) return std::unexpected(std::string("an event name is required"));
  // A missing payload is sent as null.
  Json payload = call.args.is_object() ? call.args.value("payload", Json()) : Json();
  if (command == "emit") {
    // Goes to every window, including the one that made the call.
    for (const auto& label : host.window_labels())
      host.emit(label, *event, payload);
    return nullptr;
  }
  // emit_to: the target is a label or {"kind": ..., "label": ...}.
  std::string target;
  if (auto t = text_arg(call.args, "target"))
    target = *t;
  else
    target = text_arg(object_arg(call.args, "target"), "label").value_or("");
  // An event for an unknown window is dropped and the call still succeeds.
  if (host.window_exists(target)) host.emit(target, *event, payload);
  return nullptr;
}

} // namespace

Result run_module_command(Host& host, const config::Context& context, const ModuleCall& call) {
  // The prefix is cut by length and not compared, so callers must pass keys that start with it;
  // substr throws on a key shorter than the prefix.
  std::string_view rest = call.key.substr(std::string_view("plugin:").size());
  auto bar = rest.find('|');
  // "plugin:window|title" leaves "window|title" with the bar at 6, giving module "window" and
  // command "title". Without a bar the whole rest is the module and the command is empty.
  std::string_view module = rest.substr(0, bar);
  std::string_view command = bar == std::string_view::npos ? "" : rest.substr(bar + 1);

  if (module == "app") {
    if (command == "version") return context.version;
    if (command == "name") return context.product_name;
    if (command == "identifier") return context.identifier;
    if (command == "framework_version") return context.version;
    if (command == "supports_multiple_windows") return true;
    // Not installed from a package: no bundle type. Application listeners
    // carry no events on this desktop.
    if (command == "bundle_type" || command == "register_listener" || command == "remove_listener")
      return nullptr;
  }
  if (module == "window") return window_command(host, command, call);
  if (module == "webview") {
    if (command == "get_all_webviews") {
      Json list = Json::array();
      for (const auto& label : host.window_labels())
        list.push_back(Json{{"label", label}, {"windowLabel", label}});
      return list;
    }
    // Reuses the window's size under another command name; error texts still quote the original
    // key.
    if (command == "webview_size") return window_command(host, "inner_size", call);
    if (command == "webview_position") return Json{{"x", 0}, {"y", 0}};
    if (command == "internal_toggle_devtools") return nullptr; // no developer tools
  }
  if (module == "menu" &&
      (command == "set_as_help_menu_for_nsapp" || command == "set_as_windows_menu_for_nsapp"))
    return nullptr; // macOS menus
  if (module == "event") return event_command(host, command, call);
  if (module == "dialog") return dialog_command(host, command, call);
  if (module == "opener") return opener_command(host, command, call);
  if (module == "autostart") {
    if (command == "enable") {
      // The host returns expected<void>, a different type from Result, so the error is wrapped
      // again.
      if (auto r = host.autostart_enable(); !r) return std::unexpected(r.error());
      return nullptr;
    }
    if (command == "disable") {
      if (auto r = host.autostart_disable(); !r) return std::unexpected(r.error());
      return nullptr;
    }
    if (command == "is_enabled") {
      auto r = host.autostart_enabled();
      if (!r) return std::unexpected(r.error());
      return *r;
    }
  }
  // Reached by unknown modules and by unknown commands of app, webview, menu and autostart, whose
  // branches fall through.
  return std::unexpected(fmt::format("{} is not available on this desktop", call.key));
}

} // namespace platform
