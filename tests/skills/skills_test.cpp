/*
 * Tests how skills are found, read and created, working on real folders under a temporary home. A
 * test writes SKILL.md files; the scan turns them into skills named by their front matter or their
 * folder, and discovery merges the user's own folder with Claude Code's. The commands list the
 * result, and the id from that list is what reading and revealing take. HOME and PATH are replaced
 * before the application environment is built, so the user's real folders and desktop stay out of
 * it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "skills/commands.h"
#include "skills/skills.h"
#include "store/settings.h"
#include "support/app_env.h"
#include "support/temp_dir.h"
#include "text/paths.h"

namespace {

namespace fs = std::filesystem;
using types::Json;

// Keeps the order it is given, so comparing names also checks the sorting.
std::vector<std::string> names(const std::vector<skills::Skill>& found) {
  std::vector<std::string> out;
  for (const auto& skill : found)
    out.push_back(skill.name);
  return out;
}

TEST(FrontMatter, ReadsKeysBlocksAndQuotes) {
  // Text, expected name, expected description. ">" joins lines with spaces, a blank line adding
  // one more, while "|" keeps line breaks and drops blank lines at the end. Quotes go only as a
  // matching pair, values split at the first colon, and the last of two equal keys wins. A missing
  // closing line is accepted, but the opening one must come first, after at most a byte order
  // mark.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"---\nname: x\ndescription: >\n  one\n  two\n---\n", "x", "one two"},
      {"---\nname: x\ndescription: |\n  one\n\n  two\n\n---\n", "x", "one\n\ntwo"},
      {"---\nname: x\ndescription: >-\n  one\n\n  two\n", "x", "one  two"},
      {"\xEF\xBB\xBF---\r\nname: \"quoted\"\r\ndescription: \"a'\r\n---\r\n", "quoted", "\"a'"},
      {"---\nname: '\nname: a: b: c # d\n---\n", "a: b: c # d", ""},
      {"---\nname: '\n---\n", "'", ""},
      {"---\nname: first\nother:\n  indented: no\nname: second\n---\n", "second", ""},
      {"\n---\nname: x\n---\n", "", ""},
      {"no matter\n", "", ""},
      {"---\nname: x\ndescription: |\n", "x", ""},
  };
  for (const auto& [text, name, description] : cases) {
    auto matter = skills::front_matter(text);
    EXPECT_EQ(matter["name"], name) << text;
    EXPECT_EQ(matter["description"], description) << text;
  }
  // Indexing gives an empty string for a missing key, so contains is needed to show that text
  // after the closing line is ignored.
  EXPECT_FALSE(skills::front_matter("---\nname: x\n---\ndescription: y\n").contains("description"));
  EXPECT_EQ(skills::front_matter("---\nother:\n  description: y\n")["other"], "");
}

// Members are built in order: home comes first because the others use its path, and env comes last
// so that it starts with the changed variables.
struct SkillsTest : ::testing::Test {
  support::TempDir home{"skills"};
  support::EnvGuard home_env{"HOME", home.path().string()};
  // The bus address leads nowhere and the display is unset, so opening a folder cannot reach a
  // real desktop.
  support::EnvGuard bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
  support::EnvGuard display{"DISPLAY", std::nullopt};
  // The fake xdg-open in bin is found before a system one.
  support::EnvGuard path_env{"PATH", (home.path() / "bin").string() + ":/usr/bin:/bin"};
  fs::path own = home.path() / ".corvanthis/skills";
  fs::path claude = home.path() / ".claude/skills";
  support::AppEnv env;

  SkillsTest() {
    skills::register_commands(env.dispatcher);
    // Stands in for the desktop's opener and appends the path it was given to a log.
    support::write_file(home / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" +
                                                   (home / "opened").string() + "\"\n");
    chmod((home / "bin/xdg-open").c_str(), 0755);
  }
  // Without matter the file has no front matter at all, so the skill is named after its folder.
  static void skill(const fs::path& dir, const std::string& matter = "") {
    support::write_file(dir / "SKILL.md", matter.empty() ? "body\n" : "---\n" + matter + "\n---\n");
  }
};

TEST_F(SkillsTest, ScanWalksFiveLevelsFollowsLinksAndDropsNestedSkills) {
  skill(own / "a");
  // Dropped because its parent is already a skill. The next one, a-b, only shares the beginning of
  // the path and must stay.
  skill(own / "a/b");
  skill(own / "a-b");
  skill(own / "x/y/z/w"); // depth 5
  skill(own / "x/y/z/w/v/too-deep");
  skill(own / "q/r/s/t/u"); // SKILL.md at depth 6
  skill(own / ".hidden/s");
  skill(own / "case", "name: beta");
  skill(own / "Alpha");
  skill(own / "gamma");
  // Neither a lower-case file name nor a folder called SKILL.md makes a skill.
  support::write_file(own / "lower/skill.md", "x");
  fs::create_directories(own / "dir/SKILL.md");
  skill(home.path() / "elsewhere/linked");
  fs::create_symlink(home.path() / "elsewhere", own / "via");
  // A link back to the root, which must neither trap the scan nor list skills twice.
  fs::create_symlink(own, own / "gamma/loop");
  // Not valid UTF-8, so this skill is left out and the rest of the scan goes on.
  support::write_file(own / "bad/SKILL.md", "\xff\xfe");

  auto found = skills::scan(own, "Corvanthis");
  // Sorted without regard to case: by bytes, Alpha would come first. The folder "case" appears as
  // beta, the name in its front matter.
  EXPECT_EQ(names(found),
            (std::vector<std::string>{"a", "a-b", "Alpha", "beta", "gamma", "linked", "w"}));
  EXPECT_EQ(found[0].id, (own / "a").string());
  EXPECT_EQ(found[0].dir, found[0].id);
  // The id keeps the path through the link and not the link's target.
  EXPECT_EQ(found[5].id, (own / "via/linked").string());
  EXPECT_EQ(Json(skills::to_json(found[0])).dump(), Json({{"id", found[0].id},
                                                          {"name", "a"},
                                                          {"description", ""},
                                                          {"dir", found[0].id},
                                                          {"source", "Corvanthis"}})
                                                        .dump());
  EXPECT_TRUE(skills::scan(home.path() / "none", "x").empty());

  // A SKILL.md in the root makes the whole folder one skill.
  skill(own, "name: everything");
  EXPECT_EQ(names(skills::scan(own, "Corvanthis")), std::vector<std::string>{"everything"});
}

TEST_F(SkillsTest, DiscoverPrefersOwnSkillsAndCommandsListThem) {
  skill(own / "one", "name: shared\ndescription: mine");
  skill(claude / "two", "name: shared\ndescription: theirs");
  // Names are compared with case, so Shared is not a duplicate of shared.
  skill(claude / "three", "name: Shared");
  auto found = skills::discover(true);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].description, "mine");
  EXPECT_EQ(found[1].source, "Claude Code");
  EXPECT_EQ(names(skills::discover(false)), std::vector<std::string>{"shared"});

  auto listed = *env.call("skills_list");
  EXPECT_EQ(listed["include_claude"], true);
  EXPECT_EQ(listed["skills"].size(), 2u);
  EXPECT_EQ(listed["vessric_dir"], own.string());
  EXPECT_EQ(listed["claude_dir"], claude.string());
  // Passing the flag also stores it, which is why the later call without it still leaves Claude
  // Code's skills out.
  EXPECT_EQ((*env.call("skills_list", {{"includeClaudeSkills", false}}))["skills"].size(), 1u);
  EXPECT_EQ(store::setting(*env.app.db, "include_claude_skills"), Json(false));
  auto later = *env.call("skills_list");
  EXPECT_EQ(later["include_claude"], false);
  EXPECT_EQ(later["skills"].size(), 1u);

  // The folder still exists, but its source is now switched off, so its id is no longer accepted.
  EXPECT_EQ(env.call("skills_read", {{"id", (claude / "three").string()}}).error(),
            "That skill is no longer in the library. Rescan.");
  support::EnvGuard no_home("HOME", std::nullopt);
  EXPECT_EQ(env.call("skills_list").error(), "Could not find your home folder.");
  EXPECT_EQ(env.call("skills_create").error(), "Could not find your home folder.");
  EXPECT_EQ(env.call("skills_open_folder").error(), "Could not find your home folder.");
}

TEST_F(SkillsTest, LoadStaysInsideTheSkillFolder) {
  const fs::path dir = own / "tool";
  skill(dir, "name: tool");
  support::write_file(dir / "ref.md", "reference");
  support::write_file(dir / ".secret", "x");
  fs::create_directories(dir / "scripts");
  support::write_file(own / "x", "outside");
  // A link leading out of the folder. It is listed by name, but loading it is refused.
  fs::create_symlink("/etc/hostname", dir / "out");
  // The length is given because the data contains NUL bytes, at which a plain C string would end.
  support::write_file(dir / "image.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  std::string late(9000, 'a');
  // A NUL this far in does not make the file binary: all 9000 bytes are returned below.
  late[8500] = '\0';
  support::write_file(dir / "late.txt", late);

  auto text = skills::load(dir.string());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "---\nname: tool\n---\n\n\n[Other files in this skill folder, readable with "
                   "use_skill(name, file): image.png, late.txt, out, ref.md, scripts]");
  EXPECT_EQ(*skills::load(dir.string(), " ref.md "), "reference");
  EXPECT_EQ(skills::load(dir.string(), "late.txt")->size(), 9000u);
  for (const std::string name : {"../x", "/etc/passwd", "out", "."})
    EXPECT_EQ(skills::load(dir.string(), name).error(), "That file is outside the skill folder.")
        << name;
  // "ref.md\0x" would read ref.md; a folder ending in a NUL would read this one.
  for (const auto& [folder, name] :
       {std::pair{dir.string(), std::string("ref.md\0x", 8)},
        std::pair{dir.string() + std::string(1, '\0'), std::string()}}) {
    // The refusal quotes whichever of the two strings holds the NUL.
    const std::string shown = folder.find('\0') != std::string::npos ? folder : name;
    EXPECT_EQ(skills::load(folder, name).error(), text::paths::nul_refusal(shown)) << shown;
  }
  EXPECT_EQ(skills::load(dir.string(), "image.png").error(), "image.png is a binary file.");
  EXPECT_TRUE(skills::load(dir.string(), "missing").error().starts_with("Cannot read missing: "));
  EXPECT_TRUE(skills::load(dir.string(), "scripts")
                  .error()
                  .starts_with("Cannot read " + fs::canonical(dir / "scripts").string() + ": "));
  EXPECT_TRUE(
      skills::load((own / "gone").string()).error().starts_with("Cannot open the skill folder: "));

  support::write_file(dir / "SKILL.md", std::string(50'000, 'x'));
  // The text is cut at 40,000 bytes, and the file list is added after the cut.
  EXPECT_TRUE(skills::load(dir.string())->starts_with(std::string(40'000, 'x') + "\n\n[Other"));
  fs::remove_all(dir / "scripts");
  for (const auto& name : {"ref.md", ".secret", "out", "image.png", "late.txt"})
    fs::remove(dir / name);
  // With no other files left there is no list either, so exactly the cut text remains.
  EXPECT_EQ(skills::load(dir.string())->size(), 40'000u);
}

// The scan reads each SKILL.md's first 200,000 bytes: a character that cut
// leaves incomplete is no fault, a bad byte inside them is, and one after
// them is never seen; a FIFO is passed over at once.
TEST_F(SkillsTest, TheScanReadsOnlyTheHeadOfASkill) {
  // Builds a text of exactly length bytes that ends in at_end, so the bytes around the limit can
  // be placed precisely.
  const auto padded = [&](const std::string& name, std::size_t length, std::string_view at_end) {
    std::string text = "---\nname: " + name + "\n---\n";
    text.resize(length - at_end.size(), 'x');
    return text + std::string(at_end);
  };
  // \xc3 is byte 200,000 and its second half lies just past the cut. In the next file only the
  // first of three bytes fits.
  support::write_file(own / "cut/SKILL.md", padded("cut", 200'000, "\xc3") + "\xa9 more");
  support::write_file(own / "cut3/SKILL.md", padded("cut3", 200'001, "\xe2\x82") + "\xac");
  support::write_file(own / "late/SKILL.md", padded("late", 200'000, "") + "\xff");
  support::write_file(own / "bad/SKILL.md", padded("bad", 1000, "\xff"));
  // The last byte read, but \xff can never begin a character, so it counts as bad and not as cut
  // off.
  support::write_file(own / "endbad/SKILL.md", padded("endbad", 200'000, "\xff"));
  fs::create_directories(own / "pipe");
  // Opening a FIFO for reading normally waits for a writer, so a scan that tried it would hang;
  // the time check below guards against that.
  ASSERT_EQ(::mkfifo((own / "pipe/SKILL.md").c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(names(skills::scan(own, "Corvanthis")),
            (std::vector<std::string>{"cut", "cut3", "late"}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST_F(SkillsTest, ReadCreateRevealAndOpen) {
  // The folder does not exist yet; opening it creates it first.
  EXPECT_EQ(*env.call("skills_open_folder"), nullptr);
  EXPECT_TRUE(fs::is_directory(own));
  EXPECT_EQ(support::read_file(home / "opened"), own.string() + "\n");

  // Number 1 is taken by a folder and 3 by a file, so the first free number is 2. Without a
  // SKILL.md, my-skill-1 is not listed as a skill.
  fs::create_directories(own / "my-skill-1");
  support::write_file(own / "my-skill-3", "a file");
  auto made = *env.call("skills_create");
  EXPECT_EQ(made, (own / "my-skill-2").string());
  EXPECT_EQ(support::read_file(own / "my-skill-2/SKILL.md"),
            "---\nname: my-skill-2\ndescription: One sentence on what this skill does and when "
            "the agent should use it.\n---\n\n# my-skill-2\n\nStep-by-step instructions the agent "
            "follows when this skill applies.\nPut extra reference files next to this one; the "
            "agent can open them with use_skill.\n");
  auto listed = *env.call("skills_list");
  ASSERT_EQ(listed["skills"].size(), 1u);
  EXPECT_EQ(listed["skills"][0]["name"], "my-skill-2");
  EXPECT_EQ(listed["skills"][0]["description"],
            "One sentence on what this skill does and when the agent should use it.");

  // The id is the folder's path, so it stays valid when SKILL.md is rewritten below.
  const std::string id = listed["skills"][0]["id"];
  support::write_file(own / "my-skill-2/SKILL.md", std::string(300'000, 'y'));
  for (int i = 0; i < 70; ++i)
    support::write_file(own / "my-skill-2" / ("f" + std::to_string(100 + i)), "");
  auto read = *env.call("skills_read", {{"id", id}});
  // Reading for display stops at 200,000 of the 300,000 bytes and says so in truncated.
  EXPECT_EQ(read["text"].get<std::string>().size(), 200'000u);
  EXPECT_EQ(read["truncated"], true);
  // All 70 extra files are listed; SKILL.md itself is not counted among them.
  EXPECT_EQ(read["files"].size(), 70u);
  EXPECT_EQ(*env.call("skills_reveal", {{"id", id}}), nullptr);
  EXPECT_EQ(env.call("skills_reveal", {{"id", "nothing"}}).error(),
            "That skill is no longer in the library. Rescan.");
}

} // namespace
