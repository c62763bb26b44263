// The phone API for agent runs: the event stream, trimming, the list and
// detail, stopping, the read routes, and the helpers they share.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "agent/registry.h"
#include "agent/session.h"
#include "phone.h"
#include "remote/server/agents.h"
#include "remote/server/folders.h"
#include "remote/server/turns.h"
#include "runs/store.h"
#include "store/commands.h"
#include "store/db.h"
#include "support/tls_client.h"
#include "threads/thread.h"

namespace {

using namespace std::chrono_literals;
namespace server = remote::server;
using E = types::AgentEvent;

// The four arguments are what the tests vary and look for; the other fields hold fixed fillers.
types::AgentSessionSummary summary(const std::string& id, const std::string& path,
                                   const std::string& state, const std::string& started_at) {
  return {.id = id,
          .objective = "o",
          .model = "m",
          .project_path = path,
          .state = state,
          .started_at = started_at,
          .stage = "planned"};
}

// A phone server with one paired device and one registered project. Members are built in the order
// written and after the base class, so pair() finds the server ready, and project can read folder.
// Moving project above folder would use a directory that does not exist yet.
struct Agents : phone::Server {
  support::TempDir folder{"corvanthis-project"};
  std::string token = pair();
  // The canonical form resolves links in the temporary path, so it matches paths that the server
  // has resolved.
  std::string project = std::filesystem::canonical(folder.path()).string();

  // gtest's fatal ASSERT macros cannot be used in a constructor, hence EXPECT.
  Agents() { EXPECT_TRUE(store::add_project(*env.t.app.db, project)); }

  // Creates the run, then applies its events one by one with the same summary, so the state given
  // here is also the final one. The list is ordered by started_at, which matters to tests that
  // store several runs.
  void store_run(const std::string& id, const std::string& path, const std::string& state,
                 const std::vector<E>& events = {},
                 const std::string& started_at = "2026-01-01T00:00:00+00:00") {
    // Held until the function returns, so a request sent afterwards finds the database free.
    auto db = env.t.app.db->lock();
    auto row = summary(id, path, state, started_at);
    ASSERT_TRUE(
        runs::apply(db.conn(), runs::Op::Create{.config = {.project_path = path}, .summary = row}));
    // Numbers run from 0 without gaps; the stream's "from" parameter refers to these positions.
    std::int64_t seq = 0;
    for (const auto& event : events)
      ASSERT_TRUE(runs::apply(db.conn(), runs::Op::Event{.run_id = id,
                                                         .seq = seq++,
                                                         .at = "2026-01-01T00:00:01+00:00",
                                                         .event = event,
                                                         .summary = row}));
  }
  // A stored run of `count` tool results of `size` bytes, in one transaction.
  void store_big(const std::string& id, int count, std::size_t size) {
    // One operation carries the whole run, which spares thousands of separate writes. The call ids
    // c0, c1 and so on let a reader check order and gaps.
    runs::Op::Whole whole{.config = {.project_path = project},
                          .summary = summary(id, project, "done", "2026-01-01T00:00:00+00:00")};
    for (int i = 0; i < count; ++i)
      whole.events.push_back(
          {.seq = i,
           .record = {.at = "2026-01-01T00:00:01+00:00",
                      .event = E{E::ToolResult{.call_id = fmt::format("c{}", i),
                                               .ok = true,
                                               .output = std::string(size, 'x')}}}});
    auto db = env.t.app.db->lock();
    ASSERT_TRUE(runs::apply(db.conn(), std::move(whole)));
  }
  // Makes a run that the registry knows as live. Its status is emitted first, so a stream of this
  // run starts with that event, before whatever the test adds.
  std::shared_ptr<agent::Session> live_run(const std::string& id) {
    auto session =
        agent::Session::create(id, {.project_path = project, .objective = "o"}, project, nullptr);
    session->emit(E{E::Status{.state = "waiting_approval"}});
    env.t.app.agents->insert(session);
    return session;
  }
  phone::Reply get(const std::string& path) {
    return send({.path = path, .headers = {phone::bearer(token)}});
  }
};

// Collects the text after each "data: " up to the line's end. The search goes on from that end, so
// "data: " inside a payload does not split it. A last line without a newline is taken whole and
// ends the loop.
std::vector<std::string> data_lines(const std::string& body) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while ((at = body.find("data: ", at)) != std::string::npos) {
    const auto end = body.find('\n', at);
    lines.push_back(body.substr(at + 6, end - at - 6));
    at = end;
  }
  return lines;
}

