// Built-in runs through corvanthis-ipc --stdin against a scripted local model,
// kept as transcripts under transcripts/: the calls, their answers, each run's
// events, and the model requests of each run.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_server.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "support/transcript.h"
#include "types/json.h"

namespace {

namespace fs = std::filesystem;
using support::FakeOllama;
using support::Reply;
using types::Json;

const fs::path kTranscripts = CORVANTHIS_AGENT_TRANSCRIPTS;

// Members are initialised in declaration order and destroyed in reverse, so ipc comes after the
// directories whose paths it is built from and goes before them and the local server. A test
// scripts the replies, calls start, then settle, then requests, and ends with check.
struct BuiltinRuns {
  FakeOllama local;
  support::GitRepo repo;
  support::TempDir home{"corvanthis-transcript-home"};
  support::TempDir data{"corvanthis-transcript-data"};
  support::TempDir tmp{"corvanthis-transcript-tmp"};
  // HOME, the data directory and the temporary directory all lie in directories of this fixture,
  // so a run does not pick up the settings or skills of whoever runs the tests.
  support::IpcTranscript ipc{data.path(),
                             {"HOME=" + home.path().string(),
                              "XDG_DATA_HOME=" + (home / "data").string(),
                              "TMPDIR=" + tmp.path().string()}};
  support::Normaliser normalise;
  std::vector<Json> entries;
  // Number of chat requests the local model had received when the latest run was started, which is
  // also the index of that run's first request.
  std::size_t requests_before = 0;

  BuiltinRuns() {
    repo.write("a.txt", "hello\nworld\n");
    repo.commit("a");
    // The canonical path differs from the plain one when the temporary directory is reached
    // through a symbolic link, so both map to the same mark. It can also contain the plain one, as
    // /private/var/x contains /var/x, which is why it is added first.
    normalise.replace(fs::canonical(repo.path()).string(), "<project>");
    normalise.replace(repo.path().string(), "<project>");
    normalise.replace(home.path().string(), "<home>");
    normalise.replace(data.path().string(), "<data>");
    normalise.replace(tmp.path().string(), "<tmp>");
    normalise.replace(local.url(), "<local>");
    // The endpoint has to be set before a run starts, or the run would not reach the scripted
    // model.
    ipc.call("set_setting", {{"key", "endpoint"}, {"value", local.url()}});
  }

