/*
 * Keeps the live state of one run, from its summary, events and approvals to its file checkpoints,
 * and mirrors it to the run store. Events enter through emit, which updates the summary under
 * mutex_ and then, with the lock released, saves and calls the sink. Once stored, old events may
 * leave memory, and read_events joins store and memory into one sequence numbered from 0. An
 * approval blocks the run's thread until approve or halt answers it. save_mutex_ may be held while
 * mutex_ is taken, never the reverse, so save must not be called under mutex_.
 */
#include "agent/session.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/paths.h"
#include "agent/restore.h"
#include "runs/load.h"
#include "store/clock.h"

namespace agent {
namespace fs = std::filesystem;
namespace {

// Keeps the order of first appearance; a repeated text changes nothing.
void add_once(std::vector<std::string>& list, const std::string& text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

// An `original` without a value means the file did not exist before the change. `written` is left
// for checkpoint to fill in.
Checkpoint from_snapshot(tools::Snapshot snapshot, std::string rel) {
  return Checkpoint{.rel = std::move(rel),
                    .abs = std::move(snapshot.path),
                    .original = std::move(snapshot.original),
                    .too_large = false,
                    .created_dirs = std::move(snapshot.created_dirs)};
}

} // namespace

Session::Session(std::string id, types::AgentConfig config, std::string root, Sink sink)
    : id_(std::move(id)), config_(std::move(config)), root_(std::move(root)),
      sink_(std::move(sink)) {
  // Built from the members, since the constructor's parameters have been moved from by now.
  summary_ = types::AgentSessionSummary{.id = id_,
                                        .objective = config_.objective,
                                        .model = config_.model,
                                        .project_path = config_.project_path,
                                        .access = config_.access,
                                        .state = "running",
                                        .steps = 0,
                                        .tool_calls = 0,
                                        .started_at = runs::now(),
                                        .last_action = std::nullopt,
                                        .harness = config_.harness,
                                        .resumed_from = std::nullopt,
                                        .resumed_into = std::nullopt,
                                        .stage = "planned"};
}

std::shared_ptr<Session> Session::create(std::string id, types::AgentConfig config,
                                         std::string root, Sink sink) {
  return std::shared_ptr<Session>(
      new Session(std::move(id), std::move(config), std::move(root), std::move(sink)));
}

void Session::set_recorder(usage::Recorder value) {
  recorder.set(std::move(value));
}

// Call this before the first emit: the Create operation carries the configuration and summary but
// no events.
void Session::set_persister(runs::Persister value, std::optional<CarryOver> carry) {
  // Comes first because save does nothing while no persister is set.
  persister.set(std::move(value));
  types::AgentSessionSummary summary;
  std::vector<Checkpoint> held;
  {
    // The state is changed and copied under the lock but saved after it, as save may take mutex_
    // itself.
    std::lock_guard lock(mutex_);
    if (carry) {
      summary_.resumed_from = carry->from;
      for (auto& checkpoint : carry->checkpoints) {
        add_once(changed_files_, checkpoint.rel);
        checkpoints_.push_back(std::move(checkpoint));
      }
    }
    summary = summary_;
    held = checkpoints_;
  }
  save(runs::Op::Create{.config = config_, .summary = std::move(summary)});
  for (auto& checkpoint : held)
    save(runs::Op::AddCheckpoint{.run_id = id_, .checkpoint = std::move(checkpoint)});
}

// After a failed write the session counts as unsaved, and the next save first sends the whole run
// as held in memory, then its own operation. An event is in events_ before it gets here, so that
// whole already contains it and the store is given the same seq twice.
void Session::save(runs::Op op) {
  const auto* persist = persister.get();
  if (!persist) return;
  std::optional<std::size_t> seq;
  // Read now, because the operation is moved into the store further down.
  if (const auto* event = std::get_if<runs::Op::Event>(&op))
    seq = static_cast<std::size_t>(event->seq);
  std::string failure;
  {
    // Lets one operation through at a time, so a repair with the whole run cannot interleave with
    // another thread's write.
    std::lock_guard saving(save_mutex_);
    if (unsaved_) {
      runs::Op::Whole whole;
      {
        std::lock_guard lock(mutex_);
        whole = whole_locked();
      }
      // The last seq is noted before `whole` is moved away; with no events there is nothing to
      // mark.
      const std::optional<std::size_t> through =
          whole.events.empty() ? std::nullopt
                               : std::optional(static_cast<std::size_t>(whole.events.back().seq));
      // The store still refuses. unsaved_ stays true, so the next save tries again with everything
      // held by then.
      if (!persist->apply(std::move(whole))) return;
      unsaved_ = false;
      if (through) mark_stored(0, *through);
    }
    auto done = persist->apply(std::move(op));
    if (done) {
      if (seq) mark_stored(*seq, *seq);
      return;
    }
    unsaved_ = true;
    // The note is given once per session. It is an event itself and comes back through save, so
    // without this flag a store that keeps failing would make it recurse without end.
    if (noted_) return;
    noted_ = true;
    failure = std::move(done.error());
  }
  // Emitted after save_mutex_ is released, because emit calls save, which locks it again.
  emit(types::AgentEvent::Note{
      .text = fmt::format(
          "This run could not be saved ({}); it will be saved when the store is free again.",
          failure)});
}

// The caller holds mutex_. Only events still in memory are included; those before first_ were
// marked stored before they were dropped. With first_ at 40, the third held event gets seq 42.
runs::Op::Whole Session::whole_locked() const {
  runs::Op::Whole whole{
      .config = config_, .summary = summary_, .events = {}, .checkpoints = checkpoints_};
  whole.events.reserve(events_.size());
  for (std::size_t i = 0; i < events_.size(); ++i)
    whole.events.push_back(
        {.seq = static_cast<std::int64_t>(first_ + i), .record = events_[i].record});
  return whole;
}

// Both ends are inclusive and are clipped to what is held. With first_ at 100, a call for 0
// through 120 marks the entries at positions 0 to 20.
void Session::mark_stored(std::size_t from, std::size_t through) {
  const auto* persist = persister.get();
  std::lock_guard lock(mutex_);
  for (std::size_t seq = std::max(from, first_); seq <= through && seq - first_ < events_.size();
       ++seq)
    events_[seq - first_].stored = true;
  // Without a way to read them back, stored events stay held.
  if (!persist || !persist->pages) return;
  // Events leave from the front only and the loop stops at the first unstored one. That keeps the
  // held events contiguous, which the lookup by seq - first_ depends on.
  while (events_.size() > kHeldEvents && events_.front().stored) {
    events_.pop_front();
    ++first_;
  }
}

void Session::emit(types::AgentEvent event) {
  runs::Op::Event op{.run_id = id_};
  {
    std::lock_guard lock(mutex_);
    // After close nothing more is recorded, saved or sent, so the run's last state stays as the
    // exit found it.
    if (closing_) return;
    if (const auto* status = std::get_if<types::AgentEvent::Status>(&event)) {
      // A final state sticks: a later Status is dropped entirely and does not reach the store or
      // the sink. Other kinds of event are still accepted.
      if (runs::is_final(summary_.state)) return;
      summary_.state = status->state;
    } else if (const auto* call = std::get_if<types::AgentEvent::ToolCall>(&event)) {
      summary_.tool_calls += 1;
      summary_.last_action = fmt::format("{} {}", call->name, call->summary);
    } else if (const auto* done = std::get_if<types::AgentEvent::Done>(&event)) {
      summary_.steps = done->steps;
    }
    events_.push_back({.record = {.at = runs::now(), .event = event}, .stored = false});
    const auto& record = events_.back().record;
    // Counts dropped events too: with first_ at 40 and five events held after the push, the new
    // one has seq 44.
    op.seq = static_cast<std::int64_t>(first_ + events_.size() - 1);
    op.at = record.at;
    // The stage is assessed from the evidence and the state, so this event must be counted and the
    // state updated first.
    meter_.push(record);
    summary_.stage =
        runs::meter::MeterState::assess(meter_.evidence(), summary_.state, config_.harness).first;
    // Copied under the same lock, so the stored summary matches the event it travels with.
    op.summary = summary_;
  }
  // From here on mutex_ is free, so saving and the sink may call back into the session. The sink
  // hears of an event only after the attempt to save it.
  if (persister.get()) {
    op.event = event;
    save(std::move(op));
  }
  if (sink_) sink_(std::move(event));
}

types::AgentSessionSummary Session::summary() const {
  std::lock_guard lock(mutex_);
  return summary_;
}

// Neither emits nor saves; the count reaches the store with the next event's summary. A Done event
// replaces it with its own number.
void Session::set_steps(std::uint32_t steps) {
  std::lock_guard lock(mutex_);
  summary_.steps = steps;
}

// Everything of the view except the events, taken under one lock so the parts agree. `length`
// counts all events so far, including those no longer in memory.
Session::Outline Session::outline() const {
  std::lock_guard lock(mutex_);
  return Outline{.view = {.summary = summary_,
                          .events = {},
                          .changed_files = changed_files_,
                          .meter = runs::meter::MeterState::meter(meter_.evidence(), summary_.state,
                                                                  config_.harness)},
                 .length = first_ + events_.size()};
}

// Events that arrive after the outline was taken are cut off at its length, so the records seen do
// not run ahead of the summary.
Session::Outline Session::outline(const SeeEvent& see) const {
  auto outlined = outline();
  read_events(0, [&](std::size_t index, types::AgentEventRecord record) {
    if (index >= outlined.length) return false;
    see(std::move(record));
    return true;
  });
  return outlined;
}

types::AgentSession Session::snapshot() const {
  std::vector<types::AgentEventRecord> events;
  auto outlined =
      outline([&](types::AgentEventRecord record) { events.push_back(std::move(record)); });
  outlined.view.events = std::move(events);
  return std::move(outlined.view);
}

// The returned length is the position to pass as `from` next time. A `from` at or past the end
// gives no events and the current length.
EventTail Session::events_from(std::size_t from) const {
  std::vector<types::AgentEventRecord> events;
  auto tail = read_events(from, [&](std::size_t, types::AgentEventRecord record) {
    events.push_back(std::move(record));
    return true;
  });
  tail.events = std::move(events);
  return tail;
}

// Each turn copies up to a page under the lock, or reads a page from the store, and calls `each`
// with the lock free. Events added meanwhile are picked up too, until the end is reached or `each`
// returns false.
EventTail Session::read_events(std::size_t from, const EachEvent& each, std::size_t page) const {
  // A page of 0 would copy no held record, and the loop would never advance.
  page = std::max<std::size_t>(page, 1);
  const auto* persist = persister.get();
  std::size_t index = from;
  while (true) {
    std::vector<types::AgentEventRecord> held;
    std::size_t held_from = 0;
    {
      std::lock_guard lock(mutex_);
      held_from = first_;
      const std::size_t end = first_ + events_.size();
      if (index >= end) return EventTail{.state = summary_.state, .events = {}, .length = end};
      // When the position lies before first_, `held` stays empty and the turn goes to the store
      // instead.
      if (index >= first_)
        for (std::size_t seq = index; seq < end && held.size() < page; ++seq)
          held.push_back(events_[seq - first_].record);
    }
    // The length is the position of the refused record, so a later read from there gets it again.
    auto stop = [&](std::size_t at) {
      std::lock_guard lock(mutex_);
      return EventTail{.state = summary_.state, .events = {}, .length = at};
    };
    // The request ends where memory begins: at position 100 with first_ at 500 and a page of 200,
    // it asks for 200 rows; at position 450 it asks for 50.
    if (index < held_from) {
      // Only stored records are let go of, and only with `pages` set, so
      // `persist` is there.
      auto stored =
          persist->pages(id_, static_cast<std::int64_t>(index),
                         static_cast<std::int64_t>(held_from), std::min(page, held_from - index));
      for (auto& [seq, record] : stored.records)
        if (!each(static_cast<std::size_t>(seq), std::move(record)))
          return stop(static_cast<std::size_t>(seq));
      // No row at all: the rows the store lost.
      index = stored.next > static_cast<std::int64_t>(index) ? static_cast<std::size_t>(stored.next)
                                                             : held_from;
      // first_ may have moved during the read, so the next turn looks again under the lock before
      // choosing between store and memory.
      continue;
    }
    for (auto& record : held) {
      if (!each(index, std::move(record))) return stop(index);
      ++index;
    }
  }
}

// Blocks the calling thread until there is an answer. A stop, a close or a promise dropped without
// an answer all count as a refusal.
bool Session::request_approval(std::string tool, types::Json args, std::string preview) {
  const std::string approval_id = store::new_uuid();
  std::future<bool> answer;
  {
    std::lock_guard lock(mutex_);
    // Tested under mutex_, while halt sets the flag before it takes that lock. So either the flag
    // is seen here or halt finds the entry and answers it; a request cannot slip in between and
    // wait forever.
    if (stop_requested.load()) return false;
    Pending pending{.tool = tool, .preview = preview, .since = runs::now(), .reply = {}};
    answer = pending.reply.get_future();
    // Registered before the request is emitted, so an answer sent straight from the sink finds it.
    pending_.emplace(approval_id, std::move(pending));
  }
  emit(types::AgentEvent::ApprovalRequest{.approval_id = approval_id,
                                          .tool = std::move(tool),
                                          .args = std::move(args),
                                          .preview = std::move(preview)});
  emit(types::AgentEvent::Status{.state = "waiting_approval"});
  bool allowed = false;
  try {
    allowed = answer.get();
  } catch (const std::future_error&) {
    allowed = false; // dropped without an answer
  }
  emit(types::AgentEvent::ApprovalResolved{.approval_id = approval_id, .allowed = allowed});
  // After a stop the run must not be announced as running again.
  if (!stop_requested.load()) emit(types::AgentEvent::Status{.state = "running"});
  return allowed;
}

// The entry leaves the map under the lock, so of two answers to one id only the first gets the
// promise and the second gets the error. The value is set after the lock is released.
std::expected<void, std::string> Session::approve(std::string_view approval_id, bool allowed) {
  std::optional<Pending> entry;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(std::string(approval_id));
    if (it == pending_.end())
      return std::unexpected(
          std::string("No pending approval with that id (it may already be resolved)."));
    entry.emplace(std::move(it->second));
    pending_.erase(it);
  }
  entry->reply.set_value(allowed);
  return {};
}

// The pending approvals are refused first, then the state is announced. close skips the
// announcement, since emit ignores events once closing_ is set.
void Session::stop() {
  halt(false);
  emit(types::AgentEvent::Status{.state = "stopped"});
}

void Session::close() {
  halt(true);
}

bool Session::closing() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

void Session::halt(bool closing) {
  stop_requested.store(true);
  std::map<std::string, Pending> taken;
  {
    std::lock_guard lock(mutex_);
    if (closing) closing_ = true;
    // Swapping the whole map out means approve can no longer find these entries, so no promise is
    // answered twice.
    taken.swap(pending_);
  }
  for (auto& [id, entry] : taken)
    entry.reply.set_value(false);
}

std::vector<PendingInfo> Session::pending_info() const {
  std::vector<PendingInfo> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : pending_)
      out.push_back({.id = id, .tool = entry.tool, .preview = entry.preview, .since = entry.since});
  }
  // The map is ordered by random ids, so the list is sorted by age, oldest first.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.since < b.since; });
  return out;
}

