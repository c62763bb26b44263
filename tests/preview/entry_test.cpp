// Entry pages, touched paths, page text and the development script.
#include "preview/entry/entry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using types::AgentEvent;
using types::AgentEventRecord;

// Gives each file a body made of its own relative path, so a test can tell from the text which
// page it got: "index.html" holds "<p>index.html</p>". No folder is created here, so write_file
// has to make the parents of names such as "docs/index.html".
void make(const fs::path& root, const std::vector<std::string>& files) {
  for (const auto& f : files)
    support::write_file(root / f, "<p>" + f + "</p>");
}

// The rows pin the order of choice. A root index page comes first, then an index page in a
// subfolder, which beats even a plain page at the root ("sub/index.html" over "a.html"), then
// plain pages by path ("y/a.html" before "z/b.html"). An index page four folders down is found and
// one five down is not. Case is ignored in matching, but the result keeps the spelling on disk.
TEST(PreviewEntry, PageChoices) {
  struct Case {
    std::vector<std::string> files;
    std::optional<std::string> entry;
  } cases[] = {
      {{"index.html", "a.html", "docs/index.html"}, "index.html"},
      {{"docs/a.html", "site/index.html"}, "site/index.html"},
      {{"a.html", "sub/index.html"}, "sub/index.html"},
      {{"z/b.html", "y/a.html"}, "y/a.html"},
      {{"node_modules/index.html", ".git/a.html", "vendor/x.htm"}, std::nullopt},
      {{"1/2/3/4/5/index.html"}, std::nullopt},
      {{"1/2/3/4/index.html"}, "1/2/3/4/index.html"},
      {{"b/Index.HTML", "a/page.htm"}, "b/Index.HTML"},
      {{"b/page.HTM", "readme.md"}, "b/page.HTM"},
      {{"notes.txt"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new folder for each row keeps the pages of one row from being candidates in the next.
    support::TempDir dir;
    make(dir.path(), c.files);
    EXPECT_EQ(preview::entry::detect_entry(dir.path()), c.entry) << c.files.front();
  }
  // A link named index.html gives no page, even when its target is a regular file in the same
  // folder. The target is a .txt file, so no other page can turn up and hide the result.
  support::TempDir linked;
  make(linked.path(), {"real.txt"});
  fs::create_symlink(linked / "real.txt", linked / "index.html");
  EXPECT_EQ(preview::entry::detect_entry(linked.path()), std::nullopt);
  EXPECT_EQ(preview::entry::root_page(linked.path()), std::nullopt);
}

// The last touched path is tried first: the first two rows hold the same paths in swapped order
// and expect different pages. From a path's folder the search climbs, so "deep/x/y/z/w.js" reaches
// "deep/x/y/index.html" although the folder z does not exist. When nothing nearer is found, the
// root folder's own page "a.html" is the answer, despite the index pages further down.
TEST(PreviewEntry, PagesNearWhatARunTouched) {
  support::TempDir dir;
  make(dir.path(), {"b.html", "a.html", "src/page/index.html", "src/index.html",
                    "public/other.html", "deep/x/y/index.html"});
  using Touched = std::vector<std::string>;
  struct Case {
    Touched touched;
    std::optional<std::string> entry;
  } cases[] = {
      {{"src/page/app.js", "public/other.txt"}, "public/other.html"},
      {{"public/other.txt", "src/page/app.js"}, "src/page/index.html"},
      {{"src/app.js"}, "src/index.html"},
      {{"top.js"}, "a.html"},
      {{}, "a.html"},
      {{"deep/x/y/z/w.js"}, "deep/x/y/index.html"},
      {{"missing/dir/f.js"}, "a.html"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(preview::entry::detect_entry_for(dir.path(), c.touched), c.entry)
        << (c.touched.empty() ? "(none)" : c.touched.front());

  // A touched folder that is a link (to outside) is passed over.
  support::TempDir outside;
  // Following the link would find this index.html, so the expected "a.html" shows that the search
  // fell back to the root.
  make(outside.path(), {"index.html"});
  fs::create_directory_symlink(outside.path(), dir / "out");
  EXPECT_EQ(preview::entry::detect_entry_for(dir.path(), Touched{"out/x.js"}), "a.html");
}

// A path seen twice keeps its last place: "src/a.js" is written first and changed later, so it
// comes after "src/b.js". That order matters because detect_entry_for starts from the end of the
// list.
TEST(PreviewEntry, RunPathsFollowEditsAndUndo) {
  support::TempDir dir;
  // The events name files both through this resolved root and through dir.path() as given. Both
  // spellings must come out relative to the folder.
  const fs::path root = fs::canonical(dir.path());
  auto call = [](std::string name, types::Json args) {
    return AgentEventRecord{
        .at = "t",
        .event = AgentEvent::ToolCall{
            .call_id = "c", .name = std::move(name), .args = std::move(args), .summary = ""}};
  };
  auto changed = [](std::string path) {
    return AgentEventRecord{.at = "t", .event = AgentEvent::FileChanged{.path = path, .kind = "m"}};
  };
  auto note = [](std::string text) {
    return AgentEventRecord{.at = "t", .event = AgentEvent::Note{.text = text}};
  };
  // "./src//b.js" is normalised to "src/b.js". A file_path that is not a string drops the call
  // without a fall back to "path", and a Read is not an edit. Paths outside the folder, the folder
  // itself and any path with ".." are dropped, even "a/../b.js", which would end up inside.
  const std::vector<AgentEventRecord> events = {
      call("Write", {{"file_path", (root / "src/a.js").string()}}),
      call("Edit", {{"path", "./src//b.js"}}),
      call("Edit", {{"file_path", 5}, {"path", "ignored.js"}}),
      call("Read", {{"file_path", "read.js"}}),
      changed("src/a.js"),
      changed("/elsewhere/x.js"),
      changed("../up.js"),
      changed("a/../b.js"),
      changed("."),
      call("file_change", {{"path", (dir.path() / "c.js").string()}}),
  };
  EXPECT_EQ(preview::entry::run_paths(events, dir.path()),
            (std::vector<std::string>{"src/b.js", "src/a.js", "c.js"}));
  // The undo note empties the list of all that came before it, and a change after the note starts
  // a new list.
  auto undone = events;
  undone.push_back(note("Undo: restored 3 files"));
  EXPECT_TRUE(preview::entry::run_paths(undone, dir.path()).empty());
  undone.push_back(changed("d.js"));
  EXPECT_EQ(preview::entry::run_paths(undone, dir.path()), std::vector<std::string>{"d.js"});
}

TEST(PreviewEntry, ReadEntryStaysInsideTheFolder) {
  support::TempDir dir, outside;
  make(dir.path(), {"index.html"});
  make(outside.path(), {"page.html"});
  // The byte 0xff never occurs in valid UTF-8, so this page cannot be returned as text.
  support::write_file(dir / "bad.html", "\xff\xfe");
  fs::create_directory_symlink(outside.path(), dir / "out");
  fs::create_symlink(dir / "index.html", dir / "alias.html");
  EXPECT_EQ(preview::entry::read_entry(dir.path(), "index.html"), "<p>index.html</p>");
  EXPECT_EQ(preview::entry::read_entry(dir.path(), "out/page.html"), std::nullopt);
  EXPECT_EQ(preview::entry::read_entry(dir.path(), "alias.html"), std::nullopt);
  EXPECT_EQ(preview::entry::read_entry(dir.path(), "bad.html"), std::nullopt);
  EXPECT_EQ(preview::entry::read_entry(dir.path(), "../x.html"), std::nullopt);
  // The file grows to one byte over the limit without its content being written. Zero bytes are
  // valid UTF-8, so size is the only ground for refusing it.
  support::write_file(dir / "huge.html", "");
  fs::resize_file(dir / "huge.html", preview::entry::kMaxPage + 1);
  EXPECT_EQ(preview::entry::read_entry(dir.path(), "huge.html"), std::nullopt);
}

// "dev" wins over "start", but a blank "dev" is passed over. Scripts of the wrong type, broken
// JSON and invalid UTF-8 all give no script instead of an error.
TEST(PreviewEntry, DevScript) {
  struct Case {
    std::string package;
    std::optional<std::string> script;
  } cases[] = {
      {R"({"scripts":{"dev":"vite","start":"node s"}})", "dev"},
      {R"({"scripts":{"dev":"   ","start":"node s"}})", "start"},
      {R"({"scripts":{"dev":5}})", std::nullopt},
      {R"({"scripts":[]})", std::nullopt},
      {R"({"scripts":{"build":"x"}})", std::nullopt},
      {"not json", std::nullopt},
      {"{\"scripts\":{\"dev\":\"\xff\"}}", std::nullopt},
  };
  for (const auto& c : cases) {
    support::TempDir dir;
    support::write_file(dir / "package.json", c.package);
    EXPECT_EQ(preview::entry::dev_script(dir.path()), c.script) << c.package;
  }
  support::TempDir none;
  EXPECT_EQ(preview::entry::dev_script(none.path()), std::nullopt);
}

} // namespace
