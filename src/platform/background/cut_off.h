// Runs cut off by the last quit: the listing the front end's banner shows,
// dismissing it, resuming them all (three at a time) and the launch
// auto-resume of up to two. Resuming goes through `Resumer`, the agent
// runtime's resume operation as the shell hands it in.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "types/json.h"

namespace state {
struct AppState;
}

namespace platform::background {

// One run cut off by the last quit.
struct CutOff {
  std::string id;
  std::string objective;
  std::string project_path;
  std::string access;
  std::string cut_off_at; // the last activity before the quit, as stored
  bool operator==(const CutOff&) const = default;
};
types::Json to_json(const CutOff& run);

// True from the start-up's decision to auto-resume until that has finished.
inline std::atomic<bool> AUTO_PENDING{false};

// The agent runtime's resume: the new run's id, or the failure sentence.
struct Resumer {
  std::function<std::expected<std::string, std::string>(std::string_view run_id)> resume;
};

// Threads of their own (the launch auto-resume, the queue of resume-all),
// stopped and joined when the program exits.
class Jobs {
public:
  ~Jobs() { stop(); }
  void start(std::function<void(std::stop_token)> job);
  void stop();

private:
  std::mutex mutex_;
  std::vector<std::jthread> threads_;
};

// Newest first; interrupted, not resumed, last active within 24 h of `now`
// and after the banner's dismissal.
std::vector<CutOff>
cut_off_now(state::AppState& app,
            std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

std::set<std::string> auto_resumed_ids(state::AppState& app);

struct Results {
  std::vector<std::string> resumed; // the new runs' ids
  std::vector<std::string> failed;  // "{id8}: {error}"
};
// Adds at most one entry: nothing when the run is absent or already resumed
// (a lost race's "already resumed" included).
void resume_one(state::AppState& app, const Resumer& resumer, const std::string& id,
                Results& results);
Results resume_these(state::AppState& app, const Resumer& resumer,
                     const std::vector<std::string>& ids);

// The launch auto-resume: after `delay` (4 s), resumes the two newest cut-off
// runs that may work without asking and were not made by an earlier
// auto-resume, logs what it did and clears AUTO_PENDING.
void auto_resume_on_launch(state::AppState& app, const Resumer& resumer, std::stop_token stop,
                           std::chrono::milliseconds delay = std::chrono::seconds(4));

struct ResumeAll {
  Results first;
  std::size_t queued = 0;
};
// Resumes the newest three; the rest wait on a job that starts each as soon
// as fewer than three of the runs it started are working (`poll`, 3 s).
ResumeAll background_resume_all(state::AppState& app, const Resumer& resumer, Jobs& jobs,
                                std::chrono::milliseconds poll = std::chrono::seconds(3));

} // namespace platform::background
