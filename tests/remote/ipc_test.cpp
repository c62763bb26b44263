// corvanthis-ipc --stdin --phone-loopback: the phone router served from the
// tool's own state, a pairing QR code that reads back as its link, and the
// device token in a real keyring.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "phone.h"
#include "shell/tables.h"
#include "store/db.h"
#include "support/keyring_daemon.h"
#include "support/live_process.h"
#include "support/peak.h"
#include "support/process.h"
#include "support/raw_http.h"
#include "support/stored_run.h"

#include <re2/re2.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own temporary folder and keyring daemon. A fatal failure in SetUp keeps the
// test body from running, so no test goes on without a keyring.
class PhoneIpc : public ::testing::Test {
protected:
  void SetUp() override {
    auto started = keyring_.start(tmp.path());
    ASSERT_TRUE(started) << started.error();
  }

  // The vault item's JSON text.
  std::string vault_text() {
    // The lookup goes through secret-tool and not through the program's own code, so it shows what
    // really reached the keyring. The exit code is not checked here; a failed lookup surfaces when
    // the caller parses the text.
    auto ran = support::run_process({"/usr/bin/env", "secret-tool", "lookup", "service",
                                     "Corvanthis Velmor Vodadaz", "account", "secrets-v1"});
    return ran.out;
  }

  // The answer of the next input line, "ANSWER <k> <json>".
  types::Json answer(support::LiveProcess& ipc, int k) {
    const std::string prefix = fmt::format("ANSWER {} ", k);
    auto line = ipc.wait_for(
        [&](const std::string& l) {
          // An ERROR line for the same number ends the wait too, so a failed command shows its
          // text at once and does not use up the 20 seconds.
          return l.starts_with(prefix) || l.starts_with(fmt::format("ERROR {} ", k));
        },
        20s);
    EXPECT_TRUE(line && line->starts_with(prefix)) << line.value_or("no answer");
    // After a failed expectation the caller gets a null value and the test continues, since the
    // expectation is not fatal.
    return line && line->starts_with(prefix) ? types::Json::parse(line->substr(prefix.size()))
                                             : types::Json();
  }

  // Port 0 leaves the choice of a free port to the system, so the caller has to ask for it with
  // remote_status. The process gets the certificate as file paths, so the caller keeps `cert`
  // alive for as long as the process runs.
  support::LiveProcess start(const phone::Cert& cert) {
    return support::LiveProcess({support::built_program("src/shell/corvanthis-ipc"), "--data-dir",
                                 (tmp / "data" / "app").string(), "--stdin", "--phone-loopback",
                                 "0", "--cert", cert.cert.string(), "--key", cert.key.string()});
  }

  // Declared before the keyring, and so destroyed after it: the folder the daemon was started in
  // outlives the daemon's holder.
  support::TempDir tmp;
  support::KeyringHome keyring_;
};