// The caller holds mutex_ and must not keep the pointer past it, since a later push_back or swap
// would invalidate it.
Checkpoint* Session::find_checkpoint_locked(const fs::path& abs) {
  auto held = std::find_if(checkpoints_.begin(), checkpoints_.end(),
                           [&](const Checkpoint& c) { return paths::same(c.abs, abs); });
  return held == checkpoints_.end() ? nullptr : &*held;
}

// Sends the original to the store without adding it to checkpoints_. True means a row was sent,
// which drop_precheckpoint can take back; false means there is no persister or the file already
// has a checkpoint.
bool Session::precheckpoint(const tools::Snapshot& snapshot, std::string rel) {
  if (!persister.get()) return false;
  {
    std::lock_guard lock(mutex_);
    if (find_checkpoint_locked(snapshot.path)) return false;
  }
  save(runs::Op::AddCheckpoint{.run_id = id_,
                               .checkpoint = from_snapshot(snapshot, std::move(rel))});
  return true;
}

// The first original of a file is kept. If a run turns "a" into "b" and then "c", the checkpoint
// still holds "a" and only `written` follows the second change, so an undo leads back to "a".
bool Session::checkpoint(tools::Snapshot snapshot, std::string rel,
                         std::optional<types::Written> written) {
  // Worked out before the snapshot is moved; it tells whether this change created the file.
  const bool is_new = !snapshot.original.has_value();
  std::optional<Checkpoint> copy;
  {
    std::lock_guard lock(mutex_);
    add_once(changed_files_, rel);
    if (Checkpoint* held = find_checkpoint_locked(snapshot.path)) {
      held->written = std::move(written);
      return is_new;
    }
    checkpoints_.push_back(from_snapshot(std::move(snapshot), std::move(rel)));
    checkpoints_.back().written = std::move(written);
    if (persister.get()) copy = checkpoints_.back();
  }
  if (copy) save(runs::Op::AddCheckpoint{.run_id = id_, .checkpoint = std::move(*copy)});
  return is_new;
}

