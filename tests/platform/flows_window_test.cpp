// The Flows page in the real window: the autosaved flow on the canvas, a
// dragged node's new place in the autosave file, the built-in templates, a
// run with its shell approval, result and history, a drafted flow with its
// warnings, and the frames of a large flow while dragged and while running.
#include "app_window.h"

using namespace app_window;

namespace {

// START "hello" -> SHELL printing what it was given -> OUTPUT.
Json echo_flow() {
  return {
      {"name", "Echo"},
      {"nodes",
       {{{"id", "s"}, {"kind", "start"}, {"x", 40.0}, {"y", 60.0}, {"config", {{"text", "hello"}}}},
        {{"id", "sh"},
         {"kind", "shell"},
         {"x", 260.0},
         {"y", 60.0},
         {"config", {{"command", "printf 'got:%s' \"$FLOW_INPUT\""}}}},
        {{"id", "o"}, {"kind", "output"}, {"x", 480.0}, {"y", 60.0}, {"config", Json::object()}}}},
      {"edges",
       {{{"id", "e1"}, {"from", "s"}, {"from_port", "out"}, {"to", "sh"}},
        {{"id", "e2"}, {"from", "sh"}, {"from_port", "out"}, {"to", "o"}}}}};
}

// 500 nodes in rows of 25, each wired to the next and 300 to the node below.
Json large_flow() {
  Json nodes = Json::array(), edges = Json::array();
  for (int i = 0; i < 500; ++i)
    nodes.push_back({{"id", "n" + std::to_string(i)},
                     {"kind", i == 0     ? "start"
                              : i == 499 ? "output"
                                         : "prompt"},
                     {"x", 40.0 + (i % 25) * 220},
                     {"y", 40.0 + (i / 25) * 100},
                     {"config", Json::object()}});
  auto wire = [&](int a, int b) {
    edges.push_back({{"id", "e" + std::to_string(edges.size())},
                     {"from", "n" + std::to_string(a)},
                     {"from_port", "out"},
                     {"to", "n" + std::to_string(b)}});
  };
  for (int i = 0; i + 1 < 500; ++i)
    wire(i, i + 1);
  for (int i = 0; i + 25 < 500 && edges.size() < 800; ++i)
    wire(i, i + 25);
  return {{"name", "Big"}, {"nodes", nodes}, {"edges", edges}};
}

// How many sampled points of the wires lie inside a node other than their
// two ends.
const std::string wire_crossings =
    "const nodes = [...document.querySelectorAll('[data-testid=flow-node]')];"
    "let crossed = 0;"
    "for (const w of document.querySelectorAll('[data-testid=flow-wire]')) {"
    "  const len = w.getTotalLength(), m = w.getScreenCTM();"
    "  for (let i = 1; i < 40; ++i) {"
    "    const p = w.getPointAtLength(len * i / 40).matrixTransform(m);"
    "    for (const n of nodes) {"
    "      const r = n.getBoundingClientRect();"
    "      if (p.x > r.left && p.x < r.right && p.y > r.top && p.y < r.bottom &&"
    "          n.dataset.id !== w.dataset.from && n.dataset.id !== w.dataset.to) crossed++;"
    "    }"
    "  }"
    "}"
    "return crossed;";

// The texts of the elements that `css` finds, in document order.
std::string texts(const std::string& css) {
  return "[...document.querySelectorAll(" + js(css) + ")].map((e) => e.textContent)";
}

} // namespace

