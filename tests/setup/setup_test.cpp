// The local model server's setup: the status against the fake server and
// with nothing listening, the picks by memory, the refused install and
// starting a fake server program found on PATH.
#include <gtest/gtest.h>

#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "platform/setup/setup.h"
#include "store/settings.h"
#include "support/app_env.h"
#include "support/fake_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Registers the setup commands with the environment's dispatcher, so that env.call can reach them
// by name.
struct SetupEnv : support::AppEnv {
  SetupEnv() { platform::setup::register_commands(dispatcher); }
};

// Keeps the order of the picks, so the comparisons below check the ranking as well as the
// membership.
std::vector<std::string> ids(const std::vector<platform::setup::Pick>& picks) {
  std::vector<std::string> out;
  for (const auto& p : picks)
    out.push_back(p.id);
  return out;
}

} // namespace

TEST(Setup, PicksByMemory) {
  using platform::setup::picks_for;
  EXPECT_EQ(ids(picks_for(22.0)),
            (std::vector<std::string>{"gemma4:12b", "gemma4:e4b", "qwen3.5:4b"}));
  // At 14.0 the largest model drops from first to last; at 13.9 it is gone and the smallest leads.
  EXPECT_EQ(ids(picks_for(14.0)),
            (std::vector<std::string>{"gemma4:e4b", "qwen3.5:4b", "gemma4:12b"}));
  // 15.96 is shown as 16.0 after rounding, yet it leads with the same pick as 14.0.
  EXPECT_EQ(ids(picks_for(15.96)).front(), "gemma4:e4b");
  EXPECT_EQ(ids(picks_for(13.9)), (std::vector<std::string>{"qwen3.5:4b", "gemma4:e4b"}));
  EXPECT_EQ(platform::setup::one_decimal(15.96), 16.0);
  // 0.25 is exact in binary, so this is a true tie, and it rounds up.
  EXPECT_EQ(platform::setup::one_decimal(0.25), 0.3);
  support::TempDir dir;
  // MemTotal isn't the first line, so it must be found by its label. The kB figure counts units of
  // 1024 bytes: 16318412 kB is 16710053888 bytes.
  support::write_file(dir / "meminfo", "MemFree: 1 kB\nMemTotal:       16318412 kB\n");
  EXPECT_EQ(platform::setup::total_memory(dir / "meminfo"), 16318412ull * 1024);
  EXPECT_EQ(platform::setup::total_memory(dir / "none"), std::nullopt);
}

TEST(Setup, StatusAgainstTheServerAndWithoutIt) {
  SetupEnv env;
  support::FakeOllama ollama;
  ollama.version("0.9.0");
  ollama.tags(
      support::Json::array({{{"name", "a:1b"}, {"size", 1}}, {{"name", "b:1b"}, {"size", 1}}}));
  env.set("endpoint", ollama.url());
  env.set("setup_done", "true");
  // Keeps an ollama on the machine's own PATH from being found, so "installed" can only come from
  // the server answering.
  support::EnvGuard path("PATH", "/nonexistent");
  auto status = env.call("setup_status").value();
  std::vector<std::string> keys;
  for (const auto& [k, v] : status.items())
    keys.push_back(k);
  // The keys are compared in order, and that order isn't alphabetical, so the object must keep the
  // order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "installed", "install_path", "running", "version",
                                            "endpoint", "model_count", "ram_gb", "picks",
                                            "cloud_configured", "setup_done", "can_auto_install",
                                            "install_command", "download_page"}));
  EXPECT_EQ(status["os"], "linux");
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["installed"], true) << "a server that answers is installed somewhere";
  EXPECT_EQ(status["install_path"], nullptr);
  EXPECT_EQ(status["version"], "0.9.0");
  EXPECT_EQ(status["model_count"], 2);
  EXPECT_EQ(status["setup_done"], false);
  EXPECT_EQ(status["can_auto_install"], false);
  EXPECT_EQ(status["cloud_configured"], false);
  const std::string command = status["install_command"];
  EXPECT_TRUE(command.starts_with("curl -fsSL ")) << command;
  EXPECT_TRUE(command.ends_with("/install.sh | sh")) << command;
  EXPECT_TRUE(status["download_page"].get<std::string>().ends_with("/download"));
  // The expected values come from the memory of the machine running the test. The 16710053888
  // bytes above would give about 15.56, shown as 15.6. The picks are taken from the unrounded
  // number.
  const double gib =
      static_cast<double>(platform::setup::total_memory().value_or(0)) / (1ull << 30);
  EXPECT_EQ(status["ram_gb"], platform::setup::one_decimal(gib));
  EXPECT_EQ(status["picks"].size(), platform::setup::picks_for(gib).size());
  EXPECT_EQ(status["picks"][0]["id"], platform::setup::picks_for(gib)[0].id);

  ollama.stop();
  // PATH still leads nowhere, so with the server gone too, nothing is left to count as installed.
  env.set("endpoint", "http://127.0.0.1:9");
  status = env.call("setup_status").value();
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["installed"], false);
  EXPECT_EQ(status["model_count"], 0);
}