TEST(PhoneEvents, AStoredRunIsSentWholeThenTheStreamEnds) {
  Agents s;
  const std::vector<E> events = {E{E::Status{.state = "running"}}, E{E::Note{.text = "hi"}},
                                 E{E::Done{.summary = "ok", .steps = 1}}};
  s.store_run("r1", s.project, "done", events);
  auto all = s.get("/api/agents/r1/events");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.header("content-type"), "text/event-stream");
  EXPECT_EQ(all.header("cache-control"), "no-store");
  ASSERT_EQ(data_lines(all.body).size(), 3u) << all.body;
  EXPECT_EQ(data_lines(all.body)[1], R"({"type":"note","text":"hi"})");
  // Rebuilding the body from its lines shows that nothing else was sent: no ids, no comments, just
  // one blank line after each event.
  EXPECT_EQ(all.body, fmt::format("data: {}\n\ndata: {}\n\ndata: {}\n\n", data_lines(all.body)[0],
                                  data_lines(all.body)[1], data_lines(all.body)[2]));
  // "from" is the position of the first event wanted. With three events, 2 gives the last one and
  // 3 gives none; a position far past the end is empty too, not an error, while text that is no
  // number gets 400.
  EXPECT_EQ(s.get("/api/agents/r1/events?from=3").body, "");
  EXPECT_EQ(data_lines(s.get("/api/agents/r1/events?from=2").body).size(), 1u);
  EXPECT_EQ(s.get("/api/agents/r1/events?from=99").body, "");
  EXPECT_EQ(s.get("/api/agents/r1/events?from=x").status, 400);
  auto missing = s.get("/api/agents/nope/events");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"No agent session with id nope."})");
}

TEST(PhoneEvents, ALiveStreamEndsWhenTheDeviceIsRevoked) {
  Agents s;
  auto run = s.live_run("live1");
  // The request returns only when the stream ends, so it needs a thread of its own while the test
  // goes on.
  auto streamed = std::async(std::launch::async, [&] { return s.get("/api/agents/live1/events"); });
  // It does not matter whether the stream is already open here: it begins with the earliest event,
  // so the note arrives in either case.
  run->emit(E{E::Note{.text = "later"}});
  std::this_thread::sleep_for(600ms);
  const std::string id = s.ok("remote_status")["devices"][0]["id"];
  const auto revoked = std::chrono::steady_clock::now();
  s.ok("remote_revoke", {{"id", id}});
  // Waiting with a limit reports a stream that stays open; calling get() straight away would just
  // block.
  ASSERT_EQ(streamed.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - revoked, 1500ms);
  auto lines = data_lines(streamed.get().body);
  // The status from live_run and the note, each sent once.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], R"({"type":"note","text":"later"})");
}

TEST(PhoneEvents, LongTextsAreCutForThePhone) {
  const std::string long_text(10000, 'x');
  auto result =
      server::trim_event(E{E::ToolResult{.call_id = "c", .ok = true, .output = long_text}});
  // The limit is 4000 characters of the text itself; the marker comes on top of it.
  EXPECT_EQ(std::get<E::ToolResult>(result).output,
            std::string(4000, 'x') + "\n… (cut for the phone)");
  // Exactly 4000 is still within the limit and gets no marker.
  auto whole = server::trim_event(E{E::ToolResult{.output = std::string(4000, 'x')}});
  EXPECT_EQ(std::get<E::ToolResult>(whole).output.size(), 4000u);
  // The limit counts characters, not bytes. Each é takes two bytes in UTF-8, so a cut by bytes
  // would keep just one of them here.
  EXPECT_EQ(server::clip("ééé", 2), "éé\n… (cut for the phone)");
  EXPECT_EQ(server::clip("ééé", 3), "ééé");
  // "files" is a list holding one object whose key and value are both long, so the cut has to
  // reach nested values.
  types::Json args = {{"files", {{{long_text, long_text}}}}, {"n", 5}};
  auto call = server::trim_event(E{E::ToolCall{.call_id = "c", .name = "write", .args = args}});
  const auto& cut = std::get<E::ToolCall>(call).args["files"][0];
  EXPECT_TRUE(cut.contains(long_text)) << "keys stay";
  // Texts inside a tool call's arguments are cut at 500 characters, much shorter than a result's
  // output.
  EXPECT_EQ(cut[long_text].get<std::string>().size(),
            500 + std::string("\n… (cut for the phone)").size());
  auto asked =
      server::trim_event(E{E::ApprovalRequest{.approval_id = "a", .tool = "t", .args = args}});
  // The same arguments stay whole in an approval request, so the person deciding sees all of what
  // would run.
  EXPECT_EQ(std::get<E::ApprovalRequest>(asked).args, args);
  auto context = server::trim_event(E{E::Context{
      .items = {{.kind = long_text, .name = long_text, .detail = "d"}}, .note = long_text}});
  const auto& trimmed = std::get<E::Context>(context);
  // The kind is left as it is, while name and note are cut at 500.
  EXPECT_EQ(trimmed.items[0].kind, long_text);
  EXPECT_EQ(trimmed.items[0].name, server::clip(long_text, 500));
  EXPECT_EQ(trimmed.note, server::clip(long_text, 500));
  EXPECT_EQ(trimmed.items[0].detail, "d");
}

