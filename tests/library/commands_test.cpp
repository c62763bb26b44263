// The library database and the page's commands, on real SQLite files.
#include "library/commands.h"
#include "library/db.h"
#include "library/lib.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures.h"
#include "ollama/cancel.h"
#include "support/app_env.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using types::Json;

// Gives the tests two views of what a command did besides its answer: the activity rows it left
// and the library file read directly.
class LibraryCommands : public fixtures::LibraryEnv {
protected:
  // Other sources' rows are dropped, so a test can compare the whole list. An entry joins level
  // and text, as in "info Created collection notes".
  std::vector<std::string> log() {
    // The guard stays in scope to the end, so the lock covers both the query and the copying of
    // its rows.
    auto guard = env.app.db->lock();
    std::vector<std::string> out;
    auto rows = store::list_activity_db(guard.conn(), 100);
    for (const auto& e : *rows)
      if (e.source == "library") out.push_back(e.level + " " + e.text);
    return out;
  }
  // SQL on a second connection to the library file.
  store::sqlite::Connection raw() {
    // A new connection per call keeps these statements apart from the ones the commands run.
    return *store::sqlite::Connection::open(env.app.data_dir / "library" / "library.sqlite");
  }
  // ASSERT_TRUE needs a void function, and a failure leaves only this helper: the calling test
  // runs on.
  void exec(const std::string& sql) { ASSERT_TRUE(raw().exec(sql)); }

  support::TempDir files{"corvanthis-docs"};
};

// A blank name falls back to the first path's label plus the number of other paths. A failed
// creation must leave neither a collection nor an activity row.
TEST_F(LibraryCommands, CreatesCollectionsFromNamesOrPaths) {
  EXPECT_EQ(ok("library_list_collections"), Json::array());
  support::write_file(files / "report.pdf", "x");
  support::write_file(files / "b.txt", "x");
  fs::create_directory(files / "notes");
  Json paths = {(files / "report.pdf").string(), (files / "b.txt").string(),
                (files / "notes/").string()};
  // Two spaces count as blank. Three paths give the label of the first and 3 - 1 = 2 others, hence
  // "report.pdf + 2".
  Json c = ok("library_create_collection", {{"name", "  "}, {"paths", paths}});
  EXPECT_EQ(c["name"], "report.pdf + 2");
  ASSERT_EQ(c["roots"].size(), 3u);
  EXPECT_EQ(c["roots"][2]["path"], (files / "notes").string()); // a trailing "/" dropped
  EXPECT_EQ(c["roots"][0]["is_dir"], false);
  EXPECT_EQ(c["roots"][2]["is_dir"], true);
  std::string id = c["id"];
  // The id is checked by its shape, eight lower-case hexadecimal digits, and not by its value.
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::vector<std::string> keys;
  for (auto& [k, v] : c.items())
    keys.push_back(k);
  // The order of the keys is compared too. It is not alphabetical, so this pins the sequence in
  // which the fields are written.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "created_at", "embed_model", "dim",
                                            "indexed_at", "roots", "files", "chunks", "failed",
                                            "pending", "skipped"}));
  // Before a first index run the time is null, while the skip counts are an empty object and not
  // null.
  EXPECT_EQ(c["indexed_at"], nullptr);
  EXPECT_EQ(c["skipped"], Json::object());
  EXPECT_EQ(c["files"], 0);

  EXPECT_EQ(ok("library_create_collection",
               {{"name", ""}, {"paths", {(files / "notes").string()}}})["name"],
            "notes");
  // Null paths are accepted when there is a name, and the spaces around that name are trimmed.
  EXPECT_EQ(ok("library_create_collection", {{"name", " Papers "}, {"paths", nullptr}})["name"],
            "Papers");
  // With no paths there is no label to fall back on, so a blank name is an error here.
  EXPECT_EQ(error("library_create_collection", {{"name", " "}}), "Give the collection a name.");
  auto missing = (files / "nope").string();
  // One good path does not save the call: a single missing one rejects the whole collection.
  EXPECT_EQ(error("library_create_collection",
                  {{"name", "Gone"}, {"paths", {(files / "b.txt").string(), missing}}}),
            "Cannot find " + missing);
  auto all = ok("library_list_collections");
  ASSERT_EQ(all.size(), 3u);
  for (const Json& each : all)
    EXPECT_NE(each["name"], "Gone");
  // Three rows for five attempts: the two failed creations logged nothing.
  EXPECT_EQ(log(), (std::vector<std::string>{"info Created collection report.pdf + 2",
                                             "info Created collection notes",
                                             "info Created collection Papers"}));
}

