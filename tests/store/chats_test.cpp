/*
 * Checks how chats and projects are stored, on a real database in a temporary folder that the
 * fixture opens anew for each test. A chat keeps its messages as one JSON text, and a separate
 * table holds its message count, kept up by triggers. Appending may leave spaces after the list,
 * so that a later message can be written into that room without rewriting the row. Many tests
 * therefore put odd texts into the table with plain SQL and then compare what the store functions
 * return with a full reading or a full save. Connection guards stay in short scopes so that the
 * next store call can lock the database.
 */
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shell/tables.h"
#include "store/commands.h"
#include "support/temp_dir.h"
#include "types/chat.h"

namespace {

using types::Json;

// A stored list less the room that appends keep after it, which is spaces only.
std::string list_of(const std::string& stored) {
  // For a text of spaces alone the search gives npos, and adding 1 wraps to 0, so the result is
  // empty. "[1]" with two spaces after it gives 3 and returns "[1]".
  const std::size_t end = stored.find_last_not_of(' ') + 1;
  // Searching again with tabs and line breaks included must end at the same place, so a room
  // holding anything but spaces fails here.
  EXPECT_EQ(stored.find_last_not_of(" \t\n\r"), end - 1) << stored;
  return stored.substr(0, end);
}

class Chats : public ::testing::Test {
protected:
  void SetUp() override {
    auto conn = store::open(tmp / "data", shell::table_setups());
    ASSERT_TRUE(conn) << conn.error();
    // The opened connection moves into the shared Db, which hands it out under a lock.
    db = std::make_unique<store::Db>(std::move(*conn));
  }
  void exec(const std::string& sql) {
    auto conn = db->lock();
    // A failed assertion in a helper ends the helper and not the test, which then goes on with the
    // data as it is.
    ASSERT_TRUE(conn->exec(sql));
  }
  static types::Chat chat(std::string id, std::string created, std::string updated, int messages) {
    types::Chat c{.id = std::move(id),
                  .title = "t",
                  .model = "m",
                  .messages = {},
                  .created_at = std::move(created),
                  .updated_at = std::move(updated)};
    // The messages read "hi 0", "hi 1" and so on, all from the user, so two chats made with the
    // same count hold equal lists.
    for (int i = 0; i < messages; ++i) {
      types::ChatMessage message;
      message.role = "user";
      message.content = "hi " + std::to_string(i);
      c.messages.push_back(std::move(message));
    }
    return c;
  }

  // Declared before the database, so the database is closed first and the folder removed after it.
  support::TempDir tmp;
  std::unique_ptr<store::Db> db;
};

TEST_F(Chats, SaveTwiceKeepsTheFirstCreatedAt) {
  ASSERT_EQ(
      store::save_chat(*db, chat("c1", "2024-01-01T00:00:00.000Z", "2024-01-01T00:00:01.000Z", 1))
          .value(),
      Json());
  // The later creation date must be ignored on the second save, while title, model, messages and
  // update time are replaced.
  auto second = chat("c1", "2030-01-01T00:00:00.000Z", "2024-01-02T00:00:00.000Z", 3);
  second.title = "renamed";
  second.model = "other::m";
  second.messages[1].metrics.emplace().eval_count = 5;
  ASSERT_TRUE(store::save_chat(*db, second));

  auto expected = second;
  expected.created_at = "2024-01-01T00:00:00.000Z";
  // Opening a chat returns finished JSON text, so the comparison also covers key order and number
  // format.
  EXPECT_EQ(store::get_chat(*db, "c1").value(), types::dump(types::to_json(expected)));
  EXPECT_EQ(store::list_chats(*db).value().size(), 1u);
}

TEST_F(Chats, ListNewestFirstWithMessageCounts) {
  // An empty store gives an empty list and not null.
  EXPECT_EQ(store::list_chats(*db).value(), Json::array());
  ASSERT_TRUE(store::save_chat(*db, chat("old", "a", "2024-01-01T00:00:00.000Z", 0)));
  ASSERT_TRUE(store::save_chat(*db, chat("new", "a", "2024-02-01T00:00:00.000Z", 3)));
  // Rows that no save would write. A text that is not a list, or has something after it, counts as
  // 0, while "odd" counts as 2 because elements are counted without being read as messages.
  exec("INSERT INTO chats VALUES ('bad', 't', 'm', '{\"not\":\"a list\"}', 'a', '2023-01-01'),"
       "('worse', 't', 'm', '[1, 2] trailing', 'a', '2022-01-01'),"
       "('odd', 't', 'm', '[1, {\"x\": 2}]', 'a', '2021-01-01')");

  Json list = store::list_chats(*db).value();
  ASSERT_EQ(list.size(), 5u);
  std::vector<std::pair<std::string, int>> rows;
  for (const auto& row : list)
    rows.emplace_back(row["id"], row["message_count"]);
  // Sorted by update time, newest first, which puts the three raw rows of 2023, 2022 and 2021
  // last.
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, int>>{
                      {"new", 3}, {"old", 0}, {"bad", 0}, {"worse", 0}, {"odd", 2}}));
  // The listing carries neither the messages nor the creation date, and its key order is fixed.
  EXPECT_EQ(list[0].dump(), R"({"id":"new","title":"t","model":"m","message_count":3,)"
                            R"("updated_at":"2024-02-01T00:00:00.000Z"})");
}

