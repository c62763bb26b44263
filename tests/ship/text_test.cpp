/*
 * Checks the texts Ship puts on a commit and a pull request, plus two helpers used on the way. A
 * draft comes either from a fixed template or from a model's reply: prompt builds the question,
 * and parse turns the answer into the same Draft type that from_template returns. The remaining
 * tests cover which paths count as sensitive and how a Source is read from JSON. Nothing here
 * needs a repository.
 */
#include <gtest/gtest.h>

#include "ship/inspect.h"
#include "ship/source.h"
#include "ship/text.h"

namespace {

using ship::text::Draft;
using ship::text::TextIn;
using types::Json;

TEST(ShipText, Clip) {
  // 40 + 1 + 31 gives exactly 72 characters, the longest text that passes uncut.
  const std::string words72 = std::string(40, 'a') + " " + std::string(31, 'b');
  ASSERT_EQ(words72.size(), 72u);
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  // The ellipsis counts toward the limit, and characters are counted, not bytes: five "é" with a
  // limit of 4 keep three plus the ellipsis. Punctuation left at the cut is dropped too, so
  // "hello, world" at 8 ends as "hello…" and a row of dots leaves only the ellipsis.
  const std::vector<Case> cases = {
      {"  Fix   the\tlogin \n", 72, "Fix the login"},
      {words72, 72, words72},
      // 73 characters: cut at the space, which lies past half the limit.
      {words72 + "b", 72, std::string(40, 'a') + "…"},
      // The only space lies before half the limit: cut at max - 1 characters.
      {"ab " + std::string(80, 'c'), 72, "ab " + std::string(68, 'c') + "…"},
      {"hello, world", 8, "hello…"},
      {"..........", 5, "…"},
      {"ééééé", 4, "ééé…"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ship::text::clip(c.text, c.max), c.want) << c.text;
}

TEST(ShipText, Template) {
  // A task of blanks counts as no task, which brings in the title "Update project".
  TextIn in{.task = "  ", .files = {"a.txt"}};
  Draft plain = ship::text::from_template(in, std::nullopt);
  EXPECT_EQ(plain.commit_message, "Update project\n\nFiles:\n- a.txt");
  EXPECT_EQ(plain.pr_title, "Update project");
  EXPECT_EQ(plain.pr_body, "## Changes\n- `a.txt`");
  EXPECT_EQ(types::dump(ship::text::to_json(plain)),
            R"({"commit_message":"Update project\n\nFiles:\n- a.txt","pr_title":"Update project",)"
            R"("pr_body":"## Changes\n- `a.txt`","source":"template","note":null})");

  // The checks appear only in the pull request body, never in the commit message. The summary is
  // trimmed and goes into both.
  TextIn full{.task = "Fix login",
              .summary = " Fixed it. \n",
              .files = {"a.txt", "b.txt"},
              .checks = {"npm test", "make"}};
  Draft draft = ship::text::from_template(full, "why");
  EXPECT_EQ(draft.commit_message, "Fix login\n\nFixed it.\n\nFiles:\n- a.txt\n- b.txt");
  EXPECT_EQ(draft.pr_body, "Fixed it.\n\n## Changes\n- `a.txt`\n- `b.txt`\n\n## How to test\n"
                           "- `npm test`\n- `make`");
  EXPECT_EQ(draft.note, "why");
  // Without files the heading stays and the list is simply absent.
  EXPECT_EQ(ship::text::from_template({}, std::nullopt).pr_body, "## Changes");
}

TEST(ShipText, PromptIsTheFixedTextWithTheInputFilledIn) {
  // The file .env is in both lists: it keeps its place under FILES, and the last section tells the
  // model that its contents were held back.
  TextIn in{.task = " Fix login ",
            .summary = "Done.",
            .files = {".env", "a.txt"},
            .diff_stat = "a.txt | 1 +",
            .diff = "+a",
            .withheld = {".env"}};
  // The whole text is compared, so any rewording of the prompt must be made here as well. Its
  // labels are the ones parse looks for in the reply.
  EXPECT_EQ(ship::text::prompt(in),
            "Write a git commit message and a pull request for this change.\n"
            "\n"
            "Reply in exactly this plain-text format, with nothing else:\n"
            "SUBJECT: <conventional-commit subject, imperative, under 72 characters>\n"
            "BODY:\n"
            "<commit body: what and why, a few lines>\n"
            "PR TITLE: <pull request title, under 72 characters>\n"
            "PR BODY:\n"
            "<pull request description with a \"## Changes\" bullet list>\n"
            "\n"
            "TASK:\nFix login\n\n"
            "AGENT SUMMARY:\nDone.\n\n"
            "FILES:\n.env\na.txt\n\n"
            "DIFF STAT:\na.txt | 1 +\n\n"
            "DIFF (cut):\n+a\n\n"
            "FILES WHOSE CONTENTS ARE WITHHELD (names only):\n.env\n");
}

TEST(ShipText, Parse) {
  // The reply is untidy on purpose: a greeting before the first label, CRLF line ends, and a
  // subject and title wrapped in backticks or quotes. All of that must go, while the blank line
  // inside the body stays.
  auto draft = ship::text::parse("Sure!\r\n"
                                 "SUBJECT: `fix: the login`  \r\n"
                                 "BODY:\r\n"
                                 "Why it broke.\r\n"
                                 "\r\n"
                                 "How it works.\r\n"
                                 "PR TITLE: \"Fix the login\"\r\n"
                                 "PR BODY:\r\n"
                                 "## Changes\r\n"
                                 "- login\r\n",
                                 {"npm test"});
  ASSERT_TRUE(draft);
  EXPECT_EQ(*draft, (Draft{.commit_message = "fix: the login\n\nWhy it broke.\n\nHow it works.",
                           .pr_title = "Fix the login",
                           .pr_body = "## Changes\n- login\n\n## How to test\n- `npm test`",
                           .source = "model",
                           .note = std::nullopt}));

  // A body saying how to test gets no second section; no title takes the subject.
  auto second = ship::text::parse("SUBJECT: Add x\nPR BODY: All.\nHOW TO TEST: run it", {"make"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->pr_title, "Add x");
  // The check "make" is left out, since the existing words are recognized whatever their case.
  EXPECT_EQ(second->pr_body, "All.\nHOW TO TEST: run it");
  EXPECT_EQ(second->commit_message, "Add x");

  // A draft needs both a subject and a pull request body. Blank lines are no body, and a subject
  // of backticks alone is empty once they are stripped.
  EXPECT_FALSE(ship::text::parse("SUBJECT: Add x\nBODY: y\nPR BODY:\n  \n", {}));
  EXPECT_FALSE(ship::text::parse("PR BODY: text", {}));
  EXPECT_FALSE(ship::text::parse("SUBJECT: ``\nPR BODY: text", {}));
  // The subject is clipped at 72: 71 letters plus the ellipsis.
  EXPECT_EQ(
      ship::text::parse("SUBJECT: " + std::string(80, 'x') + "\nPR BODY: b", {})->commit_message,
      std::string(71, 'x') + "…");
}

// Letter case is ignored, and a folder such as "secrets" can mark a file whose own name is
// harmless. Public halves of ssh keys count as well.
TEST(ShipText, SensitiveFiles) {
  for (const char* path :
       {".env", ".ENV.local", "certs/server.PEM", "id_rsa.pub", "config/secrets/app.json",
        "MySecretNotes.txt", "tls/site.key", "home/.ssh/id_ed25519", "id_ecdsa.pub", "id_dsa",
        "aws/credentials", "store.p12", "cert.PFX", ".npmrc", "sub/.netrc", ".pypirc",
        ".git-credentials"})
    EXPECT_TRUE(ship::core::sensitive(path)) << path;
  // Near misses: ".env" must begin the name, ".pem" must be the last extension, and "npmrc" needs
  // its dot.
  for (const char* path : {"a.env", "env.txt", "keys/readme.md", "src/a.ts", "x.pem.txt", "npmrc"})
    EXPECT_FALSE(ship::core::sensitive(path)) << path;
}

TEST(ShipText, SourceReader) {
  // In an object the unknown key "other" is skipped, and a null run_id reads as absent.
  auto object = types::read<ship::Source>(
      Json{{"project_path", "/p"}, {"run_id", nullptr}, {"task", "T"}, {"other", 1}});
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->project_path, "/p");
  EXPECT_FALSE(object->run_id);
  EXPECT_TRUE(object->hint_paths.empty());
  EXPECT_EQ(object->task, "T");

  // An array is read by position, in the order project_path, run_id, hint_paths, and may stop
  // early.
  auto array = types::read<ship::Source>(Json::array({"/p", "", Json::array({"a"})}));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->run_id, "");
  EXPECT_FALSE(array->run()); // an empty id is no run
  EXPECT_EQ(array->hint_paths, std::vector<std::string>{"a"});

  EXPECT_EQ(types::read<ship::Source>(Json{{"task", "T"}}).error(), "missing field `project_path`");
  EXPECT_EQ(types::read<ship::Source>(Json::array()).error(),
            "invalid length 0, expected struct Source with at least 1 elements");
  // Six elements are refused instead of the last being dropped, unlike an unknown key in an
  // object.
  EXPECT_EQ(
      types::read<ship::Source>(Json::array({"/p", nullptr, Json::array(), nullptr, nullptr, 1}))
          .error(),
      "invalid length 6, expected struct Source with at most 5 elements");
  EXPECT_EQ(types::read<ship::Source>(Json("x")).error(),
            "invalid type: string \"x\", expected struct Source");
}

} // namespace
