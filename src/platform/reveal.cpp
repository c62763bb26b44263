/*
 * Asks the session bus's file manager to select the item, and opens the parent folder through the
 * opener when there is no bus or no reply.
 */
#include "platform/reveal.h"

#include <gio/gio.h>

#include "platform/opener.h"

namespace platform {

std::expected<void, std::string> reveal(const std::filesystem::path& path) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus) {
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    if (uri) g_variant_builder_add(&items, "s", uri);
    // Blocks for up to 5000 ms. The call consumes the floating variant, and building that variant
    // has already cleared the builder.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_free(uri);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  // A bus error ends here; from this point the caller gets the opener's result.
  if (error) g_error_free(error);
  // No file manager on the bus: open the folder that holds the item.
  return opener::open_with_default_handler(path.parent_path().string());
}

} // namespace platform