// Touches the store only; a checkpoint held in memory for the path stays.
void Session::drop_precheckpoint(const fs::path& abs) {
  save(runs::Op::DropCheckpoint{.run_id = id_, .paths = {paths::text(abs)}});
}

std::vector<Checkpoint> Session::checkpoints() const {
  std::lock_guard lock(mutex_);
  return checkpoints_;
}

types::UndoReport Session::undo_all() {
  return undo(Guard::None).report;
}

// The checkpoints are taken out under the lock, so two undos cannot restore the same ones, and the
// files are restored with the lock free. Those that restore_checkpoints hands back as kept are put
// back for a later try.
Session::Undone Session::undo(Guard guard) {
  std::vector<Checkpoint> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(checkpoints_);
  }
  // Collected before `taken` is moved into the restore, to work out afterwards which rows may go.
  std::vector<fs::path> taken_paths;
  for (const auto& c : taken)
    taken_paths.push_back(c.abs);
  auto [report, kept, changed] = restore_checkpoints(std::move(taken), guard);
  std::vector<std::string> dropped;
  // The rows to drop are those taken but not kept: of three taken with one kept, two are dropped.
  for (const auto& path : taken_paths)
    if (std::none_of(kept.begin(), kept.end(),
                     [&](const Checkpoint& c) { return paths::same(c.abs, path); }))
      dropped.push_back(paths::text(path));
  save(runs::Op::DropCheckpoint{.run_id = id_, .paths = std::move(dropped)});
  {
    std::lock_guard lock(mutex_);
    for (auto& c : kept)
      checkpoints_.push_back(std::move(c));
    if (!report.restored.empty() || !report.deleted.empty()) changed_files_.clear();
  }
  // Must come before the report is moved into the result.
  if (auto note = undo_note(report)) emit(types::AgentEvent::Note{.text = std::move(*note)});
  return {.report = std::move(report), .changed = std::move(changed)};
}

