// The desktop pages in the real window: a terminal that echoes, exits and
// outlives its page, and stays responsive beside a tab printing 50 MB; the
// update check and install against a fake update server; the visualizer
// drawing a sine that a sound server of the test's own plays; a screenshot of
// each page; the processor time the meters add.
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <map>

#include "app_window.h"
#include "signer.h"
#include "support/sound_server.h"

using namespace app_window;

namespace {

// The "\uE007" (Enter) key of the WebDriver protocol.
const std::string enter = "\xee\x80\x87";

// Rows of the shown terminal, as text.
const std::string rows =
    "[...(document.querySelector('.terminal-pane:not([hidden]) .xterm-rows')?.children ?? [])]"
    ".map(r => r.textContent.replace(/\\u00a0/g, ' ').trim())";
const std::string textarea = ".terminal-pane:not([hidden]) .xterm-helper-textarea";

class DesktopPages : public AppWindow {
protected:
  void SetUp() override {
    AppWindow::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(dir_ / "site");
    env_.emplace_back("SHELL", "/bin/bash");
  }

  // Opens a tab once the project list has come.
  void open_terminal() {
    ASSERT_EQ(wait("document.querySelector('[data-testid=terminal-open]')?.disabled === false"),
              true);
    click("[data-testid=terminal-open]");
  }

