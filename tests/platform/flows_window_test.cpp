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
