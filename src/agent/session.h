// One live agent run (`Session`): the single place where its progress is
// recorded. Every event passes through `emit`, which updates the summary and
// the progress stage, hands the event to the run store and forwards it to the
// run's watcher.
//
// A session holds its newest 2,000 events and every event the store does not
// have yet; `read_events` gives the whole log, the stored ones read back from
// the store followed by the held ones. When a save fails the run gets a note
// once, and each later save first writes the whole run as the session holds
// it, until one succeeds.
//
// A session is shared by handle between its task, the command handlers and
// the readers. The state lock guards the summary, the events, the changed
// files, the checkpoints, the meter and the open approvals; it is never held
// while persisting, forwarding, waiting for an answer or touching files.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/ext.h"
#include "agent/restore.h"
#include "agent/view.h"
#include "images/target.h"
#include "llm/target.h"
#include "runs/meter.h"
#include "runs/store.h"
#include "types/agent_session.h"
#include "usage/record.h"

namespace preview {
class State;
}
namespace library::agent {
class AgentTool;
}
namespace library::mcp_server {
struct Launch;
}

namespace agent {

using Checkpoint = types::Checkpoint;

namespace tools {
// A file's state before a tool writes it.
struct Snapshot {
  std::filesystem::path path;                      // absolute, inside the run folder
  std::vector<std::filesystem::path> created_dirs; // outermost first
  std::optional<std::vector<std::byte>> original;  // absent for a new file
};
} // namespace tools

// A slot that keeps the first value set; readable from any thread.
template <class T> class WriteOnce {
public:
  // False, dropping `value`, when a value is set already.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }
  // The value, or nullptr while unset.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

private:
  std::mutex mutex_;
  std::atomic<bool> ready_ = false;
  std::optional<T> value_;
};

// The model a busy run moves to, its back end, and the note saying why.
struct ModelSwitch {
  std::string model;
  llm::Backend backend;
  std::string note;
};
// Given the models that answered busy, the next one to try, or nothing.
using Switcher = std::function<std::optional<ModelSwitch>(const std::vector<std::string>&)>;

// The image back end of a run and the image model's name.
struct ImageTarget {
  images::Target target;
  std::string model;
};

// The listing copy of one open approval.
struct PendingInfo {
  std::string id;
  std::string tool;
  std::string preview;
  std::string since; // RFC 3339
};

// Events a session holds in memory once the store has them.
inline constexpr std::size_t kHeldEvents = 2000;

class Session : public std::enable_shared_from_this<Session> {
public:
  using Sink = std::function<void(types::AgentEvent)>;

  // The run this one continues, with that run's checkpoints.
  struct CarryOver {
    std::string from;
    std::vector<Checkpoint> checkpoints;
  };

  // A new session: state "running", stage "planned", started now; in no
  // registry and without a persister.
  static std::shared_ptr<Session> create(std::string id, types::AgentConfig config,
                                         std::string root, Sink sink);

  const std::string& id() const { return id_; }
  const types::AgentConfig& config() const { return config_; }
  const std::string& root() const { return root_; }

  void set_recorder(usage::Recorder recorder);
  // Keeps the first persister; then applies the carry-over and saves the run
  // row followed by every checkpoint held.
  void set_persister(runs::Persister persister, std::optional<CarryOver> carry = std::nullopt);
  // Hands the op to the persister, or drops it when there is none. While
  // the run is unsaved the whole run is written first, and the op is left to
  // a later whole write when that fails.
  void save(runs::Op op);

  // Records one event. A status event after a final state is discarded.
  void emit(types::AgentEvent event);
  types::AgentSessionSummary summary() const;
  // The step being worked on, shown in the summary.
  void set_steps(std::uint32_t steps);
  // The view without its events, and how many events the run had recorded
  // then: both of one moment.
  struct Outline {
    types::AgentSession view;
    std::size_t length = 0;
  };
  Outline outline() const;
  // The outline, once `see` has seen every record it counts, in order (read
  // by `read_events`).
  Outline outline(const SeeEvent& see) const;
  // The outline with its events, read by `read_events`.
  types::AgentSession snapshot() const;
  // The run's state, its event records from index `from` on, and how many
  // it has recorded: a read that copies only the new entries.
  EventTail events_from(std::size_t from) const;
  // The run's event reader: calls `each` for every record from index `from`
  // on, in order, `page` records at a time (no page is read under the state
  // lock while `each` runs). A stored row that cannot be read leaves its
  // index out. Returns the state and the index where the read ended (the
  // number of records when it read to the end), with no events.
  EventTail read_events(std::size_t from, const EachEvent& each,
                        std::size_t page = kEventPage) const;

