// Several processes on one data folder at once, each a corvanthis-ipc call:
// first opens of a new folder all succeed, and read-change-write commands
// keep every process's change.
#include <functional>
#include <future>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"
#include "types/json.h"

namespace {

constexpr int kProcesses = 8;

struct ParallelTest : testing::Test {
  support::TempDir home{"corvanthis-parallel-home"};

  support::ProcessResult ipc(const std::filesystem::path& data, std::vector<std::string> args) {
    args.insert(args.begin(),
                {support::built_program("src/shell/corvanthis-ipc"), "--data-dir", data.string()});
    return support::run_process(args, {.env = {"HOME=" + home.path().string(),
                                               "XDG_DATA_HOME=" + (home / "data").string()}});
  }
  // Runs `args(i)` for i in 0..kProcesses-1 at the same time.
  std::vector<support::ProcessResult>
  at_once(const std::filesystem::path& data,
          const std::function<std::vector<std::string>(int)>& args) {
    std::vector<std::future<support::ProcessResult>> running;
    for (int i = 0; i < kProcesses; ++i)
      running.push_back(std::async(std::launch::async, [&, i] { return ipc(data, args(i)); }));
    std::vector<support::ProcessResult> results;
    for (auto& r : running)
      results.push_back(r.get());
    return results;
  }
};

TEST_F(ParallelTest, FirstOpensOfANewFolderAllSucceed) {
  for (int round = 0; round < 30; ++round) {
    const auto data = home / fmt::format("round-{}", round);
    for (const auto& r : at_once(data, [](int) -> std::vector<std::string> {
           return {"get_setting", R"({"key":"k"})"};
         })) {
      EXPECT_EQ(r.out, "null\n") << "round " << round << ": " << r.err;
      EXPECT_EQ(r.exit_code, 0);
    }
  }
}

TEST_F(ParallelTest, ReadChangeWriteKeepsEveryWrite) {
  const auto data = home / "shared";
  ASSERT_EQ(ipc(data, {"list_providers"}).out, "[]\n"); // the folder exists before the race
  for (const auto& r : at_once(data, [](int i) -> std::vector<std::string> {
         return {"save_provider",
                 fmt::format(R"({{"config":{{"id":"p{0}","name":"P{0}","preset":"openai",)"
                             R"("base_url":"https://p{0}.example/v1","enabled":true}}}})",
                             i)};
       }))
    EXPECT_EQ(r.out, "null\n") << r.err;
  for (const auto& r : at_once(data, [](int i) -> std::vector<std::string> {
         return {"usage_set_price", fmt::format(R"({{"model":"m{}","input":1,"output":2}})", i)};
       }))
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

  auto providers = types::parse_strict(ipc(data, {"list_providers"}).out);
  auto prices = types::parse_strict(ipc(data, {"usage_prices"}).out);
  ASSERT_TRUE(providers && prices);
  std::set<std::string> ids, models;
  for (const auto& p : *providers)
    ids.insert(p["id"].get<std::string>());
  for (const auto& p : *prices)
    if (p["price"].is_object()) models.insert(p["model"].get<std::string>());
  std::set<std::string> want_ids, want_models;
  for (int i = 0; i < kProcesses; ++i) {
    want_ids.insert(fmt::format("p{}", i));
    want_models.insert(fmt::format("m{}", i));
  }
  EXPECT_EQ(ids, want_ids);
  EXPECT_EQ(models, want_models);
}

} // namespace