TEST_F(PhoneIpc, PairsFromTheQrCodeAndKeepsTheTokenInTheKeyring) {
  // Declared before the process so that the certificate files are still there until the process
  // object is gone.
  phone::Cert cert;
  support::LiveProcess ipc({support::built_program("src/shell/corvanthis-ipc"), "--data-dir",
                            (tmp / "data" / "app").string(), "--stdin", "--phone-loopback", "0",
                            "--cert", cert.cert.string(), "--key", cert.key.string()});
  ipc.write("remote_status\n");
  const std::uint16_t port = answer(ipc, 1)["status"]["port"].get<std::uint16_t>();
  ASSERT_NE(port, 0);

  ipc.write("remote_pair_start\n");
  auto shown = answer(ipc, 2);
  const std::string url = shown["url"];
  // The secret follows the '#', and browsers do not send that part of a link to the server.
  EXPECT_TRUE(url.starts_with(fmt::format("https://127.0.0.1:{}/pair#", port))) << url;
  // The code is checked by reading it back: the SVG is drawn to a PNG, zbarimg decodes the
  // picture, and its raw output must be the link plus the newline it prints after a result.
  support::write_file(tmp / "qr.svg", shown["svg"].get<std::string>());
  auto png = support::run_process(
      {"/usr/bin/env", "rsvg-convert", "-o", (tmp / "qr.png").string(), (tmp / "qr.svg").string()});
  ASSERT_EQ(png.exit_code, 0) << png.err;
  auto read =
      support::run_process({"/usr/bin/env", "zbarimg", "--raw", "-q", (tmp / "qr.png").string()});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, url + "\n");
  auto size = support::run_process(
      {"/usr/bin/env", "identify", "-format", "%w %h", (tmp / "qr.png").string()});
  int width = 0, height = 0;
  // sscanf returns the number of values it filled, so 2 means that both sizes were read before
  // they are compared.
  ASSERT_EQ(std::sscanf(size.out.c_str(), "%d %d", &width, &height), 2) << size.out;
  EXPECT_EQ(width, height);
  EXPECT_GE(width, 240);

  const std::string secret = url.substr(url.find('#') + 1);
  auto paired = phone::send(port, {.method = "POST",
                                   .path = "/api/pair",
                                   .body = types::dump(types::Json{{"secret", secret}})});
  ASSERT_EQ(paired.status, 200) << paired.body;
  const std::string token = paired.json()["token"], id = paired.json()["device"]["id"];
  // The keyring is read right after the reply, so the token has to be stored by the time the phone
  // hears of it. Its key is "remote-device:" followed by the device id.
  EXPECT_EQ(types::Json::parse(vault_text())["remote-device:" + id], token);
  EXPECT_EQ(phone::send(port, {.path = "/api/me", .headers = {phone::bearer(token)}}).status, 200);

  // Doubled braces are fmt's escape for literal ones, so id "ab" gives the line remote_revoke
  // {"id":"ab"}.
  ipc.write(fmt::format("remote_revoke {{\"id\":\"{}\"}}\n", id));
  EXPECT_EQ(answer(ipc, 3)["devices"], types::Json::array());
  EXPECT_FALSE(types::Json::parse(vault_text()).contains("remote-device:" + id));
  // The same token that gave 200 above gives 401 from the same running process, so revoking takes
  // effect without a restart.
  EXPECT_EQ(phone::send(port, {.path = "/api/me", .headers = {phone::bearer(token)}}).status, 401);

  // End of input is what stops the program: it must exit with 0 within 20 seconds and leave
  // nothing listening on the port.
  ipc.close_input();
  EXPECT_EQ(ipc.wait(20s), 0);
  EXPECT_TRUE(support::refuses(port));
}

// The embedded pages as a phone gets them: hashed files under
// /_app/immutable/ cached for a year, the manifest, and in a real browser
// the pairing page rendering under the server's policy.
TEST_F(PhoneIpc, ServesThePhonePagesThatRenderUnderThePolicy) {
  phone::Cert cert;
  auto ipc = start(cert);
  ipc.write("remote_status\n");
  const std::uint16_t port = answer(ipc, 1)["status"]["port"].get<std::uint16_t>();
  ASSERT_NE(port, 0);

  auto index = phone::send(port, {.path = "/"});
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.headers.count("content-security-policy"), 1u);
  // A view into index.body that FindAndConsume moves past each match, so the loop ends at the last
  // tag. The body must stay unchanged while it runs.
  re2::StringPiece rest(index.body);
  std::string kind, ref;
  int loaded = 0;
  while (
      RE2::FindAndConsume(&rest, R"re(<(script|link)[^>]*(?:src|href)="([^"]+)")re", &kind, &ref)) {
    // The manifest is linked from the page as well but lives outside the hashed folder; it gets
    // its own checks after the loop.
    if (ref == "/manifest.webmanifest") continue;
    EXPECT_TRUE(ref.starts_with("/_app/immutable/")) << ref;
    auto file = phone::send(port, {.path = ref});
    EXPECT_EQ(file.status, 200) << ref;
    EXPECT_EQ(file.headers.find("cache-control")->second, "public, max-age=31536000, immutable");
    ++loaded;
  }
  // Without this count, a page in which the pattern finds no files would pass the loop unnoticed.
  EXPECT_GE(loaded, 1) << index.body;
  auto manifest = phone::send(port, {.path = "/manifest.webmanifest"});
  ASSERT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.headers.find("content-type")->second, "application/manifest+json");
  EXPECT_EQ(types::Json::parse(manifest.body)["display"], "standalone");

  ipc.write("remote_pair_start\n");
  const std::string url = answer(ipc, 2)["url"];
  // Certificate errors are ignored because the test's certificate has no trusted issuer. The
  // virtual time budget lets the page's scripts and timers run before the DOM is dumped, and
  // logging to stderr brings console messages into page.err, where the last check looks for policy
  // violations.
  auto page = support::run_process({"/usr/bin/env", "chromium", "--no-sandbox", "--headless",
                                    "--disable-gpu", "--ignore-certificate-errors",
                                    "--enable-logging=stderr", "--window-size=390,844",
                                    "--user-data-dir=" + (tmp / "chrome").string(),
                                    "--virtual-time-budget=15000", "--dump-dom", url},
                                   {.timeout = std::chrono::seconds(90)});
  ASSERT_EQ(page.exit_code, 0) << page.err;
  EXPECT_NE(page.out.find("data-testid=\"pair-name\""), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("data-testid=\"pair-submit\""), std::string::npos);
  EXPECT_EQ(page.err.find("Content Security Policy"), std::string::npos) << page.err;

  ipc.close_input();
  EXPECT_EQ(ipc.wait(20s), 0);
}