TEST(Setup, InstallIsRefusedAndStartRunsTheFoundProgram) {
  SetupEnv env;
  EXPECT_EQ(env.call("setup_install_ollama", {{"onEvent", "__CHANNEL__:1"}}).error(),
            "Ollama cannot be installed from here on Linux. Run this in a terminal: " +
                platform::setup::install_command());
  {
    // An empty PATH entry conventionally means the current directory. Neither it, the relative
    // entry nor the missing directory yields a program here.
    support::EnvGuard path("PATH", ":relative:/nonexistent");
    EXPECT_EQ(env.call("setup_start_ollama").error(), "Ollama is not installed yet.");
  }
  support::TempDir logs;
  support::EnvGuard log("CORVANTHIS_FAKE_OLLAMA_LOG", (logs / "calls.log").string());
  support::EnvGuard fds("CORVANTHIS_FAKE_OLLAMA_FDS", (logs / "fds").string());
  support::EnvGuard path("PATH", std::string("/nonexistent::") + FAKE_BIN_DIR + ":/usr/bin:/bin");
  // A descriptor of ours without close-on-exec stays ours: the server, which
  // outlives us, does not hold it.
  const int null = ::open("/dev/null", O_RDONLY);
  // F_DUPFD takes the lowest free number from 200 up and leaves close-on-exec off, so a child
  // would inherit the descriptor unless the start code prevents it.
  const int ours = ::fcntl(null, F_DUPFD, 200);
  ::close(null);
  // The search below is for the literal 200, so another number would make it pass without proving
  // anything.
  ASSERT_EQ(ours, 200);
  ASSERT_EQ(env.call("setup_start_ollama").value(), nullptr);
  ::close(ours);
  // The start command doesn't wait for the program's log, so this polls for up to 2 seconds. The
  // file can exist before its text does, hence the short sleep after it.
  for (int i = 0; i < 100 && !fs::exists(logs / "calls.log"); ++i)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(support::read_file(logs / "calls.log"), "serve\n");
  // The leading space lets the first number match too. With spaces on both sides, " 2 " can't
  // match inside 12 or 200.
  const std::string open_fds = " " + support::read_file(logs / "fds");
  // Finding stderr shows that the list was really written, which gives the absence of 200 its
  // meaning.
  EXPECT_NE(open_fds.find(" 2 "), std::string::npos) << open_fds;
  EXPECT_EQ(open_fds.find(" 200 "), std::string::npos) << open_fds;
  auto db = env.app.db->lock();
  auto rows = store::list_activity_db(db.conn(), 5).value();
  // Up to five rows were asked for, so a single one shows that the refused install and the failed
  // start recorded no activity.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].source, "setup");
  EXPECT_EQ(rows[0].text, std::string("Starting Ollama (") + FAKE_BIN_DIR + "/ollama)");
}
