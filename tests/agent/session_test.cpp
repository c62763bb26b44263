/*
 * Drives agent::Session and agent::Registry directly, with no model and no tool loop, and checks
 * what they keep against what they pass on. A session built by make() stores its ops and forwards
 * its events into one Recorder, which the tests compare with snapshot() and summary(). The
 * approval tests ask from separate threads, because request_approval() blocks until approve() or
 * stop() settles it. The undo tests write real files in a temporary folder, since restoring
 * depends on what is on disk at that moment.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include "agent/registry.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using types::AgentEvent;

// What a session stored and forwarded, recorded as it arrived.
struct Recorder {
  // Guards both vectors, because ops and events also arrive from the threads that wait for an
  // approval. It is not recursive: a test that holds it must not make the session emit anything on
  // the same thread.
  std::mutex mutex;
  std::vector<runs::Op> ops;
  std::vector<AgentEvent> forwarded;

  // The returned function keeps a bare pointer to this Recorder, as sink() does, so the Recorder
  // must outlive the session. The tests declare it first for that reason.
  runs::Persister persister() {
    return [this](runs::Op op) {
      std::lock_guard lock(mutex);
      ops.push_back(std::move(op));
    };
  }
  agent::Session::Sink sink() {
    return [this](AgentEvent event) {
      std::lock_guard lock(mutex);
      forwarded.push_back(std::move(event));
    };
  }
  // Reduces each op to a short word so that a whole history fits one comparison. The visitor names
  // four kinds and treats whatever is left as "clear", so a new kind of op would show up under
  // that word until it gets a branch.
  std::vector<std::string> op_kinds() {
    std::lock_guard lock(mutex);
    std::vector<std::string> kinds;
    for (const auto& op : ops)
      kinds.push_back(std::visit(
          [](const auto& o) -> std::string {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, runs::Op::Create>) return "create";
            if constexpr (std::is_same_v<T, runs::Op::Event>) return "event";
            if constexpr (std::is_same_v<T, runs::Op::AddCheckpoint>)
              return "add:" + o.checkpoint.rel;
            if constexpr (std::is_same_v<T, runs::Op::DropCheckpoint>) return "drop";
            return "clear";
          },
          op));
    return kinds;
  }
};

types::AgentConfig config(std::string objective = "fix it") {
  return {.project_path = "/p", .model = "m", .objective = std::move(objective)};
}

// The persister is attached before the session is handed out, so "create" is the first recorded op
// and event n is found at ops[n + 1].
std::shared_ptr<agent::Session> make(Recorder& recorder, std::string id = "run-1") {
  auto session = agent::Session::create(std::move(id), config(), "/p", recorder.sink());
  session->set_persister(recorder.persister());
  return session;
}

std::vector<std::byte> bytes(std::string_view text) {
  auto data = reinterpret_cast<const std::byte*>(text.data());
  return {data, data + text.size()};
}

// After "done", a later "running" and the one that stop() would bring are dropped from the log,
// the store and the sink alike. A note is not a status and still gets through, which leaves two
// events.
TEST(Session, NothingFollowsAFinalStatus) {
  Recorder recorder;
  auto session = make(recorder);
  EXPECT_EQ(session->summary().state, "running");
  EXPECT_TRUE(session->summary().started_at.ends_with("+00:00"));
  session->emit(AgentEvent::Status{.state = "done"});
  session->emit(AgentEvent::Status{.state = "running"});
  session->stop();
  session->emit(AgentEvent::Note{.text = "after"});
  auto snapshot = session->snapshot();
  EXPECT_EQ(snapshot.summary.state, "done");
  ASSERT_EQ(snapshot.events.size(), 2u);
  EXPECT_EQ(snapshot.events[1].event, AgentEvent(AgentEvent::Note{.text = "after"}));
  EXPECT_EQ(recorder.op_kinds(), (std::vector<std::string>{"create", "event", "event"}));
  EXPECT_EQ(recorder.forwarded, (std::vector<AgentEvent>{AgentEvent::Status{.state = "done"},
                                                         AgentEvent::Note{.text = "after"}}));
  // The flag is set even though the run had already ended and its state stays "done".
  EXPECT_TRUE(session->stop_requested);
}

TEST(Session, SummaryFollowsToolCallsAndDone) {
  Recorder recorder;
  auto session = make(recorder);
  session->emit(AgentEvent::ToolCall{.call_id = "1", .name = "read_file", .summary = ""});
  session->emit(AgentEvent::ToolCall{.call_id = "2", .name = "write_file", .summary = "a.txt"});
  // Tool calls do not count as steps; the number is taken from the Done event, here 3 steps
  // against 2 calls.
  EXPECT_EQ(session->summary().steps, 0u);
  session->emit(AgentEvent::Done{.summary = "ok", .steps = 3});
  auto summary = session->summary();
  EXPECT_EQ(summary.tool_calls, 2u);
  EXPECT_EQ(summary.last_action, "write_file a.txt");
  EXPECT_EQ(summary.steps, 3u);
  // Taken only now, after the last call that makes the session store something, as the persister
  // locks the same mutex.
  std::lock_guard lock(recorder.mutex);
  const auto& first = std::get<runs::Op::Event>(recorder.ops[1]);
  const auto& last = std::get<runs::Op::Event>(recorder.ops[3]);
  EXPECT_EQ(first.seq, 0);
  // Each stored event carries the summary as it stood at that moment, so the first still names
  // read_file. The trailing space is the separator before an empty tool summary.
  EXPECT_EQ(first.summary.last_action, "read_file ");
  EXPECT_EQ(last.seq, 2);
  EXPECT_EQ(last.summary.steps, 3u);
}

TEST(Session, StopAnswersEveryWaitingApprovalWithNo) {
  Recorder recorder;
  auto session = make(recorder);
  std::vector<std::thread> waiting;
  // Both start as true so that a false can only come from the session. Each thread writes its own
  // element, and they are read only after the joins.
  bool answers[2] = {true, true};
  for (int i = 0; i < 2; ++i)
    waiting.emplace_back([&, i] {
      answers[i] = session->request_approval("write_file", {{"path", "a"}}, "diff");
    });
  // Waits at most 500 × 10 ms = 5 seconds for both threads to register. Stopping earlier would
  // test the refusal of new requests instead of the release of waiting ones.
  for (int i = 0; i < 500 && session->pending_info().size() < 2; ++i)
    std::this_thread::sleep_for(10ms);
  auto pending = session->pending_info();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_LE(pending[0].since, pending[1].since);
  EXPECT_EQ(session->summary().state, "waiting_approval");
  session->stop();
  for (auto& t : waiting)
    t.join();
  EXPECT_FALSE(answers[0]);
  EXPECT_FALSE(answers[1]);
  EXPECT_TRUE(session->pending_info().empty());
  // An answer that arrives after the stop gets an error and cannot turn the refusal into a yes.
  EXPECT_EQ(session->approve(pending[0].id, true).error(),
            "No pending approval with that id (it may already be resolved).");
  // Runs on the test's own thread, so it would hang here if a stopped session still waited for an
  // answer.
  EXPECT_FALSE(session->request_approval("shell", {}, "ls"));

  int resolved = 0;
  bool stopped = false;
  for (const auto& record : session->snapshot().events) {
    if (auto* r = std::get_if<AgentEvent::ApprovalResolved>(&record.event)) {
      EXPECT_FALSE(r->allowed);
      ++resolved;
    }
    if (auto* s = std::get_if<AgentEvent::Status>(&record.event)) {
      // The session must go from waiting straight to "stopped". Settling the first of two
      // approvals must not announce "running" in between.
      EXPECT_NE(s->state, "running") << "a status after the approvals were asked";
      stopped = stopped || s->state == "stopped";
    }
  }
  // Two, not three: the request made after the stop was refused without leaving an event.
  EXPECT_EQ(resolved, 2);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(session->summary().state, "stopped");
}

TEST(Session, AnAnswerWakesTheRequestOnce) {
  Recorder recorder;
  auto session = make(recorder);
  bool answer = false;
  std::thread asking([&] { answer = session->request_approval("shell", {}, "ls"); });
  for (int i = 0; i < 500 && session->pending_info().empty(); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(session->pending_info().size(), 1u);
  const std::string id = session->pending_info()[0].id;
  ASSERT_TRUE(session->approve(id, true));
  asking.join();
  EXPECT_TRUE(answer);
  // The id is used up by the first answer, so a second one fails instead of being kept for a later
  // request.
  EXPECT_FALSE(session->approve(id, true));
  EXPECT_EQ(session->summary().state, "running");
  auto events = session->snapshot().events;
  ASSERT_EQ(events.size(), 4u);
  // The answer is the third of four events: two come from asking and one follows once the request
  // is settled.
  EXPECT_EQ(events[2].event,
            AgentEvent(AgentEvent::ApprovalResolved{.approval_id = id, .allowed = true}));
}

TEST(Session, OnlyTheFirstWriteOfAFileKeepsItsContent) {
  Recorder recorder;
  auto bare = agent::Session::create("r", config(), "/p", nullptr);
  // Without a persister there is nowhere to store a copy ahead of the write, so precheckpoint()
  // reports false, while checkpoint() still works in memory.
  EXPECT_FALSE(bare->precheckpoint({.path = "/p/a"}, "a"));
  EXPECT_TRUE(bare->checkpoint({.path = "/p/new"}, "new"));

  auto session = make(recorder);
  EXPECT_TRUE(session->precheckpoint({.path = "/p/a", .original = bytes("one")}, "a"));
  // The early copy goes to the store only. The file does not count as changed until checkpoint()
  // confirms the write.
  EXPECT_TRUE(session->checkpoints().empty());
  EXPECT_FALSE(session->checkpoint({.path = "/p/a", .original = bytes("one")}, "a"));
  // The same file in another spelling: "/p//a/" is matched with "/p/a", so "one" stays the content
  // that an undo would bring back.
  EXPECT_FALSE(session->checkpoint({.path = "/p//a/", .original = bytes("two")}, "a"));
  EXPECT_FALSE(session->precheckpoint({.path = "/p/a", .original = bytes("two")}, "a"));
  auto checkpoints = session->checkpoints();
  ASSERT_EQ(checkpoints.size(), 1u);
  EXPECT_EQ(checkpoints[0].original, bytes("one"));
  EXPECT_EQ(session->snapshot().changed_files, (std::vector<std::string>{"a"}));
  // Four calls store only two adds, one ahead of the first write and one after it; the repeats
  // store nothing.
  EXPECT_EQ(recorder.op_kinds(), (std::vector<std::string>{"create", "add:a", "add:a"}));
}

TEST(Session, APersisterCarriesTheEarlierRunsCheckpoints) {
  Recorder first, second;
  auto session = agent::Session::create("r2", config(), "/p", nullptr);
  // Two entries share the name "a" but lie at different paths, as "/p/sub/../a2" is "/p/a2". All
  // three are stored, while the list of changed files shows each name once.
  std::vector<agent::Checkpoint> carried = {{.rel = "a", .abs = "/p/a"},
                                            {.rel = "b", .abs = "/p/b"},
                                            {.rel = "a", .abs = "/p/sub/../a2"}};
  session->set_persister(first.persister(), agent::Session::CarryOver{"r1", carried});
  EXPECT_EQ(first.op_kinds(), (std::vector<std::string>{"create", "add:a", "add:b", "add:a"}));
  EXPECT_EQ(session->summary().resumed_from, "r1");
  EXPECT_EQ(session->snapshot().changed_files, (std::vector<std::string>{"a", "b"}));
  session->set_persister(second.persister());
  EXPECT_TRUE(second.op_kinds().empty());
  // The first persister stays in place. The second call brings it from 4 ops to 8 and passes
  // nothing to the new one.
  EXPECT_EQ(first.op_kinds().size(), 8u);
}

TEST(Session, SlotsAndWebHosts) {
  auto session = agent::Session::create("r", config(), "/p", nullptr);
  std::vector<std::string> refs;
  // The first recorder set is the one that stays, as with context_window below. The session also
  // puts its own id into the usage, which is where the "r" in "first:r" comes from.
  session->set_recorder([&](usage::NewUsage u) { refs.push_back("first:" + u.ref); });
  session->set_recorder([&](usage::NewUsage u) { refs.push_back("second:" + u.ref); });
  session->record_usage({.model = "m"});
  EXPECT_EQ(refs, (std::vector<std::string>{"first:r"}));
  EXPECT_FALSE(session->context_window.get());
  session->context_window.set(8192);
  session->context_window.set(4096);
  EXPECT_EQ(*session->context_window.get(), 8192u);

  session->allow_web_host("example.com");
  EXPECT_TRUE(session->web_host_allowed("example.com"));
  // A host is matched as a whole and by exact case, so allowing one name opens neither its
  // subdomains nor its parent.
  for (const char* host : {"Example.com", "www.example.com", "com"})
    EXPECT_FALSE(session->web_host_allowed(host)) << host;
  session->set_pending_image("aGk=");
  EXPECT_EQ(session->take_pending_image(), "aGk=");
  // Taking the image also clears it, so the same picture cannot be handed over twice.
  EXPECT_FALSE(session->take_pending_image());
}

TEST(Session, UndoAllPutsFilesBackAndKeepsWhatFailed) {
  support::TempDir dir{"corvanthis-undo"};
  // Resolves any symbolic links in the temporary path, so that the root and the file paths built
  // from it agree with what the file system reports.
  const fs::path root = fs::canonical(dir.path());
  support::write_file(root / "f.txt", "before");
  Recorder recorder;
  auto session = agent::Session::create("r", config(), root.string(), recorder.sink());
  session->set_persister(recorder.persister());
  session->checkpoint({.path = root / "f.txt", .original = bytes("before")}, "f.txt");
  // No original content means the run created this file, so undoing deletes it. The folders listed
  // in created_dirs go as well, which is why "sub" must be gone afterwards.
  session->checkpoint({.path = root / "sub/new.txt", .created_dirs = {root / "sub"}},
                      "sub/new.txt");
  // The folder "gone" is never created, so this restore has to fail. It shows that one error does
  // not hold up the other files and that its checkpoint is kept for another try.
  session->checkpoint({.path = root / "gone/x", .original = bytes("x")}, "gone/x");
  support::write_file(root / "f.txt", "after");
  support::write_file(root / "sub/new.txt", "created");

  auto report = session->undo_all();
  EXPECT_EQ(report.restored, (std::vector<std::string>{"f.txt"}));
  EXPECT_EQ(report.deleted, (std::vector<std::string>{"sub/new.txt"}));
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_TRUE(report.errors[0].starts_with("gone/x: ")) << report.errors[0];
  EXPECT_EQ(support::read_file(root / "f.txt"), "before");
  EXPECT_FALSE(fs::exists(root / "sub"));
  EXPECT_TRUE(session->snapshot().changed_files.empty());
  ASSERT_EQ(session->checkpoints().size(), 1u);
  EXPECT_EQ(session->checkpoints()[0].rel, "gone/x");
  EXPECT_EQ(session->snapshot().events.back().event,
            AgentEvent(AgentEvent::Note{.text = "Undo: restored 1 file, deleted 1, 1 error."}));
  std::lock_guard lock(recorder.mutex);
  // The closing note is stored last, so the drop is the op before it. Its two paths are the files
  // that were put back or deleted, not the one that failed.
  const auto& drop = std::get<runs::Op::DropCheckpoint>(recorder.ops[recorder.ops.size() - 2]);
  EXPECT_EQ(drop.paths.size(), 2u);
}

// A guarded undo puts back only what still holds the run's last write; a
// file changed since (even to the same size), gone, no longer regular, or
// never read after the write keeps its checkpoint.
TEST(Session, GuardedUndoLeavesWhatChangedSince) {
  support::TempDir dir{"corvanthis-guarded"};
  const fs::path root = fs::canonical(dir.path());
  auto session = agent::Session::create("r", config(), root.string(), nullptr);
  struct Case {
    const char* rel;
    const char* left; // what the run's write left
    const char* now;  // the file at undo time; nullptr: removed
    bool restored;
  };
  const std::vector<Case> cases = {
      {"same.txt", "run", "run", true},       {"edited.txt", "run", "run, then mine", false},
      {"same-size.txt", "run", "RUN", false}, {"gone.txt", "run", nullptr, false},
      {"fifo.txt", "run", nullptr, false},    {"unread.txt", "run", "run", false}};
  for (const auto& c : cases) {
    support::write_file(root / c.rel, c.left);
    auto written = agent::written_state(root, root / c.rel);
    ASSERT_TRUE(written);
    // The state is taken right after the write and kept with the checkpoint; the guarded undo
    // compares the file with it. Passing nothing for unread.txt leaves nothing to compare, so even
    // an unchanged file is left alone.
    session->checkpoint({.path = root / c.rel, .original = bytes("before")}, c.rel,
                        std::string_view(c.rel) == "unread.txt" ? std::nullopt : written);
    if (c.now)
      support::write_file(root / c.rel, c.now);
    else
      fs::remove(root / c.rel);
  }
  // The loop has just removed fifo.txt, which frees the name. Opening a FIFO to read normally
  // blocks until a writer appears, so written_state() must turn it away by its type.
  ASSERT_EQ(::mkfifo((root / "fifo.txt").c_str(), 0600), 0);
  EXPECT_FALSE(agent::written_state(root, root / "fifo.txt"));

  auto [report, changed] = session->undo(agent::Guard::Unchanged);
  EXPECT_EQ(report.restored, (std::vector<std::string>{"same.txt"}));
  // Undo works from the newest checkpoint back to the oldest, so the names come in the reverse of
  // the order in cases.
  EXPECT_EQ(changed, (std::vector<std::string>{"unread.txt", "fifo.txt", "gone.txt",
                                               "same-size.txt", "edited.txt"}));
  EXPECT_EQ(report.errors, (std::vector<std::string>{
                               "unread.txt: it changed after the run wrote it, left alone",
                               "fifo.txt: it is not a regular file now, left alone",
                               "gone.txt: it changed after the run wrote it, left alone",
                               "same-size.txt: it changed after the run wrote it, left alone",
                               "edited.txt: it changed after the run wrote it, left alone"}));
  for (const auto& c : cases) {
    if (c.now && std::string_view(c.rel) != "same.txt") {
      EXPECT_EQ(support::read_file(root / c.rel), c.now) << c.rel;
    }
  }
  EXPECT_EQ(support::read_file(root / "same.txt"), "before");
  // Six checkpoints less the one restored. The unguarded undo then restores four of these five,
  // and fifo.txt, where a FIFO now stands, is not among them.
  EXPECT_EQ(session->checkpoints().size(), 5u);
  // The user's own undo is not guarded.
  EXPECT_EQ(session->undo_all().restored,
            (std::vector<std::string>{"unread.txt", "gone.txt", "same-size.txt", "edited.txt"}));
}

TEST(Registry, LooksUpListsAndReplaces) {
  agent::Registry registry;
  EXPECT_EQ(registry.get("nope").error(), "No agent session with id nope.");
  // Removing an unknown id does nothing, so a caller need not look it up first.
  registry.remove("nope");
  std::vector<std::shared_ptr<agent::Session>> sessions;
  for (const char* id : {"a", "b", "c"}) {
    sessions.push_back(agent::Session::create(id, config(id), std::string("/w/") + id, nullptr));
    registry.insert(sessions.back());
    // Keeps the start times apart, as the list below is expected with the newest session first.
    std::this_thread::sleep_for(2ms);
  }
  std::vector<std::string> order;
  for (const auto& s : registry.list())
    order.push_back(s.id);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a"}));

  sessions[1]->emit(AgentEvent::Status{.state = "done"});
  auto roots = registry.active_roots();
  // Only the set of roots matters here, so they are sorted before the comparison. "/w/b" is
  // missing because its session has ended.
  std::sort(roots.begin(), roots.end());
  EXPECT_EQ(roots, (std::vector<std::string>{"/w/a", "/w/c"}));

  auto replacement = agent::Session::create("a", config("again"), "/w/a2", nullptr);
  // A second session with the same id takes the place of the first. The old one lives on through
  // the pointer in sessions, with its own configuration unchanged.
  registry.insert(replacement);
  EXPECT_EQ(*registry.get("a"), replacement);
  EXPECT_EQ(sessions[0]->config().objective, "a");
  registry.remove("a");
  EXPECT_FALSE(registry.get("a"));
  EXPECT_TRUE(registry.pending().empty());
}

} // namespace