// The routes that only look a run up, asked of a stored run of 50,000 events
// one at a time and then 50 times each, six at a time: every answer is the
// same, and the many need little more memory than the one.
TEST_F(PhoneIpc, RunLookupsOfALongRunTakeNoMoreMemoryForMoreRequests) {
  phone::Cert cert;
  const fs::path data = tmp / "data" / "app", project = tmp / "project";
  fs::create_directories(project);
  constexpr std::size_t kEvents = 50'000;
  {
    auto db = store::open(data, shell::table_setups());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(support::store_long_run(*db, "run-big", project.string(), kEvents));
  }
  support::write_file(data / "previews" / "run-big" / "1767225600000.png", "\x89PNG");
  auto ipc = start(cert);
  ipc.write(fmt::format("add_project {}\n", types::dump(types::Json{{"path", project.string()}})));
  // The answer is not used, but waiting for it checks that the project was added. It also takes
  // number 1, which makes the next two answers 2 and 3.
  answer(ipc, 1);
  ipc.write("remote_status\n");
  const std::uint16_t port = answer(ipc, 2)["status"]["port"].get<std::uint16_t>();
  ipc.write("remote_pair_start\n");
  const std::string url = answer(ipc, 3)["url"];
  auto paired = phone::send(
      port, {.method = "POST",
             .path = "/api/pair",
             .body = types::dump(types::Json{{"secret", url.substr(url.find('#') + 1)}})});
  ASSERT_EQ(paired.status, 200) << paired.body;
  const auto token = phone::bearer(paired.json()["token"]);

  const std::vector<std::string> paths = {"/api/agents/run-big/thread",
                                          "/api/agents/run-big/screenshot",
                                          "/api/ship/records?run_id=run-big"};
  std::vector<phone::Reply> once;
  // These replies are also the reference that the parallel ones are compared with. Their bodies
  // are tiny although the run has 50,000 events, so a high peak would come from the lookup and not
  // from the answer.
  for (const auto& path : paths) // warms the server up
    once.push_back(phone::send(port, {.path = path, .headers = {token}}));
  EXPECT_EQ(once[0].body, "null");
  EXPECT_EQ(once[1].body, "\x89PNG");
  EXPECT_EQ(once[2].body, "[]");
  // Resetting after the first round keeps start-up and first-use memory out of the figure for a
  // single round.
  support::reset_peak(ipc.pid());
  for (const auto& path : paths)
    phone::send(port, {.path = path, .headers = {token}});
  const long one = support::peak_kb(ipc.pid());

  support::reset_peak(ipc.pid());
  constexpr std::size_t kEach = 50, kAtOnce = 6;
  std::vector<std::thread> clients;
  // Both counters are shared by the six threads, hence atomic. Matches are counted in the threads
  // and checked once after the join.
  std::atomic<std::size_t> next = 0, same = 0;
  for (std::size_t c = 0; c < kAtOnce; ++c)
    clients.emplace_back([&] {
      // Taking the index with next++ hands out each number once, whichever thread asks. With 3
      // paths the limit is 150, and i % 3 spreads those numbers evenly, 50 to a path. A thread
      // stops when it draws 150 or more.
      for (std::size_t i; (i = next++) < kEach * paths.size();) {
        auto reply = phone::send(port, {.path = paths[i % paths.size()], .headers = {token}});
        const auto& first = once[i % paths.size()];
        if (reply.status == first.status && reply.body == first.body) ++same;
      }
    });
  // The peak and the match count are read after the join, when no request is still under way.
  for (auto& client : clients)
    client.join();
  const long many = support::peak_kb(ipc.pid());
  EXPECT_EQ(same, kEach * paths.size());
  fmt::print("[ figure ] thread, screenshot and ship records of a {}-event run: peak {} kB for "
             "one of each, {} kB for {} of each six at a time\n",
             kEvents, one, many, kEach);
  // The figures are in kB, so the allowed growth is 64 MB for 150 requests against 3.
  EXPECT_LT(many - one, 64 * 1024) << one << " kB, then " << many << " kB";
  ipc.close_input();
  EXPECT_EQ(ipc.wait(20s), 0);
}

} // namespace