TEST(PhoneAgents, TheListAndTheDetail) {
  Agents s;
  // The runs start one minute apart, so their order is certain. The newest, run59, lies outside
  // the registered project and carries the one long output.
  for (int i = 0; i < 60; ++i)
    s.store_run(fmt::format("run{:02}", i), i == 59 ? "/elsewhere" : s.project, "done",
                i == 59 ? std::vector<E>{E{E::ToolResult{.output = std::string(10000, 'y')}}}
                        : std::vector<E>{},
                fmt::format("2026-01-01T00:{:02}:00+00:00", i));
  auto list = s.get("/api/agents").json();
  // The list stops at 50 and starts with the newest: run59 down to run10.
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list[0]["id"], "run59");
  // A folder that is no registered project is sent as an empty path; a registered one is reduced
  // to its last part.
  EXPECT_EQ(list[0]["project_path"], "");
  EXPECT_EQ(list[1]["project_path"], s.folder.path().filename().string());
  EXPECT_EQ(list[49]["id"], "run10");

  auto detail = s.get("/api/agents/run59").json();
  EXPECT_EQ(detail["summary"]["project_path"], "");
  EXPECT_EQ(detail["events"][0]["event"]["output"].get<std::string>(),
            std::string(4000, 'y') + "\n… (cut for the phone)");
  // An id with a dot in it gets the same 404 as an unknown run.
  auto missing = s.get("/api/agents/a.b");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"No agent session with id a.b."})");
}

TEST(PhoneAgents, AnOwnBranchRunShowsNoDesktopFolder) {
  Agents s;
  // The run works in its own copy below the data folder, so there are two desktop paths to hide:
  // this one and the project's.
  const std::string copy = (s.env.t.app.data_dir / "threads" / "b1").string();
  const std::string name = s.folder.path().filename().string();
  {
    // Locked inside its own block, because store_run locks the same database right after.
    auto db = s.env.t.app.db->lock();
    ASSERT_TRUE(threads::insert(db.conn(), {.run_id = "b1",
                                            .repo_root = s.project,
                                            .subdir = "app",
                                            .path = copy,
                                            .branch = "zq/x-abc123",
                                            .base_sha = "0123",
                                            .created_at = "2026-01-01T00:00:00+00:00"}));
  }
  // The events mention the run's copy, the project and an unrelated system file, placed in
  // arguments, output, an item's name and a note.
  s.store_run(
      "b1", s.project, "done",
      {E{E::ToolCall{
           .call_id = "c", .name = "read_file", .args = {{"path", copy + "/app/src/main.rs"}}}},
       E{E::ToolResult{.call_id = "c",
                       .ok = true,
                       .output = "see " + s.project + "/README and /etc/ssh/sshd_config"}},
       E{E::Context{.items = {{.kind = "file", .name = copy + "/app", .detail = "d"}},
                    .note = "in " + s.project}}});

  auto thread = s.get("/api/agents/b1/thread").json();
  // The project's folder is replaced by its name and the copy's by the run id.
  EXPECT_EQ(thread["repo_root"], name);
  EXPECT_EQ(thread["path"], "b1");
  EXPECT_EQ(thread["root"], "b1/app");
  EXPECT_EQ(thread["subdir"], "app");

  // The four routes build their replies separately, so each body is searched for each of the
  // forbidden paths.
  struct Case {
    std::string what, body;
  } cases[] = {
      {"thread", s.get("/api/agents/b1/thread").body},
      {"detail", s.get("/api/agents/b1").body},
      {"events", s.get("/api/agents/b1/events").body},
      {"list", s.get("/api/agents").body},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.body.find(s.project), std::string::npos) << c.what << ": " << c.body;
    EXPECT_EQ(c.body.find(s.env.t.app.data_dir.string()), std::string::npos) << c.what;
    EXPECT_EQ(c.body.find("/etc/ssh"), std::string::npos) << c.what;
  }
  auto events = data_lines(s.get("/api/agents/b1/events").body);
  ASSERT_EQ(events.size(), 3u);
  // The copy's path becomes the project's name with the rest kept: copy + "/app/src/main.rs" turns
  // into name + "/app/src/main.rs".
  EXPECT_EQ(types::parse_strict(events[0])->at("args")["path"], name + "/app/src/main.rs");
  // A path outside the run's folders keeps just its last part, after "…/".
  EXPECT_EQ(types::parse_strict(events[1])->at("output"),
            "see " + name + "/README and …/sshd_config");
  auto detail = s.get("/api/agents/b1").json();
  EXPECT_EQ(detail["events"][2]["event"]["items"][0]["name"], name + "/app");
  EXPECT_EQ(detail["events"][2]["event"]["note"], "in " + name);
}

