// Review of a run that changed 2,000 files in 10,000 hunks, beside the two git
// listings it is built on (`git diff -U3` and `git ls-files --others
// --exclude-standard -z`) run back to back on the same change; then the
// approvals queue over 100 live runs with 3 open approvals each.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/registry.h"
#include "approvals/approvals.h"
#include "core/state.h"
#include "flows/runner/decisions.h"
#include "runs/store.h"
#include "ship/core.h"
#include "store/db.h"
#include "support/bench_data.h"
#include "support/bench_scale.h"
#include "support/git_bench_repo.h"
#include "threads/review.h"

namespace {

namespace fs = std::filesystem;
using types::AgentEvent;

// Times the review of a large change, the git commands that list the same change, and the listing
// of waiting approvals. The first two share one Changed fixture, a repository with uncommitted
// edits plus a stored run that names each edited file, so their times describe the same input. The
// approvals benchmark builds its own state and holds real threads blocked while it measures. Full
// size is 2,000 files, a smoke run 20.
const int kFiles = bench::scaled(2000);
constexpr int kHunksPerFile = 5;
constexpr int kLinesPerFile = 60;

std::string lines(bool changed) {
  std::string text;
  for (int line = 0; line < kLinesPerFile; ++line)
    text += changed && line % (kLinesPerFile / kHunksPerFile) == 0 ? fmt::format("NEW {}\n", line)
                                                                   : fmt::format("line {}\n", line);
  return text;
}

// A repository of `kFiles` files, each then changed in five places, and a
// stored in-place run that recorded every one of them.
struct Changed {
  bench::Repo repo{1}; // its one first file stays unchanged
  bench::BenchData data;
  std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>();
  std::string run_id = "bench-run";

  Changed() {
    for (int i = 0; i < kFiles; ++i) {
      // For i = 0 this is d0/f0.txt, the file the Repo constructor already committed. It is
      // overwritten here, so the repository ends up with exactly kFiles files.
      const fs::path file = repo.repo / bench::bench_file(i);
      fs::create_directories(file.parent_path());
      bench::write_text(file, lines(false));
    }
    // The plain text is committed first and the changed text is written after it without a commit.
    // The edits therefore stay in the working tree, where a diff against HEAD finds them.
    bench::sh(fmt::format("cd '{}' && git add -A && git commit -q -m files", repo.repo.string()));
    for (int i = 0; i < kFiles; ++i)
      bench::write_text(repo.repo / bench::bench_file(i), lines(true));
    app->data_dir = data.dir;
    // app is declared after data, so it is released first and lets go of the database before the
    // folder is deleted.
    app->db = std::make_shared<store::Db>(std::move(*data.connection));
    app->agents = std::make_shared<agent::Registry>();
    types::AgentSessionSummary summary{.id = run_id,
                                       .objective = "edit",
                                       .model = "m",
                                       .project_path = repo.repo.string(),
                                       .state = "done",
                                       .started_at = runs::now()};
    // Held until the constructor ends, so the fixture hands out app with the connection free
    // again.
    auto db = app->db->lock();
    if (!runs::apply(db.conn(), runs::Op::Create{.config = {.project_path = repo.repo.string(),
                                                            .model = "m",
                                                            .objective = "edit"},
                                                 .summary = summary}))
      std::abort();
    // The run is created before its events, and seq counts up from 0, one event per file. A failed
    // write aborts, as a run with missing files would make the review look faster.
    for (int i = 0; i < kFiles; ++i)
      if (!runs::apply(db.conn(), runs::Op::Event{
                                      .run_id = run_id,
                                      .seq = i,
                                      .at = runs::now(),
                                      .event = AgentEvent::FileChanged{.path = bench::bench_file(i),
                                                                       .kind = "modified"},
                                      .summary = summary}))
        std::abort();
  }
};

Changed& changed() {
  // Built on the first call and then shared, so the repository and the run are prepared once for
  // both benchmarks.
  static Changed fixture;
  return fixture;
}

void BM_review_hunks(benchmark::State& state) {
  auto& f = changed();
  std::size_t hunks = 0;
  for (auto _ : state) {
    auto review = threads::review::review_in(*f.app, f.run_id);
    if (!review) std::abort();
    // Reset on each pass so that the counter reports one review: 2,000 files with five hunks each
    // give 10,000.
    hunks = 0;
    for (const auto& file : review->files)
      hunks += file.hunks.size();
  }
  state.counters["hunks"] = static_cast<double>(hunks);
}

void BM_git_listings(benchmark::State& state) {
  auto& f = changed();
  // Resolved before the loop, so that only the two listings are timed.
  auto head = ship::core::head_sha("git", f.repo.repo);
  if (!head) std::abort();
  for (auto _ : state) {
    // The flags keep the output independent of git settings: paths are not quoted for non-ASCII
    // characters, and no external diff or text conversion program is started. The final "--" marks
    // the hash as a revision, not a path.
    auto diff = ship::proc::run("git", f.repo.repo,
                                {"-c", "core.quotePath=false", "diff", "-U3", "--no-color",
                                 "--no-ext-diff", "--no-textconv", "--no-renames", *head, "--"},
                                ship::core::kGitEnv, 60);
    auto others =
        ship::proc::run("git", f.repo.repo, {"ls-files", "--others", "--exclude-standard", "-z"},
                        ship::core::kGitEnv, 60);
    if (!diff || !diff->ok || !others) std::abort();
    benchmark::DoNotOptimize(diff->std_out.size() + others->std_out.size());
  }
}

// 100 live runs, each blocked on three approvals (one thread per approval).
void BM_approvals_list(benchmark::State& state) {
  state::AppState app;
  app.agents = std::make_shared<agent::Registry>();
  app.decisions = std::make_shared<flows::runner::Decisions>();
  std::vector<std::shared_ptr<agent::Session>> sessions;
  std::vector<std::thread> waiting;
  for (int s = 0; s < 100; ++s) {
    auto session = agent::Session::create(
        fmt::format("run-{}", s),
        {.project_path = "/p", .model = "m", .objective = fmt::format("objective {}", s)}, "/p",
        nullptr);
    app.agents->insert(session);
    sessions.push_back(session);
    // request_approval blocks its caller, so each approval needs a thread. The lambda copies the
    // shared pointer, keeping the session alive while the thread waits.
    for (int a = 0; a < 3; ++a)
      waiting.emplace_back([session, a] {
        (void)session->request_approval("write_file", types::Json::object(),
                                        fmt::format("--- a/f{}\n+++ b/f{}\n", a, a));
      });
  }
  // Timing must not begin while threads are still queueing. The 300 is 100 runs times 3 approvals
  // and has to follow those two loop bounds, or this wait may never end.
  while (approvals::list(app).size() < 300)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (auto _ : state)
    benchmark::DoNotOptimize(approvals::list(app));
  // Nothing here answers the approvals, so stopping the sessions is what releases the blocked
  // threads. Joining before that would hang.
  for (auto& session : sessions)
    session->stop();
  for (auto& thread : waiting)
    thread.join();
}

} // namespace

BENCHMARK(BM_review_hunks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_git_listings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_approvals_list)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