TEST_F(Chats, CountsFollowSavesEditsDeletesAndOlderFiles) {
  auto counts = [&] {
    std::vector<std::pair<std::string, int>> rows;
    const Json list = store::list_chats(*db).value();
    for (const auto& row : list)
      rows.emplace_back(row["id"], row["message_count"]);
    return rows;
  };
  using Rows = std::vector<std::pair<std::string, int>>;
  ASSERT_TRUE(store::save_chat(*db, chat("a", "x", "3", 2)));
  ASSERT_TRUE(store::save_chat(*db, chat("b", "x", "2", 1)));
  // Saving the same id again must set the count to 5, not add up to 7.
  ASSERT_TRUE(store::save_chat(*db, chat("a", "x", "3", 5)));
  // First the text becomes unreadable, then the id changes together with a new list. The count has
  // to move from b to c and come out as 3, with no entry left for b.
  exec("UPDATE chats SET messages = 'not json' WHERE id = 'b'");
  exec("UPDATE chats SET id = 'c', messages = '[[], {}, 3]' WHERE id = 'b'");
  EXPECT_EQ(counts(), (Rows{{"a", 5}, {"c", 3}}));
  ASSERT_TRUE(store::delete_chat(*db, "a"));
  EXPECT_EQ(counts(), (Rows{{"c", 3}}));

  // A file from before the kept counts: rows written without them are counted
  // at the next open, and counted on the fly until then.
  exec("DROP TRIGGER chat_counts_insert; DROP TRIGGER chat_counts_update; "
       "DROP TRIGGER chat_counts_delete; DROP TABLE chat_counts");
  // With the triggers gone, these rows get no count of their own.
  exec("INSERT INTO chats VALUES ('old', 't', 'm', '[1, 2]', 'a', '1'), "
       "('odd', 't', 'm', '{}', 'a', '0')");
  // Closed first, so that the next open finds the file as another start of the program would and
  // can repair it.
  db.reset();
  auto conn = store::open(tmp / "data", shell::table_setups());
  ASSERT_TRUE(conn) << conn.error();
  db = std::make_unique<store::Db>(std::move(*conn));
  EXPECT_EQ(counts(), (Rows{{"c", 3}, {"old", 2}, {"odd", 0}}));
  // Removes one kept count to show the fallback: the listing still gives 2 by counting the stored
  // list.
  exec("DELETE FROM chat_counts WHERE id = 'old'");
  EXPECT_EQ(counts(), (Rows{{"c", 3}, {"old", 2}, {"odd", 0}}));
  // A save brings the missing count back, here as 4.
  ASSERT_TRUE(store::save_chat(*db, chat("old", "a", "1", 4)));
  EXPECT_EQ(counts(), (Rows{{"c", 3}, {"old", 4}, {"odd", 0}}));

  // A file whose update trigger recounts every write and has no append marks:
  // the next open replaces the trigger, and appends count once.
  exec("DROP TRIGGER chat_counts_update; DROP TABLE chat_appends; "
       "CREATE TRIGGER chat_counts_update AFTER UPDATE OF id, messages ON chats BEGIN "
       "UPDATE chat_counts SET message_count = message_count + 100 WHERE id = NEW.id; END");
  db.reset();
  conn = store::open(tmp / "data", shell::table_setups());
  ASSERT_TRUE(conn) << conn.error();
  db = std::make_unique<store::Db>(std::move(*conn));
  types::ChatMessage reply;
  reply.role = "assistant";
  reply.content = "more";
  // The chat held 4 messages, so one append must give 5. With the old trigger still in place
  // another 100 would be added.
  EXPECT_EQ(store::append_chat_message(*db, "old", std::nullopt, reply, "2").value(),
            (Json{{"count", 5}}));
  // A plain update recounts the list and gives 1. The old trigger would have made 103 out of the
  // 3.
  exec("UPDATE chats SET messages = '[1]' WHERE id = 'c'");
  EXPECT_EQ(counts(), (Rows{{"c", 1}, {"old", 5}, {"odd", 0}}));
}

