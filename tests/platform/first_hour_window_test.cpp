// A new user's first hour in the real window, at 1600×1000, against a fake
// priced provider on loopback and no local model: Auto's hint leads to the
// Default model field, Model choice says why a kind of work has no pick,
// pages speak in words, New run and Preview lead on, the side bar reaches
// its last page at 1360×880; a write of three lines is counted as three and
// asked for in one card, and three equal chats fold into one Activity row.
#include "app_window.h"

using namespace app_window;

namespace {

// The visible text of the page's main part, as a person reads it.
const std::string main_text = "document.querySelector('main').innerText";

// Two models that call tools, priced per token, on a provider on loopback:
// this computer's, and not Lab-tested.
support::Json priced_models() {
  auto entry = [](const char* id, const char* name) {
    return support::Json{{"id", id},
                         {"name", name},
                         {"context_length", 32768},
                         {"supported_parameters", {"tools"}},
                         {"pricing", {{"prompt", "0.000003"}, {"completion", "0.000015"}}}};
  };
  return {{"data", {entry("agent-model", "Agent Model"), entry("helper-model", "Helper Model")}}};
}

class FirstHour : public AppWindow {
protected:
  void SetUp() override {
    AppWindow::SetUp();
    if (IsSkipped()) return;
    // The provider's key is looked for in a Secret Service of the test's own.
    if (!start_keyring()) GTEST_SKIP() << "no keyring daemon";
    ollama_.tags(support::Json::array());
    cloud_.on("GET", "/models", support::Reply::json(priced_models()));
    fs::create_directories(project_);
  }

  // Starts the program at `width`×`height` with the provider and the project.
  void start_sized(int width, int height) {
    start();
    resize(width, height);
    run("await window.__CORVANTHIS__.invoke('save_provider', {config: {id: 'fake', name: 'Fake "
        "Cloud', preset: 'custom', base_url: " +
        js(cloud_.base_url()) + ", enabled: true}});");
    call("add_project", {{"path", project_.string()}});
  }

  void resize(int width, int height) {
    session_->post("/window/rect", Json{{"width", width}, {"height", height}});
    // The page's viewport follows the window, less its decorations.
    ASSERT_EQ(wait("innerWidth <= " + std::to_string(width) + " && innerWidth > " +
                   std::to_string(width - 40) + " && innerHeight <= " + std::to_string(height) +
                   " && innerHeight > " + std::to_string(height - 80)),
              true)
        << run("return [innerWidth, innerHeight];").dump();
  }

  // The window once what the page shows now is drawn.
  void shot(const std::string& name) {
    run("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
        "await new Promise(r => setTimeout(r, 100)); return null;");
    screenshot(name);
  }

  std::string text_of(const std::string& css) {
    const Json t = wait("document.querySelector(" + js(css) + ")?.innerText");
    return t.is_string() ? t.get<std::string>() : "";
  }

  support::FakeOpenAi cloud_;
  fs::path project_ = dir_ / "site";
};

} // namespace

