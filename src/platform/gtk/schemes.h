// The URI schemes of the GTK host: the embedded front end and the images
// folder. Internal to the GTK host.
#pragma once

#include <string_view>

namespace platform::gtk {

inline constexpr const char* app_scheme = "corvanthis";
inline constexpr const char* image_scheme = "corvanthis-asset";
inline constexpr const char* app_origin = "corvanthis://localhost";

// An address of our own pages.
inline bool is_app_page(std::string_view uri) {
  constexpr std::string_view origin = app_origin;
  return uri.starts_with(origin) && uri.substr(origin.size()).starts_with('/');
}

} // namespace platform::gtk