  // Blocks until the approval is answered (false when denied, stopped or
  // dropped). Refused at once after stop().
  bool request_approval(std::string tool, types::Json args, std::string preview);
  std::expected<void, std::string> approve(std::string_view approval_id, bool allowed);
  // Sets the stop flag, denies every open approval, emits status "stopped".
  void stop();
  // For the program's exit: ends the run like stop() but records nothing
  // more, so that the stored run stays cut off (marked at the next start).
  void close();
  bool closing() const;
  // Oldest first.
  std::vector<PendingInfo> pending_info() const;

  // Stores the earlier content before a write; false when there is no
  // persister or the file has a checkpoint already. Memory is not changed.
  bool precheckpoint(const tools::Snapshot& snapshot, std::string rel);
  // Marks the file changed and keeps its first checkpoint, with what this
  // write left (`written_state` after it); true for a new file.
  bool checkpoint(tools::Snapshot snapshot, std::string rel,
                  std::optional<types::Written> written = std::nullopt);
  // Forgets a stored precheckpoint whose write did not happen.
  void drop_precheckpoint(const std::filesystem::path& abs);
  std::vector<Checkpoint> checkpoints() const;
  // Puts every changed file back from the checkpoints (whatever the state).
  types::UndoReport undo_all();
  // The same, guarded as `restore_checkpoints` is: also the `rel` paths left
  // because they changed since the run wrote them.
  struct Undone {
    types::UndoReport report;
    std::vector<std::string> changed;
  };
  Undone undo(Guard guard);
  // The run was continued by the run `into`, which took its checkpoints:
  // names it in the summary, gives up every checkpoint and tells the store.
  void hand_over(const std::string& into);

  void record_usage(usage::NewUsage usage);

  void allow_web_host(std::string host);
  bool web_host_allowed(std::string_view host) const;
  void set_pending_image(std::optional<std::string> image);
  std::optional<std::string> take_pending_image();

  std::atomic<bool> stop_requested = false;
  // Set by the run's task as its very last step.
  std::atomic<bool> finished = false;

  WriteOnce<usage::Recorder> recorder;
  WriteOnce<runs::Persister> persister;
  WriteOnce<std::uint64_t> context_window;
  WriteOnce<std::shared_ptr<preview::State>> preview;
  WriteOnce<Switcher> switcher;
  WriteOnce<ImageTarget> image_target;
  // Built-in runs with library collections; used by the run's task only.
  WriteOnce<std::shared_ptr<library::agent::AgentTool>> library_tool;
  // External runs with library collections: how their harness starts the
  // library tool server.
  WriteOnce<std::shared_ptr<const library::mcp_server::Launch>> library_launch;
  WriteOnce<ext::Ext> ext;

private:
  Session(std::string id, types::AgentConfig config, std::string root, Sink sink);

  struct Pending {
    std::string tool;
    std::string preview;
    std::string since;
    std::promise<bool> reply;
  };
  struct Held {
    types::AgentEventRecord record;
    bool stored = false;
  };
  Checkpoint* find_checkpoint_locked(const std::filesystem::path& abs);
  void halt(bool closing);
  // Marks the held events of seq `from` to `through` stored and lets go of
  // the oldest stored ones beyond `kHeldEvents`.
  void mark_stored(std::size_t from, std::size_t through);
  runs::Op::Whole whole_locked() const;

  const std::string id_;
  const types::AgentConfig config_;
  const std::string root_;
  const Sink sink_;

  mutable std::mutex mutex_;
  types::AgentSessionSummary summary_;
  std::deque<Held> events_; // from index `first_` on
  std::size_t first_ = 0;   // every record before it is stored
  std::vector<std::string> changed_files_;
  std::vector<Checkpoint> checkpoints_;
  runs::meter::MeterState meter_;
  std::map<std::string, Pending> pending_;
  bool closing_ = false; // close() was called: later events are dropped

  // Serialises the saves of this session, so that a whole write and the ops
  // after it reach the store in order. Never taken under `mutex_`.
  std::mutex save_mutex_;
  bool unsaved_ = false; // a save failed and no whole write succeeded since
  bool noted_ = false;   // the run has its note about it

  mutable std::mutex web_mutex_;
  std::set<std::string, std::less<>> web_hosts_;
  std::mutex image_mutex_;
  std::optional<std::string> pending_image_;
};

} // namespace agent
