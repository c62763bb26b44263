// The Tool servers and Skills pages in the real window: the reference server
// connected, listed and called; a refused call; a server that exits; a name the
// core refuses; a thousand tools rendered and filtered in time; skills created,
// and Claude Code's skills switched off across a restart.
#include <csignal>

#include <dirent.h>

#include "app_window.h"

using namespace app_window;

namespace {

const fs::path reference_servers = fs::path(CORVANTHIS_SOURCE_DIR) /
                                   "tests/support/mcp-servers/node_modules/@modelcontextprotocol";

// The pid of the process whose command line holds `needle`, or 0.
long process_with(const std::string& needle) {
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  long found = 0;
  while (dirent* entry = readdir(proc)) {
    const long pid = std::atol(entry->d_name);
    if (pid <= 0) continue;
    if (support::read_file(fs::path("/proc") / entry->d_name / "cmdline").find(needle) !=
        std::string::npos) {
      found = pid;
      break;
    }
  }
  closedir(proc);
  return found;
}

class ToolsWindow : public AppWindow {
protected:
  void SetUp() override {
    AppWindow::SetUp();
    if (IsSkipped()) return;
    // A file manager that opens nothing.
    support::write_file(dir_ / "bin/xdg-open", "#!/bin/sh\nexit 0\n");
    fs::permissions(dir_ / "bin/xdg-open", fs::perms::owner_all);
    env_.emplace_back("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));
  }

  // The button labelled `label` inside the server row named `server`.
  void press_in(const std::string& server, const std::string& label) {
    press(label, "//li[@data-name=" + js(server) + "]");
  }
  std::string row(const std::string& server) {
    return "[data-testid=server-row][data-name=" + js(server) + "]";
  }
  // The row's status word once it is `status`, polled for up to 20 s.
  Json status_becomes(const std::string& server, const std::string& status) {
    return wait("document.querySelector(" + js(row(server) + " [data-testid=server-status]") +
                ")?.textContent === " + js(status));
  }
  void clear(const std::string& css) {
    session_->post("/element/" + element(css) + "/clear", Json::object());
  }
};

} // namespace

TEST_F(ToolsWindow, ToolServersConnectCallExitAndRefuseABadName) {
  ASSERT_TRUE(fs::exists(reference_servers)) << "scripts/setup installs the reference servers";
  const std::string fake = support::built_program("tests/support/fake_mcp_server");
  const std::string marker = "flaky-" + dir_.path().filename().string();
  support::write_file(
      dir_ / "home/.corvanthis/mcp.json",
      Json{{"mcpServers",
            {{"everything",
              {{"command", "node"},
               {"args", {(reference_servers / "server-everything/dist/index.js").string()}},
               {"env", {{"TOKEN", "s3cr3tvalue"}}}}},
             {"flaky", {{"command", fake}, {"args", {"--info", marker}}}}}}}
          .dump());
  start();
  nav("/mcp");
  EXPECT_EQ(wait("document.querySelector(" + js(row("everything")) +
                 ")?.textContent"
                 ".includes('Environment: TOKEN')"),
            true);
  EXPECT_EQ(run("return document.body.innerText.includes('s3cr3tvalue');"), false);
  press_in("everything", "Connect");
  ASSERT_EQ(status_becomes("everything", "ok"), true);
  EXPECT_EQ(run("return document.querySelector(" +
                js(row("everything") + " [data-testid=server-info]") + ").textContent;"),
            "mcp-servers/everything 2.0.0");
  EXPECT_EQ(run("return document.querySelector(" +
                js(row("everything") + " [data-testid=tool-count]") + ").textContent;"),
            "13 tools");
  click(row("everything") + " [data-tool=echo]");
  const std::string arguments = row("everything") + " [data-testid=tool-arguments]";
  EXPECT_EQ(wait("document.querySelector(" + js(arguments) + ")?.value"),
            "{\n  \"message\": \"\"\n}");

  clear(arguments);
  type(arguments, "{\"message\": hi");
  press_in("everything", "Call");
  EXPECT_NE(wait("document.querySelector('[data-testid=arguments-error]')?.textContent")
                .get<std::string>()
                .find("not valid JSON"),
            std::string::npos);
  // Refused in the form: nothing was sent, so no answer and no call under way.
  EXPECT_EQ(run("await new Promise((r) => setTimeout(r, 300));"
                "return document.querySelector('[data-testid=tool-result]') === null &&"
                " !document.body.innerText.includes('Calling');"),
            true);

  clear(arguments);
  type(arguments, "{\"message\":\"hi\"}");
  press_in("everything", "Call");
  EXPECT_EQ(wait("document.querySelector('[data-testid=tool-result] pre')?.textContent"),
            "Echo: hi");
  screenshot("tools-everything-called");

  press_in("everything", "Disconnect");
  ASSERT_EQ(status_becomes("everything", "idle"), true);
  EXPECT_NE(run("return document.querySelector(" +
                js(row("everything") + " [data-testid=server-log]") + ").textContent;")
                .get<std::string>()
                .find("Starting default (STDIO) server..."),
            std::string::npos);

  // A server that exits by itself turns failed without a reload.
  press_in("flaky", "Connect");
  ASSERT_EQ(status_becomes("flaky", "ok"), true);
  const long pid = process_with(marker);
  ASSERT_GT(pid, 0);
  const auto killed = Clock::now();
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_EQ(status_becomes("flaky", "failed"), true);
  EXPECT_LT(Clock::now() - killed, 3s);
  EXPECT_EQ(run("return document.querySelector(" +
                js(row("flaky") + " [data-testid=server-error]") + ").textContent;"),
            "The server exited. See its log.");
  screenshot("tools-server-exited");

  press("Add server");
  type("[data-testid=server-name]", "my.server");
  type("[data-testid=server-command]", "node");
  press("Save");
  EXPECT_EQ(wait("document.querySelector('[data-testid=server-name-error]')?.textContent"),
            "Name may only use letters, digits, - and _.");
  screenshot("tools-name-refused");
}

// A server offering a thousand tools: the list is on screen soon after the
// connect answers, and each keystroke of the filter stays within a frame.
TEST_F(ToolsWindow, AThousandToolsRenderAndFilterInTime) {
  const std::string fake = support::built_program("tests/support/fake_mcp_server");
  support::write_file(
      dir_ / "home/.corvanthis/mcp.json",
      Json{{"mcpServers", {{"many", {{"command", fake}, {"args", {"--many", "1000"}}}}}}}.dump());
  start();
  nav("/mcp");
  ASSERT_EQ(status_becomes("many", "idle"), true);
  press_in("many", "Connect");
  ASSERT_EQ(
      wait("document.querySelector('[data-testid=tool-count]')?.textContent === '1,003 tools' &&"
           " performance.getEntriesByName('mcp-tools-painted').length > 0"),
      true);
  const Json render_ms =
      run("return performance.getEntriesByName('mcp-tools-painted')[0].startTime -"
          " performance.getEntriesByName('mcp-connect-answered')[0].startTime;");
  ASSERT_TRUE(render_ms.is_number()) << render_ms.dump();
  // Types "tool-09" one key at a time, five times over. The limit holds for
  // each keystroke's median, so that a pause of a loaded machine in one pass
  // does not decide it; the slowest single keystroke is reported beside it.
  const Json keys = run(
      "const input = document.querySelector('input[aria-label=\"Filter tools\"]');"
      "const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
      "const frame = () => new Promise((r) => requestAnimationFrame(() => r()));"
      "const pass = async () => { const times = []; let text = '';"
      "  for (const ch of ['', ...'tool-09']) {"
      "    text += ch; const t0 = performance.now(); set.call(input, text);"
      "    input.dispatchEvent(new Event('input', { bubbles: true }));"
      "    await Promise.resolve(); document.body.offsetHeight;"
      "    if (ch) times.push(performance.now() - t0);"
      "    await frame();"
      "  } return times; };"
      "const passes = []; for (let i = 0; i < 5; i++) passes.push(await pass());"
      "const medians = passes[0].map((_, k) => passes.map((p) => p[k]).sort((a, b) => a - b)[2]);"
      "return { medians, slowest: Math.max(...passes.flat()),"
      "  rows: document.querySelectorAll('[data-testid=tool-row]').length };");
  const double median = std::ranges::max(keys["medians"].get<std::vector<double>>());
  std::printf("1,003 tools: list on screen %.1f ms after mcp_connect answered; filter keystrokes "
              "%.1f ms at the slowest median, %.1f ms at the slowest single one\n",
              render_ms.get<double>(), median, keys["slowest"].get<double>());
  EXPECT_LT(render_ms.get<double>(), 100.0);
  // A frame's 16 ms mean something only on a machine with time to spare; on a
  // busier one the page is held to three frames.
  const double limit = machine_is_busy() ? 48.0 : 16.0;
  if (limit > 16.0) std::printf("the machine is busy: keystrokes held to %.0f ms\n", limit);
  EXPECT_LT(median, limit) << keys.dump();
  // "tool-09" matches tool-0900 to tool-0999.
  EXPECT_GT(keys["rows"].get<int>(), 0);
  EXPECT_EQ(run("return document.querySelector('[data-testid=tool-row]').dataset.tool;"),
            "tool-0900");
  screenshot("tools-thousand");
}

TEST_F(ToolsWindow, SkillsCreateAndClaudeSkillsStayOffAfterARestart) {
  support::write_file(dir_ / "home/.claude/skills/pdf/SKILL.md",
                      "---\nname: pdf\ndescription: Reads PDF files.\n---\n\n# PDF\n");
  start();
  nav("/skills");
  ASSERT_EQ(wait("document.querySelector('[data-testid=skill][data-name=pdf]') !== null"), true);
  press("New skill");
  ASSERT_EQ(wait("document.querySelector('[data-testid=skill][data-name=my-skill-1]')"
                 "?.getAttribute('aria-current') === 'true'"),
            true);
  EXPECT_NE(wait("document.querySelector('[data-testid=skill-file]')?.textContent")
                .get<std::string>()
                .find("my-skill-1"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / "home/.corvanthis/skills/my-skill-1/SKILL.md"));
  screenshot("skills-new");

  click("[data-testid=include-claude]");
  ASSERT_EQ(wait("document.querySelector('[data-testid=skill][data-name=pdf]') === null"), true);
  stop();
  start();
  nav("/skills");
  ASSERT_EQ(wait("document.querySelector('[data-testid=skill][data-name=my-skill-1]') !== null"),
            true);
  EXPECT_EQ(run("return document.querySelector('[data-testid=skill][data-name=pdf]') === null &&"
                " !document.querySelector('[data-testid=include-claude]').checked;"),
            true);
  screenshot("skills-after-restart");
}
