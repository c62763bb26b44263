// Whether bubblewrap can set up its namespaces on this machine (not in every
// container): tests of confinement skip, saying why, when it cannot.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "evals/check.h"
#include "support/temp_dir.h"

namespace evals_test {

// Nothing when bwrap works; else its own message.
inline std::optional<std::string> bwrap_unavailable() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    auto outcome = evals::run_check("/", "true", std::chrono::seconds(20));
    if (outcome.passed) return std::nullopt;
    return outcome.output.empty() ? std::string("bwrap failed") : outcome.output;
  }();
  return reason;
}

// A stand-in bwrap in `bin` that runs the shell script body `script`; an
// empty script leaves no bwrap there at all.
inline void fake_bwrap(const std::filesystem::path& bin, const std::string& script) {
  std::filesystem::remove(bin / "bwrap");
  if (script.empty()) return;
  support::write_file(bin / "bwrap", "#!/bin/sh\n" + script + "\n");
  std::filesystem::permissions(bin / "bwrap", std::filesystem::perms::owner_all);
}

} // namespace evals_test

#define SKIP_WITHOUT_BWRAP()                                                                       \
  do {                                                                                             \
    if (auto reason = evals_test::bwrap_unavailable())                                             \
      GTEST_SKIP() << "bubblewrap cannot confine here: " << *reason;                               \
  } while (0)