TEST(PhoneAgents, FolderStrippingKeepsOtherTexts) {
  const server::RunFolders folders{.name = "site", .folders = {"/home/u/site"}};
  struct Case {
    // A folder matches only at a path boundary: "/home/u/site/a" is inside it, while
    // "/home/u/site2" merely begins with the same letters and is treated as foreign. Relative
    // paths stay, and so do brackets around a path.
    std::string in, out;
  } cases[] = {
      {"/home/u/site", "site"},
      {"/home/u/site/a/b.txt", "site/a/b.txt"},
      {"/home/u/site2/a.txt", "…/a.txt"}, // another folder
      {"a/b relative", "a/b relative"},
      {"no path", "no path"},
      {"(/tmp/x/y)", "(…/y)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(server::strip_text(c.in, folders), c.out) << c.in;
  // The values sit in a list, so the walk must go into it; the number 3 passes through unchanged.
  types::Json event = {{"/home/u/site", {"/home/u/site/x", 3}}};
  server::strip_folders(event, folders);
  EXPECT_EQ(event, (types::Json{{"/home/u/site", {"site/x", 3}}})) << "keys stay";
}

// The detail as it was sent before it was streamed: the whole view, each
// event trimmed, the project by its name.
std::string whole_detail(types::AgentSession view, const std::string& name) {
  view.summary.project_path = name;
  for (auto& record : view.events)
    record.event = server::trim_event(std::move(record.event));
  return types::dump(types::to_json(view));
}

TEST(PhoneAgents, DetailsStreamTheSameBytesFromTheStoreAndTheSession) {
  Agents s;
  const std::string name = s.folder.path().filename().string();
  // Long enough that the session has let go of its oldest events, which then
  // come back from the store.
  auto live = agent::Session::create("big", {.project_path = s.project, .objective = "o"},
                                     s.project, nullptr);
  // Set before the first event, so the store gets the oldest ones too, which the session no longer
  // holds later.
  live->set_persister(runs::persister(s.env.registry));
  constexpr int kEvents = 5000;
  // Each 500th output is 6000 characters long and has to be cut, while the others pass whole. The
  // letter follows the index, so a swapped event would show.
  for (int i = 0; i < kEvents; ++i)
    live->emit(E{E::ToolResult{.call_id = fmt::format("c{}", i),
                               .ok = true,
                               .summary = "s",
                               .output = std::string(i % 500 == 0 ? 6000 : 20, 'a' + i % 26)}});
  s.env.t.app.agents->insert(live);
  s.store_run("old", s.project, "done",
              {E{E::FileChanged{.path = "a.txt", .kind = "modified"}},
               E{E::ToolResult{.output = std::string(5000, 'y')}}, E{E::Note{.text = "n"}}});
  // A run without events must still give a complete detail with an empty list.
  s.store_run("empty", s.project, "failed");

  for (const std::string id : {"big", "old", "empty"}) {
    SCOPED_TRACE(id);
    // The expected text is built from the whole run in memory, while the route sends it in pieces;
    // the two must agree byte for byte.
    const auto expected = whole_detail(*agent::get_session(s.env.t.app, id), name);
    // More at once than may be sent at once: the rest wait their turn.
    std::vector<std::future<phone::Reply>> replies;
    for (int i = 0; i < 7; ++i)
      replies.push_back(std::async(std::launch::async, [&] { return s.get("/api/agents/" + id); }));
    for (auto& reply : replies) {
      auto got = reply.get();
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(got.header("content-type"), "application/json");
      // EXPECT_EQ would print both large bodies on a failure, so only the sizes are shown.
      EXPECT_TRUE(got.body == expected) << got.body.size() << " bytes, not " << expected.size();
    }
  }
  auto detail = s.get("/api/agents/big").json();
  ASSERT_EQ(detail["events"].size(), static_cast<std::size_t>(kEvents));
  // The ids must run on without a gap or a repeat where the stored events meet those still in the
  // session.
  for (int i = 0; i < kEvents; ++i)
    ASSERT_EQ(detail["events"][i]["event"]["call_id"], fmt::format("c{}", i));
  // Event 500 has the letter 'a' + 500 % 26 = 'a' + 6 = 'g', and its 6000 characters are cut to
  // 4000.
  EXPECT_EQ(detail["events"][500]["event"]["output"],
            std::string(4000, 'a' + 500 % 26) + "\n… (cut for the phone)");
  auto old = s.get("/api/agents/old").json();
  // The list of changed files is derived from the FileChanged event, since store_run never sets
  // it.
  EXPECT_EQ(old["changed_files"], types::Json::array({"a.txt"}));
  EXPECT_EQ(old["summary"]["project_path"], name);
}

// Four phones reading a big detail at 8 KiB/s through small receive buffers.
struct SlowReaders {
  std::atomic<bool> done = false;
  // Counts the readers that have received a complete response head.
  std::atomic<int> heads = 0;
  std::vector<std::thread> threads;
  SlowReaders(std::uint16_t port, const std::string& token, const std::string& id) {
    // Port, token and id are captured by value, because the threads outlive the constructor's
    // arguments. this is safe to share as the destructor joins them.
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([this, port, token, id] {
        support::TlsConnection c(port, {.receive_buffer = 4096});
        c.send(fmt::format(
            "GET /api/agents/{} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n\r\n", id,
            token));
        std::string head;
        bool seen = false;
        while (!done) {
          // 1024 bytes every 125 ms make 8 KiB/s. An empty read means the connection has ended,
          // and the thread finishes.
          const std::string bytes = c.read_some(1024);
          if (bytes.empty()) return;
          if (!seen) {
            head += bytes;
            // The blank line that ends the head may be split between two reads, so the bytes are
            // collected before searching. Once it is found this branch is not entered again, so
            // each reader adds exactly 1.
            seen = head.find("\r\n\r\n") != std::string::npos;
            heads += seen;
          }
          std::this_thread::sleep_for(125ms);
        }
      });
  }
  // The flag has to be set before joining, or the loops would read on until the body ends. Joining
  // is required: destroying a running std::thread ends the program.
  ~SlowReaders() {
    done = true;
    for (auto& thread : threads)
      thread.join();
  }
};

TEST(PhoneAgents, SlowPhonesHoldNoTurnWhileTheirPiecesAreWritten) {
  Agents s;
  // At least 2,000,000 bytes, about four minutes at 8 KiB/s, so the slow readers are still busy
  // during the check.
  s.store_big("big", 20000, 100);
  s.store_run("small", s.project, "done", {E{E::Note{.text = "n"}}});
  // Declared after the server, so its threads are joined before the server goes away.
  SlowReaders readers(s.port, s.token, "big");
  // Waits up to 20 s (400 * 50 ms) until the four details are under way; the measurement says
  // nothing before that.
  for (int i = 0; i < 400 && readers.heads < 4; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(readers.heads, 4);
  const auto start = std::chrono::steady_clock::now();
  auto small = s.get("/api/agents/small");
  // There are four turns for four slow readers. If each kept its turn while its bytes trickled
  // out, this fifth request would have to wait far longer than 3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.json()["events"].size(), 1u);
}

TEST(PhoneAgents, ADetailsHeadWaitsForItsOutline) {
  Agents s;
  s.store_run("gone", s.project, "done", {E{E::Note{.text = "n"}}});
  s.store_run("kept", s.project, "done", {E{E::Note{.text = "n"}}});
  const auto kept =
      whole_detail(*agent::get_session(s.env.t.app, "kept"), s.folder.path().filename().string());
  // The server's own turns, not a copy: taking them here holds up its real requests.
  auto& turns = server::detail_turns();
  std::atomic<int> held = 0;
  // Takes the four turns without doing any work. The count is checked at once, so it also shows
  // that the turns were free.
  auto hold_all = [&] {
    for (int i = 0; i < 4; ++i)
      turns.take(s.env.runtime, [&](bool turn) { held += turn; });
    ASSERT_EQ(held, 4);
  };
  // The counter goes down with each turn returned, so none is given back twice.
  auto give_all = [&] {
    for (; held > 0; --held)
      turns.give_back();
  };

  SCOPED_TRACE("a wait that outlasts the patience");
  hold_all();
  // Short enough that the request gives up while the turns are still held, and gets 503.
  turns.set_patience(300ms);
  auto busy = s.get("/api/agents/kept");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body,
            phone::error("The computer is busy sending other runs. Try again in a moment."));
  // The next requests have to outlast the sleep and the deletion below, which 300 ms would not
  // allow.
  turns.set_patience(10s);

  SCOPED_TRACE("a run deleted while its detail waits");
  auto gone = std::async(std::launch::async, [&] { return s.get("/api/agents/gone"); });
  auto waiting = std::async(std::launch::async, [&] { return s.get("/api/agents/kept"); });
  // Gives both requests time to join the queue, so the deletion falls within their wait.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(
      s.send({.method = "DELETE", .path = "/api/agents/gone", .headers = {phone::bearer(s.token)}})
          .status,
      200);
  give_all();
  auto reply = gone.get();
  // No status was sent during the wait, so the deletion can still be answered with a proper 404
  // instead of a broken 200.
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, phone::error("No agent session with id gone."));
  // The other waiting request is not affected by its neighbour's deleted run.
  reply = waiting.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body == kept) << reply.body;
}