// An opened chat's text is the one its record gives: the stored messages read
// and the chat written whole, or the same refusal, whatever the stored text.
TEST_F(Chats, AnOpenedChatIsWrittenAsItsRecordIs) {
  // Two million letters followed by JSON escapes, so a very long text is tested together with
  // characters that must be decoded and written again.
  const std::string huge = std::string(2'000'000, 'w') + "\\\"\\n\\u00e9";
  // Lists in plain and unusual spellings, then invalid bytes, missing or doubled fields, a
  // negative number, cut-off text and text after the list. No expected result is given, because
  // both ways of opening must agree on each.
  const std::vector<std::string> stored = {
      "[]",
      " [ ] ",
      types::dump(types::messages_to_json(chat("c", "a", "b", 3).messages)),
      R"([{"role":"assistant","content":"a","metrics":{"eval_count":12,"tokens_per_second":42.5,)"
      R"("time_to_first_token_ms":null,"total_ms":3,"prompt_tokens":9,"cost":0.0025,)"
      R"("cached_tokens":1},"images":[]}])",
      R"([{"role":"user","content":"hi","at":"2024-01-01"}])",
      R"([{"content":"hi","role":"user","images":null,"metrics":{"tokens_per_second":40}}])",
      R"([["user","hi",null,["img"]]])",
      R"([{"role":"user","content":"\u00e9\/\u0041\ud83d\ude00 \n\u001f \u001F"}])",
      "[{\"role\":\"user\",\"content\":\"\xc3\xa9\xf0\x9f\x98\x80 \x7f\"}]",
      "[{\"role\":\"user\",\"content\":\"bad \xff\"}]",
      R"([{"role":"user"}])",
      R"([{"role":"user","content":"hi","content":"again"}])",
      R"([{"role":"assistant","content":"a","metrics":{"eval_count":-1}}])",
      R"({"not":"a list"})",
      R"([{"role":"user","content":"cut)",
      "[] trailing",
      "",
      std::string(R"([{"role":"user","content":"hi"}])") + std::string(5000, ' '),
      "[]\t\n  ",
      R"([{"role":"user","content":")" + huge + R"("}])",
  };
  // The record path: the row's fields, its messages read, the chat written.
  auto record_path = [&](const std::string& id) -> std::expected<std::string, std::string> {
    auto conn = db->lock();
    auto stmt = conn->prepare("SELECT id, title, model, messages, created_at, updated_at FROM "
                              "chats WHERE id = ?1");
    // An ASSERT needs a function that returns nothing, so this lambda, which returns a value, has
    // to use EXPECT.
    EXPECT_TRUE(stmt && stmt->bind(1, id) && stmt->step().value_or(false));
    types::Chat chat;
    chat.id = stmt->text(0).value();
    chat.title = stmt->text(1).value();
    chat.model = stmt->text(2).value();
    auto messages = types::read_messages_text(stmt->text(3).value());
    // Must be worded as the store words it, since the refusals are compared as text too.
    if (!messages) return std::unexpected("Chat " + chat.id + " is corrupted: " + messages.error());
    chat.messages = std::move(*messages);
    chat.created_at = stmt->text(4).value();
    chat.updated_at = stmt->text(5).value();
    return types::dump(types::to_json(chat));
  };
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const std::string id = "c" + std::to_string(i);
    {
      auto conn = db->lock();
      auto insert = conn->prepare("INSERT INTO chats VALUES (?1, ?2, 'm \u00e9', ?3, 'a', 'b')");
      ASSERT_TRUE(insert);
      // Titles alternate: odd rows get a byte that is not valid UTF-8, even rows a quote that has
      // to be escaped. Row 1 has the bad byte, row 2 the quote.
      ASSERT_TRUE(insert->bind_all(id, i % 2 ? std::string("t \xfe") : "t\"", stored[i]));
      ASSERT_TRUE(insert->run());
    }
    // Compares text with text or error with error, so succeeding on one side and failing on the
    // other is a mismatch. The label is cut to 120 characters because of the huge entry.
    EXPECT_EQ(store::get_chat(*db, id), record_path(id)) << stored[i].substr(0, 120);
  }
}

