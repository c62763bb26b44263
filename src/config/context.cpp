/*
 * Fills in the fixed settings the desktop application starts from. One function builds the whole
 * context, main window included, and draws the icon in memory; the other describes the quick
 * window separately. Both windows share one background colour, and neither function reads outside
 * state.
 */
#include "config/context.h"

#include <cmath>

namespace config {

namespace {

constexpr Rgba background{18, 11, 8, 255};

// A filled disc in the accent colour on a transparent field.
std::array<std::uint8_t, 32 * 32 * 4> make_icon() {
  // Zeroed first, so pixels outside the disc keep alpha 0.
  std::array<std::uint8_t, 32 * 32 * 4> px{};
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      // Columns and rows run from 0 to 31, which puts the centre at 15.5. On row 15, column 2 lies
      // about 13.5 away and is filled; column 1, at about 14.5, is not.
      double d = std::hypot(x - 15.5, y - 15.5);
      std::uint8_t* p = &px[static_cast<std::size_t>((y * 32 + x) * 4)];
      if (d <= 14.0) {
        p[0] = 0xf2, p[1] = 0x8c, p[2] = 0x38, p[3] = 0xff;
      }
    }
  return px;
}

} // namespace

Context build_context(const AssetTable& assets) {
  Context c;
  c.product_name = "Corvanthis Velmor Vodadaz";
  c.version = "0.2.9";
  // The same version as the text above, in numbers; the two must change together.
  c.semver = {0, 2, 9};
  c.identifier = "org.corvanthis.desktop";
  c.description = "Corvanthis: local models and coding agents";
  c.main = WindowConfig{.label = "main",
                        .page = "index.html",
                        .title = "Corvanthis \u2014 Velmor Vodadaz",
                        .width = 1360,
                        .height = 880,
                        .min_width = 1100,
                        .min_height = 720,
                        .create_at_start = true,
                        .visible = false,
                        .theme = Theme::Dark,
                        .background = background};
  c.asset_scope = "$APPDATA/images/**";
  c.dev_url = "http://localhost:1420/";
  c.updater = UpdaterConfig{.endpoints = {std::string(update_endpoint) + "/velmor/latest.json"},
                            .public_key = std::string(update_public_key),
                            .windows_install_mode = "passive"};
  c.default_icon = make_icon();
  // Only the address is kept, so the table must outlive the context.
  c.assets = &assets;
  return c;
}

// Fields left out keep their defaults: no minimum size, and not created at start.
WindowConfig quick_window() {
  return WindowConfig{.label = "quick",
                      .page = "quick",
                      .title = "Corvanthis \u00b7 Quick ask",
                      .width = 380,
                      .height = 460,
                      .visible = false,
                      .resizable = false,
                      .decorations = false,
                      .always_on_top = true,
                      .hide_on_focus_out = true,
                      .theme = Theme::Dark,
                      .background = background};
}

} // namespace config