// Findings 1, 2, 6, 7, 8 and 11 of a first hour: the pages that lead on and
// speak in words, with no model answering.
TEST_F(FirstHour, PagesLeadOnAndSpeakInWords) {
  start_sized(1600, 1000);

  // Chat on Auto with nothing to pick: the hint's link lands on Model
  // choice's Default model field, in view.
  go("/chat");
  ASSERT_EQ(wait("!!document.querySelector('[data-testid=no-auto-pick] a')"), true);
  EXPECT_EQ(run("return document.querySelector('[data-testid=model-picker]').options[0]"
                ".textContent;"),
            "Auto \u2014 nothing to pick yet");
  shot("words-1-chat-hint");
  click("[data-testid=no-auto-pick] a");
  ASSERT_EQ(wait("location.pathname === '/autopick' && !!document.getElementById('default-model')"),
            true);
  EXPECT_EQ(wait("(() => { const r = document.getElementById('default-model')"
                 ".getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight; })()"),
            true);
  // With none set, the field asks for one, in words, as do the rows below.
  EXPECT_EQ(run("return document.querySelector('[data-testid=auto-default-model]')"
                ".selectedOptions[0].textContent;"),
            "Choose a model");
  EXPECT_EQ(run("return [...document.querySelectorAll('section[aria-label=Preview] th')]"
                ".map(t => t.textContent);"),
            (Json{"Chat", "Agent runs", "Drafts"}));
  shot("words-1-default-model-field");

  // Model choice says why a kind of work has no pick: Manual, then Economy's
  // fitness rule for agent runs.
  EXPECT_EQ(text_of("[data-testid=why-chat]"),
            "Manual mode takes the first installed quick chat model or your default model; there "
            "is neither. Set a default model above.");
  call("set_setting", {{"key", "ziruvevir_mode"}, {"value", "economy"}});
  go("/autopick");
  EXPECT_EQ(text_of("[data-testid=why-agent]"),
            "No model qualifies for agent runs: fake::agent-model and fake::helper-model run on "
            "this computer and are not Lab-tested, and agent runs take such a model only with Lab "
            "grade A or B or when it is a known-good agent model. Run the Model lab on one, or pin "
            "a model for agent runs.");
  run("document.querySelector('[data-testid=why-agent]').scrollIntoView({block: 'center'});");
  shot("words-2-economy-agent-row");
  call("set_setting", {{"key", "ziruvevir_mode"}, {"value", "manual"}});

  // Settings > Agents names the agents and access levels in words.
  go("/settings?section=agents");
  ASSERT_EQ(wait("document.querySelectorAll('[data-testid=preset-row]').length > 0"), true);
  const std::string agents = run("return " + main_text + ";").get<std::string>();
  for (const char* raw : {"vessric", "codex", "read_only", "claude_setup", "auto_mode"})
    EXPECT_EQ(agents.find(raw), std::string::npos) << raw << " in:\n" << agents;
  EXPECT_EQ(run("return [...document.querySelector('[data-testid=preset-row] select"
                "[aria-label=Agent]').options].every(o => o.textContent !== o.value);"),
            true);
  // No field's box and its text are split across two lines.
  EXPECT_EQ(run("return [...document.querySelectorAll('[data-testid=preset-row] label')]"
                ".every(l => l.getClientRects().length === 1);"),
            true);
  shot("words-6-agent-settings");

  // Feedback keeps the report it sends folded, so none of its flags show.
  go("/feedback");
  ASSERT_EQ(wait("!!document.querySelector('[data-testid=feedback-report]')"), true);
  EXPECT_EQ(run("return document.querySelector('[data-testid=feedback-report]').open;"), false);
  const std::string feedback = run("return " + main_text + ";").get<std::string>();
  for (const char* flag : {"connected false", "connected true", "setup done", " true", " false"})
    EXPECT_EQ(feedback.find(flag), std::string::npos) << flag << " in:\n" << feedback;
  EXPECT_NE(feedback.find("Report sent with your message"), std::string::npos) << feedback;
  shot("words-6-feedback");

  // New run takes the only project.
  go("/agents/new");
  EXPECT_EQ(wait("document.querySelector('input[list=launch-projects]')?.value"),
            project_.string());
  shot("words-7-new-run-project");

  // Preview of a folder with no page says why and offers a run that makes
  // one, for that project.
  go("/projects");
  press("Preview");
  EXPECT_EQ(text_of("[data-testid=preview-no-page] p"),
            "No page yet: this project has no index.html and no dev script in package.json.");
  shot("words-11-preview-no-page");
  press("Ask an agent to make one", "//*[@data-testid='preview-no-page']");
  EXPECT_EQ(wait("location.pathname === '/agents/new' && "
                 "document.querySelector('input[list=launch-projects]')?.value"),
            project_.string());

  // A custom provider's key box says the key is optional.
  go("/providers");
  press("Edit", "//*[@data-testid='provider-row']");
  EXPECT_EQ(wait("document.querySelector('[data-testid=provider-form] input[type=password]')"
                 "?.placeholder"),
            "Optional: only if your server asks for one");
  shot("words-11-custom-key-box");

  // At 1360×880 the side bar keeps the window's height and scrolls on its
  // own, and its last page is reached through it.
  resize(1360, 880);
  go("/chat");
  EXPECT_EQ(run("const nav = document.querySelector('nav.nav');"
                "const link = nav.querySelector('a[href=\"/feedback\"]');"
                "link.scrollIntoView();"
                "const n = nav.getBoundingClientRect(), l = link.getBoundingClientRect();"
                "return n.bottom <= innerHeight && l.top >= n.top && l.bottom <= n.bottom &&"
                " (nav.scrollHeight <= nav.clientHeight || getComputedStyle(nav).overflowY !="
                " 'visible');"),
            true);
  shot("words-8-side-bar-1360x880");
  nav("/feedback");
}