TEST_F(AppWindow, FlowsShowTheAutosaveKeepADraggedNodeAndListTheTemplates) {
  Json flow = echo_flow();
  flow["edges"].push_back({{"id", "e3"}, {"from", "s"}, {"from_port", "out"}, {"to", "o"}});
  support::write_file(data() / "flows/current.json", flow.dump());
  start();
  nav("/flows");
  EXPECT_EQ(wait("(() => { const t = [...document.querySelectorAll('[data-testid=flow-node] "
                 ".flow-node-title')].map((e) => e.textContent); return t.length ? t : null; })()"),
            (Json{"START", "SHELL", "OUTPUT"}));
  EXPECT_EQ(run("return document.querySelectorAll('[data-testid=flow-wire]').length;"), 3);
  // The wire from START to OUTPUT goes around SHELL between them.
  EXPECT_EQ(run(wire_crossings), 0);
  screenshot("flows-autosave");

  // Drags the shell node 120 pixels to the right, as a mouse does.
  run("const node = document.querySelector('[data-testid=flow-node][data-id=sh]');"
      "const r = node.getBoundingClientRect();"
      "const at = (type, target, dx) => target.dispatchEvent(new MouseEvent(type, {bubbles: true,"
      "  view: window, clientX: r.left + 20 + dx, clientY: r.top + 20}));"
      "at('mousedown', node, 0);"
      "for (let dx = 20; dx <= 120; dx += 20) { at('mousemove', document, dx);"
      "  await new Promise((f) => requestAnimationFrame(f)); }"
      "at('mouseup', document, 120);");
  double x = 0;
  for (int i = 0; i < 100 && x < 300; ++i) {
    std::this_thread::sleep_for(50ms);
    const std::string text = support::read_file(data() / "flows/current.json");
    const Json saved = Json::parse(text, nullptr, false);
    if (saved.is_discarded()) continue;
    for (const auto& n : saved["nodes"])
      if (n["id"] == "sh") x = n["x"].get<double>();
  }
  EXPECT_GT(x, 340.0);
  EXPECT_LT(x, 420.0);

  press("Templates");
  EXPECT_EQ(wait("document.querySelectorAll('[aria-label=\"BUILT-IN\"] [data-testid=template]')"
                 ".length === 11"),
            true);
  EXPECT_EQ(
      run("return [...document.querySelectorAll('[aria-label=\"BUILT-IN\"] "
          "[data-testid=template]')].every((t) => t.querySelectorAll('svg rect').length > 1);"),
      true);
  screenshot("flows-templates");

  // A template's node deleted, undone and redone with the keys.
  press("Use", "(//*[@aria-label='BUILT-IN']//*[@data-testid='template'])[1]");
  const std::string count = "document.querySelectorAll('[data-testid=flow-node]').length";
  ASSERT_EQ(wait(count + " > 1"), true);
  const int nodes = run("return " + count + ";").get<int>();
  click("[data-testid=flow-node]:last-of-type .flow-node-title");
  const std::string canvas = "[data-testid=flow-canvas]";
  type(canvas, "\xee\x80\x97"); // Delete
  EXPECT_EQ(wait(count + " === " + std::to_string(nodes - 1)), true);
  type(canvas, "\xee\x80\x89z\xee\x80\x80"); // Ctrl+Z
  EXPECT_EQ(wait(count + " === " + std::to_string(nodes)), true);
  type(canvas, "\xee\x80\x89\xee\x80\x88z\xee\x80\x80"); // Ctrl+Shift+Z
  EXPECT_EQ(wait(count + " === " + std::to_string(nodes - 1)), true);
  screenshot("flows-undo-redo");

  // Wires are drawn beneath nodes.
  EXPECT_EQ(run("const e = document.querySelector('.react-flow__edges');"
                "const n = document.querySelector('.react-flow__nodes');"
                "return !!(e.compareDocumentPosition(n) & Node.DOCUMENT_POSITION_FOLLOWING) &&"
                " [...e.querySelectorAll('svg')].every((s) =>"
                "   (parseInt(getComputedStyle(s).zIndex) || 0) <= 0);"),
            true);
}

