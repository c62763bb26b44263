// The tray indicator and its menu.
#include <utility>

#include "platform/gtk/desktop.h"

namespace platform::gtk {

// Builds a whole new menu from the rows and hands it to the indicator; rows are not updated in
// place. Both callers, tray_create and tray_set_menu, run it through on_main and only once
// `indicator_` exists.
void Desktop::set_tray_menu(const std::vector<MenuRow>& rows) {
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* quick = nullptr;
  for (const auto& row : rows) {
    if (row.separator) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* item = gtk_menu_item_new_with_label(row.label.c_str());
    gtk_widget_set_sensitive(item, row.enabled);
    using Chosen = std::pair<Desktop*, std::string>;
    auto on_activate = +[](GtkMenuItem*, gpointer data) {
      auto* chosen = static_cast<Chosen*>(data);
      // The handler is looked up at the click, not when the menu is built, so an empty one makes
      // the click do nothing.
      if (chosen->first->tray_handlers_.on_item)
        chosen->first->tray_handlers_.on_item(chosen->second);
    };
    // Each item owns a copy of its row's id, freed with the signal connection, so `rows` need not
    // outlive this call.
    g_signal_connect_data(
        item, "activate", G_CALLBACK(on_activate), new Chosen(this, row.id),
        [](gpointer data, GClosure*) { delete static_cast<Chosen*>(data); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    // Of several rows with this id the last one wins; with none, no middle-click target is set.
    if (row.id == "quick") quick = item;
  }
  gtk_widget_show_all(menu);
  // The middle-click target is looked for in the indicator's current menu,
  // so it is set once the new menu is in place: a target outside the current
  // menu makes the indicator walk past the menu's missing attach widget.
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  // The indicator's middle click chooses "Quick ask…".
  if (quick) app_indicator_set_secondary_activate_target(indicator_, quick);
}

// Gives the folder, not the file: the indicator takes an icon folder and an icon name apart. Any
// failure gives nullopt, and the caller goes on without the file.
std::optional<std::filesystem::path> Desktop::write_tray_icon() {
  std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / context_.identifier;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::nullopt;
  // The pixbuf borrows the pixels without copying them. Four channels of 8 bits make a row of 32 *
  // 4 = 128 bytes, so the icon must hold 32 * 128 = 4096 bytes.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(context_.default_icon.data(), GDK_COLORSPACE_RGB,
                                               TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
  if (!pixbuf) return std::nullopt;
  // The name without ".png" must match the icon name that tray_create passes.
  auto file = dir / "corvanthis-tray.png";
  bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return std::nullopt;
  return dir;
}

std::expected<void, std::string> Desktop::tray_create(std::string_view id, std::string_view title,
                                                      const std::vector<MenuRow>& rows,
                                                      TrayHandlers handlers) {
  return on_main([&]() -> std::expected<void, std::string> {
    // Checked before the handlers are moved in, so a second call leaves the running tray's
    // handlers as they are.
    if (indicator_) return std::unexpected(std::string("the tray icon exists already"));
    tray_handlers_ = std::move(handlers);
    std::string name(id);
    auto icons = write_tray_icon();
    indicator_ =
        icons
            ? app_indicator_new_with_path(name.c_str(), "corvanthis-tray",
                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icons->c_str())
            : app_indicator_new(name.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return std::unexpected(std::string("the tray icon could not be created"));
    app_indicator_set_title(indicator_, std::string(title).c_str());
    set_tray_menu(rows);
    // A new indicator starts out passive, that is hidden; it is shown last, when its title and
    // menu are in place.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  });
}

std::expected<void, std::string> Desktop::tray_set_menu(const std::vector<MenuRow>& rows) {
  return on_main([&]() -> std::expected<void, std::string> {
    if (!indicator_) return std::unexpected(std::string("there is no tray icon"));
    set_tray_menu(rows);
    return {};
  });
}

std::expected<void, std::string> Desktop::tray_set_label(std::string_view label) {
  // A string_view need not end in a null character, which the C call needs, hence the copy.
  std::string text(label);
  return on_main([&]() -> std::expected<void, std::string> {
    if (!indicator_) return std::unexpected(std::string("there is no tray icon"));
    // The second text is the guide for the label's width; passing the label itself asks for room
    // for just this text.
    app_indicator_set_label(indicator_, text.c_str(), text.c_str());
    return {};
  });
}

std::expected<void, std::string> Desktop::tray_set_title(std::string_view title) {
  std::string text(title);
  return on_main([&]() -> std::expected<void, std::string> {
    if (!indicator_) return std::unexpected(std::string("there is no tray icon"));
    app_indicator_set_title(indicator_, text.c_str());
    return {};
  });
}

} // namespace platform::gtk
