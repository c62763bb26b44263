// A fresh folder of this run's own under the temporary folder, removed with
// its content, so that runs of one benchmark at the same time never share
// files. Header-only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace bench {

struct TempFolder {
  explicit TempFolder(std::string_view name) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~TempFolder() {
    std::error_code ignored; // a benchmark's leftovers are not worth failing over
    std::filesystem::remove_all(path, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::filesystem::path path;
};

} // namespace bench