TEST_F(Chats, CorruptedMessagesCannotBeOpenedButCanBeReplacedOrDeleted) {
  exec("INSERT INTO chats VALUES ('bad', 't', 'm', '{\"not\":\"a list\"}', 'a', 'b')");
  auto got = store::get_chat(*db, "bad");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Chat bad is corrupted: ")) << got.error();
  // The listing still works with a corrupted chat in it and shows 0 messages.
  EXPECT_EQ(store::list_chats(*db).value()[0]["message_count"], 0);

  // Saving does not need the old text to be readable, which makes it a way to recover.
  ASSERT_TRUE(store::save_chat(*db, chat("bad", "x", "y", 1)));
  EXPECT_TRUE(store::get_chat(*db, "bad"));
  ASSERT_EQ(store::delete_chat(*db, "bad").value(), Json());
  // A chat that does not exist is no error: opening it gives the text "null", and deleting an
  // unknown id succeeds.
  EXPECT_EQ(store::get_chat(*db, "bad").value(), "null");
  EXPECT_EQ(store::delete_chat(*db, "never").value(), Json());
}

TEST_F(Chats, AnAppendedMessageIsStoredAsASaveOfTheWholeChatStoresIt) {
  auto stored = [&](const std::string& id) {
    auto conn = db->lock();
    auto stmt = conn->prepare("SELECT messages, model, title, created_at, updated_at FROM chats "
                              "WHERE id = ?1");
    EXPECT_TRUE(stmt && stmt->bind(1, id) && stmt->step().value_or(false));
    std::vector<std::string> row;
    for (int i = 0; i < 5; ++i)
      row.push_back(stmt->text(i).value_or("?"));
    // The spaces left by an append are cut off, since a save does not write them and the rows
    // would otherwise differ.
    row[0] = list_of(row[0]);
    return row;
  };
  auto whole = chat("whole", "c", "u", 2);
  whole.messages[1].role = "assistant";
  whole.messages[1].content = "\"quoted\" \\ \u00e9\U0001F600\n<b>";
  whole.messages[1].metrics.emplace().eval_count = 5;
  // Copied before the reply is added, so both chats start with the same two messages and reach the
  // same state in different ways: one by a save, the other by an append.
  auto appended = whole;
  appended.id = "appended";
  ASSERT_TRUE(store::save_chat(*db, appended));

  types::ChatMessage reply;
  reply.role = "assistant";
  // U+2028 and the tab show whether the append escapes text the way a save does.
  reply.content = "line\twith \u2028 odd characters";
  auto& metrics = reply.metrics.emplace();
  metrics.total_ms = 12;
  metrics.tokens_per_second = 0.5;
  whole.messages.push_back(reply);
  // These two changes match the model and time handed to the append below.
  whole.model = "p::other";
  whole.updated_at = "later";
  ASSERT_TRUE(store::save_chat(*db, whole));

  EXPECT_EQ(store::append_chat_message(*db, "appended", "p::other", reply, "later").value(),
            (Json{{"count", 3}}));
  auto a = stored("appended"), w = stored("whole");
  // Title and creation time are compared as well, so the append must leave them alone.
  EXPECT_EQ(a, w);
  // Without a model the stored one stays; the count of the listing follows.
  EXPECT_EQ(store::append_chat_message(*db, "appended", std::nullopt, reply, "last").value(),
            (Json{{"count", 4}}));
  EXPECT_EQ(stored("appended")[1], "p::other");
  EXPECT_EQ(Json::parse(store::get_chat(*db, "appended").value())["messages"].size(), 4u);
  const Json list = store::list_chats(*db).value();
  // Two messages and two appends give 4 for the one chat, and the other keeps its 3.
  for (const auto& row : list)
    EXPECT_EQ(row["message_count"], row["id"] == "appended" ? 4 : 3) << row.dump();

  // No such chat: nothing is created.
  EXPECT_EQ(store::append_chat_message(*db, "none", "m", reply, "x").value(), Json());
  EXPECT_EQ(store::list_chats(*db).value().size(), 2u);
}

