/*
 * Sends provider and Ollama commands by name through a real dispatcher and compares the complete
 * answers, as JSON text or an error sentence. The fixture joins a test application, a runtime and
 * a serial executor, and registers both command groups before each test. A call blocks until the
 * command has responded, so commands within a test run one after another and later ones see what
 * earlier ones stored. The Ollama tests talk to a fake server, first running and then stopped.
 */
#include <future>

#include <gtest/gtest.h>

#include "core/dispatcher.h"
#include "core/rt.h"
#include "ollama/register.h"
#include "providers/register.h"
#include "support/fake_server.h"
#include "support/test_app.h"

namespace {

using namespace std::chrono_literals;
using types::Json;

struct CommandsTest : testing::Test {
  support::TestApp t;
  rt::Runtime runtime;
  rt::SerialExecutor serial{"cmd-serial"};
  state::StateRegistry registry;
  // Declared last because it uses the registry, the runtime and the executor: members are
  // destroyed in reverse order, so it goes first.
  shell::Dispatcher dispatcher{
      registry, runtime, [this](std::function<void()> work) { serial.post(std::move(work)); }};

  CommandsTest() {
    // The application belongs to the test fixture, so the shared pointer gets a deleter that does
    // nothing; the default one would delete a member object.
    registry.manage(std::shared_ptr<state::AppState>(&t.app, [](state::AppState*) {}));
    providers::register_commands(dispatcher);
    ollama::register_commands(dispatcher);
  }
  // Runs before any member is destroyed, so work still under way does not meet a half-dismantled
  // fixture.
  ~CommandsTest() override { dispatcher.wait_idle(); }

  // "<ok> {json}" or the error sentence.
  std::string call(std::string name, Json args = Json::object()) {
    // A promise cannot be copied; sharing it through a pointer lets the respond callback be copied
    // and still fulfil the same one.
    auto answered = std::make_shared<std::promise<shell::Answer>>();
    auto future = answered->get_future();
    EXPECT_TRUE(dispatcher.dispatch(
        {.name = std::move(name), .args = std::move(args), .respond = [answered](shell::Answer a) {
           answered->set_value(std::move(a));
         }}));
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    shell::Answer a = future.get();
    // An error sentence is taken out of its JSON string, so expected texts need no quotes or
    // escapes.
    return a.ok ? "<ok> " + types::dump(a.value) : a.value.get<std::string>();
  }

  std::vector<std::string> activity() {
    auto guard = t.app.db->lock();
    std::vector<std::string> out;
    auto rows = store::list_activity_db(guard.conn(), 100);
    for (const auto& row : *rows)
      out.push_back(row.text);
    return out;
  }
};

TEST_F(CommandsTest, ProviderCommands) {
  const Json config = {{"id", "p"},
                       {"name", "P"},
                       {"preset", "openai"},
                       {"base_url", "https://api.example.com/v1/"},
                       {"enabled", true}};
  EXPECT_EQ(call("save_provider", {{"config", config}, {"apiKey", nullptr}}), "<ok> null");
  // The same id again counts as an update. The list below shows the key as has_key only, never its
  // text, and the base URL without its trailing slash.
  EXPECT_EQ(call("save_provider", {{"config", config}, {"apiKey", " sk-p "}}), "<ok> null");
  EXPECT_EQ(
      call("list_providers"),
      R"(<ok> [{"id":"p","name":"P","preset":"openai","base_url":"https://api.example.com/v1","enabled":true,"has_key":true}])");
  EXPECT_EQ(activity(), (std::vector<std::string>{"Provider P added", "Provider P updated"}));

  Json upper = config;
  upper["id"] = "P";
  EXPECT_EQ(call("save_provider", {{"config", upper}}),
            "Provider id must be lowercase letters, digits, - or _.");
  // A missing field is refused while the arguments are read, and the message names both the
  // argument and the command.
  Json broken = config;
  broken.erase("enabled");
  EXPECT_EQ(call("save_provider", {{"config", broken}}),
            "invalid args `config` for command `save_provider`: missing field `enabled`");

  EXPECT_EQ(call("delete_provider", {{"id", "p"}}), "<ok> null");
  EXPECT_EQ(call("list_providers"), "<ok> []");
  EXPECT_EQ(secrets::get("provider:p"), std::nullopt);
}

TEST_F(CommandsTest, LocalServerCommandsRunAsTasks) {
  support::FakeOllama server;
  t.set("endpoint", server.url());
  server.tags(Json::parse(R"([{"name":"llama3","size":1}])"));
  EXPECT_EQ(
      call("list_models"),
      R"(<ok> [{"name":"llama3","size":1,"modified_at":"","family":null,"parameter_size":null,"quantization":null}])");
  // rfind with position 0 tests for a prefix; the remainder of the message is left open.
  EXPECT_EQ(call("model_details", {{"name", 5}}).rfind("invalid args `name`", 0), 0u);

  // The address is noted before the server stops, since the expected sentence contains it. A
  // failed connection is still a successful answer for ollama_status, with the sentence in its
  // error field, while the other two commands fail with that sentence.
  const std::string url = server.url();
  server.stop();
  const std::string sentence = "Could not connect to Ollama at " + url + ". Is it running?";
  EXPECT_EQ(call("ollama_status"), R"(<ok> {"connected":false,"version":null,"endpoint":")" + url +
                                       R"(","error":")" + sentence + R"("})");
  EXPECT_EQ(call("list_models"), sentence);
  EXPECT_EQ(call("model_details", {{"name", "llama3"}}), sentence);
}

} // namespace