  // Waits for a row of the shown terminal that is exactly `line`.
  bool shows_row(const std::string& line) {
    return wait(rows + ".includes(" + js(line) + ")") == true;
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

} // namespace

// A window shorter than the side bar's list: the side bar keeps the window's
// height and scrolls on its own, so its last page stays reachable.
TEST_F(DesktopPages, TheSideBarScrollsOnItsOwnInAShortWindow) {
  start();
  go("/chat");
  ASSERT_EQ(wait("!!document.querySelector('nav.nav a[href=\"/feedback\"]')"), true);
  EXPECT_EQ(run("document.querySelector('[data-testid=app-frame]').style.height = '400px';"
                "const nav = document.querySelector('nav.nav');"
                "const link = nav.querySelector('a[href=\"/feedback\"]');"
                "link.scrollIntoView();"
                "const n = nav.getBoundingClientRect(), l = link.getBoundingClientRect();"
                "return n.height <= 400 && nav.scrollHeight > nav.clientHeight &&"
                " l.top >= n.top && l.bottom <= n.bottom;"),
            true);
  screenshot("side-bar-short");
  nav("/feedback");
}

TEST_F(DesktopPages, ATerminalEchoesOutlivesItsPageAndShowsItsExit) {
  start();
  call("add_project", {{"path", (dir_ / "site").string()}});
  go("/terminal");
  open_terminal();
  ASSERT_TRUE(wait("document.querySelector(" + js(textarea) + ")").is_object());
  type(textarea, "echo $((6*7))" + enter);
  EXPECT_TRUE(shows_row("42")) << run("return " + rows + ";").dump();
  // The terminal fills the page below its controls.
  EXPECT_EQ(run("const r = document.querySelector('.terminal-pane:not([hidden]) "
                "[data-testid=terminal-view]').getBoundingClientRect();"
                "return innerHeight - r.bottom < 40 && r.height > innerHeight * 0.7;"),
            true);
  screenshot("terminal");

  // Another page and back: the same shell, its output kept.
  nav("/chat");
  nav("/terminal");
  EXPECT_EQ(run("return document.querySelectorAll('[role=tab]').length;"), 1);
  EXPECT_TRUE(shows_row("42"));
  type(textarea, "echo back$((1+1))" + enter);
  EXPECT_TRUE(shows_row("back2"));

  type(textarea, "exit" + enter);
  EXPECT_TRUE(shows_row("[exited 0]")) << run("return " + rows + ";").dump();
  EXPECT_EQ(wait("document.querySelector('.terminal-pane:not([hidden]) "
                 "[data-testid=terminal-view]').dataset.exited"),
            "true");
}

TEST_F(DesktopPages, AKeyInOneTabEchoesFastWhileAnotherPrintsFiftyMegabytes) {
  start();
  call("add_project", {{"path", (dir_ / "site").string()}});
  go("/terminal");
  open_terminal();
  ASSERT_TRUE(wait("document.querySelector(" + js(textarea) + ")").is_object());
  open_terminal();
  ASSERT_EQ(wait("document.querySelectorAll('.xterm-helper-textarea').length === 2"), true);
  // The second tab's prompt is there before the first one starts printing.
  ASSERT_EQ(wait(rows + ".some(r => /[$#]$/.test(r))"), true);

  // Keys typed into the shown tab: from the key's press to its echo drawn.
  run(R"(
    const view = document.querySelector('.terminal-pane:not([hidden]) .xterm-rows');
    window.__keys = []; window.__typed = '';
    const text = () => [...view.children].map(r => r.textContent.replace(/\u00a0/g, ' ')).join('\n');
    document.addEventListener('keydown', (e) => {
      if (e.key.length !== 1) return;
      window.__typed += e.key;
      window.__keys.push({ at: performance.now(), prefix: window.__typed, echo: null });
    }, true);
    new MutationObserver(() => {
      const now = performance.now(), shown = text();
      for (const k of window.__keys) if (k.echo === null && shown.includes(k.prefix)) k.echo = now - k.at;
    }).observe(view, { subtree: true, childList: true, characterData: true });
    return null;)");

  // The first tab prints 50 MB while hidden.
  run("document.querySelectorAll('[role=tab]')[0].click(); return null;");
  type(textarea, "yes | head -c 50M; echo end-$((2*3))" + enter);
  const auto started = Clock::now();
  run("document.querySelectorAll('[role=tab]')[1].click(); window.__keys = []; window.__typed = '';"
      " return null;");
  std::this_thread::sleep_for(300ms);
  const std::string keys = "abcdefghijklmnopqrst";
  for (char c : keys) {
    type(textarea, std::string(1, c));
    std::this_thread::sleep_for(100ms);
  }
  const auto typed = Clock::now();
  ASSERT_EQ(wait("window.__keys.length === " + std::to_string(keys.size()) +
                 " && window.__keys.every(k => k.echo !== null)"),
            true)
      << run("return window.__keys;").dump();
  std::vector<double> echoes;
  for (const auto& k : run("return window.__keys.map(k => k.echo);"))
    echoes.push_back(k.get<double>());

  // The printing outlasted the typing, or the figure says nothing.
  run("document.querySelectorAll('[role=tab]')[0].click(); return null;");
  bool ended = false;
  for (auto until = Clock::now() + 150s; !ended && Clock::now() < until;
       std::this_thread::sleep_for(250ms))
    ended = run("return " + rows + ".includes('end-6');") == true;
  ASSERT_TRUE(ended) << "the 50 MB were not shown within 150 s";
  const auto printed = Clock::now();
  const double print_s = std::chrono::duration<double>(printed - started).count();
  const double typing_s = std::chrono::duration<double>(typed - started).count();
  std::printf("[figure] key echo beside 50 MB of output: median %.1f ms, p90 %.1f ms, max %.1f ms "
              "over %zu keys; the output took %.1f s (typing ended at %.1f s)\n",
              percentile(echoes, 0.5), percentile(echoes, 0.9), percentile(echoes, 1.0),
              echoes.size(), print_s, typing_s);
  EXPECT_GT(print_s, typing_s) << "the 50 MB ended before the keys were typed";
  // The typical key; the slowest ones meet the other tab's parsing and the
  // next drawn frame, and other tests running beside this one.
  // Held back by nothing, the median was over 90 ms; the figure is 50 ms, and
  // the bound leaves room for other tests drawing beside this one.
  if (!machine_is_busy()) {
    EXPECT_LT(percentile(echoes, 0.5), 75.0);
  }
}

TEST_F(DesktopPages, UpdatesAreCheckedAndInstalledFromTheUpdateServer) {
  // The program installs over its own executable: a link of it in a folder of
  // the test's own takes that place.
  const fs::path copy = dir_ / "app/corvanthis";
  fs::create_directories(copy.parent_path());
  std::error_code linked;
  fs::create_hard_link(program, copy, linked);
  if (linked) fs::copy_file(program, copy);
  signer::Signer key;
  support::FakeServer updates;
  const std::string package(4 << 20, 'p');
  updates.on(
      "GET", "/velmor/latest.json",
      support::Reply::json(
          {{"version", "0.3.0"},
           {"notes", "Faster terminals."},
           {"pub_date", "2026-12-01T00:00:00Z"},
           {"platforms",
            {{"linux-x86_64",
              {{"url", updates.url() + "/pkg"},
               {"signature", key.signature_file(package, false, "timestamp:1\tfile:pkg")}}}}}}));
  updates.on("GET", "/pkg", support::Reply::text(package, 200, "application/octet-stream"));
  env_.emplace_back("CORVANTHIS_UPDATE_ENDPOINT", updates.url());
  env_.emplace_back("CORVANTHIS_UPDATE_PUBKEY", key.public_key_file());
  start(copy.string());
  go("/settings?section=updates");
  click("[data-testid=update-check]");
  const std::string status =
      "(document.querySelector('[data-testid=update-status]')?.textContent ?? '')";
  ASSERT_EQ(wait(status + ".includes('0.3.0')"), true) << run("return " + status + ";");
  EXPECT_NE(run("return " + status + ";").get<std::string>().find("Faster terminals."),
            std::string::npos);

  // Every state of the bar, as drawn.
  run(R"(
    window.__bar = [];
    new MutationObserver(() => {
      const p = document.querySelector('[data-testid=update-progress]');
      if (p) window.__bar.push([p.value, p.max]);
    }).observe(document.body, { subtree: true, childList: true, attributes: true });
    return null;)");
  click("[data-testid=update-install]");
  EXPECT_EQ(wait("[...document.querySelectorAll('button')].some(b => b.textContent === 'Restart')"),
            true);
  Json bar = run("const p = document.querySelector('[data-testid=update-progress]');"
                 "return [p.value, p.max, window.__bar.length];");
  EXPECT_EQ(bar[0], bar[1]) << bar.dump();
  EXPECT_GT(bar[2].get<int>(), 0);
  screenshot("updates");
  EXPECT_EQ(support::read_file(copy), package);
}

TEST_F(DesktopPages, TheVisualizerDrawsTheSineThatPlays) {
  support::SoundServer sound;
  if (!sound.started()) GTEST_SKIP() << sound.why();
  env_.emplace_back("PULSE_SERVER", sound.address());
  start();
  // Draw times and arrivals, measured around the page's own drawing.
  run(R"(
    window.__draws = []; window.__arrivals = [];
    const proto = CanvasRenderingContext2D.prototype;
    const clear = proto.clearRect, stroke = proto.stroke, decode = window.atob;
    let began = 0;
    proto.clearRect = function (...a) { began = performance.now(); return clear.apply(this, a); };
    proto.stroke = function (...a) { const r = stroke.apply(this, a); if (began) window.__draws.push(performance.now() - began); began = 0; return r; };
    window.atob = (s) => { if (s.length === 16400) window.__arrivals.push(performance.now()); return decode(s); };
    return null;)");
  nav("/visualizer");
  ASSERT_EQ(wait("document.querySelector('[data-testid=visualizer-status]')?.textContent === "
                 "'System audio at 48000 Hz'"),
            true)
      << run("return document.querySelector('.page').textContent;");
  auto player = sound.play_sine(1500.0, 0.5f, 60);

  // The tallest bar, read from the canvas's pixels, on the log axis from
  // 20 Hz to 24 kHz.
  const std::string tallest = R"(
    const c = document.querySelector('[data-testid=visualizer-canvas]');
    const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let best = -1, top = c.height;
    for (let x = 0; x < c.width; x++)
      for (let y = 0; y < c.height; y++) {
        const i = 4 * (y * c.width + x);
        if (px[i] > 180 && px[i + 1] > 90 && px[i + 1] < 160 && px[i + 2] < 100) {
          if (y < top) { top = y; best = x; }
          break;
        }
      }
    const rate = Number(/at (\d+) Hz/.exec(document.querySelector('[data-testid=visualizer-status]')?.textContent)?.[1] ?? 48000);
    return best < 0 ? null : [20 * Math.pow(rate / 2 / 20, best / c.width), c.height - top];)";
  Json bar;
  for (int i = 0; i < 100; ++i) {
    bar = run(tallest);
    if (bar.is_array() && std::abs(bar[0].get<double>() - 1500) < 50 && bar[1].get<int>() > 100)
      break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(bar.is_array());
  EXPECT_NEAR(bar[0].get<double>(), 1500, 50) << bar.dump();
  EXPECT_GT(bar[1].get<int>(), 100) << "a bar of half the scale";
  screenshot("visualizer");

  // The microphone is ours to use (the sound server's sources stand in for
  // one); a camera is not, nor is the microphone for a page of another origin
  // in a frame as the preview shows one.
  support::FakeServer other;
  other.on("GET", "/",
           support::Reply::text(
               "<!doctype html><script>navigator.mediaDevices.getUserMedia({audio: true})"
               ".then(() => parent.postMessage('granted', '*'),"
               " (e) => parent.postMessage(e.name, '*'));</script>",
               200, "text/html"));
  Json media = run(R"(
    const ask = async (what) => {
      try {
        const s = await navigator.mediaDevices.getUserMedia(what);
        s.getTracks().forEach((t) => t.stop());
        return 'granted';
      } catch (e) { return e.name; }
    };
    const framed = new Promise((resolve) => {
      addEventListener('message', (e) => resolve(e.data), { once: true });
      const f = document.createElement('iframe');
      f.setAttribute('sandbox', 'allow-scripts allow-forms allow-same-origin');
      f.src = )" + js(other.url() + "/") +
                   R"(;
      document.body.append(f);
    });
    return [await ask({ audio: true }), await ask({ video: true }), await framed];)");
  EXPECT_EQ(media[0], "granted") << media.dump();
  EXPECT_NE(media[1], "granted") << media.dump();
  EXPECT_NE(media[2], "granted") << media.dump();