// A burst of turns' work runs on as many threads as there are turns, never
// on the runtime's task pool (whose every thread would keep that work's
// memory); once the runtime stops, no work is taken.
TEST(PhoneAgents, TurnsWorkOnTheirOwnFewThreads) {
  rt::Runtime runtime;
  // Two turns for 24 pieces of work, so most of them have to queue.
  auto turns = server::Turns::make(2, 10s);
  std::mutex mutex;
  std::set<std::thread::id> workers;
  std::atomic<int> done = 0;
  for (int i = 0; i < 24; ++i)
    turns->take(runtime, [&](bool turn) {
      ASSERT_TRUE(turn);
      ASSERT_TRUE(turns->run(runtime, [&] {
        {
          // Two workers may insert at the same time, and std::set does not allow that without a
          // lock.
          std::lock_guard lock(mutex);
          workers.insert(std::this_thread::get_id());
        }
        // Keeps each worker busy for a moment, so the pieces overlap and extra threads would show
        // up in the set.
        std::this_thread::sleep_for(2ms);
        ++done;
        // Passes the turn on to the next piece in the queue; without this the burst would stop
        // after the first two.
        turns->give_back();
      }));
    });
  // Allows up to 5 s. The work refers to this test's local variables, so the test has to see it
  // finish.
  for (int i = 0; i < 500 && done < 24; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done, 24);
  EXPECT_LE(workers.size(), 2u);
  runtime.stop();
  // After the stop, run() reports false, so a caller can tell that its work will not happen.
  EXPECT_FALSE(turns->run(runtime, [] {}));
}