// Each stored text takes two appends, the second into the room the first
// left or found: the list's end is written in place wherever the room holds
// the message, and the text is the one the whole-text append gives.
TEST_F(Chats, AppendingFollowsTheStoredTextOrRefusesAndLeavesIt) {
  types::ChatMessage message;
  message.role = "user";
  message.content = "next";
  const std::string next = R"({"role":"user","content":"next"})";
  // The room a message needs in a list that is not empty: 32 characters of JSON and one comma, so
  // 33 spaces. An empty list needs no comma.
  const std::string fits(next.size() + 1, ' ');
  struct Case {
    std::string stored;
    std::string after; // empty: refused
  };
  // The texts show the rule: what starts with [ and ends with ], blanks aside, is appended to even
  // if its inside is no valid JSON, and other text is refused. "[1]" with 33 spaces is 36 bytes
  // and so is the list with the message in it, so the size stays. With 32 spaces it is one byte
  // short and the row must grow.
  const std::vector<Case> cases = {
      {"[]", "[" + next + "]"},
      {" [ ] ", "[" + next + "]"},
      {"[]" + fits, "[" + next + "]"},
      {"[{\"role\":\"user\",\"content\":\"a\"}]\n\t ",
       R"([{"role":"user","content":"a"},)" + next + "]"},
      {"not json", ""},
      {R"({"not":"a list"})", ""},
      {"[1, 2] trailing", ""},
      {"[1, 2] x" + fits, ""},
      {"", ""},
      {std::string(100, ' '), ""},
      // Room after the list: all of it, exactly enough, one space short, or
      // room that is not only spaces.
      {"[1]" + std::string(70'000, ' '), "[1," + next + "]"},
      {" [[]]" + fits, " [[]," + next + "]"},
      {"[1]" + fits, "[1," + next + "]"},
      {"[1]" + fits.substr(1), "[1," + next + "]"},
      {"[1]\n" + fits, "[1," + next + "]"},
      {"[1 \t]" + fits, "[1 \t," + next + "]"},
      // Counted by the append itself or, where the text is no valid list, by
      // the trigger: either way as a count of the whole list gives.
      {"[1, 2]", "[1, 2," + next + "]"},
      {"[1, 2,]", "[1, 2,," + next + "]"},
      {"[1, 2,]" + fits, "[1, 2,," + next + "]"},
      {"[{\"a\":]", R"([{"a":,)" + next + "]"},
      {"[garbage]", "[garbage," + next + "]"},
  };
  auto stored = [&] {
    auto conn = db->lock();
    auto stmt = conn->prepare("SELECT messages, model, updated_at, typeof(messages) FROM chats");
    EXPECT_TRUE(stmt && stmt->step().value_or(false));
    // Writing into the room must not turn the column into a blob, or later reads as text would
    // fail.
    EXPECT_EQ(stmt->text(3).value_or(""), "text");
    return std::vector<std::string>{stmt->text(0).value_or(""), stmt->text(1).value_or(""),
                                    stmt->text(2).value_or("")};
  };
  auto counts_agree = [&](const store::CommandResult& got) {
    auto conn = db->lock();
    // Reads the kept count, a fresh count of the stored text, and the number of append marks,
    // which must be back to 0 once the append is done.
    auto count = conn->prepare(
        "SELECT n.message_count, CASE WHEN json_valid(c.messages) THEN "
        "json_array_length(c.messages) ELSE 0 END, (SELECT count(*) FROM chat_appends) "
        "FROM chats c JOIN chat_counts n ON n.id = c.id");
    ASSERT_TRUE(count && count->step().value_or(false));
    EXPECT_EQ(count->int64(0).value(), count->int64(1).value());
    EXPECT_EQ(count->int64(2).value(), 0);
    // A refused append returns no count, so just the stored one is checked.
    if (got) {
      EXPECT_EQ((*got)["count"], count->int64(1).value());
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.substr(0, 40) + " (" + std::to_string(c.stored.size()) + " bytes)");
    // One row at a time, because the queries in the two helpers above have no WHERE.
    exec("DELETE FROM chats");
    {
      auto conn = db->lock();
      auto stmt = conn->prepare("INSERT INTO chats VALUES ('c', 't', 'm', ?1, 'a', 'b')");
      ASSERT_TRUE(stmt && stmt->bind(1, c.stored) && stmt->run());
    }
    auto got = store::append_chat_message(*db, "c", "n", message, "now");
    auto row = stored();
    counts_agree(got);
    if (c.after.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().starts_with("Chat c is corrupted: ")) << got.error();
      // Model and update time must also be as before, so a refusal changes no part of the row.
      EXPECT_EQ(row, (std::vector<std::string>{c.stored, "m", "b"}));
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(list_of(row[0]), c.after);
    // A list that held the message keeps its size.
    if (c.stored.size() >= c.after.size()) {
      // The message took the place of spaces, so the total length is the same as before.
      EXPECT_EQ(row[0].size(), c.stored.size());
    }
    EXPECT_EQ(row[1], "n");
    EXPECT_EQ(row[2], "now");

    got = store::append_chat_message(*db, "c", std::nullopt, message, "then");
    auto again = stored();
    counts_agree(got);
    ASSERT_TRUE(got) << got.error();
    std::string twice = c.after;
    // Puts a comma and the message just before the closing bracket, so "[a]" becomes "[a,next]".
    twice.insert(twice.size() - 1, "," + next);
    EXPECT_EQ(list_of(again[0]), twice);
    // Strictly greater means at least 33 spaces were left, enough for the comma and the 32
    // characters. In that case the second append must not change the size either.
    if (row[0].size() > c.after.size() + next.size()) {
      EXPECT_EQ(again[0].size(), row[0].size());
    }
    EXPECT_EQ(again[1], "n");
    EXPECT_EQ(again[2], "then");
  }
}

// Appends keep room after the list: while a message fits in it, the row
// keeps its size and only its end is written again; a chat so stored reads as
// the same chat saved whole, and as a list to any reader of JSON.
TEST_F(Chats, AppendsFillTheRoomAfterTheListAndReadAsTheChatSavedWhole) {
  // 1500 messages of over 120 characters make a row that spans many database pages, so writing it
  // whole costs far more than writing its end.
  auto long_chat = chat("c", "a", "0000", 1500);
  for (auto& m : long_chat.messages)
    m.content += std::string(120, 'x');
  ASSERT_TRUE(store::save_chat(*db, long_chat));
  auto row = [&] {
    auto conn = db->lock();
    auto stmt = conn->prepare("SELECT messages, json_valid(messages) FROM chats WHERE id = 'c'");
    EXPECT_TRUE(stmt && stmt->step().value_or(false));
    // The spaces after the list are allowed by JSON, so the stored text must stay valid after each
    // append.
    EXPECT_EQ(stmt->int64(1).value_or(0), 1);
    return stmt->text(0).value_or("");
  };
  // The frames the log has gained since the last call.
  auto frames = [&] {
    auto conn = db->lock();
    // The second column of the result is the number of frames in the write-ahead log. The
    // truncating checkpoint below empties the log, so the next call starts from zero.
    auto stmt = conn->prepare("PRAGMA wal_checkpoint(PASSIVE)");
    EXPECT_TRUE(stmt && stmt->step().value_or(false));
    const std::int64_t log = stmt->int64(1).value_or(-1);
    EXPECT_TRUE(conn->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    return log;
  };
  auto append = [&](std::string content, const std::string& at) {
    types::ChatMessage m;
    m.role = "user";
    m.content = std::move(content);
    // The copy in memory gets the same message and time as the row, which makes it the expected
    // value for the checks below.
    long_chat.messages.push_back(m);
    long_chat.updated_at = at;
    auto got = store::append_chat_message(*db, "c", std::nullopt, m, at);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["count"], long_chat.messages.size());
  };
  // Compares three ways of reading with the copy in memory: the opened chat, the count in the
  // listing, and the raw text parsed with its spaces.
  auto same_as_saved = [&] {
    auto got = store::get_chat(*db, "c");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, types::dump(types::to_json(long_chat)));
    auto listed = store::list_chats(*db).value();
    EXPECT_EQ(listed[0]["message_count"], long_chat.messages.size());
    auto read = types::read_messages_text(row());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->size(), long_chat.messages.size());
  };

  append("first", "0001");
  const std::string first = row();
  // The save left no room, so the first append writes the whole list and adds more than 4096
  // spaces after it.
  EXPECT_GT(first.size(), list_of(first).size() + 4096);
  same_as_saved();
  // The result is dropped on purpose: the call clears the log, so that the next one counts the ten
  // appends alone.
  frames();
  for (int i = 2; i < 12; ++i)
    append("next " + std::to_string(i), fmt::format("{:04}", i));
  // Ten short messages fit into the room, so the length has not changed by a byte.
  EXPECT_EQ(row().size(), first.size());
  // Ten appends write fewer pages than two writings of the whole list.
  EXPECT_LT(frames(), static_cast<std::int64_t>(2 * first.size() / 4096));
  same_as_saved();

  // A message longer than the room: written whole, with new room after it.
  append(std::string(first.size(), 'y'), "0012");
  // The old list and a message as long as the whole former row add up to more than twice the size.
  EXPECT_GT(row().size(), 2 * first.size());
  same_as_saved();
  // A save writes the list alone.
  long_chat.title = "renamed";
  ASSERT_TRUE(store::save_chat(*db, long_chat));
  // Equal to itself without trailing spaces, so the save has removed the room.
  EXPECT_EQ(row(), list_of(row()));
  same_as_saved();
}

