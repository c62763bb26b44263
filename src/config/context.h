// The application context: the constant record the desktop application is
// built from (identity, the main window, security, the updater's settings,
// the default icon, the embedded front end and the permission tables).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/assets.h"

namespace config {

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

enum class Theme { Dark };

struct WindowConfig {
  std::string label;
  std::string page; // path in the asset table
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0; // 0: none
  bool create_at_start = false;
  bool visible = false;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool hide_on_focus_out = false;
  Theme theme = Theme::Dark;
  Rgba background;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints; // manifest addresses
  std::string public_key;             // Base64 of the two-line key file
  std::string windows_install_mode;
};

struct Version {
  int major = 0, minor = 0, patch = 0;
};

struct Context {
  std::string product_name;
  std::string version;
  Version semver;
  std::string identifier;
  std::string description;
  WindowConfig main;
  std::string asset_scope; // "$APPDATA/images/**"
  std::string dev_url;     // build setting only
  UpdaterConfig updater;
  std::array<std::uint8_t, 32 * 32 * 4> default_icon{}; // RGBA rows from the top
  const AssetTable* assets = nullptr;
};

// One pass over constants; `assets` is the caller's table descriptor.
Context build_context(const AssetTable& assets);

// The quick-ask window, created at run time.
WindowConfig quick_window();

// The update endpoint; its manifest is "{endpoint}/velmor/latest.json".
inline constexpr std::string_view update_endpoint = "https://updates.corvanthis.org";
// The public key update packages are verified against (a key file in Base64).
inline constexpr std::string_view update_public_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDZBMDhENTA1OUIzQTY1RkMK"
    "UldUOFpUcWJCZFVJYWhYcFl4amViRmVET0d4akk3SU9iOHpDR1hSelFvaDdhV0d6RmU0V3V2Q2YK";

} // namespace config
