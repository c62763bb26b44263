// The lab's, ideas', arenas', images' and studio's pages in the real window,
// against the fake local model server and a fake local image server: a seed's
// three picks, a probed model's grade and chart, an agent arena of two
// built-in contenders accepted into its repository, a generated picture loaded
// through the image scheme and deleted, and stored records shown after a
// restart.
#include <fmt/format.h>

#include "app_window.h"
#include "support/git_repo.h"

using namespace app_window;

namespace {

// A 1x1 PNG.
const std::string tiny_png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwACh"
                             "wGA60e6kgAAAABJRU5ErkJggg==";

// Adds two page helpers and no state of its own. The fake model server, the test's folder and the
// start and stop of the app come from the base, so replies and stored files have to be in place
// before the page asks for them.
class LabWindow : public AppWindow {
protected:
  // Reads the page once without waiting, so call it after a wait has shown that the page is ready.
  // No match gives an empty array, so comparing with an exact list also checks the number of
  // elements.
  Json texts(const std::string& css) {
    return run("return [...document.querySelectorAll(" + js(css) + ")].map((e) => e.textContent);");
  }
  // Picks `value` in the `index`th select that `css` matches, as a change by
  // the user; the value the select then holds.
  Json select(const std::string& css, int index, const std::string& value) {
    // The prototype's setter is called because a UI framework may shadow `value` on the element
    // and then miss a plain assignment. The event bubbles so that a handler on an ancestor hears
    // it too. A value with no matching option leaves the select empty, which the returned value
    // shows.
    return run("const s = document.querySelectorAll(" + js(css) + ")[" + std::to_string(index) +
               "];"
               "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set"
               ".call(s, " +
               js(value) +
               ");"
               "s.dispatchEvent(new Event('change', {bubbles: true})); return s.value;");
  }
};

} // namespace

// A fixed seed has to give fixed picks, so a change to the word lists, their order or the
// generator shows up here.
TEST_F(LabWindow, IdeasRollSeedZero) {
  start();
  nav("/ideas");
  ASSERT_EQ(wait("document.querySelectorAll('[data-testid=reel] .reel-item').length > 0"), true);
  type("[data-testid=idea-seed]", "0");
  press("Roll");
  // An array is truthy in JavaScript even when its texts are empty, so the expression gives null
  // until the first pick has text. Returning the array directly could end the wait before the roll
  // has filled it.
  EXPECT_EQ(wait("(() => { const p = [...document.querySelectorAll('[data-testid=pick]')]"
                 ".map((e) => e.textContent); return p[0] ? p : null; })()"),
            (Json{"sports betting odds", "fully offline", "works on a phone"}));
  // Zero is the seed most easily taken for "no seed", since the number 0 is falsy in JavaScript.
  // The field must still show it after the roll.
  EXPECT_EQ(run("return document.querySelector('[data-testid=idea-seed]').value;"), "0");
  run("await new Promise((r) => setTimeout(r, 1000));"); // the reels land
  screenshot("ideas-seed-0");
}