class LargeFlow : public AppWindow {
protected:
  // `binary` started with the large flow autosaved, on the Flows page.
  void open(const std::string& binary) {
    const Json big = large_flow();
    ASSERT_EQ(big["edges"].size(), 800u);
    support::write_file(data() / "flows/current.json", big.dump());
    start(binary);
    nav("/flows");
    // The canvas draws the nodes in view; the minimap draws them all.
    ASSERT_EQ(wait("document.querySelectorAll('.react-flow__minimap-node').length === 500"), true);
    ASSERT_EQ(wait("document.querySelectorAll('[data-testid=flow-node]').length > 0"), true);
  }
};

// A flow of 500 nodes and 800 wires: dragging a node keeps the frames short.
TEST_F(LargeFlow, DraggingANodeKeepsFramesShort) {
  ASSERT_NO_FATAL_FAILURE(open(program));
  // Per move: the page's own work (the move handled and drawn into the DOM,
  // until a task queued after it runs) and the frame it lands in.
  const Json timings = run(
      "const node = document.querySelector('[data-testid=flow-node][data-id=n26]');"
      "const r = node.getBoundingClientRect();"
      "const at = (type, target, dx) => target.dispatchEvent(new MouseEvent(type, {bubbles: true,"
      "  view: window, clientX: r.left + 20 + dx, clientY: r.top + 20 + dx / 3}));"
      "const frame = () => new Promise((f) => requestAnimationFrame(f));"
      "const sorted = (a) => a.sort((x, y) => x - y);"
      "at('mousedown', node, 0); await frame(); const frames = [], work = []; let last = await "
      "frame();"
      "for (let dx = 4; dx <= 240; dx += 4) { const t0 = performance.now(); at('mousemove', "
      "document, "
      "dx);"
      "  await new Promise((f) => setTimeout(f, 0)); work.push(performance.now() - t0);"
      "  const t = await frame(); frames.push(t - last); last = t; }"
      "at('mouseup', document, 240);"
      "const idle = []; last = await frame();"
      "for (let i = 0; i < 60; i++) { const t = await frame(); idle.push(t - last); last = t; }"
      "return { frames: sorted(frames), work: sorted(work), idle: sorted(idle) };");
  ASSERT_EQ(timings["frames"].size(), 60u) << timings.dump();
  auto p95 = [&](const char* key) { return timings[key][57].get<double>(); };
  std::printf("500 nodes, 800 wires, dragging a node: 95th-percentile frame %.1f ms (%.1f ms "
              "with nothing moving), page work per move %.1f ms\n",
              p95("frames"), p95("idle"), p95("work"));
  screenshot("flows-large");
  // The page's share is held to a frame; the frame itself, which a loaded
  // machine's drawing stretches, only to a quarter of a second, a fault on
  // any machine.
  EXPECT_LT(p95("work"), machine_is_busy() ? 48.0 : 16.0) << timings.dump();
  EXPECT_LT(p95("frames"), 250.0) << timings.dump();
  // The dragged node keeps its new place once it is let go.
  EXPECT_EQ(wait("document.querySelector('[data-testid=flow-node][data-id=n26]')?.dataset.x > 400"),
            true);
}