  // Scripts the model's replies, one per request, in order.
  void script(const std::vector<Json>& replies) {
    for (const auto& reply : replies)
      local.on("POST", "/api/chat", Reply::json(reply));
  }
  // Starts a run that reports on `channel` and returns the call's answer, which settle takes as
  // the run's id. Channel 1 is passed as the string "__CHANNEL__:1".
  Json start(int channel, const std::string& access, const std::string& objective = "work",
             const Json& more = Json::object()) {
    // Counted before the call, because the run may send its first request before agent_start has
    // answered.
    requests_before = local.count("POST", "/api/chat");
    Json config = {{"project_path", repo.path().string()},
                   {"model", "tiny:1b"},
                   {"objective", objective},
                   {"access", access}};
    // Keys in `more` replace the defaults of the same name and add the others.
    config.update(more);
    return ipc.call("agent_start",
                    {{"config", config}, {"onEvent", "__CHANNEL__:" + std::to_string(channel)}});
  }
  // Answers the run's approvals in turn with `allow` (then yes) until it ends.
  void settle(int channel, const Json& id, const std::vector<bool>& allow = {}) {
    // `asked` indexes `allow`: with {false} the first approval is denied, and from the second on
    // the index is past the end, so the answer is yes.
    for (std::size_t asked = 0;; ++asked) {
      const Json event = ipc.until(
          channel, {"approval_request", "status:done", "status:failed", "status:stopped"});
      // A result that is not an object ends the loop too, and it is tested first so that the type
      // is looked up only in an object.
      if (!event.is_object() || event["type"] != "approval_request") return;
      ipc.call("agent_approve", {{"id", id},
                                 {"approvalId", event["approval_id"]},
                                 {"allow", asked < allow.size() ? allow[asked] : true}});
    }
  }
  // The run's model requests: per request the names of the tools offered
  // and the last message; then the first request's tools and system prompt
  // whole, one entry per tool and per prompt line.
  void requests() {
    std::vector<Json> chats;
    for (const auto& r : local.requests())
      if (r.method == "POST" && r.path == "/api/chat") chats.push_back(r.json());
    // Guards the access to chats[requests_before] below. A failure leaves only this function, so
    // the caller still goes on to check.
    ASSERT_GT(chats.size(), requests_before);
    for (std::size_t i = requests_before; i < chats.size(); ++i) {
      Json names = Json::array();
      for (const auto& tool : chats[i].value("tools", Json::array()))
        names.push_back(tool["function"]["name"]);
      const Json messages = chats[i].value("messages", Json::array());
      // Requests are numbered from 1 within the run: with requests_before at 3, chats[3] becomes
      // request 1. The history is given as a count, since each request would otherwise repeat the
      // messages before it.
      entries.push_back({{"request", i - requests_before + 1},
                         {"model", chats[i].value("model", "")},
                         {"tools", names},
                         {"messages", messages.size()},
                         {"last", messages.empty() ? Json() : messages.back()}});
    }
    const Json& sent = chats[requests_before];
    for (const auto& tool : sent.value("tools", Json::array()))
      entries.push_back({{"tool", tool}});
    for (const auto& message : sent.value("messages", Json::array())) {
      if (message.value("role", "") != "system") continue;
      const std::string prompt = message.value("content", "");
      std::size_t from = 0;
      // Splits at each newline, and the push after the loop adds what follows the last one. "a\nb"
      // gives "a" and "b", and a prompt ending in a newline gives a final empty entry.
      for (std::size_t end; (end = prompt.find('\n', from)) != std::string::npos; from = end + 1)
        entries.push_back({{"system", prompt.substr(from, end - from)}});
      entries.push_back({{"system", prompt.substr(from)}});
    }
  }
  void check(const std::string& name) {
    // The recorded calls and events come first and the model requests after them. Both are
    // normalised together, so paths inside prompts and tool results are replaced as well.
    auto seen = ipc.finish();
    seen.insert(seen.end(), entries.begin(), entries.end());
    std::vector<Json> normalised;
    for (const auto& entry : seen)
      normalised.push_back(normalise(entry));
    support::check_transcript(kTranscripts, name, normalised);
  }
};

// One call of each built-in tool, in the order they are offered, then one of
// a skill that is not there and one of a tool that does not exist.
std::vector<Json> every_tool() {
  // The order matters for the recorded answers: a.txt is read and searched before edit_file
  // changes it, and `cat a.txt` comes after the edit. The pattern "wor.d" finds "world" only if
  // the dot is taken as a wildcard.
  return {
      FakeOllama::call_reply("list_files", {{"path", "."}}),
      FakeOllama::call_reply("read_file", {{"path", "a.txt"}}),
      FakeOllama::call_reply("search", {{"pattern", "wor.d"}}),
      FakeOllama::call_reply("write_file", {{"path", "b.txt"}, {"content", "new\n"}}),
      FakeOllama::call_reply("edit_file",
                             {{"path", "a.txt"}, {"old_text", "hello"}, {"new_text", "bye"}}),
      FakeOllama::call_reply("run_command", {{"command", "cat a.txt"}}),
      FakeOllama::call_reply("generate_image", {{"prompt", "a cat"}, {"path", "cat.png"}}),
      FakeOllama::call_reply("search_docs", {{"query", "cats"}}),
      FakeOllama::call_reply("view_preview", Json::object()),
      FakeOllama::call_reply("fetch_url", {{"url", "http://127.0.0.1:9/"}}),
      FakeOllama::call_reply("use_skill", {{"name", "cats"}}),
      FakeOllama::call_reply("use_skill", {{"name", "dogs"}}),
      FakeOllama::call_reply("fly_away", {{"to", "moon"}}),
  };
}

// A run in `access` with web access and one skill, the model calling every
// tool, then `ending`; the approvals it asks for answered with `allow`.
void every_tool_run(const std::string& access, const std::vector<Json>& ending,
                    const std::vector<bool>& allow = {}) {
  // The replies and the skill file must be in place before start, as the run can use them at once.
  // `ending` is queued behind the tool calls, and `access` also names the transcript.
  BuiltinRuns runs;
  runs.script(every_tool());
  runs.script(ending);
  support::write_file(runs.home / ".corvanthis/skills/cats/SKILL.md",
                      "---\nname: cats\ndescription: Drawing cats.\n---\nDraw whiskers.\n");
  const Json id = runs.start(1, access, "work", {{"web", true}, {"skills", {"cats"}}});
  runs.settle(1, id, allow);
  runs.requests();
  runs.check(access);
}

// The first ending calls no tool and does not say DONE, so the run has to ask the model once more
// to get the second.
TEST(Transcripts, AutoCallsEveryToolAnUnknownOneAndIsNudged) {
  every_tool_run("auto", {FakeOllama::text_reply("Now I will check the files:"),
                          FakeOllama::text_reply("DONE: all tools tried")});
}

TEST(Transcripts, ReadOnlyRefusesChanges) {
  every_tool_run("read_only", {FakeOllama::text_reply("DONE: looked")});
}

// Only the first approval is denied; the later ones fall past the end of the list and are granted.
TEST(Transcripts, AskPreviewsADenialAndApprovals) {
  every_tool_run("ask", {FakeOllama::text_reply("DONE: edited")}, {false});
}

TEST(Transcripts, StartRefusals) {
  BuiltinRuns runs;
  // The objective is three ideographic spaces, which are blank in Unicode but not in ASCII, so a
  // check for ASCII spaces alone would let it through.
  runs.start(1, "auto", "\u3000\u3000\u3000");
  runs.ipc.call("agent_start", {{"config",
                                 {{"project_path", runs.repo.path().string()},
                                  {"model", " "},
                                  {"objective", "work"},
                                  {"access", "auto"}}},
                                {"onEvent", "__CHANNEL__:2"}});
  runs.ipc.call("agent_start", {{"config",
                                 {{"project_path", (runs.repo / "missing").string()},
                                  {"model", "tiny:1b"},
                                  {"objective", "work"},
                                  {"access", "auto"}}},
                                {"onEvent", "__CHANNEL__:3"}});
  // No replies are scripted and requests is not called, because it asserts that the model was
  // asked at least once.
  runs.check("start_refusals");
}

} // namespace