TEST(PhoneAgents, TheEventListClosesWhateverTheStoreLost) {
  Agents s;
  SCOPED_TRACE("a run deleted after the head");
  constexpr int kEvents = 10000;
  // About 2 MB of output, more than the small receive buffer takes, so the server cannot have sent
  // it all before the rows are deleted.
  s.store_big("doomed", kEvents, 200);
  support::TlsConnection reader(s.port, {.receive_buffer = 4096});
  reader.send(fmt::format(
      "GET /api/agents/doomed HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n\r\n", s.token));
  // Once the head is in, the first pieces fill the buffers; then the run goes.
  auto cut = reader.read_head();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 200);
  // Lets the server fill the buffers and come to a halt partway through the list.
  std::this_thread::sleep_for(500ms);
  {
    auto db = s.env.t.app.db->lock();
    ASSERT_TRUE(db.conn().exec("DELETE FROM agent_events WHERE run_id = 'doomed'"));
    ASSERT_TRUE(db.conn().exec("DELETE FROM agent_runs WHERE id = 'doomed'"));
  }
  // The body must still end properly and parse as JSON, although the remaining events can no
  // longer be read.
  ASSERT_TRUE(reader.read_body(*cut));
  auto sent = types::Json::parse(cut->body)["events"];
  EXPECT_GT(sent.size(), 0u);
  EXPECT_LT(sent.size(), static_cast<std::size_t>(kEvents));
  // What was sent is an unbroken beginning of the run: c0, c1 and so on, with nothing skipped
  // before the cut.
  for (std::size_t i = 0; i < sent.size(); ++i)
    ASSERT_EQ(sent[i]["event"]["call_id"], fmt::format("c{}", i));

  SCOPED_TRACE("a live run whose oldest stored rows are lost");
  auto live = agent::Session::create("lossy", {.project_path = s.project, .objective = "o"},
                                     s.project, nullptr);
  live->set_persister(runs::persister(s.env.registry));
  // More notes than the session keeps in memory, so the oldest can come only from the store.
  for (int i = 0; i < 2300; ++i)
    live->emit(E{E::Note{.text = fmt::format("n{}", i)}});
  s.env.t.app.agents->insert(live);
  {
    auto db = s.env.t.app.db->lock();
    ASSERT_TRUE(db.conn().exec("DELETE FROM agent_events WHERE run_id = 'lossy'"));
  }
  auto lossy = s.get("/api/agents/lossy");
  EXPECT_EQ(lossy.status, 200);
  auto events = types::Json::parse(lossy.body)["events"];
  // With the stored rows gone, the 2000 events held by the session remain: 2300 - 2000 = 300, so
  // the list starts at n300.
  ASSERT_EQ(events.size(), 2000u);
  EXPECT_EQ(events[0]["event"]["text"], "n300");
}

