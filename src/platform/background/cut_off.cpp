/*
 * Lists the runs that a quit interrupted and starts them again, up to two at launch or all on
 * request. Both ways begin with cut_off_now, which reads the runs and the dismissal time, and hand
 * ids to resume_one, which checks each run again before calling the Resumer. What a resume-all
 * cannot start at once waits on a thread owned by Jobs. The launch resume stores the ids of the
 * runs it made, so that a later launch passes over them.
 */
#include "platform/background/cut_off.h"

#include <algorithm>
#include <condition_variable>

#include <fmt/format.h>

#include "agent/registry.h"
#include "core/state.h"
#include "runs/load.h"
#include "store/clock.h"
#include "store/db.h"
#include "store/settings.h"
#include "text/text.h"

namespace platform::background {
namespace {

using Clock = std::chrono::system_clock;

// last_activity compares notes with this text word for word; a closing note that reads differently
// would count as activity.
constexpr std::string_view kClosedNote = "Corvanthis closed while this run was in progress.";
constexpr std::size_t kKeptAutoResumed = 200;

// The time of the run's last event that is not one of the interruption
// marks, else its start.
std::string last_activity(store::sqlite::Connection& db, const types::AgentSessionSummary& run) {
  auto last = runs::last_event_where(db, run.id, [](const types::AgentEventRecord& record) {
    const auto& event = record.event.variant();
    if (auto* status = std::get_if<types::AgentEvent::Status>(&event);
        status && status->state == "interrupted")
      return false;
    if (auto* note = std::get_if<types::AgentEvent::Note>(&event);
        note && note->text == kClosedNote)
      return false;
    return true;
  });
  return last ? std::move(last->at) : run.started_at;
}

// Sleeps `time` unless stopped first; false when stopped.
bool sleep_for(std::stop_token stop, std::chrono::milliseconds time) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate is always false, so wait_for returns false both at the time limit and on a stop;
  // the token tells the two apart.
  return !wake.wait_for(lock, stop, time, [] { return false; }) && !stop.stop_requested();
}

// Only tracked ids count, so runs started elsewhere do not hold back the queue.
std::size_t working_among(state::AppState& app, const std::vector<std::string>& tracked) {
  std::size_t n = 0;
  for (const auto& s : app.agents->list())
    if ((s.state == "running" || s.state == "waiting_approval") &&
        std::find(tracked.begin(), tracked.end(), s.id) != tracked.end())
      ++n;
  return n;
}

} // namespace

types::Json to_json(const CutOff& run) {
  types::Json j = types::Json::object();
  j["id"] = run.id;
  j["objective"] = run.objective;
  j["project_path"] = run.project_path;
  j["access"] = run.access;
  j["cut_off_at"] = run.cut_off_at;
  return j;
}

void Jobs::start(std::function<void(std::stop_token)> job) {
  std::lock_guard lock(mutex_);
  std::erase_if(threads_, [](const std::jthread& t) { return !t.joinable(); });
  threads_.emplace_back(std::move(job));
}

