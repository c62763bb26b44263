/*
 * Checks how requests and plans travel between JSON text and structs, and how a plan's hash and
 * its summary follow from its members. The JSON and hash tests largely start from one filled-in
 * plan, change a copy and compare text, hash or the plan read back. The hash and the writer are
 * also held against the plan's JSON value, a second way to the same bytes. The summaries come from
 * a table of small edits to a plan that commits to a new branch.
 */
#include <functional>

#include <gtest/gtest.h>

#include "ship/inspect.h"
#include "ship/plan.h"

namespace {

using ship::core::Plan;
using ship::core::Req;
using types::Json;

Plan sample() {
  Plan plan;
  plan.root = "/r";
  plan.branch = "zq/fix-login";
  plan.new_branch = true;
  plan.files = {"a.txt", "b.txt"};
  plan.blobs = {"a.txt:1", "b.txt:2"};
  plan.message = "Fix login";
  plan.commit = true;
  plan.head = std::string(40, 'a');
  // The summary and the hash are worked out from the members above, so they come last; a member
  // set after them would leave them out of date.
  plan.summary = ship::core::summarize(plan);
  plan.hash = ship::core::plan_hash(plan);
  return plan;
}

// The value carries "via", yet the request comes back without it: the key is accepted and dropped.
// A null run_id counts as not set, and draft and amend may be left out, while base may be empty
// but not missing.
TEST(Req, ReadsWithDefaultsAndNeverReadsVia) {
  const Json value = {{"project_path", "/p"}, {"files", {"a"}},     {"branch", "b"},
                      {"base", ""},           {"message", "m"},     {"pr_title", ""},
                      {"pr_body", ""},        {"action", "commit"}, {"via", "phone"},
                      {"run_id", nullptr}};
  auto req = types::read<Req>(value);
  ASSERT_TRUE(req) << req.error();
  EXPECT_FALSE(req->draft);
  EXPECT_FALSE(req->amend);
  EXPECT_FALSE(req->run_id);
  EXPECT_FALSE(req->via);
  Json without = value;
  without.erase("base");
  EXPECT_EQ(types::read<Req>(without).error(), "missing field `base`");
  EXPECT_EQ(types::read<Req>(Json(3)).error(), "invalid type: integer `3`, expected struct Req");
}

TEST(Req, TextReaderNamesThePathOfTheFailure) {
  // "files[1]: " is ten characters, so just the path is compared and not the wording after it.
  // Indexes count from 0, which makes 3 the element at 1.
  EXPECT_EQ(ship::core::read_req_text(R"({"files":["a",3]})").error().substr(0, 10), "files[1]: ");
  EXPECT_NE(ship::core::read_req_text(R"({"branch":"a","branch":"b"})")
                .error()
                .find("duplicate field `branch`"),
            std::string::npos);
  // Several fields are missing here and the error names files, the first of them. A failure at the
  // top level has the path "."
  EXPECT_EQ(ship::core::read_req_text(R"({"project_path":"/p"})").error(),
            ".: missing field `files`");
}

TEST(Plan, WritesTwentySevenKeysAndReadsBack) {
  const Plan plan = sample();
  const std::string text = ship::core::write(plan);
  const Json value = Json::parse(text);
  // A new member of the plan changes this count. The checks below also need a Json type that keeps
  // keys in the order written, with root first and hash last.
  ASSERT_EQ(value.size(), 27u);
  EXPECT_EQ(value.begin().key(), "root");
  EXPECT_EQ(std::prev(value.end()).key(), "hash");
  // Optional members that are not set are written as null, not left out, so the number of keys
  // stays the same.
  EXPECT_TRUE(value["expected_sha"].is_null());
  EXPECT_TRUE(value["pr_ready"].is_null());
  auto back = ship::core::read_plan_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, plan);
  EXPECT_EQ(ship::core::plan_hash(*back), plan.hash);
  EXPECT_EQ(types::read<Plan>(value).value(), plan);

  // A missing key is an error for remote_fp but not for pr_ready, which then reads as not set.
  Json no_fp = value;
  no_fp.erase("remote_fp");
  EXPECT_EQ(types::read<Plan>(no_fp).error(), "missing field `remote_fp`");
  Json no_ready = value;
  no_ready.erase("pr_ready");
  EXPECT_TRUE(types::read<Plan>(no_ready));
}

TEST(Plan, HashCoversEverythingButSummaryAndHash) {
  const Plan plan = sample();
  Plan reworded = plan;
  reworded.summary = "something else";
  reworded.hash = "0000";
  EXPECT_EQ(ship::core::plan_hash(reworded), plan.hash);
  // Each change must reach the hash, the subtle ones too: the order of the files counts, and false
  // or an empty string in an optional member differs from not set.
  std::vector<std::function<void(Plan&)>> changes = {
      [](Plan& p) { p.pr_body = "x"; },
      [](Plan& p) { std::swap(p.files[0], p.files[1]); },
      [](Plan& p) { p.pr_ready = false; },
      [](Plan& p) { p.expected_sha = ""; },
  };
  for (const auto& change : changes) {
    Plan changed = plan;
    change(changed);
    EXPECT_NE(ship::core::plan_hash(changed), plan.hash);
  }
  EXPECT_EQ(plan.hash.size(), 64u);
}

