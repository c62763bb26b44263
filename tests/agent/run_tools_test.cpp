// Built-in runs with the tools that reach past the project: tool servers,
// skills, web fetch, the image tool and the page view.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>

#include "agent/runner/preview_tool.h"
#include "images/transport.h"
#include "library/commands.h"
#include "library/lib.h"
#include "live_run.h"
#include "mcp/config.h"
#include "net/http.h"
#include "preview/state.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using agent_test::call_reply;
using agent_test::LiveRun;
using agent_test::text_reply;
using support::Reply;
using types::Json;
namespace fs = std::filesystem;

// Built from the source folder macro instead of the working directory. The file is the script
// argument for node, so the package must be present under node_modules for the tool server test to
// connect.
const fs::path kEverything =
    fs::path(CORVANTHIS_SOURCE_DIR) /
    "tests/support/mcp-servers/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// A run with its own home folder (tool servers, skills).
struct HomeRun : LiveRun {
  // Declared before the guard because the guard's initialiser reads this path. Members are
  // destroyed in reverse order, so HOME is put back before the folder goes away.
  support::TempDir home{"agent-home"};
  support::EnvGuard guard{"HOME", home.path().string()};

  // Call this before start(): the run finds its servers through HOME, which the guard has pointed
  // at this temporary folder.
  void servers(const std::vector<mcp::config::ServerConfig>& list) {
    support::write_file(home.path() / ".corvanthis/mcp.json", mcp::config::file_text(list));
  }
  // The outputs of the run's tool results, in order.
  std::vector<std::string> outputs() {
    // Refused and denied calls count too: their text arrives as an ordinary output, such as one
    // beginning "Error: ", so the vector has one entry for each tool_result event.
    std::vector<std::string> out;
    for (const auto& e : of_type("tool_result"))
      out.push_back(e["output"].get<std::string>());
    return out;
  }
  // Waits for the next approval request and answers it; its preview.
  std::string answer(bool allow) {
    // The request is raised while the run works in the background, so this polls for up to 30
    // seconds. The run cannot get past a request until it is answered, which makes successive
    // calls meet successive requests.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto pending = session->pending_info();
      if (!pending.empty()) {
        // The preview is returned from the local copy taken before the answer, so it can still be
        // read once the session has dropped the request.
        EXPECT_TRUE(session->approve(pending[0].id, allow));
        return pending[0].preview;
      }
      std::this_thread::sleep_for(5ms);
    }
    // A non-fatal failure: the caller goes on with an empty preview, and its own comparison then
    // fails as well.
    ADD_FAILURE() << "no approval was asked";
    return {};
  }
};