// The steps build on one another: the sources counted at each point depend on the additions and
// removals before it.
TEST_F(LibraryCommands, RenamesDeletesAndManagesSources) {
  // "beta" is created first and listed last, which shows the list goes by name and not by
  // creation.
  for (const char* name : {"beta", "Alpha", "alpha2"})
    ok("library_create_collection", {{"name", name}});
  std::vector<std::string> order;
  for (const Json& c : ok("library_list_collections"))
    order.push_back(c["name"]);
  EXPECT_EQ(order, (std::vector<std::string>{"Alpha", "alpha2", "beta"}));

  std::string id = ok("library_create_collection", {{"name", "x"}})["id"];
  // The answer is null, so the trimmed name shows only in the next command that returns the
  // collection, as "New".
  EXPECT_EQ(ok("library_rename_collection", {{"id", id}, {"name", "  New  "}}), nullptr);
  EXPECT_EQ(error("library_rename_collection", {{"id", id}, {"name", "  "}}),
            "Give the collection a name.");

  fs::create_directory(files / "real");
  fs::create_directory_symlink(files / "real", files / "link");
  support::write_file(files / "a.txt", "x");
  auto a = (files / "a.txt").string();
  // Three paths give two roots because the second a.txt is a duplicate. The link to a folder
  // counts as a folder.
  Json c = ok("library_add_paths", {{"id", id}, {"paths", {(files / "link").string(), a, a}}});
  EXPECT_EQ(c["name"], "New");
  ASSERT_EQ(c["roots"].size(), 2u);
  EXPECT_EQ(c["roots"][0]["is_dir"], true);
  // Adding a known path is no error and changes nothing: the whole answer equals the previous one.
  EXPECT_EQ(ok("library_add_paths", {{"id", id}, {"paths", {a}}}), c);
  // One folder named four ways is one source.
  const std::string folder = files.path().string();
  // Two roots stand already and the four spellings add one, so 2 + 1 = 3. The link stays a source
  // of its own although it leads to the same folder.
  EXPECT_EQ(ok("library_add_paths", {{"id", id},
                                     {"paths",
                                      {(files / "real").string(), folder + "/real/../real",
                                       folder + "/./real/", folder + "//real"}}})["roots"]
                .size(),
            3u);
  EXPECT_EQ(ok("library_add_paths", {{"id", id}, {"paths", {folder + "/./a.txt"}}})["roots"].size(),
            3u);
  // Takes the count back to the link and a.txt. The row is found by the plain path, so this also
  // relies on the stored form being the normalized one.
  exec("DELETE FROM sources WHERE path = '" + (files / "real").string() + "'");
  // The id in the earlier answer still holds, since the later additions left the existing rows in
  // place.
  std::int64_t first = c["roots"][0]["id"];

  // Documents under a removed source still count until the next index run.
  exec("INSERT INTO docs(collection_id, path, name, status, chunks) VALUES ('" + id + "', '" + a +
       "', 'a.txt', 'indexed', 4)");
  // Two roots less one leaves one. The 4 chunks come from the column of the docs row, as no row
  // was put into the chunks table.
  Json removed = ok("library_remove_source", {{"id", id}, {"sourceId", first}});
  ASSERT_EQ(removed["roots"].size(), 1u);
  EXPECT_EQ(removed["files"], 1);
  EXPECT_EQ(removed["chunks"], 4);
  // An unknown source in a known collection changes nothing and succeeds; an unknown collection is
  // an error.
  EXPECT_EQ(ok("library_remove_source", {{"id", id}, {"sourceId", 999}}), removed);
  EXPECT_EQ(error("library_remove_source", {{"id", "nope"}, {"sourceId", 1}}),
            "That collection no longer exists.");
  EXPECT_EQ(error("library_add_paths", {{"id", "nope"}, {"paths", {a}}}),
            "That collection no longer exists.");

  // Deleting is repeatable: the second call finds nothing and still succeeds, whereas renaming a
  // deleted collection fails.
  EXPECT_EQ(ok("library_delete_collection", {{"id", id}}), nullptr);
  EXPECT_EQ(ok("library_delete_collection", {{"id", id}}), nullptr);
  auto db = raw();
  // Both counts come back as one text, sources before the slash and documents after it. The
  // documents are counted without a filter, which works because this test inserts just one.
  EXPECT_EQ(*db.query_text("SELECT COUNT(*) || '/' || (SELECT COUNT(*) FROM docs) FROM sources "
                           "WHERE collection_id = '" +
                           id + "'"),
            "0/0");
  EXPECT_EQ(error("library_rename_collection", {{"id", id}, {"name", "x"}}),
            "That collection no longer exists.");
  auto rows = log();
  // The second delete is logged as well, though nothing was left to remove.
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "info Deleted a collection"), 2);
}