  // The figures over a window of playing sound.
  const int seconds = std::getenv("CORVANTHIS_FIGURE_SECONDS")
                          ? std::atoi(std::getenv("CORVANTHIS_FIGURE_SECONDS"))
                          : 10;
  run("window.__draws = []; window.__arrivals = []; return null;");
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  Json seen = run("const a = window.__arrivals; let gap = 0;"
                  "for (let i = 1; i < a.length; i++) gap = Math.max(gap, a[i] - a[i - 1]);"
                  "return [a.length, window.__draws.length, gap, window.__draws,"
                  "        a.length > 1 ? a[a.length - 1] - a[0] : 0];");
  std::vector<double> draws;
  for (const auto& d : seen[3])
    draws.push_back(d.get<double>());
  // Timed by the page's own arrivals: on a busy machine the calls around the
  // sleep make the window longer than `seconds`.
  const double span = seen[4].get<double>();
  ASSERT_GT(span, 0) << seen[0];
  const double rate = (seen[0].get<double>() - 1) * 1000.0 / span;
  std::printf("[figure] visualizer over %d s: %d frames arrived (%.1f a second), %d drawn, longest "
              "gap %.1f ms; draw median %.2f ms, p99 %.2f ms, max %.2f ms\n",
              seconds, seen[0].get<int>(), rate, seen[1].get<int>(), seen[2].get<double>(),
              percentile(draws, 0.5), percentile(draws, 0.99), percentile(draws, 1.0));
  EXPECT_EQ(seen[0], seen[1]) << "every frame that arrived is drawn";
  EXPECT_NEAR(rate, 46.875, 3.0);
  // The page's clock counts whole milliseconds; a rare frame meets a
  // collection of the script engine.
  if (!machine_is_busy()) {
    EXPECT_LT(percentile(draws, 0.99), 8.0);
  }

