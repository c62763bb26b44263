// The corvanthis-ipc tool, run as a child process on a temporary data folder.
#include "core/dispatcher.h"
#include "core/rt.h"
#include "core/state.h"
#include "shell/commands.h"
#include "support/fake_server.h"
#include "support/live_process.h"
#include "support/process.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

class IpcTest : public ::testing::Test {
protected:
  support::ProcessResult ipc(std::vector<std::string> args) {
    args.insert(args.begin(), {support::built_program("src/shell/corvanthis-ipc"), "--data-dir",
                               data.path().string()});
    return support::run_process(args, {.env = {"HOME=" + home.path().string(),
                                               "XDG_DATA_HOME=" + (home / "data").string()}});
  }
  support::TempDir home{"corvanthis-ipc-home"};
  support::TempDir data{"corvanthis-ipc-data"};
};

TEST_F(IpcTest, UnknownNameIsNotFound) {
  auto r = ipc({"get_chat ", "{}"});
  EXPECT_EQ(r.out, "ERROR Command get_chat  not found\n");
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(IpcTest, ArgumentErrorsAreAnsweredBeforeAnyWork) {
  struct Case {
    std::string command, args, starts_with;
  } cases[] = {
      {"get_chat", "{}", "ERROR command get_chat missing required key id\n"},
      {"get_chat", R"({"id":5})", "ERROR invalid args `id` for command `get_chat`: "},
      {"get_chat", "[]", "ERROR command get_chat missing required key id\n"},
      {"list_activity", R"({"limit":-1})",
       "ERROR invalid args `limit` for command `list_activity`: "},
      {"save_chat", R"({"chat":{"id":"c"}})",
       "ERROR invalid args `chat` for command `save_chat`: "},
  };
  for (const auto& c : cases) {
    auto r = ipc({c.command, c.args});
    EXPECT_TRUE(r.out.starts_with(c.starts_with)) << c.command << " " << c.args << ": " << r.out;
    EXPECT_EQ(r.exit_code, 1);
  }
  EXPECT_EQ(ipc({"list_chats"}).out, "[]\n") << "a failed save must store nothing";
}

TEST_F(IpcTest, RefusedArgumentTextsChangeNothing) {
  ASSERT_EQ(ipc({"set_setting", R"({"key":"k","value":1})"}).exit_code, 0);
  struct Case {
    std::string command, args, out;
  } cases[] = {
      {"save_chat",
       R"({"chat":{"id":"a","id":"b","title":"t","model":"m","messages":[],"created_at":"x",)"
       R"("updated_at":"x"}})",
       "ERROR invalid args `chat` for command `save_chat`: duplicate field `id`\n"},
      {"set_setting", R"({"key":"k","value":1e400})",
       "ERROR invalid args `value` for command `set_setting`: number overflow parsing '1e400'\n"},
      {"set_setting", R"({"key":"k","key":"j","value":2})",
       "ERROR invalid args `key` for command `set_setting`: duplicate field `key`\n"},
  };
  for (const auto& c : cases) {
    auto r = ipc({c.command, c.args});
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.signal, 0);
  }
  EXPECT_EQ(ipc({"list_chats"}).out, "[]\n");
  EXPECT_EQ(ipc({"get_setting", R"({"key":"k"})"}).out, "1\n");
}