// Findings 5 and 10: a write of three lines through the fake provider is
// counted as three and asked for in one card; three equal chats are one
// Activity row.
TEST_F(FirstHour, AWriteOfThreeLinesAndThreeEqualChats) {
  cloud_.completion(support::Json::parse(R"({"choices":[{"message":{"role":"assistant",
    "content":"","tool_calls":[{"id":"call_1","type":"function","function":{"name":"write_file",
    "arguments":"{\"path\":\"NOTES.md\",\"content\":\"one\\ntwo\\nthree\\n\"}"}}]}}],
    "usage":{"prompt_tokens":1000,"completion_tokens":200}})"));
  cloud_.completion(support::FakeOpenAi::text_reply("DONE: Wrote the notes."));
  start_sized(1600, 1000);

  go("/agents/new");
  // The only project is taken once the list has come.
  ASSERT_EQ(wait("document.querySelector('input[list=launch-projects]')?.value"),
            project_.string());
  choose_model("launch-model", "fake::agent-model");
  type("[data-testid=agent-objective]", "Write three lines to NOTES.md");
  click("[data-testid=agent-start]");
  ASSERT_EQ(wait("location.pathname === '/agents' && location.search.startsWith('?id=')"), true)
      << run("return document.querySelector('main').innerText;");
  const std::string asked =
      "[...document.querySelectorAll('[data-testid=run-event][data-type=approval_request]')]";
  ASSERT_EQ(wait("!!document.querySelector('[data-testid=approval-allow]')"), true);
  const std::string waiting = run("return " + main_text + ";").get<std::string>();
  EXPECT_NE(waiting.find("write_file NOTES.md \u00b7 3 lines"), std::string::npos) << waiting;
  EXPECT_EQ(run("const a = " + asked +
                "; return a.length === 1 && a[0].innerText.includes('Approval asked for "
                "write_file') && a[0].innerText.includes('Waiting for you');"),
            true)
      << waiting;
  shot("words-5-approval-waiting");

  click("[data-testid=approval-allow]");
  ASSERT_EQ(wait("document.querySelector('[data-testid=run-stage]')?.dataset.stage === 'changed'"
                 " && !document.querySelector('[data-testid=run-stop]')"),
            true);
  EXPECT_EQ(support::read_file(project_ / "NOTES.md"), "one\ntwo\nthree\n");
  const std::string done = run("return " + main_text + ";").get<std::string>();
  EXPECT_NE(done.find("Wrote NOTES.md (3 lines)."), std::string::npos) << done;
  EXPECT_EQ(done.find("4 lines"), std::string::npos) << done;
  EXPECT_EQ(run("const a = " + asked +
                "; return a.length === 1 && a[0].innerText.includes("
                "'Allowed') && !a[0].innerText.includes('Waiting for you');"),
            true)
      << done;
  shot("words-5-run-done");

  // Its timeline counts the tokens in words and prices both calls at the
  // listed $3 and $15 per million: 1,010 in and 205 out cost $0.0061.
  const std::string id = wait("new URLSearchParams(location.search).get('id')").get<std::string>();
  go("/flight?run=" + id);
  const Json totals = wait("document.querySelector('[data-testid=flight-totals]')?.textContent");
  ASSERT_TRUE(totals.is_string());
  EXPECT_NE(totals.get<std::string>().find("1,010 tokens in / 205 out \u00b7 cost $0.0061"),
            std::string::npos)
      << totals;
  EXPECT_EQ(run("return document.querySelector('main').innerText.includes('`');"), false);
  shot("words-5-timeline");

  // Three equal messages to the provider: one row "· 3 times".
  cloud_.stream({{{"choices", {{{"index", 0}, {"delta", {{"content", "Hello."}}}}}}},
                 {{"choices", support::Json::array()},
                  {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 2}}}}});
  go("/chat");
  choose_model("model-picker", "fake::agent-model");
  const std::string messages =
      "document.querySelectorAll('[data-testid=chat-messages] .msg').length";
  for (int i = 1; i <= 3; ++i) {
    // The message is typed once the chat is settled (its address names it
    // after the first one), then sent once its button takes it.
    if (i > 1) {
      ASSERT_EQ(wait("new URLSearchParams(location.search).get('id') !== null"), true);
    }
    type("[data-testid=chat-input]", "Say hello");
    ASSERT_EQ(wait("document.querySelector('[data-testid=chat-send]')?.disabled === false"), true)
        << run("return document.querySelector('[data-testid=chat-input]')?.value;");
    click("[data-testid=chat-send]");
    ASSERT_EQ(wait(messages + " === " + std::to_string(2 * i) +
                   " && !document.querySelector('[data-testid=chat-stop]')"),
              true)
        << run("return [location.href, document.querySelector('[data-testid=chat-messages]')"
               "?.innerText];");
  }
  go("/activity");
  const std::string folded = "Cloud chat started with Fake Cloud (agent-model) \u00b7 3 times";
  EXPECT_EQ(wait(main_text + ".includes(" + js(folded) + ")"), true)
      << run("return " + main_text + ";").get<std::string>();
  EXPECT_EQ(run("return " + main_text + ".split('Cloud chat started').length - 1;"), 1);
  // Nothing is filtered out: the count is of rows, not of folded lines.
  EXPECT_EQ(run("const [a, b] = document.querySelector('[data-testid=activity-count]')"
                ".textContent.split(' of '); return a === b;"),
            true);
  shot("words-10-activity-folded");
}
