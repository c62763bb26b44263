// A folder of external agent programs for a test: links, under the programs'
// own names, to the fakes in tests/support/bin (see fake-agent there), so a
// test puts exactly the programs it wants on PATH.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace support {

class FakeAgents {
public:
  // `programs`: "claude", "codex", "gemini", "cursor-agent", "opencode",
  // "grok", "agy".
  explicit FakeAgents(const std::vector<std::string>& programs);

  const std::filesystem::path& bin() const { return dir_.path(); }
  // The folder first, then the system folders git and sh live in.
  std::string path_env() const;
  // Links one more program into `folder` (created when missing).
  static void link(const std::string& program, const std::filesystem::path& folder);

private:
  TempDir dir_{"corvanthis-agents"};
};

// The fake's source folder, tests/support/bin.
std::filesystem::path fake_bin();

} // namespace support