TEST_F(IpcTest, PathsHoldingANulAreRefusedBeforeAnyWork) {
  const std::string dir = (home / "proj").string();
  fs::create_directories(dir);
  const std::string bad = dir + std::string(1, '\0') + "x";
  const std::string refused =
      "ERROR Cannot open \"" + dir + "\\0x\": the path holds a NUL character.\n";
  struct Case {
    std::string command;
    nlohmann::json args;
  } cases[] = {
      {"terminal_open",
       {{"projectPath", bad}, {"cols", 80}, {"rows", 24}, {"onEvent", "__CHANNEL__:1"}}},
      {"thread_probe", {{"projectPath", bad}}},
      {"ship_is_repo", {{"projectPath", bad}}},
      {"preview_dev_plan", {{"projectPath", bad}}},
      {"add_project", {{"path", bad}}},
      {"library_create_collection", {{"name", "c"}, {"paths", {dir, bad}}}},
      // members of record arguments
      {"ship_info", {{"source", {{"project_path", bad}}}}},
      {"ship_plan", {{"req", {{"project_path", bad}}}}},
      {"agent_start", {{"config", {{"project_path", bad}}}, {"onEvent", "__CHANNEL__:1"}}},
      {"eval_start", {{"req", {{"suite_path", bad}}}, {"onEvent", "__CHANNEL__:1"}}},
      {"ship_draft",
       {{"source", {{"project_path", bad}}},
        {"files", nlohmann::json::array()},
        {"useModel", false}}},
      {"agent_arena_start", {{"req", {{"project_path", bad}}}, {"onEvent", "__CHANNEL__:1"}}},
      // the same members given by position
      {"agent_start",
       {{"config", nlohmann::json::array({bad, "tiny:1b", "say hi", "read_only"})},
        {"onEvent", "__CHANNEL__:1"}}},
      {"ship_info", {{"source", nlohmann::json::array({bad})}}},
      {"ship_draft",
       {{"source", nlohmann::json::array({bad})},
        {"files", nlohmann::json::array()},
        {"useModel", false}}},
      {"ship_plan", {{"req", nlohmann::json::array({bad})}}},
      {"ship_execute",
       {{"req", nlohmann::json::array({bad})},
        {"plan", nlohmann::json::array({dir})},
        {"shownHash", "h"}}},
      {"ship_execute",
       {{"req", nlohmann::json::array({dir, nullptr, nlohmann::json::array(), "b", "main", "m", "t",
                                       "b", false, "commit"})},
        {"plan", nlohmann::json::array({bad})},
        {"shownHash", "h"}}},
      {"eval_start",
       {{"req", nlohmann::json::array({"m", "vessric", bad})}, {"onEvent", "__CHANNEL__:1"}}},
      {"agent_arena_start",
       {{"req", nlohmann::json::array({bad, "o", nullptr, nullptr, nlohmann::json::array()})},
        {"onEvent", "__CHANNEL__:1"}}},
  };
  for (const auto& c : cases) {
    auto r = ipc({c.command, c.args.dump()});
    EXPECT_EQ(r.out, refused) << c.command << " " << c.args.dump();
    EXPECT_EQ(r.exit_code, 1);
  }
  EXPECT_EQ(ipc({"list_projects"}).out, "[]\n");
  EXPECT_EQ(ipc({"agent_list"}).out, "[]\n");
  EXPECT_EQ(ipc({"library_list_collections"}).out, "[]\n");

  // A raw NUL in a line's arguments is not JSON, wherever it stands.
  auto r = support::run_process({support::built_program("src/shell/corvanthis-ipc"), "--data-dir",
                                 data.path().string(), "--stdin"},
                                {.input = std::string("set_setting {\"key\":\"k\",\"value\":1}") +
                                          '\0' + " ]]]\nwait\nget_setting {\"key\":\"k\"}\n",
                                 .env = {"HOME=" + home.path().string()}});
  EXPECT_NE(r.out.find("ERROR 1 ARGS_JSON is not valid JSON: parse error at line 1, column 22: "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("ANSWER 3 null"), std::string::npos) << r.out;
}

// A sentence quotes outside text short, however long the text it names.
TEST_F(IpcTest, AnswersQuoteOutsideTextShort) {
  support::write_file(data / "flows/saved/big.json", "{\"name\":\"" + std::string(15 << 20, 'r'));
  const std::string long_name(100'000, 'n');
  struct Case {
    std::string command, args, starts_with;
  } cases[] = {
      {"flow_load", R"({"file":"big"})",
       "ERROR " + (data / "flows/saved/big.json").string() +
           " is not a valid flow: parse error at line 1"},
      {"mcp_connect", nlohmann::json{{"name", long_name}}.dump(),
       "ERROR No server named " + std::string(200, 'n') + "….\n"},
      {"mcp_connect", R"({"name":"nope"})", "ERROR No server named nope.\n"},
  };
  for (const auto& c : cases) {
    auto r = ipc({c.command, c.args});
    EXPECT_TRUE(r.out.starts_with(c.starts_with)) << c.command << ": " << r.out.substr(0, 400);
    EXPECT_LT(r.out.size(), 1000u) << c.command;
    EXPECT_EQ(r.exit_code, 1);
  }
}

// Replies nested 200,000 deep crash nothing: a tool server's fails its call.
TEST_F(IpcTest, ADeepToolServerAnswerFailsItsCall) {
  support::write_file(
      home / ".corvanthis/mcp.json",
      nlohmann::json{
          {"mcpServers",
           {{"fake", {{"command", support::built_program("tests/support/fake_mcp_server")}}}}}}
          .dump());
  const auto began = std::chrono::steady_clock::now();
  auto r = support::run_process(
      {support::built_program("src/shell/corvanthis-ipc"), "--data-dir", data.path().string(),
       "--stdin"},
      {.input = "mcp_connect {\"name\":\"fake\"}\nwait\nmcp_call_tool "
                R"({"server":"fake","tool":"deep","arguments":{"levels":200000}})"
                "\nwait\nmcp_call_tool "
                R"({"server":"fake","tool":"echo","arguments":{"message":"on"}})"
                "\n",
       .env = {"HOME=" + home.path().string()}});
  EXPECT_EQ(r.signal, 0);
  EXPECT_NE(r.out.find("ERROR 3 The server sent an answer nested deeper than 128 levels; it was "
                       "dropped.\n"),
            std::string::npos)
      << r.out.substr(0, 2000);
  EXPECT_NE(r.out.find("ANSWER 5 {\"text\":\"Echo: on\""), std::string::npos) << r.out;
  if (!support::machine_is_busy()) {
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
  }
}

// A shell node's input fits one environment string in whole characters, and
// its question counts what is passed.
TEST_F(IpcTest, AFlowShellNodeGetsTheInputTheKernelPasses) {
  std::string kanji;
  for (int i = 0; i < 50'000; ++i)
    kanji += "語";
  const std::string folder = home.path().string();
  const std::string command = "printf %s \"$FLOW_INPUT\" | wc -c";
  auto node = [](std::string id, std::string kind, nlohmann::json config) {
    return nlohmann::json{{"id", id}, {"kind", kind}, {"x", 0}, {"y", 0}, {"config", config}};
  };
  const nlohmann::json flow = {
      {"name", "S"},
      {"nodes",
       {node("s", "start", {{"text", kanji}}),
        node("c", "shell", {{"command", command}, {"cwd", folder}})}},
      {"edges", {{{"id", "s-c"}, {"from", "s"}, {"from_port", "out"}, {"to", "c"}}}}};
  support::LiveProcess tool({support::built_program("src/shell/corvanthis-ipc"), "--data-dir",
                             data.path().string(), "--stdin"},
                            {"HOME=" + home.path().string()});
  tool.write("flow_run " + nlohmann::json{{"flow", flow}, {"onEvent", "__CHANNEL__:1"}}.dump() +
             "\n");
  auto event = [&](const std::string& type) {
    auto line = tool.wait_for(
        [&](const std::string& l) {
          return l.starts_with("EVENT 1 ") && nlohmann::json::parse(l.substr(8))["type"] == type;
        },
        std::chrono::seconds(20));
    return line ? nlohmann::json::parse(line->substr(8)) : nlohmann::json();
  };
  const nlohmann::json decision = event("decision");
  EXPECT_EQ(decision["text"], "$ " + command + "\nin " + folder +
                                  "\n\nFLOW_INPUT: 43686 characters from the previous node");
  // The run's id answers the call, before or after its first events.
  std::optional<std::string> answer;
  for (int i = 0; i < 500 && !answer; ++i) {
    for (const auto& l : tool.lines())
      if (l.starts_with("ANSWER 1 ")) answer = l;
    if (!answer) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(answer);
  const std::string run_id = nlohmann::json::parse(answer->substr(9));
  tool.write("flow_decide " +
             nlohmann::json{{"runId", run_id}, {"nodeId", "c"}, {"allow", true}}.dump() + "\n");
  const nlohmann::json record = event("finished")["record"];
  EXPECT_EQ(record["status"], "done");
  EXPECT_EQ(record["nodes"][1]["output"], "exit 0\n131058\n");
  tool.close_input();
  EXPECT_EQ(tool.wait(std::chrono::seconds(20)), 0);
}

TEST_F(IpcTest, EndlessRepliesEndAtTheCapWithinAnAddressSpaceLimit) {
  support::FakeServer server;
  // 200, then spaces for ever (a terabyte, never held by the server).
  const auto endless = support::Reply::text(std::string(64 * 1024, ' ')).repeat_last(1u << 24);
  for (const char* path : {"/velmor/latest.json", "/api/version", "/api/tags", "/api/ps"})
    server.on("GET", path, endless);
  ASSERT_EQ(
      ipc({"set_setting", nlohmann::json{{"key", "endpoint"}, {"value", server.url()}}.dump()})
          .exit_code,
      0);
  for (const std::string command : {"update_check", "ollama_status", "list_models",
                                    "library_status", "setup_status", "feedback_diagnostics"}) {
    const auto start = std::chrono::steady_clock::now();
    auto r = support::run_process(
        {"/usr/bin/time", "-f", "peak %M", "/usr/bin/prlimit", "--as=3000000000",
         support::built_program("src/shell/corvanthis-ipc"), "--data-dir", data.path().string(),
         command},
        {.env = {"HOME=" + home.path().string(), "CORVANTHIS_UPDATE_ENDPOINT=" + server.url()},
         .timeout = std::chrono::seconds(60)});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << command;
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << command << " " << r.exit_code << r.err;
    const auto peak = r.err.rfind("peak ");
    ASSERT_NE(peak, std::string::npos) << r.err;
    EXPECT_LT(std::stoul(r.err.substr(peak + 5)), 300u * 1024) << command << ": kB at the peak";
    if (command == "update_check") {
      EXPECT_EQ(r.out, fmt::format("ERROR Could not reach the update server: The reply from "
                                   "127.0.0.1:{} is larger than 64 MiB.\n",
                                   server.port()));
    }
  }
}

TEST_F(IpcTest, StdinKeepsOneStateAndAnswersPerLine) {
  auto r = support::run_process({support::built_program("src/shell/corvanthis-ipc"), "--data-dir",
                                 data.path().string(), "--stdin"},
                                {.input = "set_setting {\"key\":\"a\",\"value\":1}\n"
                                          "wait\n"
                                          "set_setting {\"key\":\"a\",\"value\":2}\n"
                                          "wait\n"
                                          "get_setting {\"key\":\"a\"}\n"
                                          "\n"
                                          "no_such_command\n"
                                          "get_setting {\"key\":1e400}\n"
                                          "get_setting {not json\n"
                                          "list_chats\n",
                                 .env = {"HOME=" + home.path().string()}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::multiset<std::string> lines;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);)
    lines.insert(line);
  const std::multiset<std::string> expected = {
      "ANSWER 1 null",
      "ANSWER 3 null",
      "ANSWER 5 2",
      "ERROR 7 Command no_such_command not found",
      "ERROR 8 invalid args `key` for command `get_setting`: number overflow parsing '1e400'",
      "ANSWER 10 []"};
  for (const auto& line : expected)
    EXPECT_TRUE(lines.contains(line)) << line << " in\n" << r.out;
  EXPECT_EQ(lines.size(), expected.size() + 1) << r.out; // and line 9's syntax error
  EXPECT_NE(r.out.find("ERROR 9 ARGS_JSON is not valid JSON: "), std::string::npos) << r.out;
}

TEST_F(IpcTest, StdinLinesSplitAcrossBlocksWithCrlfLongLinesAndNoFinalFeed) {
  const std::string value(70'000, 'x'); // spans a read block
  std::string input = "set_setting {\"key\":\"a\",\"value\":\"" + value + "\"}\r\nwait\r\n";
  for (int i = 0; i < 3000; ++i) // short lines whose ends fall anywhere in a block
    input += "get_setting {\"key\":\"b\"}\n";
  input += "get_setting {\"key\":\"" + std::string(3 << 20, 'k') + "\"}\n";
  input += "get_setting {\"key\":\"a\"}"; // no final line feed
  auto r = support::run_process({support::built_program("src/shell/corvanthis-ipc"), "--data-dir",
                                 data.path().string(), "--stdin"},
                                {.input = input, .env = {"HOME=" + home.path().string()}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::set<std::string> lines;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);)
    lines.insert(line);
  EXPECT_EQ(lines.size(), 3003u);
  EXPECT_TRUE(lines.contains("ANSWER 1 null"));
  EXPECT_TRUE(lines.contains("ANSWER 3 null"));
  EXPECT_TRUE(lines.contains("ANSWER 3002 null"));
  EXPECT_TRUE(lines.contains("ANSWER 3003 null")) << "the 3 MiB line";
  EXPECT_TRUE(lines.contains("ANSWER 3004 \"" + value + "\""));
}

TEST_F(IpcTest, ClosedOutputEndsQuietly) {
  auto r = support::run_process(
      {support::built_program("src/shell/corvanthis-ipc"), "--data-dir", data.path().string(),
       "--stdin"},
      {.input = std::string(20000, 'x').replace(0, 0, "list_chats\n"), .close_stdout_early = true});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
}

TEST_F(IpcTest, ListsTheRegisteredCommands) {
  auto r = ipc({"--list"});
  EXPECT_EQ(r.exit_code, 0);
  // The tool lists exactly what the program registers, in registration order.
  rt::Runtime runtime;
  state::StateRegistry registry;
  shell::Dispatcher dispatcher(registry, runtime, [](std::function<void()> f) { f(); });
  shell::register_all(dispatcher);
  std::string expected;
  for (auto name : dispatcher.names())
    expected += std::string(name) + "\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_TRUE(r.out.starts_with("get_setting\nset_setting\nlist_chats\nget_chat\nsave_chat\n"
                                "delete_chat\nlist_projects\nadd_project\nremove_project\n"
                                "list_activity\nlog_activity\n"));
}

TEST_F(IpcTest, ChatsRoundTripThroughTheDatabase) {
  const std::string chat =
      R"({"id":"c1","title":"T","model":"m","messages":[{"role":"user","content":"hi"}],)"
      R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})";
  auto saved = ipc({"save_chat", R"({"chat":)" + chat + "}"});
  EXPECT_EQ(saved.out, "null\n");
  auto got = ipc({"get_chat", R"({"id":"c1","extra":1})"});
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_TRUE(got.out.starts_with(R"({"id":"c1","title":"T","model":"m","messages":[)")) << got.out;
  EXPECT_EQ(ipc({"get_chat", R"({"id":"nope"})"}).out, "null\n");
}

TEST_F(IpcTest, SettingsRoundTripThroughTheDatabase) {
  auto set = ipc({"set_setting", R"({"key":"k","value":{"b":1,"a":2}})"});
  EXPECT_EQ(set.out, "null\n");
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_TRUE(std::filesystem::exists(data / "corvanthis.sqlite"));

  auto get = ipc({"get_setting", R"({"key":"k"})"});
  EXPECT_EQ(get.out, "{\"a\":2,\"b\":1}\n");
  EXPECT_EQ(get.exit_code, 0);

  auto missing = ipc({"get_setting", R"({"key":"nope"})"});
  EXPECT_EQ(missing.out, "null\n");
  EXPECT_EQ(missing.exit_code, 0);

  // A null value is a value: stored, and answered as null.
  EXPECT_EQ(ipc({"set_setting", R"({"key":"k","value":null})"}).out, "null\n");
  EXPECT_EQ(ipc({"get_setting", R"({"key":"k"})"}).out, "null\n");

  auto no_value = ipc({"set_setting", R"({"key":"k"})"});
  EXPECT_EQ(no_value.out, "ERROR command set_setting missing required key value\n");
  EXPECT_EQ(no_value.exit_code, 1);
}

TEST_F(IpcTest, DefaultDataFolderFollowsXdgDataHome) {
  auto tool = support::built_program("src/shell/corvanthis-ipc");
  auto r = support::run_process(
      {tool, "set_setting", R"({"key":"k","value":1})"},
      {.env = {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "xdg").string()}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(std::filesystem::exists(home / "xdg/org.corvanthis.desktop/corvanthis.sqlite"));
}

TEST_F(IpcTest, BadUsageExitsTwo) {
  for (std::vector<std::string> args : {std::vector<std::string>{},
                                        {"get_chat", "{not json"},
                                        {"a", "b", "c"},
                                        {"--list", "x"},
                                        {"--data-dir"}}) {
    auto r = ipc(args);
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(IpcTest, OneShotPreviewOpenAnswersAndExits) {
  support::write_file(home / "site/index.html", "<h1>hi</h1>");
  support::write_file(home / "plain/readme.txt", "x");
  const auto start = std::chrono::steady_clock::now();
  auto r = ipc({"preview_open", nlohmann::json{{"projectPath", (home / "site").string()}}.dump()});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto info = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"entry", "url", "signature", "dev_script"}));
  EXPECT_EQ(info["entry"], "index.html");
  const std::string url = info["url"];
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  const auto token_at = url.find('/', prefix.size()) + 1;
  EXPECT_EQ(url.substr(token_at + 32), "/index.html");
  EXPECT_EQ(url.substr(token_at, 32).find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string signature = info["signature"];
  EXPECT_EQ(signature.substr(16), "-1");
  EXPECT_TRUE(info["dev_script"].is_null());
  EXPECT_TRUE(support::refuses(support::url_port(url))) << "the server ended with the tool";

  auto quiet =
      ipc({"preview_open",
           nlohmann::json{{"projectPath", (home / "site").string()}, {"start", false}}.dump()});
  EXPECT_TRUE(nlohmann::json::parse(quiet.out)["url"].is_null()) << quiet.out;
  auto plain =
      ipc({"preview_open", nlohmann::json{{"projectPath", (home / "plain").string()}}.dump()});
  const auto none = nlohmann::json::parse(plain.out);
  EXPECT_TRUE(none["entry"].is_null() && none["url"].is_null()) << plain.out;
  auto missing = ipc({"preview_open", R"({"projectPath":"/no/such/folder"})"});
  EXPECT_EQ(missing.out,
            "ERROR Project folder /no/such/folder is not usable: No such file or directory\n");
}

TEST_F(IpcTest, PreviewServersLiveForTheSessionAndTheRegistryKeepsFour) {
  support::LiveProcess tool({support::built_program("src/shell/corvanthis-ipc"), "--data-dir",
                             data.path().string(), "--stdin"},
                            {"HOME=" + home.path().string()});
  std::size_t line = 0;
  auto call = [&](const std::string& command, const nlohmann::json& args) -> nlohmann::json {
    tool.write(command + " " + args.dump() + "\n");
    const std::string tag = "ANSWER " + std::to_string(++line) + " ";
    auto answer = tool.wait_for([&](const std::string& text) { return text.starts_with(tag); },
                                std::chrono::seconds(20));
    if (!answer) {
      ADD_FAILURE() << command << ": no " << tag;
      return nullptr;
    }
    return nlohmann::json::parse(answer->substr(tag.size()));
  };
  auto open = [&](int i) {
    const auto folder = home / ("f" + std::to_string(i));
    support::write_file(folder / "index.html", "page");
    return call("preview_open", {{"projectPath", folder.string()}});
  };

  const auto first = open(0);
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(open(0)["url"], first["url"]) << "the same server";
  const std::string url = first["url"];
  const auto port = support::url_port(url);
  const std::string target = url.substr(url.find('/', 17));
  auto page = support::fetch(port, "GET", target);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "page");

  std::vector<std::uint16_t> ports = {port};
  for (int i = 1; i < 5; ++i)
    ports.push_back(support::url_port(open(i)["url"].get<std::string>()));
  EXPECT_TRUE(support::refuses(ports[0])) << "the least recently used one was evicted";
  const auto remembered = call("get_setting", {{"key", "preview_ports"}});
  for (int i = 1; i < 5; ++i) {
    EXPECT_EQ(remembered[fs::canonical(home / ("f" + std::to_string(i))).string()], ports[i]);
    EXPECT_FALSE(support::refuses(ports[i]));
  }
  EXPECT_TRUE(call("preview_stop", {{"projectPath", (home / "f3").string()}}).is_null());
  EXPECT_TRUE(support::refuses(ports[3]));
  EXPECT_EQ(support::url_port(open(3)["url"].get<std::string>()), ports[3])
      << "its remembered port again";

  tool.close_input();
  EXPECT_EQ(tool.wait(std::chrono::seconds(20)), 0);
  for (std::size_t i = 1; i < ports.size(); ++i)
    EXPECT_TRUE(support::refuses(ports[i])) << ports[i];
}

} // namespace