// The acceptance run: "Run" asks for the text the shell command reads, and
// Cancel starts nothing; then it asks before the shell node runs its command,
// "Allow" runs it, the nodes are listed in the order they ran, each output
// once, the result and the states show, and the run is listed in the history.
TEST_F(AppWindow, FlowsRunAShellNodeOnceAllowedAndListTheRun) {
  // The output node comes first in the file, as when it is the flow's first.
  Json flow = echo_flow();
  std::rotate(flow["nodes"].begin(), flow["nodes"].begin() + 2, flow["nodes"].end());
  support::write_file(data() / "flows/current.json", flow.dump());
  start();
  nav("/flows");
  ASSERT_EQ(wait("document.querySelectorAll('[data-testid=flow-node]').length === 3"), true);
  press("Run");
  const std::string input = "document.querySelector('[data-testid=run-input]')";
  ASSERT_EQ(wait(input + "?.value === 'hello'"), true);
  run("await new Promise((f) => requestAnimationFrame(() => requestAnimationFrame(f)));");
  screenshot("flows-run-input");
  press("Cancel", "//*[@role='dialog']");
  ASSERT_EQ(wait("!document.querySelector('[role=dialog]')"), true);
  EXPECT_EQ(run("return !!document.querySelector('[data-testid=flow-run]');"), false);
  press("Run");
  press("Run", "//*[@role='dialog']");
  const std::string card = "document.querySelector('[data-testid=decision][data-node=sh]')";
  ASSERT_EQ(wait(card + "?.textContent.includes('Run this command?')"), true);
  EXPECT_EQ(run("return " + card + ".querySelector('pre.mono').textContent;"),
            "$ printf 'got:%s' \"$FLOW_INPUT\"\nin " + (dir_ / "home").string() +
                "\n\nFLOW_INPUT: 5 characters from the previous node");
  EXPECT_EQ(run("return document.querySelector('[data-testid=flow-node][data-id=sh]').dataset."
                "state;"),
            "gate");
  EXPECT_EQ(run("return [...document.querySelectorAll('.flow-toolbar button')]"
                ".filter((b) => ['Run', 'Save', 'Open'].includes(b.textContent))"
                ".every((b) => b.disabled);"),
            true);
  screenshot("flows-run-ask");

  press("Allow");
  ASSERT_EQ(wait("document.querySelector('[data-testid=run-status]')?.textContent === 'Done'"),
            true);
  EXPECT_EQ(run("return document.querySelector('[data-testid=node-output][data-node=sh] pre')"
                ".textContent;"),
            "exit 0\ngot:hello");
  EXPECT_EQ(run("return document.querySelector('[data-testid=run-result]').textContent.trim();"),
            "exit 0\ngot:hello");
  EXPECT_EQ(run("return [...document.querySelectorAll('[data-testid=node-output]')]"
                ".map((r) => r.dataset.node);"),
            (Json{"s", "sh", "o"}));
  EXPECT_EQ(run("return document.querySelector('[data-testid=flow-run]').textContent"
                ".split('got:hello').length - 1;"),
            2);
  EXPECT_EQ(run("return [...document.querySelectorAll('[data-testid=flow-node]')]"
                ".map((n) => n.dataset.state);"),
            (Json{"done", "done", "done"}));
  EXPECT_EQ(run("return document.querySelectorAll('[data-testid=flow-wire].delivered').length;"),
            2);
  EXPECT_EQ(run("return document.querySelectorAll('[data-testid=decision]').length;"), 0);
  run("document.querySelector('[data-testid=run-record]').scrollIntoView();");
  screenshot("flows-run-done");

  press("History");
  EXPECT_EQ(wait("document.querySelectorAll('[data-testid=history-run]').length === 1"), true);
  const std::string row = "document.querySelector('[data-testid=history-run]')";
  EXPECT_EQ(run("return " + row + ".querySelector('button').textContent;"), "Echo");
  EXPECT_EQ(run("return " + row + ".textContent.includes('Done');"), true);
  EXPECT_EQ(run("return " + row + ".querySelectorAll('.flow-square.state-done').length;"), 3);
  run("document.querySelector('[data-testid=flow-history]').scrollIntoView();");
  screenshot("flows-history");
}