TEST_F(Chats, DatabaseFailuresAreReported) {
  exec("INSERT INTO chats VALUES ('n', 't', 'm', '[]', 'a', 'b')");
  exec("UPDATE chats SET title = X'41'"); // a blob is not text
  auto listed = store::list_chats(*db);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().starts_with("Database error: ")) << listed.error();
  auto got = store::get_chat(*db, "n");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Database error: ")) << got.error();
  // A list stored as a blob, counted and with room after it, is not appended to.
  exec("UPDATE chats SET title = 't', messages = CAST('[1]' || printf('%100s', '') AS BLOB)");
  EXPECT_EQ(store::list_chats(*db).value()[0]["message_count"], 1);
  types::ChatMessage message;
  message.role = "user";
  message.content = "next";
  auto appended = store::append_chat_message(*db, "n", std::nullopt, message, "c");
  ASSERT_FALSE(appended);
  EXPECT_TRUE(appended.error().starts_with("Database error: ")) << appended.error();
  {
    auto conn = db->lock();
    auto stmt = conn->prepare("SELECT length(messages), updated_at FROM chats");
    ASSERT_TRUE(stmt && stmt->step().value_or(false));
    // Still 103 bytes and the old update time, so the failed append left the row as it was.
    EXPECT_EQ(stmt->int64(0).value_or(0), 103);
    EXPECT_EQ(stmt->text(1).value_or(""), "b");
  }

  exec("DROP TABLE chats");
  auto saved = store::save_chat(*db, chat("x", "a", "b", 0));
  ASSERT_FALSE(saved);
  // The words after the prefix are SQLite's own.
  EXPECT_EQ(saved.error(), "Database error: no such table: chats");
}