// The writer and the hash, which write the plan straight from its members,
// give what the plan's JSON value gives, with every optional member set or
// not.
TEST(Plan, WriterAndHashMatchTheJsonValue) {
  std::vector<Plan> plans = {sample(), Plan{}};
  Plan full = sample();
  full.expected_sha = "";
  // The largest 64-bit unsigned number, which a signed integer or a double on the way would not
  // keep.
  full.pr_number = 18446744073709551615u;
  full.pr_set_base = "main";
  full.pr_ready = false;
  full.earlier = {"abc \"one\"\ttwo", "caf\xC3\xA9"};
  full.push_urls = {"https://h/x", ""};
  // The length is given because the text starts with a zero byte, where a plain C string would
  // end. It also holds a byte that is not UTF-8 and the line separator U+2028.
  full.pr_body = std::string("\0\x7f\xff\xe2\x80\xa8", 6);
  plans.push_back(full);
  // The other value of the flag, and a number that is zero but set, which must not be written as
  // null.
  full.pr_ready = true;
  full.pr_number = 0;
  plans.push_back(full);
  for (Plan plan : plans) {
    EXPECT_EQ(ship::core::write(plan), types::dump(ship::core::to_json(plan)));
    const std::string hash = ship::core::plan_hash(plan);
    // Emptied after the hash is taken, since the JSON value must hold both as empty strings to
    // give the same digest.
    plan.summary = plan.hash = "";
    EXPECT_EQ(hash, ship::core::sha(types::dump(ship::core::to_json(plan))));
  }
}

TEST(Plan, WriterEscapesMinimallyAndReplacesBadBytes) {
  Plan plan;
  plan.pr_body = std::string("a\"\\/é\x01\t\n\xff", 10);
  const std::string text = ship::core::write(plan);
  EXPECT_NE(text.find(R"("pr_body":"a\"\\/é\u0001\t\n)"
                      "\xEF\xBF\xBD"
                      R"(")"),
            std::string::npos)
      << text;
  EXPECT_EQ(ship::core::plan_hash(plan).size(), 64u);
}

TEST(Plan, Summaries) {
  struct Case {
    std::function<void(Plan&)> set;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {[](Plan& p) {
         p.files = {"a", "b"};
       },
       "Commit 2 files to new branch zq/fix-login."},
      {[](Plan& p) { p.files = {"a"}; }, "Commit 1 file to new branch zq/fix-login."},
      {[](Plan& p) {
         p.new_branch = false;
         p.branch = "main";
         p.amend = true;
       },
       "Amend the last commit with the staged work on branch main."},
      {[](Plan& p) {
         // An empty expected_sha is set, and stands for a remote branch that must not exist yet;
         // the summary puts it as "absent".
         p.commit = false;
         p.new_branch = false;
         p.push = true;
         p.remote_url = "https://github.com/o/r.git";
         p.push_urls = {"https://github.com/o/r.git"};
         p.force_with_lease = true;
         p.expected_sha = "";
       },
       "Keep the commit already made on branch zq/fix-login, force-push to github.com/o/r (this "
       "replaces the remote branch, but only if it still is absent)."},
      {[](Plan& p) {
         // The push addresses differ from the one fetched from, so a sentence says so. Both
         // address forms shorten to host/owner/name, and of the seven earlier commits five are
         // listed, leaving "2 more".
         p.files = {"a"};
         p.push = true;
         p.remote_url = "https://github.com/o/r";
         p.push_urls = {"https://github.com/o/r", "git@example.com:o/r.git"};
         p.earlier = {"1 a", "2 b", "3 c", "4 d", "5 e", "6 f", "7 g"};
       },
       "Commit 1 file to new branch zq/fix-login, push to github.com/o/r and example.com/o/r. "
       "Pushes go to github.com/o/r and example.com/o/r, not github.com/o/r, which is where "
       "origin fetches from. Also pushes 7 earlier commits: 1 a; 2 b; 3 c; 4 d; 5 e and 2 more."},
      {[](Plan& p) {
         // Pushes go where origin fetches from, so there is no sentence about that, and one
         // earlier commit takes the singular.
         p.files = {"a"};
         p.push = true;
         p.remote_url = "https://github.com/o/r";
         p.push_urls = {"https://github.com/o/r"};
         p.earlier = {"1 a"};
         p.pr = "update";
         p.pr_number = 4;
         p.repo = "github.com/o/r";
         p.pr_set_base = "main";
         p.pr_ready = false;
       },
       "Commit 1 file to new branch zq/fix-login, push to github.com/o/r, update the open PR #4 "
       "in github.com/o/r, move its base to main, turn it back into a draft. Also pushes 1 "
       "earlier commit: 1 a."},
      {[](Plan& p) {
         p.files = {"a"};
         p.pr = "create";
         p.draft = true;
         p.base = "main";
         p.repo = "github.com/o/r";
       },
       "Commit 1 file to new branch zq/fix-login, open a draft PR into main in github.com/o/r."},
  };
  for (const auto& c : cases) {
    Plan plan;
    // These come before the case's own edits, so that a case can switch them off again.
    plan.branch = "zq/fix-login";
    plan.new_branch = true;
    plan.commit = true;
    c.set(plan);
    EXPECT_EQ(ship::core::summarize(plan), c.summary);
  }
}

} // namespace