// One server connects, one names a command that does not exist and one is disabled. The run must
// go on with the first, report the second and say nothing of the third among the leading notes.
TEST(RunTools, ToolServersOfARun) {
  HomeRun run;
  run.servers(
      {{.name = "everything", .command = "node", .args = {kEverything.string()}, .trusted = true},
       {.name = "ghost", .command = "nope"},
       {.name = "off", .command = "node", .enabled = false}});
  run.local.on("POST", "/api/chat",
               Reply::json(call_reply({{"mcp__everything__echo", {{"message", "hi"}}}})));
  run.local.on("POST", "/api/chat", Reply::json(text_reply("DONE: echoed")));
  auto config = run.config();
  config.mcp = true;
  ASSERT_TRUE(run.start(config));
  // Filled only while the server is seen alive. The process id has to be taken during the run,
  // since the last check needs it after the session has let go of the server.
  std::optional<std::uint32_t> pid;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!run.session->finished.load() && std::chrono::steady_clock::now() < deadline) {
    // ext and its hub appear some time after start() returns, so each level is tested before the
    // next is followed.
    if (const auto* ext = run.session->ext.get(); ext && ext->hub && !ext->hub->clients.empty())
      pid = ext->hub->clients[0]->pid();
    std::this_thread::sleep_for(5ms);
  }
  // The loop above has already waited up to 60 seconds for the session to finish, so only a short
  // wait is left here.
  ASSERT_TRUE(run.finish(1s));
  const auto notes = run.notes();
  ASSERT_GE(notes.size(), 3u);
  EXPECT_EQ(notes[0], "MCP connected · everything: 13 tools");
  EXPECT_TRUE(notes[1].starts_with("MCP failed · ghost: Could not find \"nope\".")) << notes[1];
  // The total counts the server's tools with the others: 19 less the 13 reported in the first note
  // leaves 6 that come from elsewhere.
  EXPECT_TRUE(notes[2].starts_with("Corvanthis harness online: tiny:1b · 19 tools")) << notes[2];
  EXPECT_EQ(run.outputs(), std::vector<std::string>{"Echo: hi"});
  EXPECT_TRUE(run.of_type("approval_request").empty());

  const auto requests = run.local.requests();
  // The first request receives the scripted tool call and the second carries its result back, so a
  // third would mean the run did not stop at "DONE:".
  ASSERT_EQ(requests.size(), 2u);
  const Json first = requests[0].json();
  bool offered = false;
  for (const auto& tool : first["tools"])
    if (tool["function"]["name"] == "mcp__everything__get_sum") {
      offered = true;
      EXPECT_EQ(tool["function"]["description"], "[everything] Returns the sum of two numbers");
    }
  EXPECT_TRUE(offered);
  EXPECT_NE(first["messages"][0]["content"].get<std::string>().find(
                "Tools named mcp__<server>__<tool> come from external MCP servers."),
            std::string::npos);
  const Json second = requests[1].json();
  EXPECT_EQ(second["messages"].back()["content"], "Echo: hi");
  ASSERT_TRUE(pid);
  // Signal 0 delivers nothing and only tests whether the process can be signalled. An exited child
  // that nobody has waited for still passes that test, so a non-zero result also shows that the
  // server was reaped.
  EXPECT_NE(::kill(static_cast<pid_t>(*pid), 0), 0) << "the server outlived its run";
}

// Covers the two cases where the MCP option is on but no tools result, then the same two calls
// against a server with and without the trusted flag.
TEST(RunTools, ToolServerApprovalsAndNotes) {
  const std::string fake = support::built_program("tests/support/fake_mcp_server");
  {
    HomeRun run; // read-only: nothing is started
    run.servers({{.name = "srv", .command = fake}});
    run.local.on("POST", "/api/chat", Reply::json(text_reply("DONE: ok")));
    auto config = run.config(types::Access::ReadOnly);
    config.mcp = true;
    ASSERT_TRUE(run.start(config));
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(run.notes()[0], "MCP tools are not offered in Read only sessions.");
  }
  {
    HomeRun run;
    run.servers({{.name = "srv", .command = fake, .enabled = false}});
    run.local.on("POST", "/api/chat", Reply::json(text_reply("DONE: ok")));
    auto config = run.config();
    config.mcp = true;
    ASSERT_TRUE(run.start(config));
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(run.notes()[0],
              "MCP tools are on, but no MCP server is enabled. Add one on the MCP page.");
  }
  // Both rounds must produce the same outputs; the flag may change only whether the user is asked.
  for (const bool trusted : {true, false}) {
    HomeRun run;
    run.servers({{.name = "srv", .command = fake, .args = {"--list-result"}, .trusted = trusted}});
    run.local.on("POST", "/api/chat",
                 Reply::json(call_reply(
                     {{"mcp__srv__echo", {{"message", "x"}}},
                      {"mcp__srv__result", {{"result", {{"content", Json::array()}}}}}})));
    // The reply above calls a tool with an empty content array. A result without any text must
    // still give the model something to read, hence "(no output)" in the last check.
    run.local.on("POST", "/api/chat", Reply::json(text_reply("DONE: ok")));
    auto config = run.config();
    config.mcp = true;
    ASSERT_TRUE(run.start(config));
    if (!trusted) {
      // Each call to the server asks separately, even though both go to the same one. The answers
      // must come in this order, because the second request is raised only after the first is
      // settled.
      EXPECT_EQ(run.answer(true),
                "MCP server: srv\nTool: echo\nArguments:\n{\n  \"message\": \"x\"\n}");
      EXPECT_TRUE(run.answer(true).starts_with("MCP server: srv\nTool: result\nArguments:\n"));
    }
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(run.of_type("approval_request").size(), trusted ? 0u : 2u);
    EXPECT_EQ(run.outputs(), (std::vector<std::string>{"Echo: x", "(no output)"}));
  }
}