// Rows are inserted by SQL, so the listing and the passages can be tested without an index run or
// real documents.
TEST_F(LibraryCommands, DocumentsAndPassages) {
  std::string id = ok("library_create_collection", {{"name", "Docs"}})["id"];
  // Listing an unknown collection gives an empty array, not the error that renaming gives.
  EXPECT_EQ(ok("library_list_documents", {{"id", "nope"}}), Json::array());
  // In the empty table the rows get the ids 1, 2 and 3 in this order. The chunks below refer to
  // b.pdf as 1, and the dump expects B.txt as 2.
  exec("INSERT INTO docs(collection_id, path, name, size, mtime, status, pages, indexed_at) "
       "VALUES ('" +
       id +
       "', '/d/b.pdf', 'b.pdf', 10, 7, 'indexing', 2, '2026-01-01T00:00:00Z'),"
       "('" +
       id +
       "', '/d/B.txt', 'B.txt', 3, 1, 'failed', 0, NULL),"
       "('" +
       id + "', '/c/a.txt', 'a.txt', 1, 1, 'indexed', 1, NULL)");
  exec("UPDATE docs SET error = 'Looks like a binary file' WHERE name = 'B.txt'");
  // The three passages belong to b.pdf and get the ids 1 to 3, with ord giving their sequence.
  // Empty vectors will do, since only the text and position are read back.
  exec("INSERT INTO chunks(doc_id, collection_id, ord, page, line, text, vec) VALUES "
       "(1, '" +
       id + "', 0, 1, 1, 'one', x''), (1, '" + id +
       "', 1, 2, 5, 'two', x''),"
       "(1, '" +
       id + "', 2, NULL, 9, 'three', x'')");

  // A fresh core is the next process: "indexing" reads "pending" again.
  env.app.library = std::make_shared<library::Core>();
  // Case is ignored in the order: by bytes "B.txt" would come before "b.pdf", as B is 66 and b is
  // 98.
  Json docs = ok("library_list_documents", {{"id", id}});
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0]["name"], "a.txt");
  EXPECT_EQ(docs[1]["status"], "pending");
  EXPECT_EQ(docs[2]["path"], "/d/B.txt");
  // Comparing the dumped text pins key order and null values too. The empty hash and the 0 chunks
  // are column defaults, as the INSERT names neither.
  EXPECT_EQ(
      types::dump(docs[2]),
      R"({"id":2,"collection_id":")" + id +
          R"(","path":"/d/B.txt","name":"B.txt","size":3,"mtime":1,"hash":"","status":"failed","error":"Looks like a binary file","chunks":0,"pages":0,"indexed_at":null})");
  // Only b.pdf counts, whose stored status is "indexing"; the failed and the indexed document do
  // not.
  EXPECT_EQ(ok("library_list_collections")[0]["pending"], 1);

  // The neighbours are the passages next in sequence within the document: the first has none
  // before it and "two" after it.
  EXPECT_EQ(
      types::dump(ok("library_chunk_context", {{"chunkId", 1}})),
      R"({"chunk_id":1,"file":"b.pdf","path":"/d/b.pdf","page":1,"line":1,"text":"one","before":null,"after":"two"})");
  Json last = ok("library_chunk_context", {{"chunkId", 3}});
  EXPECT_EQ(last["page"], nullptr);
  EXPECT_EQ(last["before"], "two");
  EXPECT_EQ(last["after"], nullptr);
  EXPECT_EQ(error("library_chunk_context", {{"chunkId", 42}}),
            "That passage is no longer in the index (the collection was re-indexed).");

  // Deleting a collection takes its passages along.
  ok("library_delete_collection", {{"id", id}});
  // The cast lets query_text read the count as text.
  EXPECT_EQ(*raw().query_text("SELECT CAST(COUNT(*) AS TEXT) FROM chunks"), "0");
}

// The command puts "library:" in front of the key, so "index:abc" reaches this guard. A key that
// matches nothing still succeeds.
TEST_F(LibraryCommands, CancelRaisesTheLibraryKey) {
  ollama::CancelGuard guard(env.app, "library:index:abc");
  EXPECT_EQ(ok("library_cancel", {{"key", "other"}}), nullptr);
  EXPECT_FALSE(guard.cancelled());
  EXPECT_EQ(ok("library_cancel", {{"key", "index:abc"}}), nullptr);
  EXPECT_TRUE(guard.cancelled());
}

