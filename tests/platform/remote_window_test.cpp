// Remote access in the real window. Without tailscale the switch says so;
// inside a network namespace whose loopback carries the tailnet address (see
// tests/remote/in_tailnet.sh), with the fake tailscale, the service runs, the
// pairing QR code read back from a screenshot is the pairing link, a phone
// that pairs with it appears and is revoked.
#include "app_window.h"

using namespace app_window;

namespace {

const std::string status = "document.querySelector('[data-testid=remote-status]')?.textContent";

class RemoteWindow : public AppWindow {
protected:
  void SetUp() override {
    AppWindow::SetUp();
    if (IsSkipped()) return;
    // Paired phones' tokens go to the keyring.
    if (!start_keyring()) GTEST_SKIP() << "no session bus and keyring daemon";
  }

  // The program's PATH with the fake tailscale (and nothing else of
  // tests/support/bin) in front.
  void fake_tailscale() {
    fs::create_directories(dir_ / "tsbin");
    fs::create_symlink(fs::path(CORVANTHIS_SOURCE_DIR) / "tests/support/bin/tailscale",
                       dir_ / "tsbin/tailscale");
    env_.emplace_back("PATH", (dir_ / "tsbin").string() + ":" + std::getenv("PATH"));
    fs::create_directories(dir_ / "ts");
    support::write_file(dir_ / "ts/status.json",
                        R"({"BackendState":"Running","Self":{"DNSName":"box.tail0.ts.net.",)"
                        R"("TailscaleIPs":["100.100.1.1"]}})");
    support::write_file(dir_ / "ts/ip", "100.100.1.1\n");
    env_.emplace_back("FAKE_TAILSCALE", (dir_ / "ts").string());
  }

  void turn_on() {
    go("/settings?section=remote");
    click("[data-testid=remote-switch]");
  }
};

bool on_path(const std::string& name) {
  return support::run_process({"/bin/sh", "-c", "command -v " + name}).exit_code == 0;
}

} // namespace

TEST_F(RemoteWindow, WithoutTailscaleTheSwitchSaysSoVerbatim) {
  if (on_path("tailscale")) GTEST_SKIP() << "a tailscale program is installed here";
  start();
  turn_on();
  const std::string sentence =
      "Tailscale isn't installed on this computer. Install it from https://tailscale.com/download, "
      "sign in on this computer and on your phone, then turn Remote on again. Nothing is being "
      "served.";
  EXPECT_EQ(wait(status + " === " + js(sentence)), true) << run("return " + status + ";");
  screenshot("remote-not-installed");
}

TEST_F(RemoteWindow, APhonePairsFromTheQrCodeAppearsAndIsRevoked) {
  if (std::getenv("CORVANTHIS_NO_TAILNET"))
    GTEST_SKIP() << "no network namespace can be made here (needs unshare --net)";
  if (!on_path("zbarimg")) GTEST_SKIP() << "zbarimg is installed by scripts/setup";
  fake_tailscale();
  start();
  turn_on();
  EXPECT_EQ(wait(status + " === 'Running at https://box.tail0.ts.net:47821 (100.100.1.1)'"), true)
      << run("return " + status + ";");

  click("[data-testid=pair-start]");
  ASSERT_EQ(wait("document.querySelector('[data-testid=pair-qr]')?.naturalWidth > 0"), true);
  const std::string link =
      run("return document.querySelector('[data-testid=pair-link]').textContent;");
  ASSERT_TRUE(link.starts_with("https://box.tail0.ts.net:47821/pair#")) << link;
  // A loaded picture may not be drawn yet: decoded, then two frames.
  run("await document.querySelector('[data-testid=pair-qr]').decode();"
      "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
  screenshot("remote-pairing");
  auto read = support::run_process(
      {"/usr/bin/env", "zbarimg", "-q", "--raw", (artefacts / "remote-pairing.png").string()});
  EXPECT_EQ(read.out, link + "\n") << read.err;

  // A phone pairs with the secret of the link; the page's poll shows it.
  auto paired = support::run_process(
      {"/usr/bin/env", "curl", "-s", "-k", "--max-time", "10", "--resolve",
       "box.tail0.ts.net:47821:100.100.1.1", "-H", "content-type: application/json", "-d",
       support::Json{{"secret", link.substr(link.find('#') + 1)}}.dump(), "-o", "/dev/null", "-w",
       "%{http_code}", "https://box.tail0.ts.net:47821/api/pair"});
  EXPECT_EQ(paired.out, "200") << paired.err;
  const auto at = Clock::now();
  Json shown = run("for (let i = 0; i < 60; i++) {"
                   "  if (document.querySelector('[data-testid=device-row]')) return true;"
                   "  await new Promise(r => setTimeout(r, 50)); } return false;");
  EXPECT_EQ(shown, true);
  EXPECT_LE(Clock::now() - at, 3500ms) << "the device row comes within the 2 s poll";

  click("[data-testid=device-revoke]");
  click("[role=alertdialog] button:last-child");
  EXPECT_EQ(wait("!document.querySelector('[data-testid=device-row]')"), true);
  EXPECT_EQ(call("remote_status", support::Json::object())["devices"], support::Json::array());
  screenshot("remote-revoked");
}