TEST(RunTools, SkillsOfARun) {
  HomeRun run;
  const auto dir = run.home.path() / ".corvanthis/skills/alpha";
  support::write_file(dir / "SKILL.md",
                      "---\nname: alpha\ndescription: Does alpha things\n---\nUse "
                      "alpha.");
  support::write_file(dir / "ref.md", "reference");
  run.local.on("POST", "/api/chat", Reply::json(call_reply({{"use_skill", {{"name", "alpha"}}}})));
  run.local.on("POST", "/api/chat",
               Reply::json(call_reply({{"use_skill", {{"name", "Alpha"}}},
                                       {"use_skill", {{"name", "alpha"}, {"file", "../x"}}}})));
  run.local.on("POST", "/api/chat", Reply::json(text_reply("DONE: ok")));
  auto config = run.config();
  // An unknown name and a repeated one. Neither stops the run: "nope" earns a single note, and
  // "alpha" is still listed once in the error text for a wrong name.
  config.skills = {"alpha", "nope", "alpha"};
  ASSERT_TRUE(run.start(config));
  ASSERT_TRUE(run.finish());
  const auto notes = run.notes();
  EXPECT_EQ(std::count(notes.begin(), notes.end(), "Skill nope was not found and is not offered."),
            1);
  const auto outputs = run.outputs();
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_TRUE(outputs[0].ends_with(
      "Use alpha.\n\n[Other files in this skill folder, readable with use_skill(name, file): "
      "ref.md]"))
      << outputs[0];
  // Names match by exact case, so "Alpha" does not find "alpha". The reply lists what is
  // available, which lets the model correct itself.
  EXPECT_EQ(outputs[1], "Error: No skill named Alpha. Available: alpha");
  // The file argument is confined to the skill's own folder, so "../x" is refused for where it
  // points, whether or not anything exists there.
  EXPECT_EQ(outputs[2], "Error: That file is outside the skill folder.");
  const Json first = run.local.requests()[0].json();
  EXPECT_EQ(first["tools"].back()["function"]["name"], "use_skill");
  EXPECT_NE(first["messages"][0]["content"].get<std::string>().find(
                "\n\nSkills available (call use_skill with the name to load the full instructions "
                "before relying on one):\n- alpha: Does alpha things"),
            std::string::npos);
}

TEST(RunTools, WebToolsRefuseBeforeAnyRequest) {
  HomeRun run;
  run.local.on("POST", "/api/chat",
               Reply::json(call_reply({{"fetch_url", {{"url", "http://2130706433/"}}},
                                       {"fetch_url", {{"url", "http://LOCALHOST./"}}},
                                       {"fetch_url", {{"url", "ftp://x/"}}},
                                       {"fetch_url", {{"url", "http://u:p@x/"}}},
                                       {"fetch_url", {{"url", "   "}}}})));
  run.local.on("POST", "/api/chat", Reply::json(text_reply("DONE: ok")));
  auto config = run.config();
  config.web = true;
  ASSERT_TRUE(run.start(config));
  ASSERT_TRUE(run.finish());
  std::vector<std::string> outputs;
  for (const auto& e : run.of_type("tool_result"))
    outputs.push_back(e["output"]);
  // The last entry comes from a url of three spaces, which counts as missing instead of as a
  // malformed address.
  EXPECT_EQ(outputs,
            (std::vector<std::string>{
                "Error: 127.0.0.1 points at 127.0.0.1, a local or private network address, "
                "which is not fetched",
                "Error: localhost is a local or internal name, which is not fetched",
                "Error: only http and https addresses can be fetched, not ftp",
                "Error: addresses with a username or password are not fetched",
                "Error: fetch_url needs a url."}));
  const auto notes = run.notes();
  ASSERT_GE(notes.size(), 2u);
  EXPECT_EQ(notes[1], "🌐 WEB ACCESS on: fetch_url may read public web pages. Every fetched URL "
                      "is a step below; page text is untrusted.");
}

