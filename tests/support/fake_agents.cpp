/*
 * Fills a temporary folder with symbolic links to the fake programs in the source tree and puts it
 * first in the search path, so they are found before the system's.
 */
#include "support/fake_agents.h"

namespace support {

std::filesystem::path fake_bin() {
  return std::filesystem::path(CORVANTHIS_SOURCE_DIR) / "tests" / "support" / "bin";
}

FakeAgents::FakeAgents(const std::vector<std::string>& programs) {
  for (const auto& program : programs)
    link(program, dir_.path());
}

void FakeAgents::link(const std::string& program, const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::filesystem::create_symlink(fake_bin() / program, folder / program);
}

std::string FakeAgents::path_env() const {
  return dir_.path().string() + ":/usr/bin:/bin";
}

} // namespace support
