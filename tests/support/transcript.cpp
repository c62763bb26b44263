/*
 * Drives a line-based tool and turns its output into entries that can be compared between runs.
 * Calls are numbered from 1 as they are sent; ANSWER and ERROR lines carry that number, EVENT
 * lines a channel number. While the tool runs, answer() and until() poll the lines gathered so
 * far; finish() closes the input, waits for the exit and then orders everything by call instead of
 * by arrival. Normaliser is separate: a test passes entries through it before check_transcript
 * compares or records them.
 */
#include "support/transcript.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "support/process.h"

namespace support {

using types::Json;

// An empty text is refused because find() would match it at every position and the loop in text()
// would not end.
void Normaliser::replace(std::string text, std::string placeholder) {
  if (text.empty()) return;
  literals_.emplace_back(std::move(text), std::move(placeholder));
  // Longest first, so with "/tmp/a" and "/tmp/a/data" the longer one is replaced whole before the
  // shorter can cut into it. Equal lengths keep the order they were added in.
  std::stable_sort(literals_.begin(), literals_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

std::string Normaliser::text(std::string s) {
  // The search goes on behind the placeholder, so a placeholder that contains its own literal is
  // not replaced again.
  for (const auto& [from, to] : literals_)
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  static const std::regex port("(127\\.0\\.0\\.1|localhost):[0-9]{2,5}");
  std::string out;
  auto last = s.cbegin();
  for (std::sregex_iterator it(s.begin(), s.end(), uuid), end; it != end; ++it) {
    out.append(last, (*it)[0].first);
    // The size is taken before the insertion: the first UUID becomes <id-1>, the next different
    // one <id-2>, and a repeat of the first finds <id-1> again. ids_ lives as long as the object,
    // so one Normaliser must serve all entries of a transcript for the numbers to agree.
    auto [at, added] = ids_.try_emplace(it->str(), "<id-" + std::to_string(ids_.size() + 1) + ">");
    out += at->second;
    last = (*it)[0].second;
  }
  out.append(last, s.cend());
  // The host is kept: "localhost:8080" becomes "localhost:<port>".
  return std::regex_replace(out, port, "$1:<port>");
}

Json Normaliser::operator()(const Json& value) {
  if (value.is_string()) return text(value.get<std::string>());
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value)
      out.push_back((*this)(item));
    return out;
  }
  if (value.is_object()) {
    // The right side of the assignment below is evaluated first, so ids inside a value are
    // numbered before an id in its key. Keys that become equal after replacement end up as one
    // entry.
    Json out = Json::object();
    for (const auto& [key, item] : value.items())
      out[text(key)] = (*this)(item);
    return out;
  }
  return value;
}

IpcTranscript::IpcTranscript(const std::filesystem::path& data, std::vector<std::string> env)
    : tool_(std::make_unique<LiveProcess>(
          std::vector<std::string>{built_program("src/shell/corvanthis-ipc"), "--data-dir",
                                   data.string(), "--stdin"},
          env)) {}

IpcTranscript::~IpcTranscript() = default;

int IpcTranscript::send(const std::string& command, const Json& args) {
  // dump() without an indent escapes line breaks inside strings, so a call takes exactly one input
  // line and the numbering holds.
  tool_->write(command + " " + args.dump() + "\n");
  sent_.emplace_back(command, args);
  return static_cast<int>(sent_.size());
}

Json IpcTranscript::answer(int k, std::chrono::milliseconds timeout) {
  const std::string ok = "ANSWER " + std::to_string(k) + " ";
  const std::string error = "ERROR " + std::to_string(k) + " ";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Each pass scans from the first line, so answers can be asked for in any order and more than
    // once.
    for (const auto& line : tool_->lines()) {
      if (line.starts_with(ok)) return Json::parse(line.substr(ok.size()));
      if (line.starts_with(error)) return "ERROR " + line.substr(error.size());
    }
    // The clock is checked after the scan, so even a zero time-out finds an answer that is already
    // there.
    if (std::chrono::steady_clock::now() >= deadline) break;
    (void)tool_->next_line(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "no answer to line " << k;
  return nullptr;
}

Json IpcTranscript::call(const std::string& command, const Json& args) {
  return answer(send(command, args));
}

Json IpcTranscript::until(int channel, const std::vector<std::string>& types,
                          std::chrono::milliseconds timeout) {
  const std::string prefix = "EVENT " + std::to_string(channel) + " ";
  // A reference, so the position outlives this call: the next wait on this channel starts behind
  // the event returned here, and events passed over are not offered again. Other channels have
  // their own position.
  std::size_t& cursor = seen_[channel];
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto lines = tool_->lines();
    for (; cursor < lines.size(); ++cursor) {
      if (!lines[cursor].starts_with(prefix)) continue;
      Json event = Json::parse(lines[cursor].substr(prefix.size()));
      const std::string type = event.value("type", "");
      // A status event can be awaited by its state as well: one with state "done" matches both
      // "status" and "status:done".
      const std::string state = type == "status" ? "status:" + event.value("state", "") : "";
      if (std::ranges::find(types, type) != types.end() ||
          std::ranges::find(types, state) != types.end()) {
        // The return skips the loop's own increment; without this step the next wait would find
        // the same event again.
        ++cursor;
        return event;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    (void)tool_->next_line(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "no " << testing::PrintToString(types) << " on channel " << channel;
  return nullptr;
}

std::vector<Json> IpcTranscript::finish() {
  tool_->close_input();
  // A bad exit fails the test, but the entries are still built.
  EXPECT_EQ(tool_->wait(std::chrono::seconds(60)), 0);
  const auto lines = tool_->lines();
  std::map<int, std::vector<Json>> events;
  std::map<int, Json> answers;
  for (const auto& line : lines) {
    const auto space = line.find(' ');
    // "EVENT 3 {...}" splits into the kind, 3 and the JSON. With no space at all, space + 1 wraps
    // to 0 and this search fails as well, so lines with fewer than two spaces are skipped.
    const auto second = line.find(' ', space + 1);
    if (space == std::string::npos || second == std::string::npos) continue;
    const std::string kind = line.substr(0, space);
    const int n = std::atoi(line.substr(space + 1, second - space - 1).c_str());
    const std::string rest = line.substr(second + 1);
    if (kind == "EVENT")
      events[n].push_back(Json::parse(rest));
    else if (kind == "ANSWER")
      answers[n] = Json{{"answer", Json::parse(rest)}};
    else if (kind == "ERROR")
      answers[n] = Json{{"error", rest}};
  }
  std::vector<Json> out;
  std::set<int> shown; // each channel's events once, after the first call naming it
  for (std::size_t i = 0; i < sent_.size(); ++i) {
    const auto& [command, args] = sent_[i];
    out.push_back({{"call", command}, {"args", args}});
    // Numbers start at 1, so sent_[i] is answered under i + 1.
    const auto answered = answers.find(static_cast<int>(i + 1));
    out.push_back(answered != answers.end() ? answered->second : Json{{"answer", "<none>"}});
    const std::string on = args.is_object() ? args.value("onEvent", "") : "";
    if (!on.starts_with("__CHANNEL__:")) continue;
    // The prefix has 12 characters: "__CHANNEL__:7" leaves "7".
    const int channel = std::atoi(on.substr(12).c_str());
    if (!shown.insert(channel).second) continue;
    for (const auto& event : events[channel]) {
      Json entry = {{"event", channel}};
      // insert() keeps keys that exist, so a field "event" inside the event does not displace the
      // channel number.
      entry.insert(event.begin(), event.end());
      out.push_back(std::move(entry));
    }
  }
  return out;
}

void check_transcript(const std::filesystem::path& folder, const std::string& name,
                      const std::vector<Json>& entries) {
  const auto path = folder / (name + ".jsonl");
  std::vector<std::string> actual;
  for (const auto& entry : entries)
    actual.push_back(entry.dump());
  const char* record = std::getenv("CORVANTHIS_RECORD_TRANSCRIPTS");
  if (record && std::string(record) == "1") {
    std::filesystem::create_directories(folder);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& line : actual)
      out << line << '\n';
    return;
  }
  std::ifstream in(path, std::ios::binary);
  // A failed ASSERT returns from this function only; the calling test goes on.
  ASSERT_TRUE(in) << path << " is missing; record it with CORVANTHIS_RECORD_TRANSCRIPTS=1";
  std::vector<std::string> expected;
  for (std::string line; std::getline(in, line);)
    expected.push_back(line);
  const std::size_t common = std::min(expected.size(), actual.size());
  for (std::size_t i = 0; i < common; ++i)
    if (expected[i] != actual[i]) {
      // Only the first difference is reported, since one added or lost line shifts all that
      // follow.
      ADD_FAILURE() << path.filename() << " line " << i + 1 << "\n expected: " << expected[i]
                    << "\n   actual: " << actual[i];
      return;
    }
  // The message is built only when the sizes differ, and then `common` indexes the first line that
  // the longer side has extra.
  EXPECT_EQ(actual.size(), expected.size())
      << path.filename()
      << (actual.size() > expected.size() ? " extra line: " + actual[common]
                                          : " missing line: " + expected[common]);
}

} // namespace support