TEST(RunTools, AskModeAllowsAWebHostOnce) {
  HomeRun run;
  run.local.on("POST", "/api/chat",
               Reply::json(call_reply({{"fetch_url", {{"url", "http://10.1.2.3/a"}}},
                                       {"fetch_url", {{"url", "http://10.1.2.3/b"}}},
                                       {"fetch_url", {{"url", "http://10.9.9.9/"}}}})));
  run.local.on("POST", "/api/chat", Reply::json(text_reply("DONE: ok")));
  auto config = run.config(types::Access::Ask);
  config.web = true;
  ASSERT_TRUE(run.start(config));
  EXPECT_EQ(run.answer(true),
            "Allow the agent to fetch web pages from 10.1.2.3 for the rest of this run?\nWeb pages "
            "can contain hidden instructions, and a URL can carry text out to the site.\nFirst "
            "request: http://10.1.2.3/a");
  EXPECT_TRUE(run.answer(false).find("from 10.9.9.9 for") != std::string::npos);
  ASSERT_TRUE(run.finish());
  EXPECT_EQ(run.of_type("approval_request").size(), 2u);
  const auto outputs = run.outputs();
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_TRUE(outputs[1].starts_with("Error: 10.1.2.3 points at 10.1.2.3")) << outputs[1];
  EXPECT_EQ(outputs[2], "The user did not allow fetching from 10.9.9.9. Do not retry it; choose "
                        "another approach or finish.");
}

// Registers the fake server as the provider with id "sd", the part before the colons in the
// image_model the tests choose. Call it before start().
void local_images(HomeRun& run, const support::FakeSdWebUi& sd) {
  run.env.set("providers", Json::array({{{"id", "sd"},
                                         {"name", "Local SD"},
                                         {"preset", "sdwebui"},
                                         {"base_url", sd.url()},
                                         {"enabled", true}}}));
}

TEST(RunTools, ImageToolAsksWithTheLocalNote) {
  HomeRun run;
  support::FakeSdWebUi sd;
  local_images(run, sd);
  run.local.on("POST", "/api/chat",
               Reply::json(call_reply({{"generate_image", {{"path", "a.png"}, {"prompt", "x"}}}})));
  run.local.on("POST", "/api/chat", Reply::json(text_reply("DONE: ok")));
  auto config = run.config(types::Access::Ask);
  config.image_model = "sd::default";
  ASSERT_TRUE(run.start(config));
  // The preview names the default for an aspect ratio the model left out, and ends with a line
  // saying that the image is made locally.
  EXPECT_EQ(run.answer(false), "Generate an image and save it as a.png\nAspect ratio: default\n"
                               "Prompt: x\n\nRuns on this computer.");
  ASSERT_TRUE(run.finish());
  EXPECT_EQ(run.outputs(), std::vector<std::string>{"The user denied this action. Do not retry "
                                                    "it; choose another approach or finish."});
  // A count of zero shows that the question comes before any drawing, so a denied call costs no
  // work on the image server.
  EXPECT_EQ(sd.count("POST", "/sdapi/v1/txt2img"), 0u);
}

