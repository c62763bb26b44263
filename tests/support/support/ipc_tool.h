// corvanthis-ipc --stdin on a data folder of its own, for tests of things
// that outlive one call (runs, held approvals): lines in, answers and channel
// events read back, every wait bounded. Scripts the local model server's
// address into the folder's settings first.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/live_process.h"
#include "support/temp_dir.h"
#include "types/json.h"

namespace support {

class IpcTool {
public:
  // `endpoint`: the local model server's address; `env`: NAME=value entries.
  explicit IpcTool(const std::string& endpoint, std::vector<std::string> env = {});
  ~IpcTool();

  // Sends one line; its number k for `answer`.
  int send(const std::string& line);
  int send(const std::string& command, const types::Json& args);
  // The answer of line k: its JSON value or its error sentence.
  std::expected<types::Json, std::string>
  answer(int k, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::expected<types::Json, std::string> call(const std::string& command, const types::Json& args);
  // `agent_start` of a built-in run on the local model "tiny:1b", its events
  // on channel `channel`; the run's id (a JSON string) or the refusal.
  std::expected<types::Json, std::string> start_run(const std::filesystem::path& project,
                                                    const std::string& objective,
                                                    const std::string& access, int channel);
  // The next event of `type` on the channel (null and a failure after 20 s).
  types::Json event(int channel, const std::string& type);
  // Ends the input; the tool's exit status.
  std::optional<int> finish(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  const std::filesystem::path& data() const { return data_.path(); }
  const std::filesystem::path& home() const { return home_.path(); }

private:
  // The first line from `cursor` on that matches, waiting for more.
  std::optional<std::string> find_line(const std::function<bool(const std::string&)>& match,
                                       std::size_t& cursor, std::chrono::milliseconds timeout);

  TempDir home_{"corvanthis-ipc-home"};
  TempDir data_{"corvanthis-ipc-data"};
  std::unique_ptr<LiveProcess> tool_;
  int line_ = 0;
  std::map<int, std::size_t> cursors_; // per channel: lines already searched
};

} // namespace support