TEST_F(LabWindow, ModelLabGradesAProbedModelAndDrawsTheChart) {
  // The answer to the probe's tool question: no text, only a call of read_file with a path.
  const support::Json tool_call = {
      {"model", model},
      {"message",
       {{"role", "assistant"},
        {"content", ""},
        {"tool_calls",
         support::Json::array(
             {{{"function", {{"name", "read_file"}, {"arguments", {{"path", "notes.txt"}}}}}}})}}},
      {"done", true}};
  // Ollama gives durations in nanoseconds, so 120 tokens in 3,000,000,000 ns are 120 / 3 = 40.0
  // tokens per second, the figure looked for in the table. Loading and prompt time stay out of it:
  // with them the sum would be 3.75 s and the speed 32.0.
  const support::Json counted = {{"model", model},
                                 {"message", {{"role", "assistant"}, {"content", "1 2 3"}}},
                                 {"done", true},
                                 {"eval_count", 120},
                                 {"eval_duration", 3'000'000'000},
                                 {"load_duration", 500'000'000},
                                 {"prompt_eval_duration", 250'000'000}};
  // Both replies belong to the same route and are told apart only by order: the tool call first,
  // the timed answer second. Swapping them would answer the probe's questions with the wrong kind
  // of reply.
  ollama_.on("POST", "/api/chat", support::Reply::json(tool_call));
  ollama_.on("POST", "/api/chat", support::Reply::json(counted));
  ollama_.show({{"model_info", {{"llama.context_length", 8192}}}});
  start();
  nav("/lab");
  click("input[data-model=" + js(model) + "]");
  press("Probe");
  EXPECT_EQ(wait("document.querySelector('[data-testid=grades] [data-testid=grade]')?.textContent"),
            "A");
  EXPECT_EQ(wait("document.querySelector('[data-testid=speed-chart] rect.grade-A') !== null"),
            true);
  // The cells are searched as one dumped text, so the test does not depend on which column holds
  // the speed.
  EXPECT_NE(texts("[data-testid=grades] td").dump().find("40.0"), std::string::npos);
  screenshot("model-lab");
}

// Two built-in contenders on the local model, one after the other, each
// writing its own hello.txt in its worktree; the first one's diff, accepted
// into the repository; the arena still listed after a restart.
TEST_F(LabWindow, AgentArenaContendersEndDoneAndTheAcceptedFileReachesTheRepository) {
  support::GitRepo repo;
  // A contender uses up two replies: the write_file call, then the closing DONE text. The four are
  // queued as one, DONE, two, DONE, which fits only because the contenders run in turn; side by
  // side they could take each other's replies.
  for (const std::string text : {"one\n", "two\n"}) {
    ollama_.on("POST", "/api/chat",
               support::Reply::json(support::FakeOllama::call_reply(
                   "write_file", {{"path", "hello.txt"}, {"content", text}})));
    ollama_.on("POST", "/api/chat",
               support::Reply::json(support::FakeOllama::text_reply("DONE: wrote it")));
  }
  start();
  // The project is added before the page is opened, so that the page can find it and select it by
  // itself.
  call("add_project", {{"path", repo.path().string()}});
  nav("/agent-arena");
  ASSERT_EQ(wait("document.querySelector('[data-testid=arena-project]')?.value === " +
                 js(repo.path().string())),
            true);
  // Two matches mean that both contender forms have loaded the model as an option. Choosing before
  // that would leave a select empty.
  ASSERT_EQ(wait("document.querySelectorAll('[data-testid=contender-form] select[aria-label=Model]"
                 " option[value=" +
                 js(model) + "]').length === 2"),
            true);
  type("[data-testid=arena-objective]", "Write hello.txt");
  // Both contenders get the same model, so their results differ only by the queued replies.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(select("[data-testid=contender-form] select[aria-label=Model]", i, model), model);
  press("Start");

  // Two agent runs in turn, each a few seconds; more on a loaded machine.
  ASSERT_EQ(wait("document.querySelector('[data-testid=arena-state]')?.textContent === 'Done'", 90),
            true);
  EXPECT_EQ(texts("[data-testid=contender] [data-testid=contender-status]"),
            (Json{"Done", "Done"}));
  // Done alone must leave the repository untouched; the files exist only in the contenders'
  // worktrees until one is accepted.
  EXPECT_FALSE(fs::exists(repo / "hello.txt"));
  run("document.querySelector('[data-testid=arena-view]').scrollIntoView();");
  screenshot("agent-arena-done");

  // The XPath keeps the search for the button inside one contender. `data-n` counts from 1, unlike
  // the index used for the selects above.
  press("Diff", "//*[@data-testid='contender'][@data-n='1']");
  EXPECT_EQ(wait("document.querySelector('[data-testid=diff] [data-testid=diff-file] summary')"
                 "?.textContent"),
            "hello.txt");
  EXPECT_NE(run("return document.querySelector('[data-testid=diff] pre').textContent;")
                .get<std::string>()
                .find("+one"),
            std::string::npos);
  run("document.querySelector('[data-testid=diff]').scrollIntoView();");
  screenshot("agent-arena-diff");

  // Accepting asks for confirmation first, so the dialog's button has to be clicked before
  // anything is written.
  press("Accept 1");
  click("[role=alertdialog] button.danger");
  ASSERT_EQ(wait("document.querySelector('[data-testid=arena-state]')?.textContent === "
                 "'Accepted'"),
            true);
  // The two contenders wrote different texts to the same name, so the content proves whose file
  // was taken, not just that one arrived.
  EXPECT_EQ(support::read_file(repo / "hello.txt"), "one\n");

  // The id is read while the app still runs, so that the row found after the restart is known to
  // be the same arena.
  const Json listed = call("agent_arena_list", Json::object());
  ASSERT_EQ(listed.size(), 1u);
  const std::string id = listed[0]["id"];
  stop();
  start();
  nav("/agent-arena");
  const std::string row = "[data-testid=past-arenas] li[data-id=" + js(id) + "]";
  EXPECT_EQ(wait("document.querySelector(" + js(row) + ")?.textContent.includes('Accepted')"),
            true);
  EXPECT_NE(run("return document.querySelector(" + js(row) + ").textContent;")
                .get<std::string>()
                .find("Write hello.txt"),
            std::string::npos);
  run("document.querySelector('[data-testid=past-arenas]').scrollIntoView();");
  screenshot("agent-arena-after-restart");
}

TEST_F(LabWindow, ImagesGenerateLocallyThroughTheImageSchemeAndDelete) {
  support::FakeSdWebUi sd;
  // The page's model id is made of the provider's id, two colons and the title, here
  // `sd::dreamshaper.safetensors`; the separate model_name plays no part in it.
  sd.models(support::Json::array(
      {{{"title", "dreamshaper.safetensors"}, {"model_name", "DreamShaper"}}}));
  sd.draws({tiny_png});
  sd.progress({{"progress", 0.5}, {"eta_relative", 2.0}});
  start();
  // The provider is saved before the page is opened, because the page chooses its first model from
  // the enabled providers. The address is only known once the fake server is running.
  run("await window.__CORVANTHIS__.invoke('set_setting', {key: 'providers', value: [{id: 'sd', "
      "name: 'Draw Things', preset: 'sdwebui', base_url: " +
      js(sd.url()) + ", enabled: true}]});");
  nav("/images");
  ASSERT_EQ(wait("document.querySelector('[data-testid=image-model]')?.value === "
                 "'sd::dreamshaper.safetensors'"),
            true);
  type("[data-testid=image-prompt]", "a red square");
  press("Generate");
  // `complete` is also true for a picture that failed to load, but its natural width is then 0. A
  // width of 1 shows that the one-pixel picture came through the scheme and was decoded.
  EXPECT_EQ(
      wait("(() => { const i = document.querySelector('[data-testid=thumb] img');"
           " return i && i.complete && i.naturalWidth === 1 ? i.getAttribute('src') : null; })()")
          .get<std::string>()
          .starts_with("corvanthis-asset://localhost/"),
      true);
  const std::string src =
      run("return document.querySelector('[data-testid=thumb] img').getAttribute('src');");
  const std::string file = src.substr(std::string("corvanthis-asset://localhost").size());
  EXPECT_TRUE(fs::exists(file)) << file;
  screenshot("images-generated");

  click("[data-testid=thumb]");
  // The search for Delete is limited to the viewer that the click on the thumbnail opened; the
  // confirmation is a dialog of its own.
  press("Delete", "//*[@data-testid='image-viewer']");
  click("[role=alertdialog] button.danger");
  EXPECT_EQ(wait("document.querySelector('[data-testid=thumb]') === null"), true);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(LabWindow, ASavedArenaAndASpriteShowAfterARestart) {
  // The animation has two frames of one line each, and both begin with the same two characters;
  // the preview check below relies on that.
  support::write_file(dir_ / "home/.corvanthis/sprites/cat.json",
                      R"({"id": "cat", "name": "Cat", "anims": {"move": [["=^.^="], ["=^o^="]]}})");
  start();
  // The record is saved with the app's own command, and the restart that follows means that the
  // page can only show what was stored.
  run("await window.__CORVANTHIS__.invoke('arena_log_save', {record: {id: 'r1', at: "
      "'2026-03-14T09:15:02Z', prompt: 'Say hi', entries: [{model: 'a', text: 'Hi', state: "
      "'done', seconds: 1, tokens_per_second: 10}, {model: 'b', text: 'Hello', state: 'done', "
      "seconds: 2, tokens_per_second: 5}], winner: 'b'}});");
  stop();
  start();
  nav("/arena");
  EXPECT_NE(wait("document.querySelector('[data-testid=arena-log] li')?.textContent")
                .get<std::string>()
                .find("winner b"),
            std::string::npos);
  screenshot("model-arena-log");
  nav("/studio");
  EXPECT_EQ(wait("document.querySelector('[data-testid=sprites] [data-id=cat]')?.textContent"),
            "Cat");
  click("[data-testid=sprites] [data-id=cat]");
  // The preview may be on either frame when it is read, so only their common beginning is
  // compared.
  EXPECT_EQ(wait("document.querySelector('[data-testid=sprite-preview]')?.textContent"
                 ".startsWith('=^')"),
            true);
  screenshot("sprite-studio");
}

// 500 stored pictures: the first screen of the gallery is painted soon after
// the page is opened, and pictures below it are fetched only when scrolled to.
TEST_F(LabWindow, TheGalleryPaintsItsFirstScreenAndLoadsPicturesOnlyInView) {
  // Base64 turns 4 characters into 3 bytes: the 96 characters here need 72, and 3 are spare.
  // EVP_DecodeBlock counts padding as zero bytes and returns 72, so the two for the padding are
  // cut off below, leaving 70.
  std::string png(tiny_png.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()),
                                reinterpret_cast<const unsigned char*>(tiny_png.data()),
                                static_cast<int>(tiny_png.size()));
  // A failed decode returns -1, which the cast in the resize would turn into an enormous size.
  ASSERT_GT(n, 0);
  png.resize(static_cast<std::size_t>(n) - 2); // the text ends in "=="
  const fs::path month = data() / "images/2026-01";
  for (int i = 0; i < 500; ++i) {
    // The counter stands in the id twice, in decimal and in hex, so number 75 becomes
    // `20260101-000075-0000004b` and no two ids are equal.
    const std::string id = fmt::format("20260101-{:06d}-{:08x}", i, i);
    support::write_file(month / (id + ".png"), png);
    // A picture's record lies beside it under the same name. The times are one second apart:
    // number 75 gets 00:01:15 and the last, 499, gets 00:08:19.
    support::write_file(
        month / (id + ".json"),
        Json{{"id", id},
             {"path", (month / (id + ".png")).string()},
             {"prompt", "picture " + std::to_string(i)},
             {"model", "dreamshaper"},
             {"provider_id", "local"},
             {"provider_name", "Draw Things"},
             {"created_at", fmt::format("2026-01-01T00:{:02d}:{:02d}.000Z", i / 60 % 60, i % 60)},
             {"aspect_ratio", nullptr},
             {"input_images", Json::array()},
             {"text_reply", nullptr}}
            .dump());
  }
  start();
  // The clock starts before the click, so opening the page is part of the time. The check runs
  // once per animation frame and needs at least one thumbnail in view, since `every` is true for
  // an empty list. A thumbnail without its img yet counts as not complete. After 2000 frames the
  // result is null, which the assertion below reports.
  const Json first = run(
      "const a = document.querySelector('nav a[href=\"/images\"]'); const t0 = performance.now();"
      "a.click();"
      "const inView = (e) => { const r = e.getBoundingClientRect();"
      "  return r.bottom > 0 && r.top < innerHeight; };"
      "for (let i = 0; i < 2000; i++) { await new Promise((r) => requestAnimationFrame(r));"
      "  const thumbs = [...document.querySelectorAll('[data-testid=thumb]')];"
      "  const shown = thumbs.filter(inView);"
      "  if (shown.length && shown.every((t) => t.querySelector('img')?.complete))"
      "    return { ms: performance.now() - t0, thumbs: thumbs.length, inView: shown.length,"
      "      loaded: document.querySelectorAll('[data-testid=thumb] img').length }; }"
      "return null;");
  ASSERT_TRUE(first.is_object()) << first.dump();
  std::printf("gallery of 500: first screen of %d pictures painted in %.0f ms; %d of %d "
              "pictures fetched\n",
              first["inView"].get<int>(), first["ms"].get<double>(), first["loaded"].get<int>(),
              first["thumbs"].get<int>());
  EXPECT_EQ(first["thumbs"], 60);
  EXPECT_LT(first["ms"].get<double>(), machine_is_busy() ? 900.0 : 300.0 * idle_load());
  // `loaded` counts img elements, so this holds only while thumbnails outside the view have none.
  EXPECT_LT(first["loaded"].get<int>(), 60);
  screenshot("images-gallery");

  // Scrolling to the last picture fetches it; "Load more" goes on to the next 60.
  run("document.querySelector('[data-testid=thumb]:last-child').scrollIntoView();");
  EXPECT_EQ(wait("document.querySelector('[data-testid=thumb]:last-child img')?.complete"), true);
  press("Load more");
  EXPECT_EQ(wait("document.querySelectorAll('[data-testid=thumb]').length === 120"), true);
}

// Six models answering 20,000 tokens each, one after another into their
// panes: the time per shown token at the end is within twice that at the
// start.
TEST_F(LabWindow, SixArenaPanesStreamAsFastAtTheEnd) {
  constexpr int per_pane = 20'000;
  support::Json tags = support::Json::array();
  std::vector<std::string> names;
  for (int i = 1; i <= 6; ++i) {
    names.push_back("m" + std::to_string(i) + ":1b");
    tags.push_back(
        {{"name", names.back()}, {"model", names.back()}, {"size", 1}, {"modified_at", ""}});
    std::vector<support::Json> lines;
    lines.reserve(per_pane + 1);
    // Every twelfth token ends a paragraph, so a pane ends with over 1,600 of them. Rendering that
    // goes through the whole text again for each update would grow slower as they add up.
    for (int k = 0; k < per_pane; ++k)
      lines.push_back(
          {{"model", names.back()},
           {"message", {{"role", "assistant"}, {"content", k % 12 == 11 ? "word.\n\n" : "word "}}},
           {"done", false}});
    lines.push_back(done(per_pane));
    support::Reply reply = support::Reply::ndjson(lines);
    // The stream is split and paced so that the text arrives in many updates; in one piece there
    // would be no start and end to compare.
    reply.split(10'000).pace(std::chrono::milliseconds(25));
    ollama_.on("POST", "/api/chat", reply);
  }
  ollama_.tags(tags);
  start();
  nav("/arena");
  type("[data-testid=arena-prompt]", "Write a long text");
  for (const auto& name : names)
    click("input[data-model=" + js(name) + "]");
  // The observer is set up before Run so that the first text is caught. A mark holds the time and
  // the length of the text in all panes together; `characterData` also catches text that grows
  // inside an existing node.
  run("window.__marks = [];"
      "const shown = () => [...document.querySelectorAll('[data-testid=arena-pane] .md')]"
      "  .reduce((n, e) => n + e.textContent.length, 0);"
      "const box = document.querySelector('[data-testid=arena-page]');"
      "new MutationObserver(() => window.__marks.push([performance.now(), shown()]))"
      "  .observe(box, {childList: true, subtree: true, characterData: true});");
  press("Run");
  // The statistics appear once per finished pane, so six of them mean that all are done. The loop
  // allows 2400 steps of 50 ms, about two minutes.
  ASSERT_EQ(
      run("for (let i = 0; i < 2400; i++) {"
          "  if (document.querySelectorAll('[data-testid=pane-stats]').length === 6) return true;"
          "  await new Promise((r) => setTimeout(r, 50)); } return false;"),
      true);
  screenshot("model-arena-six-panes");
  // Changes that add no text are dropped, as they would count time without tokens: totals of 0,
  // 10, 10, 25 keep 0, 10 and 25.
  Json marks = run("return window.__marks.filter((m, i, all) => i === 0 || m[1] > all[i - 1][1]);");
  ASSERT_GT(marks.size(), 8u);
  // Of 120,000 tokens, the start is measured from 600 to 6,000, inside the first pane, and the end
  // from 114,000 on, inside the last. Leaving out the first 600 keeps the start-up time out of the
  // figure.
  const double start_ms = ms_per_token(marks, 6 * per_pane, 0.005, 0.05);
  const double end_ms = ms_per_token(marks, 6 * per_pane, 0.95, 1.0);
  std::printf("six panes of %d tokens: %.4f ms per token at the start, %.4f ms at the end (%zu "
              "updates)\n",
              per_pane, start_ms, end_ms, marks.size());
  EXPECT_GT(start_ms, 0);
  // Comparing the run with itself lets the speed of the machine drop out, which a fixed limit in
  // milliseconds would not.
  EXPECT_LT(end_ms, 2 * start_ms);
}
