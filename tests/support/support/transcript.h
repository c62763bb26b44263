// What a caller of corvanthis-ipc --stdin sees, kept as a transcript file and
// compared on later runs: each call and its answer, then the events of the
// channel it named, in the order the channel got them, with the values that
// vary between runs (ids, folders, ports) replaced by placeholders.
//
// With CORVANTHIS_RECORD_TRANSCRIPTS=1 a test writes its transcript instead
// of comparing it.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/live_process.h"
#include "types/json.h"

namespace support {

// Replaces varying values in every string of a JSON value (keys too): the
// literal texts it was given (longest first) and, in the order they are
// first met, each UUID by "<id-N>" and each loopback port by "<port>".
class Normaliser {
public:
  void replace(std::string text, std::string placeholder);
  types::Json operator()(const types::Json& value);
  std::string text(std::string s);

private:
  std::vector<std::pair<std::string, std::string>> literals_;
  std::map<std::string, std::string> ids_;
};

// One corvanthis-ipc --stdin whose lines a test sends and whose output is
// turned into a transcript once the tool has ended.
class IpcTranscript {
public:
  // `env`: NAME=value entries for the tool; `data`: its data folder.
  IpcTranscript(const std::filesystem::path& data, std::vector<std::string> env);
  ~IpcTranscript();

  // Sends one call; its line number.
  int send(const std::string& command, const types::Json& args);
  // The answer of line k (its JSON, or the string "ERROR <sentence>").
  types::Json answer(int k, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  types::Json call(const std::string& command, const types::Json& args);
  // The first event on `channel` whose type is one of `types`, after those
  // already waited for on it.
  types::Json until(int channel, const std::vector<std::string>& types,
                    std::chrono::milliseconds timeout = std::chrono::seconds(90));
  // Ends the input and waits for the tool to finish every task; the
  // transcript's entries: per call {"call", "args"} then {"answer"} or
  // {"error"}, then {"event": channel, ...} for each event of the channel
  // its "onEvent" named (after the first call that names it).
  std::vector<types::Json> finish();

private:
  std::unique_ptr<LiveProcess> tool_;
  std::vector<std::pair<std::string, types::Json>> sent_;
  std::map<int, std::size_t> seen_; // per channel: lines already looked at
};

// Compares `entries` (normalised by the test) with the transcript file `name`.jsonl in
// `folder`, or writes it there when recording.
void check_transcript(const std::filesystem::path& folder, const std::string& name,
                      const std::vector<types::Json>& entries);

} // namespace support