// The next run carries the checkpoints from here on, so they are cleared in memory and in the
// store, and an undo on this session finds none.
void Session::hand_over(const std::string& into) {
  {
    std::lock_guard lock(mutex_);
    summary_.resumed_into = into;
    checkpoints_.clear();
  }
  save(runs::Op::ClearCheckpoints{.run_id = id_, .into = into});
}

// The reference is overwritten with this run's id whatever the caller put there. Without a
// recorder the usage is dropped.
void Session::record_usage(usage::NewUsage usage) {
  usage.ref = id_;
  if (const auto* record = recorder.get()) (*record)(std::move(usage));
}

void Session::allow_web_host(std::string host) {
  std::lock_guard lock(web_mutex_);
  web_hosts_.insert(std::move(host));
}

// Compares the host as it was stored, so callers must use the same spelling for both calls.
bool Session::web_host_allowed(std::string_view host) const {
  std::lock_guard lock(web_mutex_);
  return web_hosts_.contains(host);
}

void Session::set_pending_image(std::optional<std::string> image) {
  std::lock_guard lock(image_mutex_);
  pending_image_ = std::move(image);
}

// Taking the image also clears it, so each one is handed out once; a newer image set before that
// replaces the older.
std::optional<std::string> Session::take_pending_image() {
  std::lock_guard lock(image_mutex_);
  return std::exchange(pending_image_, std::nullopt);
}

} // namespace agent