TEST(RunTools, ImageToolSavesUnderTheReturnedType) {
  HomeRun run;
  support::FakeSdWebUi sd;
  local_images(run, sd);
  // Four bytes that open a JPEG file, then ten of text, so the expected size in the message is 14.
  // The content need not decode; the type is told from how the data begins.
  const std::string jpeg = std::string("\xff\xd8\xff\xe0", 4) + "jpeg bytes";
  sd.draws({images::encode_base64(jpeg)});
  // The first call fails on its extension, before anything is drawn. The second asks for a .png
  // and passes a blank aspect ratio, which is accepted like a missing one.
  run.local.on("POST", "/api/chat",
               Reply::json(call_reply(
                   {{"generate_image", {{"path", "a.gif"}, {"prompt", "x"}}},
                    {"generate_image",
                     {{"path", "img/hero.png"}, {"prompt", "a hero"}, {"aspect_ratio", "  "}}}})));
  run.local.on("POST", "/api/chat", Reply::json(text_reply("DONE: ok")));
  auto config = run.config();
  config.image_model = "sd::default";
  ASSERT_TRUE(run.start(config));
  ASSERT_TRUE(run.finish());
  std::vector<std::string> outputs;
  for (const auto& e : run.of_type("tool_result"))
    outputs.push_back(e["output"]);
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0], "Error: path must end in .png or .jpg.");
  EXPECT_EQ(outputs[1], fmt::format("Saved image to img/hero.jpg ({} bytes) (extension changed to "
                                    "match the image type returned: image/jpeg).",
                                    jpeg.size()));
  // One drawing for two calls, because the .gif path was refused first.
  EXPECT_EQ(sd.count("POST", "/sdapi/v1/txt2img"), 1u);
  EXPECT_EQ(agent_test::slurp(run.repo / "img/hero.jpg"), jpeg);
  // The event carries the name the file was really saved under, not the .png the model asked for,
  // so listeners can find it.
  EXPECT_EQ(run.of_type("file_changed").at(0),
            (Json{{"type", "file_changed"}, {"path", "img/hero.jpg"}, {"kind", "created"}}));
}

} // namespace