// "Describe" against the local model server: the scripted draft lands on
// the canvas with the repair's warnings, the model and the attempts.
TEST_F(AppWindow, FlowsDescribeLandsADraftWithItsWarnings) {
  const Json draft = {
      {"name", "File summary"},
      {"nodes",
       {{{"id", "n1"}, {"kind", "start"}, {"config", {{"text", "my files"}}}},
        {{"id", "n2"}, {"kind", "shell"}, {"config", {{"title", "LIST"}, {"command", "ls -la"}}}},
        {{"id", "n3"},
         {"kind", "prompt"},
         {"config",
          {{"title", "SUMMARY"},
           {"template", "Summarise: {{input}}"},
           {"model", "gpt-4o"},
           {"colour", "red"}}}},
        {{"id", "n4"}, {"kind", "output"}, {"config", Json::object()}}}},
      {"edges",
       {{{"from", "n1"}, {"from_port", "out"}, {"to", "n2"}},
        {{"from", "n2"}, {"from_port", "out"}, {"to", "n3"}},
        {{"from", "n3"}, {"from_port", "out"}, {"to", "n4"}}}}};
  ollama_.on("POST", "/api/chat", slow_reply({draft.dump()}, 100ms));
  start();
  nav("/flows");
  press("Describe");
  type("[data-testid=describe-text]", "List my files and sum them up");
  EXPECT_EQ(wait("document.querySelector('[data-testid=describe-count]')?.textContent === "
                 "'29 / 4,000'"),
            true);
  press("Draft");
  EXPECT_EQ(wait("(() => { const t = " + texts("[data-testid=flow-node] .flow-node-title") +
                 "; return t.length === 4 ? t : null; })()"),
            (Json{"START", "LIST", "SUMMARY", "OUTPUT"}));
  EXPECT_EQ(run("return document.querySelectorAll('[data-testid=flow-wire]').length;"), 3);
  EXPECT_EQ(run("return " + texts("[data-testid=draft-warnings] li") + ";"),
            (Json{"Dropped the unknown setting \"colour\" on a PROMPT node.",
                  "Cleared the model choices the drafter made: pick one on a node, or let "
                  "Ziruvevir choose.",
                  "Shell LIST runs in your home folder: ls -la"}));
  EXPECT_EQ(run("return document.querySelector('[data-testid=draft]').textContent"
                ".includes('Drafted with " +
                model + " in 1 attempt.');"),
            true);
  EXPECT_EQ(run("return document.querySelector('[aria-label=\"Flow name\"]').value;"),
            "File summary");
  const Json sent = ollama_.last().json();
  EXPECT_EQ(sent["model"], model);
  EXPECT_TRUE(sent["messages"][0]["content"].get<std::string>().ends_with(
      "JOB: List my files and sum them up\n"));
  screenshot("flows-describe");
}

