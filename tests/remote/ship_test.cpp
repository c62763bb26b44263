// The phone's ship routes over TLS on loopback on a real git repository:
// the refusals that come before git is asked, the ship sheet with its roots
// and local remote cut to names, drafting from the template, and a plan
// carried out with its hash, with the log lines and the record's device.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "phone.h"
#include "remote/server/ship.h"
#include "store/commands.h"
#include "support/git_repo.h"
#include "support/stored_run.h"

namespace {

using phone::error;
using types::Json;

// HOME is set from the repository's path, and members initialise in declaration order, so repo has
// to stay above home and name. pair() belongs to the base, which is complete before token asks for
// it.
struct Shipping : phone::Server {
  support::GitRepo repo;
  support::EnvGuard home{"HOME", repo.path().string()};
  std::string token = pair();
  // Replies are expected to show this last path component where the computer would show the full
  // folder.
  std::string name = repo.path().filename().string();

  Shipping() {
    // EXPECT is used because gtest's ASSERT macros return from the enclosing function and cannot
    // stand in a constructor. The project is saved as well as the run, since a run in an unsaved
    // folder is answered with 404.
    EXPECT_TRUE(store::add_project(*env.t.app.db, repo.path().string()));
    run("s1", repo.path().string());
  }
  // The function must return void for ASSERT_TRUE to compile. A failure leaves only this helper,
  // so the calling test still goes on.
  void run(const std::string& id, const std::string& project) {
    ASSERT_TRUE(support::store_run(
        env.t.app, id, {.project_path = project, .model = "tiny:1b", .objective = "Say hello"},
        "done"));
  }
  phone::Reply get(const std::string& path) {
    return send({.path = path, .headers = {phone::bearer(token)}});
  }
  phone::Reply post(const std::string& path, const Json& body) {
    return send({.method = "POST",
                 .path = path,
                 .headers = {phone::bearer(token)},
                 .body = types::dump(body)});
  }
  // The project_path is deliberately not the run's folder: the plan is still expected to show the
  // repository's name as its root. The one file listed is the one the tests write before planning.
  Json req(const std::string& branch) const {
    return {{"run_id", "s1"},          {"project_path", "/somewhere/else"},
            {"files", {"hello.txt"}},  {"branch", branch},
            {"base", "main"},          {"message", "Add hello"},
            {"pr_title", "Add hello"}, {"pr_body", ""},
            {"action", "commit"}};
  }
  // Takes the newest row, so the log must already hold one; back() on an empty list is undefined.
  std::string last_row() { return env.activity().back(); }
};

TEST(PhoneShip, FolderNamesAndRemoteAddresses) {
  using remote::server::folder_name, remote::server::remote_address;
  // A trailing slash is ignored, so "/a/b/" gives "b". Paths with no real last name, such as "/"
  // and "/a/..", give an empty string instead of a slash or dots.
  const std::pair<std::string, std::string> names[] = {
      {"/Users/a/code/app", "app"},
      {"/", ""},
      {"/a/b/", "b"},
      {"/a/..", ""},
      {"", ""},
      {"app", "app"},
  };
  for (const auto& [path, name] : names)
    EXPECT_EQ(folder_name(path), name) << path;
  const std::pair<std::string, std::string> remotes[] = {
      {"/Volumes/backup/app.git", "app.git"},
      {"file:///srv/git/app", "app"},
      {"file://file:///srv/x.git", "x.git"},
      {"https://github.com/o/app.git", "https://github.com/o/app.git"},
      {"git@github.com:o/app.git", "git@github.com:o/app.git"},
      {"", ""},
      {"/", ""},
  };
  for (const auto& [url, shown] : remotes)
    EXPECT_EQ(remote_address(url), shown) << url;
}

// Refusals come in a fixed order: the missing file for a diff, then a malformed run id, an unknown
// run, and a run whose project is not saved.
TEST(PhoneShip, ReadRoutesCheckTheRunFirst) {
  Shipping s;
  const auto rows = s.env.activity().size();
  // This folder is never passed to add_project, so the run "gone" exists while its project is
  // unknown.
  support::TempDir elsewhere;
  s.run("gone", elsewhere.path().string());
  // The file is asked for before the run is looked at.
  EXPECT_EQ(s.get("/api/ship/diff?run_id=nope").body, error("Which file?"));
  // An empty path counts the same as none at all.
  EXPECT_EQ(s.get("/api/ship/diff?run_id=nope&path=").body, error("Which file?"));
  for (const std::string route : {"info", "diff", "is-repo", "records"}) {
    // All four routes get path=x so that diff passes its own file check and reaches the run checks
    // that the other three share.
    const std::string base = "/api/ship/" + route + "?path=x&run_id=";
    struct Case {
      std::string id;
      int status;
      std::string body;
    };
    // "%20" and "%2F" decode to a space and a slash. Both ids are turned down for their form with
    // 400, whereas "nope" is well formed and gets 404 after a lookup.
    const Case cases[] = {
        {"a%20b", 400, error("That is not a run id.")},
        {"a%2Fb", 400, error("That is not a run id.")},
        {"nope", 404, error("No agent session with id nope.")},
        {"gone", 404, error("That project is not saved on the computer.")},
    };
    for (const auto& c : cases) {
      auto reply = s.get(base + c.id);
      EXPECT_EQ(reply.status, c.status) << route << " " << c.id;
      EXPECT_EQ(reply.body, c.body) << route << " " << c.id;
    }
    // An undecodable query is the framework's plain refusal.
    for (const std::string query : {"", "?run_id=s1&run_id=s1"}) {
      // The first query leaves run_id out and the second gives it twice. Neither may end in a JSON
      // object, which would mean a handler had written the reply.
      auto reply = s.get("/api/ship/" + route + query);
      EXPECT_EQ(reply.status, 400) << route << query;
      EXPECT_FALSE(reply.body.starts_with("{")) << route << query;
    }
  }
  // The count was taken after pairing and setup, so any row added by a refused read would show
  // here.
  EXPECT_EQ(s.env.activity().size(), rows);
}

// The secret files, the refused paths and the real diff are asked for in one repository, so each
// answer depends on the path alone.
TEST(PhoneShip, TheSheetOfARun) {
  Shipping s;
  const auto rows = s.env.activity().size();
  // The bare remote lives outside the repository so that its folder can be searched for separately
  // in the reply.
  support::TempDir remotes;
  const auto bare = remotes / "app.git";
  s.repo.git({"init", "-q", "--bare", bare.string()});
  s.repo.git({"remote", "add", "origin", bare.string()});
  s.repo.write("hello.txt", "hello\n");
  for (const std::string secret : {".env", "config/.env.local", "certs/server.pem", "deploy.key",
                                   "id_rsa", "docs/secret-notes.md"}) {
    // For a name at the top level the parent is the repository itself; create_directories accepts
    // a folder that already exists.
    std::filesystem::create_directories((s.repo / secret).parent_path());
    // Each file is really written, so it counts as a change in the tree and the refusal has to
    // come from its name, not from being absent. The order of the checks matters: the sentence
    // about keys must win.
    s.repo.write(secret, "KEY=1\n");
    EXPECT_EQ(s.get("/api/ship/diff?run_id=s1&path=" + secret).body,
              error("Keys and .env files are not shown on the phone. Open them on your computer."))
        << secret;
  }
  // A file without changes, a path climbing out of the repository and a file that does not exist
  // all get one sentence, so the reply does not tell them apart.
  for (const std::string path : {"README.md", "../outside.txt", "nothing.txt"})
    EXPECT_EQ(s.get("/api/ship/diff?run_id=s1&path=" + path).body,
              error("That file is not one of the changed files."))
        << path;
  auto diff = s.get("/api/ship/diff?run_id=s1&path=hello.txt");
  ASSERT_EQ(diff.status, 200) << diff.body;
  // The body is one JSON string holding the diff. hello.txt is new, so its line appears with a
  // plus sign.
  EXPECT_NE(diff.json().get<std::string>().find("+hello"), std::string::npos);

  EXPECT_EQ(s.get("/api/ship/is-repo?run_id=s1").body, "true");
  auto info = s.get("/api/ship/info?run_id=s1&branch=zq%2Fhello");
  ASSERT_EQ(info.status, 200) << info.body;
  const auto sheet = info.json();
  EXPECT_EQ(sheet["root"], s.name);
  EXPECT_EQ(sheet["remote"]["name"], "origin");
  // The address keeps its ".git" ending while the display name drops it: "app.git" becomes "app".
  EXPECT_EQ(sheet["remote"]["url"], "app.git");
  EXPECT_EQ(sheet["remote"]["display"], "app");
  EXPECT_EQ(sheet["task"], "Say hello");
  // The raw body is searched, not just root and remote, so a full path slipping into any other
  // field also fails.
  EXPECT_EQ(info.body.find(s.repo.path().string()), std::string::npos);
  EXPECT_EQ(info.body.find(remotes.path().string()), std::string::npos);
  EXPECT_EQ(s.get("/api/ship/records?run_id=s1").body, "[]");

  // A run in a plain folder.
  support::TempDir plain;
  // Without saving the folder the request would stop at the unsaved project and never reach the
  // git check.
  EXPECT_TRUE(store::add_project(*s.env.t.app.db, plain.path().string()));
  s.run("plain", plain.path().string());
  auto is_repo = s.get("/api/ship/is-repo?run_id=plain");
  EXPECT_EQ(is_repo.status, 200);
  // A plain folder is a normal answer for is-repo, with status 200, while info refuses it.
  EXPECT_EQ(is_repo.body, "false");
  EXPECT_EQ(s.get("/api/ship/info?run_id=plain").body,
            error("This project is not a git repository, so there is nothing to ship."));
  EXPECT_EQ(s.env.activity().size(), rows); // reads write nothing
}

TEST(PhoneShip, DraftsFromTheTemplateOnly) {
  Shipping s;
  // A default model is configured on purpose: the draft must still say its source is the template.
  s.env.t.set("default_model", "tiny:1b");
  s.repo.write("hello.txt", "hello\n");
  // "../x" is not a changed file. The draft succeeds and leaves it out of the text rather than
  // refusing the whole request.
  auto reply = s.post("/api/ship/draft", {{"run_id", "s1"}, {"files", {"hello.txt", "../x"}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto draft = reply.json();
  std::vector<std::string> keys;
  for (auto& [key, value] : draft.items())
    keys.push_back(key);
  // The full list is compared in iteration order, so an added, missing or moved field fails.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"commit_message", "note", "pr_body", "pr_title", "source"}));
  EXPECT_EQ(draft["source"], "template");
  EXPECT_TRUE(draft["note"].is_null());
  // The commit message is built from the objective stored with the run, "Say hello".
  EXPECT_TRUE(draft["commit_message"].get<std::string>().starts_with("Say hello"));
  EXPECT_NE(draft["pr_body"].get<std::string>().find("hello.txt"), std::string::npos);
  EXPECT_EQ(draft["pr_body"].get<std::string>().find("../x"), std::string::npos);
  // An unknown run gives 404, while a body without run_id gives 422.
  EXPECT_EQ(s.post("/api/ship/draft", {{"run_id", "nope"}}).status, 404);
  EXPECT_EQ(s.post("/api/ship/draft", {{"files", Json::array()}}).status, 422);
}

// The phone fetches a plan, then returns it with the request and the hash it was shown. Execution
// goes ahead only if that plan is unaltered and the repository has not moved since.
TEST(PhoneShip, APlanCarriedOutWithItsHash) {
  Shipping s;
  s.repo.write("hello.txt", "hello\n");
  auto without = s.req("zq/hello");
  without.erase("run_id");
  EXPECT_EQ(s.post("/api/ship/plan", without).body, error("Which run?"));
  // An empty run id is treated like a missing one.
  without["run_id"] = "";
  EXPECT_EQ(s.post("/api/ship/plan", without).body, error("Which run?"));
  EXPECT_EQ(
      s.post("/api/ship/execute", {{"req", without}, {"plan", Json::object()}, {"shown_hash", ""}})
          .status,
      422);
  // The field is still required, even though its value gives way to the run's project.
  auto no_folder = s.req("zq/hello");
  no_folder.erase("project_path");
  EXPECT_EQ(s.post("/api/ship/plan", no_folder).status, 422);

  // The named folder is replaced by the run's project.
  auto planned = s.post("/api/ship/plan", s.req("zq/hello"));
  ASSERT_EQ(planned.status, 200) << planned.body;
  const auto plan = planned.json();
  EXPECT_EQ(plan["root"], s.name);
  // The keys hash and message would sort before root, so this holds only while the order in which
  // the server writes the fields survives parsing.
  EXPECT_EQ(plan.begin().key(), "root");
  const std::string hash = plan["hash"];

  // Only the message differs while the shown hash stays as issued, so the two no longer agree.
  auto changed = plan;
  changed["message"] = "Something else";
  auto refused = s.post("/api/ship/execute",
                        {{"req", s.req("zq/hello")}, {"plan", changed}, {"shown_hash", hash}});
  EXPECT_EQ(refused.body, error("This plan was changed after you looked at it. Open SHIP again to "
                                "review it."));
  EXPECT_EQ(s.last_row(), "info remote ship on zq/hello was refused: This plan was changed after "
                          "you looked at it. Open SHIP again to review it. · from phone (Pixel)");

  // The untouched plan still goes through after the refusal above, so a refused attempt does not
  // use it up.
  auto shipped = s.post("/api/ship/execute",
                        {{"req", s.req("zq/hello")}, {"plan", plan}, {"shown_hash", hash}});
  ASSERT_EQ(shipped.status, 200) << shipped.body;
  const auto outcome = shipped.json();
  EXPECT_EQ(outcome["steps"][0]["name"], "commit");
  EXPECT_EQ(outcome["steps"][0]["state"], "done");
  EXPECT_TRUE(outcome["error"].is_null());
  EXPECT_EQ(s.last_row(), "info remote shipped on zq/hello: committed · from phone (Pixel)");
  auto records = s.get("/api/ship/records?run_id=s1").json();
  ASSERT_EQ(records.size(), 1u);
  // The record carries the paired device's name, the same one the log line ends with.
  EXPECT_EQ(records[0]["via"], "Pixel");
  EXPECT_EQ(records[0]["root"], s.name);
  EXPECT_EQ(records[0]["branch"], "zq/hello");

  // A commit made between the plan and its execution.
  s.repo.write("hello.txt", "hello again\n");
  // The branch is read back from the sheet, so the next request names the one the server reports
  // after the first commit.
  const std::string branch = s.get("/api/ship/info?run_id=s1").json()["branch"];
  auto next = s.post("/api/ship/plan", s.req(branch)).json();
  // An error reply has no hash, and next["hash"] on a mutable object would then quietly insert a
  // null.
  ASSERT_TRUE(next.contains("hash")) << next.dump();
  s.repo.write("other.txt", "x\n");
  // The commit touches a file the plan does not mention. hello.txt stays as planned, so the moved
  // HEAD alone must be enough for a refusal.
  s.repo.git({"add", "other.txt"});
  s.repo.git({"commit", "-q", "-m", "in between"});
  auto moved = s.post("/api/ship/execute",
                      {{"req", s.req(branch)}, {"plan", next}, {"shown_hash", next["hash"]}});
  const std::string sentence =
      "The repository changed since you looked at the plan (HEAD, the files or their contents, "
      "the branch, or the remote). Open SHIP again to review it.";
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(moved.body, error(sentence));
  // The sentence is 145 characters long, under the cut at 160, so the row is expected to hold it
  // whole.
  EXPECT_EQ(s.last_row(), fmt::format("info remote ship on {} was refused: {} · from phone (Pixel)",
                                      branch, sentence.substr(0, 160)));
}

} // namespace