  // Microphone and File, analysed in the page: the microphone opens (the click
  // lets the page's sound start), a WAV file of the same sine draws its bar
  // at the same place.
  const std::string shown =
      "document.querySelector('[data-testid=visualizer-status]')?.textContent ?? ''";
  press("Microphone");
  EXPECT_EQ(wait("(" + shown + ").startsWith('Microphone at ')"), true)
      << run("return document.querySelector('.page').textContent;");
  const fs::path wav = dir_ / "tone.wav";
  {
    const std::uint32_t rate = 48000, samples = rate * 20;
    std::ofstream out(wav, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    u32(36 + samples * 2);
    out << "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    out << "data";
    u32(samples * 2);
    for (std::uint32_t i = 0; i < samples; ++i)
      u16(static_cast<std::uint16_t>(
          static_cast<std::int16_t>(16384 * std::sin(2 * 3.141592653589793 * 1500 * i / rate))));
  }
  type("[data-testid=visualizer-file]", wav.string());
  EXPECT_EQ(wait("(" + shown + ").startsWith('tone.wav at ')"), true)
      << run("return document.querySelector('.page').textContent;");
  Json from_file;
  for (int i = 0; i < 100; ++i) {
    from_file = run(tallest);
    if (from_file.is_array() && std::abs(from_file[0].get<double>() - 1500) < 50 &&
        from_file[1].get<int>() > 100)
      break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(from_file.is_array() && std::abs(from_file[0].get<double>() - 1500) < 50)
      << from_file.dump();
  screenshot("visualizer-file");
}

TEST_F(DesktopPages, EachDesktopPageShowsAndIsKeptAsAScreenshot) {
  start();
  const std::pair<const char*, const char*> pages[] = {
      {"/settings?section=remote", "Remote access"},
      {"/settings?section=agents", ""},
      {"/settings?section=background", ""},
      {"/settings?section=updates", "Updates"},
      {"/terminal", ""},
      {"/system", ""},
      {"/visualizer", "Visualizer"},
      {"/feedback", ""},
  };
  for (const auto& [path, heading] : pages) {
    go(path);
    ASSERT_EQ(wait("!!document.querySelector('main .page')"), true) << path;
    if (*heading) {
      EXPECT_EQ(wait("document.querySelector('main h1')?.textContent"), heading) << path;
    }
    std::string name = std::string(path).substr(1);
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '-');
    screenshot("page-" + name);
  }
}

namespace {

// Processor seconds used so far by `pid` and every process below it.
double cpu_seconds(long pid, bool below = true) {
  std::map<long, std::vector<long>> children;
  std::map<long, double> used;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const long p = std::atol(entry.path().filename().c_str());
    if (p <= 0) continue;
    std::string stat = support::read_file(entry.path() / "stat");
    auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    std::vector<std::string> f;
    while (fields >> field)
      f.push_back(field);
    if (f.size() < 13) continue;
    children[std::atol(f[1].c_str())].push_back(p);
    used[p] = double(std::atoll(f[11].c_str()) + std::atoll(f[12].c_str())) /
              double(sysconf(_SC_CLK_TCK));
  }
  double total = 0;
  std::vector<long> todo{pid};
  while (!todo.empty()) {
    long p = todo.back();
    todo.pop_back();
    total += used[p];
    if (!below) break;
    for (long c : children[p])
      todo.push_back(c);
  }
  return total;
}

} // namespace

TEST_F(DesktopPages, TheMetersAddLittleProcessorTime) {
  start();
  const long pid = program_pid();
  ASSERT_GT(pid, 0);
  // The program and its web processes, over the same span on a still page and
  // on the meters.
  // Percent of one processor: the program alone, and with its web process.
  auto share = [&](const std::string& path) {
    nav(path);
    std::this_thread::sleep_for(2s);
    const double all = cpu_seconds(pid), own = cpu_seconds(pid, false);
    const auto at = Clock::now();
    std::this_thread::sleep_for(15s);
    const double span = std::chrono::duration<double>(Clock::now() - at).count();
    return std::pair{(cpu_seconds(pid, false) - own) / span * 100.0,
                     (cpu_seconds(pid) - all) / span * 100.0};
  };
  const auto still = share("/settings");
  const auto meters = share("/system");
  EXPECT_EQ(wait("document.querySelector('[data-testid=hw-cpu]')?.textContent.includes('%')"),
            true);
  std::printf("[figure] the meters add %.2f%% of one processor to the program (%.2f%% on a still "
              "page, %.2f%% on the meters) and %.2f%% with its web process (%.2f%%, %.2f%%)\n",
              meters.first - still.first, still.first, meters.first, meters.second - still.second,
              still.second, meters.second);
  // The web process's share is mostly the driven view's repainting (composited
  // in software under the driver), whatever changes on the page.
  if (!machine_is_busy()) {
    EXPECT_LT(meters.first - still.first, 1.0);
  }
}