TEST(PhoneAgents, StoppingALiveRun) {
  Agents s;
  s.store_run("old", s.project, "done");
  // The run exists in the store but is not live, so there is nothing to stop and the answer is
  // 404.
  auto stopped = s.send(
      {.method = "POST", .path = "/api/agents/old/stop", .headers = {phone::bearer(s.token)}});
  EXPECT_EQ(stopped.status, 404);
  EXPECT_EQ(stopped.body, R"({"error":"No agent session with id old."})");
  auto run = s.live_run("live2");
  auto ok = s.send(
      {.method = "POST", .path = "/api/agents/live2/stop", .headers = {phone::bearer(s.token)}});
  EXPECT_EQ(ok.body, R"({"ok":true})");
  // The state has already changed when the reply arrives; no waiting is needed.
  EXPECT_EQ(run->summary().state, "stopped");
  auto rows = s.env.activity();
  // The activity row names the paired device, so the desktop shows who stopped the run.
  EXPECT_NE(std::find(rows.begin(), rows.end(), "info remote [Pixel] stopped an agent"),
            rows.end());
}

TEST(PhoneReads, ProjectsModelsAndUsage) {
  Agents s;
  auto projects = s.get("/api/projects").json();
  ASSERT_EQ(projects.size(), 1u);
  std::vector<std::string> keys;
  for (auto& [key, value] : projects[0].items())
    keys.push_back(key);
  // Comparing the full set of keys makes the test fail when a new field would reach the phone
  // unnoticed.
  EXPECT_EQ(keys, (std::vector<std::string>{"added_at", "id", "name", "path"}));
  EXPECT_EQ(projects[0]["path"], "");
  auto usage = s.get("/api/usage");
  EXPECT_EQ(usage.status, 200);
  EXPECT_TRUE(usage.json().contains("today"));
  auto models = s.get("/api/models");
  EXPECT_EQ(models.status, 200);
  // No provider is set up here, so the model list is empty rather than an error.
  EXPECT_EQ(models.body, "[]");
}