namespace {

// Queues the whole conversation in the constructor: the first chat reply calls view_preview and
// the second ends the run. A test then only has to choose the browser and the model's capabilities
// before start().
struct PageRun : HomeRun {
  PageRun() {
    env.app.preview = preview::State::create(env.runtime);
    support::write_file(repo / "index.html",
                        "<html><head><title>Hi</title></head><body><p>Hello</p>"
                        "<script>console.log('ready')</script></body></html>");
    local.on("POST", "/api/chat", Reply::json(call_reply({{"view_preview", Json::object()}})));
    local.on("POST", "/api/chat", Reply::json(text_reply("DONE: seen")));
  }
};

TEST(RunTools, PageViewGivesAVisionModelTheScreenshot) {
  PageRun run;
  support::EnvGuard chrome("CORVANTHIS_CHROME", std::string(CORVANTHIS_SOURCE_DIR) +
                                                    "/tests/support/chromium-no-sandbox");
  // The capabilities decide whether the screenshot is sent on. With "vision" listed, the report
  // announces an image and the picture follows in a message of its own.
  run.local.show({{"capabilities", {"completion", "vision"}}});
  ASSERT_TRUE(run.start(run.config()));
  ASSERT_TRUE(run.finish(120s));
  const auto outputs = run.outputs();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_TRUE(outputs[0].starts_with("Page: index.html\nTitle: Hi\nA 1280x800 screenshot of the "
                                     "page follows as an image.\nConsole (1 line):\n- ready\n"))
      << outputs[0];
  const auto requests = run.local.requests();
  ASSERT_GE(requests.size(), 3u); // chat, show, chat
  EXPECT_EQ(requests[1].path, "/api/show");
  EXPECT_EQ(requests[1].json(), (Json{{"model", "tiny:1b"}}));
  // The picture is the last message of the closing request, after the tool's text result, and has
  // to be the only image in it.
  const Json last = requests.back().json()["messages"].back();
  EXPECT_EQ(last["content"], "Here is the screenshot view_preview took of the page.");
  ASSERT_EQ(last["images"].size(), 1u);
  EXPECT_TRUE(last["images"][0].get<std::string>().starts_with("iVBORw0KGgo")); // PNG
}

TEST(RunTools, PageViewOfABrowserThatFailsWithoutAPage) {
  struct Case {
    std::string script;
    std::string output;
  };
  // The error gives the exit code or the signal, then the end of what the browser wrote to stderr.
  // In the second case 500 zeros and " crashed" make 508 characters; the last 400 are kept, which
  // is 392 zeros and the 8 characters of " crashed".
  const std::vector<Case> cases = {
      {"echo 'no usable sandbox' >&2\nexit 1\n",
       "Error: Chrome failed (exit code 1): no usable sandbox"},
      {"printf '%0500d' 0 >&2\necho ' crashed' >&2\nkill -TERM $$\n",
       "Error: Chrome failed (signal 15): " + std::string(392, '0') + " crashed"},
  };
  for (const auto& [script, output] : cases) {
    support::TempDir tmp("agent-browser");
    PageRun run;
    const fs::path browser = tmp.path() / "browser";
    support::write_file(browser, "#!/bin/sh\n" + script);
    // The script is started as a program, so it needs the execute permission that a freshly
    // written file lacks.
    fs::permissions(browser, fs::perms::owner_all);
    support::EnvGuard chrome("CORVANTHIS_CHROME", browser.string());
    run.local.show({{"capabilities", {"completion"}}});
    ASSERT_TRUE(run.start(run.config()));
    ASSERT_TRUE(run.finish(60s));
    EXPECT_EQ(run.outputs(), std::vector<std::string>{output});
  }
}

TEST(RunTools, PageViewKillsAChromeThatHangs) {
  support::TempDir tmp("agent-tmp");
  PageRun run;
  const fs::path browser = tmp.path() / "browser";
  const fs::path pid = tmp.path() / "pid";
  // Hangs with a child the first time; the run's closing picture finds it quick.
  support::write_file(browser, "#!/bin/sh\nif [ -e " + pid.string() + " ]; then exit 0; fi\n" +
                                   "sleep 600 & echo $! > " + pid.string() + "\nwait\n");
  fs::permissions(browser, fs::perms::owner_all);
  support::EnvGuard chrome("CORVANTHIS_CHROME", browser.string());
  // Sends the temporary files of the browser launch into this test's own folder, where the closing
  // loop can look for leftovers.
  support::EnvGuard temp("TMPDIR", tmp.path().string());
  run.local.show({{"capabilities", {"completion"}}});
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.start(run.config()));
  ASSERT_TRUE(run.finish(100s));
  // The lower bound shows that the error came from waiting out the time limit, not from a browser
  // that failed at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45s);
  EXPECT_EQ(run.outputs(),
            std::vector<std::string>{"Error: Chrome took too long to load the page."});
  // The file holds the id of the sleep, not of the shell that started it, so killing only the
  // direct child would leave this process running.
  const int child = std::stoi(support::read_file(pid));
  bool gone = false;
  // Allows up to 100 × 20 ms = 2 seconds, as a killed process keeps its id until its new parent
  // has collected it.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(child, 0) != 0;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
  for (const auto& entry : fs::directory_iterator(tmp.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("corvanthis-chrome-"))
        << entry.path();
}

} // namespace