// A run of the large flow whose nodes send 1,000 outputs a second in all
// (the runner's own events, paced by the test program): the page takes them
// in once a frame; its frames are measured and reported.
TEST_F(LargeFlow, ARunSendingAThousandOutputsASecondIsFollowedLive) {
  ASSERT_NO_FATAL_FAILURE(open(test_app));
  run("await window.__CORVANTHIS__.invoke('test_pace_flow_runs', {rate: 1000, per_node: 6});");
  // Frames from the first output shown to the run's end, at most 25 s, and
  // per frame the page's longest task: the longest a message loop had to
  // wait for its turn on the page's thread (script, style, layout and the
  // drawing steps done there, not the painting threads).
  const Json timings = run(
      "const frame = () => new Promise((f) => requestAnimationFrame(f));"
      "const ended = () => document.querySelector('[data-testid=run-status]');"
      "const shown = () => document.querySelector('[data-testid=node-output]');"
      "let probing = true, turn = performance.now(), longest = 0; const loop = new "
      "MessageChannel();"
      "loop.port1.onmessage = () => { const t = performance.now(); longest = Math.max(longest, t - "
      "turn); turn = t; if (probing) loop.port2.postMessage(0); };"
      "[...document.querySelectorAll('button')].find((b) => b.textContent === 'Run').click();"
      // The first prompt takes the start's text: Run asks for it.
      "await new Promise((f) => setTimeout(f, 100));"
      "[...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent === "
      "'Run').click();"
      "const t0 = performance.now(); let first = null; const frames = [], work = []; let last = "
      "await frame();"
      "turn = performance.now(); loop.port2.postMessage(0);"
      "while (!ended() && performance.now() - t0 < 25000) { const t = await frame();"
      "  if (first !== null) { frames.push(t - last); work.push(longest); } else if (shown()) "
      "first = t;"
      "  last = t; longest = 0; }"
      "probing = false; const seconds = first === null ? 0 : (last - first) / 1000;"
      "const idle = []; last = await frame();"
      "for (let i = 0; i < 60; i++) { const t = await frame(); idle.push(t - last); last = t; }"
      "const sorted = (a) => a.sort((x, y) => x - y);"
      "return { frames: sorted(frames), work: sorted(work), idle: sorted(idle), ended: "
      "!!ended(), seconds };");
  ASSERT_EQ(timings["ended"], true) << timings.dump();
  // Enough frames for a 95th percentile; a busy machine draws fewer.
  ASSERT_GT(timings["frames"].size(), machine_is_busy() ? 10u : 20u) << timings.dump();
  auto p95 = [&](const char* key) {
    const auto& list = timings[key];
    return list[list.size() * 95 / 100].get<double>();
  };
  const double rate = 3000 / timings["seconds"].get<double>();
  std::printf("500 nodes running, %.0f node outputs a second reaching the page: 95th-percentile "
              "frame %.1f ms (%.1f ms with nothing running), page's longest task per frame "
              "%.1f ms, over %zu frames\n",
              rate, p95("frames"), p95("idle"), p95("work"), timings["frames"].size());
  screenshot("flows-large-run");
  // The outputs come at the pace asked for; a frame held a quarter of a
  // second is a fault on any machine. The frames themselves stretch with
  // the painting of a display without a graphics card (Xvfb's software GL),
  // so they are reported, not held to the frame budget.
  EXPECT_GT(rate, 700.0) << timings.dump();
  EXPECT_LT(p95("frames"), machine_is_busy() ? 500.0 : 250.0) << timings.dump();
  // Every node ended done, on the canvas as far as it is in view, and shows
  // its last output.
  EXPECT_EQ(run("return document.querySelectorAll('[data-testid=run-record] .state-done').length;"),
            500);
  EXPECT_EQ(run("const shown = [...document.querySelectorAll('[data-testid=flow-node]')];"
                "return shown.length > 0 && shown.every((n) => n.dataset.state === 'done');"),
            true);
  EXPECT_EQ(
      run("return document.querySelector('[data-testid=node-output][data-node=n499] "
          "[data-testid=run-result]').textContent.trim().endsWith('line 3000 of the output');"),
      true);
}