TEST(PhoneHelpers, Rules) {
  // Surrounding blanks are trimmed; letters, digits, "-" and "_" pass, up to 64 characters. An
  // empty id, a dot, a slash or a letter outside ASCII is refused.
  EXPECT_EQ(server::safe_id(" ab-c_1 "), "ab-c_1");
  EXPECT_EQ(server::safe_id(std::string(64, 'a')), std::string(64, 'a'));
  for (std::string bad : {std::string(65, 'a'), std::string("a.b"), std::string("a/b"),
                          std::string(""), std::string("é")})
    EXPECT_FALSE(server::safe_id(bad)) << bad;
  std::string text = std::string(10, 'a') + "\n" + std::string(89, 'b');
  // Control characters are removed before the limit applies: the newline does not count, so 10 +
  // 50 = 60 characters remain.
  EXPECT_EQ(server::plain(text, 60), std::string(10, 'a') + std::string(50, 'b'));
  // U+0085 is a control character beyond ASCII and is dropped just like the tab.
  EXPECT_EQ(server::plain("a\tb\u0085c", 10), "abc");
  support::TempDir dir;
  const std::string path = std::filesystem::canonical(dir.path()).string();
  EXPECT_TRUE(server::same_path(path, path + "/"));
  EXPECT_TRUE(server::same_path(path + "/.", path));
  // Paths that do not exist cannot be resolved, so a slash at the end makes them differ; with
  // identical text they still count as the same.
  EXPECT_FALSE(server::same_path(path + "/gone", path + "/gone/"));
  EXPECT_TRUE(server::same_path("/no/such", "/no/such"));
}

} // namespace

namespace {

// When a request has several faults, the first failing check decides the answer, so the order
// below is part of the behaviour.
TEST(PhoneFollowUp, ChecksInOrder) {
  Agents s;
  s.store_run("r1", s.project, "done");
  auto ask = [&](const std::string& id, types::Json body) {
    return s.send({.method = "POST",
                   .path = "/api/agents/" + id + "/follow-up",
                   .headers = {phone::bearer(s.token)},
                   .body = types::dump(body)});
  };
  struct Case {
    std::string id;
    types::Json body;
    int status;
    std::string error;
  };
  const std::string write = "Write what you want changed (up to 20000 characters).";
  // The unknown run with a model name of 201 characters gets 400, not 404: texts are checked
  // before the run is looked up. 20001 characters is one past the limit. A malformed id is a 400
  // here, unlike the 404 of the detail route.
  const std::vector<Case> cases = {
      {"r1", {{"instruction", "  "}}, 400, write},
      {"r1", {{"instruction", std::string(20001, 'a')}}, 400, write},
      {"nope",
       {{"instruction", "x"}, {"model", std::string(201, 'm')}},
       400,
       "That model name is too long."},
      {"nope", {{"instruction", "x"}}, 404, "No agent session with id nope."},
      {"a.b", {{"instruction", "x"}}, 400, "That is not a run id."},
      {"r1",
       {{"instruction", "x"}, {"access", "auto"}},
       400,
       "The phone cannot give an agent more access than Settings > Agent defaults allows. "
       "Choose that or less."},
  };
  for (const auto& c : cases) {
    auto reply = ask(c.id, c.body);
    EXPECT_EQ(reply.status, c.status) << types::dump(c.body);
    EXPECT_EQ(reply.body, types::dump(types::Json{{"error", c.error}})) << types::dump(c.body);
  }
  // An access word that does not exist is refused with 422, apart from the 400 for a known level
  // above the ceiling.
  EXPECT_EQ(ask("r1", {{"instruction", "x"}, {"access", "bogus"}}).status, 422);
}

// An empty result means the run keeps its own access. Otherwise the level is held to the ceiling:
// a run at Auto under a ceiling of Ask continues with Ask. For Codex and Cursor, Ask turns into
// ReadOnly, even when the run already had Ask and nothing was requested.
TEST(PhoneFollowUp, TheAccessHandedOn) {
  using A = types::Access;
  using H = types::Harness;
  struct Case {
    std::optional<A> requested;
    A run, ceiling;
    H harness;
    std::optional<A> passed;
  };
  const Case cases[] = {
      {std::nullopt, A::Auto, A::Ask, H::Vessric, A::Ask},
      {std::nullopt, A::Ask, A::Ask, H::Vessric, std::nullopt},
      {std::nullopt, A::Ask, A::Ask, H::Codex, A::ReadOnly},
      {A::Ask, A::Ask, A::Auto, H::Cursor, A::ReadOnly},
      {A::ReadOnly, A::Auto, A::Ask, H::Vessric, A::ReadOnly},
      {A::Ask, A::Ask, A::Ask, H::Vessric, A::Ask},
  };
  for (const auto& c : cases)
    EXPECT_EQ(server::follow_up_access(c.requested, c.run, c.ceiling, c.harness), c.passed);
}

} // namespace