TEST_F(LibraryCommands, RevealShowsTheCanonicalFolder) {
  EXPECT_EQ(error("library_reveal", {{"path", (files / "missing.txt").string()}}),
            "Could not reveal the file: No such file or directory");
  fs::create_directory(files / "real");
  support::write_file(files / "real/r.txt", "x");
  fs::create_directory_symlink(files / "real", files / "link");
  auto bin = files / "bin";
  auto record = files / "opened.txt";
  support::write_file(bin / "xdg-open",
                      "#!/bin/sh\nprintf '%s' \"$1\" > " + record.string() + "\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // The stub's folder comes first in PATH and so wins over an installed xdg-open.
  support::EnvGuard path("PATH", bin.string() + ":/usr/bin:/bin");
  // No socket exists at this address, so a call over the session bus cannot connect and the stub
  // is what gets run.
  support::EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (files / "no-bus").string());
  EXPECT_EQ(ok("library_reveal", {{"path", (files / "link/r.txt").string()}}), nullptr);
  // The folder holding the file is opened, with the link resolved. The expected path is made
  // canonical too, because the temporary folder may itself lie behind a link.
  EXPECT_EQ(support::read_file(record), fs::canonical(files / "real").string());
}

// Opening read-only does not create a database; a normal open must have made the file first.
TEST(LibraryDb, OpensReadOnlyAndDecodesVectors) {
  support::TempDir dir;
  auto none = library::Lib::read_only(dir.path(), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "There is no Library database at " + (dir / "library.sqlite").string() + ".");
  ASSERT_TRUE(library::db::open(dir.path()));
  auto lib = library::Lib::read_only(dir.path(), nullptr);
  ASSERT_TRUE(lib) << lib.error();
  auto listed =
      lib->db([](library::db::Connection& c) { return library::db::list_collections(c); });
  ASSERT_TRUE(listed) << listed.error();
  // Reading has just worked on this handle, so the failure is SQLite refusing the write, with the
  // prefix that db_err adds.
  auto write = lib->db([](library::db::Connection& c) -> std::expected<void, std::string> {
    auto r = c.exec("INSERT INTO collections(id, name, created_at) VALUES ('a', 'b', 'c')");
    if (!r) return std::unexpected(library::db::db_err(r.error()));
    return {};
  });
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().starts_with("Library database error: attempt to write a readonly"))
      << write.error();

  // Two floats take 8 of the 10 bytes. The 2 left over make no whole float and are ignored.
  std::vector<std::byte> bytes(10);
  const float values[2] = {1.5f, -2.0f};
  std::memcpy(bytes.data(), values, 8);
  EXPECT_EQ(library::db::decode_vec(bytes), (std::vector<float>{1.5f, -2.0f}));
  EXPECT_TRUE(library::db::decode_vec({}).empty());

  // A trailing "/" or "/." is dropped before the last name is taken. Where no name remains, as in
  // "/" or "a/..", the path is returned as it is.
  for (auto [path, label] :
       std::vector<std::pair<std::string, std::string>>{{"/docs/report.pdf", "report.pdf"},
                                                        {"/docs/", "docs"},
                                                        {"/", "/"},
                                                        {"/docs/.", "docs"},
                                                        {"a/..", "a/.."},
                                                        {"", ""}})
    EXPECT_EQ(library::file_label(path), label) << path;
}

// A folder made before skip counts were kept: read-only it lists none;
// opened for writing it gains them.
TEST(LibraryDb, OlderFoldersGainTheSkipCounts) {
  support::TempDir dir;
  {
    auto made = library::db::open(dir.path());
    ASSERT_TRUE(made) << made.error();
    // Dropping the column recreates the older layout, and the inserted row gives the listing
    // something to show. The inner block closes this connection before the next one opens.
    ASSERT_TRUE(
        made->exec("ALTER TABLE collections DROP COLUMN skipped;"
                   "INSERT INTO collections(id, name, created_at) VALUES ('a', 'A', 't');"));
  }
  auto list = [](library::db::Connection& c) { return library::db::list_collections(c); };
  auto lib = library::Lib::read_only(dir.path(), nullptr);
  ASSERT_TRUE(lib) << lib.error();
  auto before = lib->db(list);
  ASSERT_TRUE(before) << before.error();
  EXPECT_TRUE(before->at(0).skipped.empty());
  auto opened = library::db::open(dir.path());
  ASSERT_TRUE(opened) << opened.error();
  // This statement names the column, so it can succeed only if the open above has added it back.
  ASSERT_TRUE(opened->exec("UPDATE collections SET skipped = '{\"empty\":1}'"));
  auto after = list(*opened);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->at(0).skipped, (std::map<std::string, std::uint64_t>{{"empty", 1}}));
}

TEST(LibraryDb, FolderThatCannotBeCreated) {
  support::TempDir dir;
  support::write_file(dir / "file", "x");
  // The parent is a regular file, so no folder can be made below it and the system's reason ends
  // the message.
  auto r = library::db::open(dir / "file" / "library");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cannot create the Library folder: Not a directory");
}

} // namespace