namespace {

TEST(RunTools, LibrarySearchOfARun) {
  HomeRun run;
  run.env.app.library = std::make_shared<library::Core>();
  library::register_commands(run.env.dispatcher);
  run.local.embed();
  run.local.tags(Json::array({{{"name", "tiny:1b"}}, {{"name", "nomic-embed-text:latest"}}}));
  auto config = run.config();
  // Nothing is indexed yet, so start() must refuse with advice instead of offering a search that
  // cannot find anything. The same HomeRun is started again below, so the refusal must leave no
  // session in the way.
  config.library = types::AgentLibrary{.collections = {}};
  EXPECT_EQ(run.start(config).error(), "The Library has no indexed collection to give the agent. "
                                       "Index one on the Library page first.");

  support::TempDir docs("agent-docs");
  support::write_file(docs / "notes.txt", "Revenue grew strongly in the third quarter.");
  auto made = run.env.call("library_create_collection",
                           {{"name", "Docs"}, {"paths", {docs.path().string()}}});
  ASSERT_TRUE(made) << made.error();
  const std::string id = (*made)["id"];
  // Indexing has to come before the second start(), which accepts the collection only once there
  // is something to search.
  auto indexed = run.env.call("library_index", {{"id", id}, {"onEvent", "__CHANNEL__:1"}});
  ASSERT_TRUE(indexed) << indexed.error();

  // One query that matches despite the spaces around it, one that is blank and one that names an
  // unknown collection. The last two come back as errors the model can act on, and the run goes
  // on.
  run.local.on(
      "POST", "/api/chat",
      Reply::json(call_reply({{"search_docs", {{"query", " revenue "}}},
                              {"search_docs", {{"query", "  "}}},
                              {"search_docs", {{"query", "x"}, {"collection", "nope"}}}})));
  run.local.on("POST", "/api/chat", Reply::json(text_reply("DONE: found")));
  config.library = types::AgentLibrary{.collections = {id}};
  ASSERT_TRUE(run.start(config));
  ASSERT_TRUE(run.finish());
  const auto outputs = run.outputs();
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs[0], "[1] notes.txt (Docs)\nRevenue grew strongly in the third quarter.\n\nCite "
                        "passages by number and file name.");
  EXPECT_EQ(outputs[1], "Error: search_docs needs a non-empty query.");
  EXPECT_EQ(outputs[2], "Error: No collection named \"nope\". Available: Docs.");
  // Looks through the chat requests for the tool's definition and keeps the first one found;
  // requests to other paths have no tools to read.
  Json offered;
  for (const auto& request : run.local.requests())
    if (request.path == "/api/chat" && offered.is_null()) {
      const Json body = request.json();
      for (const auto& tool : body["tools"])
        if (tool["function"]["name"] == "search_docs") offered = tool;
    }
  ASSERT_TRUE(offered.is_object());
  EXPECT_TRUE(
      offered["function"]["description"].get<std::string>().ends_with("Collections: Docs."));
  // docs is destroyed before run, so the dispatcher must have nothing left to do when the indexed
  // folder disappears.
  run.env.dispatcher.wait_idle();
}

} // namespace

namespace {

// Calls the tool directly on a session that was never given a preview. It must return a failed
// result with a readable message instead of using the missing service, and the made-up endpoint is
// never needed.
TEST(RunTools, PageViewWithoutThePreviewService) {
  auto session = agent::Session::create("r", {.project_path = "/", .model = "m", .objective = "x"},
                                        "/", [](types::AgentEvent) {});
  net::Client http;
  const auto done = agent::preview_tool::run(*session, http, llm::Ollama{.endpoint = "http://x"});
  EXPECT_FALSE(done.ok);
  EXPECT_EQ(done.text, "Error: the preview is not available in this session.");
  // An empty title is shown as "(none)" so that the line is not left bare, and a single console
  // entry takes the singular "1 line".
  EXPECT_EQ(agent::preview_tool::format_report("index.html", "", "", {"one"}, ""),
            "Page: index.html\nTitle: (none)\nConsole (1 line):\n- one\n");
}

} // namespace