// A new user's first flow at 1600 by 1000: PROMPT then SHELL added from the
// palette land apart, beside the view's centre, with the canvas filling the
// page and no wire through a node; every palette icon is drawn; a shell
// command holding {{input}} is warned of and mended with one press.
TEST_F(AppWindow, FlowsPlaceNewNodesApartOnACanvasThatFillsThePage) {
  start();
  session_->post("/window/rect", Json{{"width", 1600}, {"height", 1000}});
  ASSERT_EQ(wait("innerWidth === 1600 && innerHeight === 1000"), true)
      << run("return [innerWidth, innerHeight];").dump();
  nav("/flows");
  const std::string count = "document.querySelectorAll('[data-testid=flow-node]').length";
  ASSERT_EQ(wait(count + " === 2"), true);
  press("PROMPT");
  ASSERT_EQ(wait(count + " === 3"), true);
  press("SHELL");
  ASSERT_EQ(wait(count + " === 4"), true);
  // No two nodes overlap; the two new ones sit side by side near the middle.
  EXPECT_EQ(run("const r = [...document.querySelectorAll('[data-testid=flow-node]')]"
                "  .map((n) => n.getBoundingClientRect());"
                "let overlaps = 0;"
                "for (let i = 0; i < r.length; ++i) for (let j = i + 1; j < r.length; ++j)"
                "  if (r[i].left < r[j].right && r[j].left < r[i].right &&"
                "      r[i].top < r[j].bottom && r[j].top < r[i].bottom) overlaps++;"
                "return overlaps;"),
            0);
  const Json placed =
      run("const at = (kind) => document.querySelector(`.flow-node.kind-${kind}`)"
          "  .getBoundingClientRect();"
          "const c = document.querySelector('[data-testid=flow-canvas]').getBoundingClientRect();"
          "const p = at('prompt'), s = at('shell');"
          "return { apart: s.left - p.right, rows: Math.abs(s.top - p.top),"
          "  centre: Math.hypot((p.left + p.right - c.left - c.right) / 2,"
          "                     (p.top + p.bottom - c.top - c.bottom) / 2) };");
  EXPECT_GE(placed["apart"].get<double>(), 20.0) << placed.dump();
  EXPECT_LT(placed["rows"].get<double>(), 1.0) << placed.dump();
  EXPECT_LT(placed["centre"].get<double>(), 2.0) << placed.dump();
  EXPECT_EQ(run(wire_crossings), 0);
  // The canvas reaches the window's foot and takes the width the side
  // column leaves.
  const Json canvas =
      run("const c = document.querySelector('[data-testid=flow-canvas]').getBoundingClientRect();"
          "const m = document.querySelector('main').getBoundingClientRect();"
          "return { height: c.height, below: innerHeight - c.bottom, width: c.width,"
          "  page: m.width };");
  EXPECT_GT(canvas["height"].get<double>(), 800.0) << canvas.dump();
  EXPECT_LT(canvas["below"].get<double>(), 40.0) << canvas.dump();
  EXPECT_GT(canvas["width"].get<double>(), canvas["page"].get<double>() - 420) << canvas.dump();
  // And so it does in a smaller window.
  session_->post("/window/rect", Json{{"width", 1100}, {"height", 760}});
  EXPECT_EQ(
      wait(
          "innerWidth === 1100 && innerHeight === 760 && (() => { const c = document.querySelector("
          "'[data-testid=flow-canvas]').getBoundingClientRect();"
          " return c.height > 500 && innerHeight - c.bottom < 40; })()"),
      true)
      << run("const c = "
             "document.querySelector('[data-testid=flow-canvas]').getBoundingClientRect();"
             "const m = document.querySelector('main');"
             "return [innerWidth, innerHeight, c.top, c.bottom, m.clientHeight, m.scrollHeight];")
             .dump();
  session_->post("/window/rect", Json{{"width", 1600}, {"height", 1000}});
  ASSERT_EQ(wait("innerWidth === 1600 && innerHeight === 1000"), true);
  // Every kind's icon is a drawing with a shape in it, not a font's glyph.
  EXPECT_EQ(run("const b = [...document.querySelectorAll('.flow-palette button')];"
                "return b.length === 10 && b.every((x) => {"
                "  const p = x.querySelector('svg.flow-icon path');"
                "  return p && p.getBBox().width > 4 && p.getBBox().height > 4; });"),
            true);
  screenshot("flows-two-nodes");

  // The new SHELL is selected: {{input}} in its command is warned of, and
  // the button writes "$FLOW_INPUT" in its place.
  const std::string command = "[data-testid=inspector] textarea.mono";
  fill(command, "echo {{input}}");
  EXPECT_EQ(wait("document.querySelector('[data-testid=shell-input-mark]')?.textContent"
                 ".startsWith(" +
                 js("Shell commands do not fill in {{input}}; the previous node's output is in "
                    "$FLOW_INPUT.") +
                 ")"),
            true);
  screenshot("flows-shell-input");
  EXPECT_EQ(run("return document.querySelector('[data-testid=shell-input-mark] button')"
                ".textContent;"),
            "Use \"$FLOW_INPUT\"");
  click("[data-testid=shell-input-mark] button");
  EXPECT_EQ(wait("document.querySelector(" + js(command) + ").value === 'echo \"$FLOW_INPUT\"'"),
            true);
  EXPECT_EQ(run("return !document.querySelector('[data-testid=shell-input-mark]');"), true);
}
