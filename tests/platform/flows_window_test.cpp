// The Flows page in the real window: the autosaved flow on the canvas, a
// dragged node's new place in the autosave file, and the built-in templates.
#include "app_window.h"

using namespace app_window;

TEST_F(AppWindow, FlowsShowTheAutosaveKeepADraggedNodeAndListTheTemplates) {
  const Json flow = {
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
  support::write_file(data() / "flows/current.json", flow.dump());
  start();
  nav("/flows");
  EXPECT_EQ(wait("(() => { const t = [...document.querySelectorAll('[data-testid=flow-node] "
                 ".flow-node-title')].map((e) => e.textContent); return t.length ? t : null; })()"),
            (Json{"START", "SHELL", "OUTPUT"}));
  EXPECT_EQ(run("return document.querySelectorAll('[data-testid=flow-wire]').length;"), 2);
  screenshot("flows-autosave");

  // Drags the shell node 120 pixels to the right, as a pointer does.
  run("const rect = document.querySelector('[data-testid=flow-node][data-id=sh] rect');"
      "const svg = document.querySelector('.flow-svg'); const r = rect.getBoundingClientRect();"
      "const at = (type, target, dx) => target.dispatchEvent(new PointerEvent(type, {bubbles: true,"
      "  pointerId: 1, isPrimary: true, clientX: r.left + 20 + dx, clientY: r.top + 20}));"
      "at('pointerdown', rect, 0);"
      "for (let dx = 20; dx <= 120; dx += 20) { at('pointermove', svg, dx);"
      "  await new Promise((f) => requestAnimationFrame(f)); }"
      "at('pointerup', svg, 120);");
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
}

// A flow of 500 nodes and 800 wires: dragging a node keeps the frames short.
TEST_F(AppWindow, DraggingANodeOfALargeFlowKeepsFramesShort) {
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
  ASSERT_EQ(edges.size(), 800u);
  support::write_file(data() / "flows/current.json",
                      Json{{"name", "Big"}, {"nodes", nodes}, {"edges", edges}}.dump());
  start();
  nav("/flows");
  ASSERT_EQ(wait("document.querySelectorAll('[data-testid=flow-node]').length === 500"), true);
  // Per move: the page's own work (the move handled and drawn into the DOM,
  // until a task queued after it runs) and the frame it lands in.
  const Json timings = run(
      "const rect = document.querySelector('[data-testid=flow-node][data-id=n26] rect');"
      "const svg = document.querySelector('.flow-svg'); const r = rect.getBoundingClientRect();"
      "const at = (type, target, dx) => target.dispatchEvent(new PointerEvent(type, {bubbles: true,"
      "  pointerId: 1, isPrimary: true, clientX: r.left + 20 + dx, clientY: r.top + 20 + dx / 3}));"
      "const frame = () => new Promise((f) => requestAnimationFrame(f));"
      "const sorted = (a) => a.sort((x, y) => x - y);"
      "at('pointerdown', rect, 0); await frame(); const frames = [], work = []; let last = await "
      "frame();"
      "for (let dx = 4; dx <= 240; dx += 4) { const t0 = performance.now(); at('pointermove', svg, "
      "dx);"
      "  await new Promise((f) => setTimeout(f, 0)); work.push(performance.now() - t0);"
      "  const t = await frame(); frames.push(t - last); last = t; }"
      "at('pointerup', svg, 240);"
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
  EXPECT_EQ(wait("document.querySelector('[data-testid=flow-node][data-id=n26] rect')"
                 "?.getAttribute('x') > 400"),
            true);
}