void Jobs::stop() {
  std::vector<std::jthread> threads;
  {
    // The threads are taken out under the lock but joined without it, so a job calling start
    // meanwhile cannot deadlock. All are asked to stop before the first join, so their waits end
    // together.
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    t.request_stop();
  threads.clear(); // joins
}

std::vector<CutOff> cut_off_now(state::AppState& app, Clock::time_point now) {
  std::optional<Clock::time_point> dismissed;
  if (auto stored = store::setting(*app.db, "background_banner_dismissed_at");
      stored && stored->is_string())
    dismissed = store::parse_rfc3339(stored->get<std::string>());

  auto db = app.db->lock();
  const auto window_start = now - std::chrono::hours(24);
  std::vector<std::pair<Clock::time_point, CutOff>> kept;
  for (const auto& summary : runs::list(db.conn(), {})) {
    if (summary.state != "interrupted" || summary.resumed_into) continue;
    auto loaded = runs::load_run(db.conn(), summary.id);
    if (!loaded) continue;
    std::string at = last_activity(db.conn(), summary);
    auto when = store::parse_rfc3339(at);
    // With now at 12:00, activity at exactly 12:00 the day before is still listed. With a
    // dismissal at 09:00, activity at 09:00 is dropped and at 09:01 kept. A time that does not
    // parse leaves the run out.
    if (!when || *when < window_start || (dismissed && *when <= *dismissed)) continue;
    kept.emplace_back(*when, CutOff{.id = summary.id,
                                    .objective = summary.objective,
                                    .project_path = summary.project_path,
                                    .access = std::string(types::to_string(loaded->config.access)),
                                    .cut_off_at = std::move(at)});
  }
  // Compares the parsed times, since texts with different offsets would sort wrongly: 10:00+02:00
  // is earlier than 09:00Z.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<CutOff> out;
  out.reserve(kept.size());
  for (auto& [when, run] : kept)
    out.push_back(std::move(run));
  return out;
}

std::set<std::string> auto_resumed_ids(state::AppState& app) {
  std::set<std::string> ids;
  auto stored = store::setting(*app.db, "background_auto_resumed");
  if (!stored || !stored->is_array()) return ids;
  for (const auto& v : *stored) {
    // One element that is not a string voids the whole list, ids already read included.
    if (!v.is_string()) return {};
    ids.insert(v.get<std::string>());
  }
  return ids;
}

void resume_one(state::AppState& app, const Resumer& resumer, const std::string& id,
                Results& results) {
  {
    // Looked up again because the run may have been resumed since it was listed, above all after a
    // wait in the queue. The lock ends with this block, so it is not held while the resumer works.
    auto db = app.db->lock();
    auto loaded = runs::load_run(db.conn(), id);
    if (!loaded || loaded->summary.resumed_into) return;
  }
  auto resumed = resumer.resume ? resumer.resume(id)
                                : std::unexpected(std::string("Resuming runs is not available."));
  if (resumed) {
    results.resumed.push_back(*resumed);
  } else if (resumed.error().find("already resumed") == std::string::npos) {
    results.failed.push_back(fmt::format("{}: {}", id.substr(0, 8), resumed.error()));
  }
}

Results resume_these(state::AppState& app, const Resumer& resumer,
                     const std::vector<std::string>& ids) {
  Results results;
  for (const auto& id : ids)
    resume_one(app, resumer, id, results);
  return results;
}

void auto_resume_on_launch(state::AppState& app, const Resumer& resumer, std::stop_token stop,
                           std::chrono::milliseconds delay) {
  // Clears the flag on each way out, a stop during the delay included; otherwise
  // background_cut_off would keep answering pending with no runs.
  struct Clear {
    ~Clear() { AUTO_PENDING = false; }
  } clear;
  if (!sleep_for(stop, delay)) return;
  auto listed = cut_off_now(app);
  auto made_by_us = auto_resumed_ids(app);
  std::vector<std::string> chosen;
  std::size_t left = 0;
  for (const auto& run : listed) {
    // The stored ids are those of the new runs, so a run made by an auto-resume and cut off again
    // is left to the user. Of five listed, one with "ask" and one made here, two are chosen and
    // left is 1.
    if (run.access == "ask" || made_by_us.contains(run.id)) continue;
    if (chosen.size() < 2)
      chosen.push_back(run.id);
    else
      ++left;
  }
  if (chosen.empty()) {
    if (!listed.empty())
      store::log(*app.db, "info", "background",
                 fmt::format("{} cut off by the last quit {} left for you.",
                             text::count_text(listed.size(), "run"),
                             listed.size() == 1 ? "was" : "were"));
    return;
  }
  Results results = resume_these(app, resumer, chosen);
  auto again = auto_resumed_ids(app);
  std::vector<std::string> ids(again.begin(), again.end());
  ids.insert(ids.end(), results.resumed.begin(), results.resumed.end());
  if (ids.size() > kKeptAutoResumed)
    ids.erase(ids.begin(),
              ids.begin() + static_cast<std::ptrdiff_t>(ids.size() - kKeptAutoResumed));
  (void)store::set_setting_value(*app.db, "background_auto_resumed", types::Json(ids));
  store::log(*app.db, "info", "background",
             fmt::format("Resumed {} cut off by the last quit; {} could not be resumed; {} "
                         "left for you.",
                         text::count_text(results.resumed.size(), "run"), results.failed.size(),
                         left));
}

ResumeAll background_resume_all(state::AppState& app, const Resumer& resumer, Jobs& jobs,
                                std::chrono::milliseconds poll) {
  std::vector<std::string> ids;
  for (auto& run : cut_off_now(app))
    ids.push_back(std::move(run.id));
  const std::size_t first = std::min<std::size_t>(ids.size(), 3);
  ResumeAll answer;
  answer.first = resume_these(app, resumer, {ids.begin(), ids.begin() + first});
  std::vector<std::string> queue(ids.begin() + first, ids.end());
  answer.queued = queue.size();
  if (queue.empty()) return answer;
  // With five ids, three have been tried by now and two wait here. The job copies resumer but
  // refers to app, which must outlive it. Failed resumes are not tracked: if one of the first
  // three failed, the first queued run starts without a wait.
  jobs.start([&app, resumer, queue = std::move(queue), tracked = answer.first.resumed,
              poll](std::stop_token stop) mutable {
    for (const auto& id : queue) {
      while (working_among(app, tracked) >= 3)
        if (!sleep_for(stop, poll)) return;
      Results one;
      resume_one(app, resumer, id, one);
      // The caller already has its answer, so a failure in the queue can only go to the log.
      for (const auto& failure : one.failed)
        store::log(*app.db, "warn", "background", fmt::format("Queued resume failed: {}", failure));
      tracked.insert(tracked.end(), one.resumed.begin(), one.resumed.end());
    }
  });
  return answer;
}

} // namespace platform::background