TEST_F(Chats, ProjectsAreRegisteredOncePerCanonicalFolder) {
  auto folder = tmp / "work/proj";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directory_symlink(folder, tmp / "link");
  support::write_file(tmp / "file.txt", "x");

  Json first = store::add_project(*db, folder.string()).value();
  EXPECT_EQ(first["name"], "proj");
  EXPECT_EQ(first["path"], folder.string());
  // A UUID in text form has 36 characters, and the one at index 14 is the version, here 4 for a
  // random one.
  EXPECT_EQ(first["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(first["id"].get<std::string>()[14], '4');
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "path", "added_at"}));

  // A link, a trailing "/." and a way through ".." all lead to the same folder, so the first
  // record comes back with its id and no second one is added.
  for (std::string again :
       {(tmp / "link").string(), folder.string() + "/.", (tmp / "work/x/../proj").string() + "/"}) {
    SCOPED_TRACE(again);
    // The third spelling passes through work/x, which has to exist for the file system to follow
    // the ".." after it.
    if (again.find("/x/") != std::string::npos) std::filesystem::create_directories(tmp / "work/x");
    EXPECT_EQ(store::add_project(*db, again).value(), first);
  }
  EXPECT_EQ(store::list_projects(*db).value(), Json::array({first}));

  auto missing = store::add_project(*db, "relative/../missing");
  ASSERT_FALSE(missing);
  // A path that cannot be opened is quoted as it was typed, while the existing file below is
  // quoted in its resolved form.
  EXPECT_EQ(missing.error(), "Cannot open \"relative/../missing\": No such file or directory");
  auto file = store::add_project(*db, (tmp / "work/../file.txt").string());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(),
            "\"" + (tmp / "file.txt").string() + "\" is not a folder. Choose a project directory.");
  using namespace std::string_literals;
  // The s suffix keeps the NUL inside the string. Passed on as a C string, the second path would
  // end at the NUL and name the existing folder, so it has to be refused before that.
  for (const auto& [nul, shown] :
       {std::pair{"\0x"s, "\\0x"s},
        std::pair{folder.string() + "\0/x"s, folder.string() + "\\0/x"}}) {
    auto refused = store::add_project(*db, nul);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Cannot open \"" + shown + "\": the path holds a NUL character.");
  }
  // None of the refused paths was registered.
  EXPECT_EQ(store::list_projects(*db).value().size(), 1u);

  Json root = store::add_project(*db, "/").value();
  // The root has no last part to take a name from, so the path itself is the name.
  EXPECT_EQ(root["name"], "/");

  ASSERT_EQ(store::remove_project(*db, first["id"]).value(), Json());
  // Removing an unknown id counts as done, as with chats.
  EXPECT_EQ(store::remove_project(*db, "never").value(), Json());
  EXPECT_EQ(store::list_projects(*db).value(), Json::array({root}));
}

TEST_F(Chats, ProjectsListNewestFirst) {
  std::filesystem::create_directories(tmp / "a");
  std::filesystem::create_directories(tmp / "b");
  Json a = store::add_project(*db, (tmp / "a").string()).value();
  // Keeps the two creation times apart, since equal ones would leave the order open.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  Json b = store::add_project(*db, (tmp / "b").string()).value();
  EXPECT_EQ(store::list_projects(*db).value(), Json::array({b, a}));
}

} // namespace
