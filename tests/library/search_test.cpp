// Embeddings, indexing, search, answers and the tool server, against the fake
// local model server, on real library files.
#include "library/commands.h"
#include "library/embed.h"
#include "library/lib.h"
#include "library/mcp_server.h"
#include "library/search.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "fixtures.h"
#include "net/http.h"
#include "support/app_env.h"
#include "support/fake_server.h"
#include "support/pdf_writer.h"
#include "support/process.h"
#include "types/chat.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::Reply;
using types::Json;

// Builds the model list in the shape the fake server's tags reply carries: {"a", "b"} becomes
// [{"name":"a"},{"name":"b"}].
Json models(std::initializer_list<const char*> names) {
  Json out = Json::array();
  for (const char* n : names)
    out.push_back({{"name", n}});
  return out;
}

// Joins the app environment to a fake Ollama. The endpoint setting points at that server and
// embedding already works when a test starts; the model list does not, so a test calls installed()
// before it needs one. The server is a member, so it is running before the constructor body asks
// for its address.
class Library : public fixtures::LibraryEnv {
protected:
  Library() {
    env.set("endpoint", local.url());
    local.embed();
  }
  // Scripts the model list of the next status (tests that index script it
  // once: the last reply keeps answering).
  void installed(std::initializer_list<const char*> names) { local.tags(models(names)); }
  // Gives the events recorded up to now and does not wait for more. A test that looks into a run
  // still going must first wait on the channel itself.
  std::vector<Json> events(std::uint64_t channel) {
    std::vector<Json> out;
    for (const auto& e : env.channels->events(channel))
      out.push_back(Json::parse(e));
    return out;
  }
  // Flattens a run into short strings that are easy to search: a file event becomes "plain.txt
  // unchanged", and other events keep their bare type, such as "scanning" or "done".
  std::vector<std::string> file_states(std::uint64_t channel) {
    std::vector<std::string> out;
    for (const Json& e : events(channel))
      out.push_back(e["type"] == "file"
                        ? e["name"].get<std::string>() + " " + e["state"].get<std::string>()
                        : e["type"].get<std::string>());
    return out;
  }
  // Goes through the same command the app uses and returns the new collection's id. Creating a
  // collection indexes nothing; a test calls index() for that.
  std::string collection(const std::string& name, const fs::path& folder) {
    return ok("library_create_collection", {{"name", name}, {"paths", {folder.string()}}})["id"];
  }
  // Returns the failure instead of failing the test, because several tests expect a refusal. Give
  // each run in a test its own channel number, or events() will mix the events of two runs.
  std::expected<Json, std::string> index(const std::string& id, std::uint64_t channel,
                                         bool force = false) {
    return env.call(
        "library_index",
        {{"id", id}, {"force", force}, {"onEvent", "__CHANNEL__:" + std::to_string(channel)}});
  }
  // Counts requests since the server started, so a test that wants the cost of one run compares
  // the count before and after it.
  std::size_t embed_requests() const { return local.count("POST", "/api/embed"); }

  support::FakeOllama local;
  support::TempDir docs{"corvanthis-library"};
};

// Covers how texts are split into requests, which prefix a model's texts get, and how the returned
// vectors are scaled.
TEST(Embed, BatchesPrefixesAndNormalises) {
  support::FakeOllama local;
  local.embed();
  net::Client http;
  // Seventeen texts are one more than a request holds, so the smallest possible second batch
  // appears: 16 texts, then "text 16" alone.
  std::vector<std::string> texts;
  for (int i = 0; i < 17; ++i)
    texts.push_back("text " + std::to_string(i));
  auto got =
      library::embed::embed(http, local.url(), "m", texts, library::embed::Purpose::Document);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->size(), 17u);
  auto sent = local.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json()["input"].size(), 16u);
  EXPECT_EQ(sent[1].body,
            R"({"input":["text 16"],"keep_alive":"10m","model":"m","truncate":true})");
  // An empty list gives an empty result without a request, which the unchanged count of 2 below
  // confirms.
  EXPECT_TRUE(
      library::embed::embed(http, local.url(), "m", {}, library::embed::Purpose::Query)->empty());
  EXPECT_EQ(local.requests().size(), 2u);

  // The prefix depends on the model name and the purpose. The name is matched with its case, so
  // "EmbeddingGemma" gets the bare text, as does a model of another family.
  for (auto [model, purpose, first] :
       std::vector<std::tuple<std::string, library::embed::Purpose, std::string>>{
           {"embeddinggemma:300m", library::embed::Purpose::Query,
            "task: search result | query: q"},
           {"embeddinggemma:300m", library::embed::Purpose::Document, "title: none | text: q"},
           {"EmbeddingGemma", library::embed::Purpose::Query, "q"},
           {"nomic-embed-text", library::embed::Purpose::Query, "q"}}) {
    ASSERT_TRUE(library::embed::embed(http, local.url(), model, {"q"}, purpose));
    EXPECT_EQ(local.last().json()["input"][0], first) << model;
  }

  // The vector (3, 4) has length 5 and becomes (0.6, 0.8). A zero vector has no length to divide
  // by and must come back as zeros, not as NaN.
  support::FakeOllama fixed;
  fixed.on("POST", "/api/embed", Reply::json({{"embeddings", {{3, 4}, {0, 0}}}}));
  auto unit =
      library::embed::embed(http, fixed.url(), "m", {"a", "b"}, library::embed::Purpose::Query);
  ASSERT_TRUE(unit) << unit.error();
  EXPECT_EQ((*unit)[0], (std::vector<float>{0.6f, 0.8f}));
  EXPECT_EQ((*unit)[1], (std::vector<float>{0.0f, 0.0f}));
}

// Each case scripts one reply to a request for three texts and checks the exact sentence the user
// reads.
TEST(Embed, FailureSentences) {
  net::Client http;
  const std::string m = "mx";
  struct Case {
    Reply reply;
    std::string error;
  };
  // A missing model is recognised by status 404 whatever the body says, or by a 400 whose message
  // says it was not found. Other error statuses quote the server, with a plain body cut to 200
  // characters: 300 go in and 200 come out. Replies with status 200 can fail too: no JSON, no
  // vectors, 2 vectors for 3 texts, or a vector without a number in it.
  for (const Case& c : std::vector<Case>{
           {Reply::json({{"error", "boom"}}, 404),
            "The embedding model \"mx\" is not installed. Download it from the Library page (or "
            "run: ollama pull mx)."},
           {Reply::json({{"error", "model \"mx\" not found, try pulling it first"}}, 400),
            "The embedding model \"mx\" is not installed. Download it from the Library page (or "
            "run: ollama pull mx)."},
           {Reply::json({{"error", "boom"}}, 500),
            "Ollama could not embed with \"mx\": boom (HTTP 500)"},
           {Reply::text(std::string(300, 'x'), 503),
            "Ollama could not embed with \"mx\": " + std::string(200, 'x') + " (HTTP 503)"},
           {Reply::text("nope"), "Ollama sent an unreadable embedding reply."},
           {Reply::json({{"other", 1}}), "\"mx\" returned no vectors. Is it an embedding model?"},
           {Reply::json({{"embeddings", {{1}, {2}}}}), "\"mx\" returned 2 vectors for 3 passages."},
           {Reply::json({{"embeddings", {{1}, {"x"}, {2}}}}),
            "\"mx\" returned an empty vector. Is it an embedding model?"},
       }) {
    support::FakeOllama local;
    local.on("POST", "/api/embed", c.reply);
    auto r = library::embed::embed(http, local.url(), m, {"a", "b", "c"},
                                   library::embed::Purpose::Document);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The address is taken while the server lives. The server is gone when the inner block ends, so
  // the address is well formed but nobody answers there.
  std::string gone;
  {
    support::FakeOllama closed;
    gone = closed.url();
  }
  auto refused = library::embed::embed(http, gone, m, {"a"}, library::embed::Purpose::Query);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not connect to Ollama at " + gone + ". Is it running?");
}

// Follows the choice of embedding model through its cases: no setting, a saved setting, a blank
// setting, and a server that does not answer.
TEST_F(Library, StatusAndModelChoice) {
  installed({"llama3:latest", "nomic-embed-text:latest", "all-minilm"});
  // No model is chosen yet and the default one is not installed, so the installed nomic-embed-text
  // is taken. The reply is compared as text, which fixes the order of its fields as well.
  EXPECT_EQ(
      types::dump(ok("library_status")),
      R"({"ollama_connected":true,"error":null,"embed_model":"nomic-embed-text:latest","embed_installed":true,"embedders":["nomic-embed-text:latest","all-minilm"],"other_models":["llama3:latest"],"default_model":"embeddinggemma:300m"})");
  // With no embedding model installed, the status falls back to the default name and reports it as
  // not installed, so there is still a model to offer for download.
  installed({"llama3"});
  Json chat_only = ok("library_status");
  EXPECT_EQ(chat_only["embed_model"], "embeddinggemma:300m");
  EXPECT_EQ(chat_only["embed_installed"], false);
  installed({"bge-m3:latest"});
  EXPECT_EQ(error("library_set_embed_model", {{"model", "  "}}), "Choose an embedding model.");
  // The name is saved without its outer spaces. The saved "bge-m3" has no tag but still counts as
  // installed, because "bge-m3:latest" is in the list.
  EXPECT_EQ(ok("library_set_embed_model", {{"model", " bge-m3 "}}), nullptr);
  EXPECT_EQ(env.test.get("library_embed_model"), Json("bge-m3"));
  Json chosen = ok("library_status");
  EXPECT_EQ(chosen["embed_model"], "bge-m3");
  EXPECT_EQ(chosen["embed_installed"], true);
  // A setting of blanks counts as no choice, so the model is picked from the installed list again
  // and now carries its tag.
  env.set("library_embed_model", "   ");
  EXPECT_EQ(ok("library_status")["embed_model"], "bge-m3:latest");

  // With the server stopped the status command still succeeds. It keeps the user's choice, puts
  // the reason in "error" and lists no embedders.
  env.set("library_embed_model", "picked");
  local.stop();
  Json down = ok("library_status");
  EXPECT_EQ(down["ollama_connected"], false);
  EXPECT_TRUE(down["error"].get<std::string>().starts_with("Could not connect to Ollama")) << down;
  EXPECT_EQ(down["embed_model"], "picked");
  EXPECT_EQ(down["embedders"], Json::array());
}

// Takes one collection through five runs: a first index, an unchanged one, one with a touched and
// a deleted file, one that fails, and a forced one. Each run starts from what the run before it
// left, so their order cannot change.
TEST_F(Library, IndexesEveryFormatAndSkipsUnchangedFiles) {
  installed({"llama3:latest", "nomic-embed-text:latest"});
  support::write_file(
      docs / "a/report.pdf",
      support::make_pdf({{{"The quarterly report covers revenue growth in detail."}},
                         {{"Second page talks about hiring plans for next year."}}}));
  // The single page holds no text, so the file opens as a PDF but fails for want of anything to
  // index.
  support::write_file(docs / "a/scan.pdf", support::make_pdf({{{}, true}}));
  fixtures::write_zip(
      docs / "a/memo.docx",
      {{"word/document.xml", fixtures::docx_xml("<w:p><w:r><w:t>The memo explains the new travel "
                                                "policy for every employee.</w:t></w:r></w:p>")}});
  fixtures::write_zip(docs / "a/notes.odt",
                      {{"content.xml", fixtures::odt_xml("<text:p>Meeting notes about the "
                                                         "library indexing project.</text:p>")}});
  support::write_file(
      docs / "a/letter.rtf",
      R"({\rtf1{\fonttbl{\f0 A;}}Dear reader\par this letter is about gardening tools.})");
  support::write_file(
      docs / "a/page.html",
      "<html><body><p>Hiking trails in the northern mountains are steep.</p></body></html>");
  support::write_file(docs / "a/plain.txt",
                      "Plain text about cooking pasta with fresh tomatoes.\n");
  // The length is passed because the literal holds a NUL byte; without it the string would end at
  // "ab" and the file would not look binary.
  support::write_file(docs / "a/bin.txt", std::string("ab\0cd", 5));
  support::write_file(docs / "a/tiny.md", "too short");
  std::string id = collection("Docs", docs / "a");

  auto summary = index(id, 1);
  ASSERT_TRUE(summary) << summary.error();
  // Six files give seven passages, since report.pdf has one for each of its two pages. The
  // comparison stops after 80 characters, in the middle of the next key, and so leaves the later
  // fields open.
  EXPECT_EQ(types::dump(*summary).substr(0, 80),
            R"({"files":9,"indexed":6,"unchanged":0,"failed":3,"removed":0,"chunks_total":7,"ch)");
  auto states = file_states(1);
  EXPECT_EQ(states.front(), "scanning");
  EXPECT_EQ(states[1], "found");
  EXPECT_EQ(states.back(), "done");
  auto all = events(1);
  // Checks the reason for each failed file. A failed file that is not in the map makes at() throw,
  // which fails the test too.
  for (const Json& e : all)
    if (e["type"] == "file" && e["state"] == "failed") {
      std::map<std::string, std::string> why = {
          {"bin.txt", "Looks like a binary file"},
          {"scan.pdf", "No text found (a scanned PDF? image-only PDFs are not supported)"},
          {"tiny.md", "Too little text to index"}};
      EXPECT_EQ(e["error"], why.at(e["name"].get<std::string>()));
    }
  EXPECT_EQ(all[1], Json({{"type", "found"}, {"total", 9}, {"removed", 0}}));
  // The collection counts its files differently from the summary: here "files" is the 6 indexed
  // ones, with the 3 failures beside it, while the summary's 9 included both.
  Json c = ok("library_list_collections")[0];
  EXPECT_EQ(c["embed_model"], "nomic-embed-text:latest");
  EXPECT_EQ(c["dim"], 64);
  EXPECT_EQ(c["files"], 6);
  EXPECT_EQ(c["failed"], 3);

  // PDF passages carry their page.
  Json hits = ok("library_search", {{"ids", {id}}, {"query", "hiring plans"}, {"k", 1}});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["file"], "report.pdf");
  EXPECT_EQ(hits[0]["page"], 2);
  EXPECT_EQ(hits[0]["keyword"], 1.0);

  // A second run reads and embeds nothing.
  const std::size_t before = embed_requests();
  auto again = index(id, 2);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["indexed"], 0);
  EXPECT_EQ((*again)["unchanged"], 6);
  EXPECT_EQ((*again)["chunks_embedded"], 0);
  EXPECT_EQ(embed_requests(), before);

  // A new time without new bytes is found by the hash; a deleted file is removed.
  fs::last_write_time(docs / "a/plain.txt", fs::file_time_type::clock::now() + 5s);
  fs::remove(docs / "a/page.html");
  auto third = index(id, 3);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ((*third)["removed"], 1);
  // The "extracting" state shows that the new time caused a fresh read, and "unchanged" that the
  // content then matched. The embed count below confirms that no vector was asked for again.
  auto third_states = file_states(3);
  EXPECT_NE(std::find(third_states.begin(), third_states.end(), "plain.txt extracting"),
            third_states.end());
  EXPECT_NE(std::find(third_states.begin(), third_states.end(), "plain.txt unchanged"),
            third_states.end());
  EXPECT_EQ(embed_requests(), before);

  // Vectors that grow fail the run and leave the file pending.
  local.embed({.dim = 96});
  support::write_file(docs / "a/plain.txt",
                      "Plain text about baking bread with whole grain flour.\n");
  auto grown = index(id, 4);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error(), "The embedding model changed size (64 -> 96); run a full re-index.");
  EXPECT_EQ(events(4).back(), Json({{"type", "error"}, {"message", grown.error()}}));
  // Starts as false, so the check also fails if plain.txt is missing from the list.
  bool pending = false;
  for (const Json& d : ok("library_list_documents", {{"id", id}}))
    if (d["name"] == "plain.txt") pending = d["status"] == "pending";
  EXPECT_TRUE(pending);
  // Forcing the run embeds the unchanged files again too, so the collection can move to 96 numbers
  // with no 64-number vectors left beside them.
  auto full = index(id, 5, true);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(ok("library_list_collections")[0]["dim"], 96);
}

// An edited file embeds only the passages that changed; a model that refuses
// a file fails that file alone, and the run goes on.
TEST_F(Library, ReusesUnchangedPassagesAndFailsOnlyTheFileTheModelRefuses) {
  // Two files are used so that one can change or fail while the other shows that it was left
  // alone.
  installed({"nomic-embed-text:latest"});
  // At least 3000 characters make the file several passages long. The edits touch only its end, so
  // the passages before it keep their text and can be reused.
  std::string words;
  for (int i = 0; words.size() < 3000; ++i)
    words += fmt::format("word{} ", i);
  support::write_file(docs / "e/long.txt", words + "first ending.\n");
  support::write_file(docs / "e/other.txt", "A note about the garden and its many tall trees.\n");
  std::string id = collection("Edits", docs / "e");
  auto first = index(id, 1);
  ASSERT_TRUE(first) << first.error();
  // other.txt is a single passage, so taking one off the total leaves the passages of long.txt,
  // the figure an edit has to stay below.
  const int all = (*first)["chunks_embedded"].get<int>() - 1; // less the other file's one

  support::write_file(docs / "e/long.txt", words + "second ending.\n");
  auto edited = index(id, 2);
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ((*edited)["indexed"], 1);
  EXPECT_GT((*edited)["chunks_embedded"].get<int>(), 0);
  EXPECT_LT((*edited)["chunks_embedded"].get<int>(), all);

  // A 500 reply is a failure of that file: the command still succeeds, the summary counts one
  // failed and one unchanged file, and the last event is "done". A missing model ends the run
  // instead, as IndexRefusesWithoutTheModel shows.
  local.embed({.status = 500, .error = "boom"});
  support::write_file(docs / "e/long.txt", words + "third ending.\n");
  auto refused = index(id, 3);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ((*refused)["failed"], 1);
  EXPECT_EQ((*refused)["unchanged"], 1);
  EXPECT_EQ(events(3).back()["type"], "done");
  for (const Json& e : events(3)) {
    if (e["type"] == "file" && e["state"] == "failed") {
      EXPECT_EQ(e["name"], "long.txt");
      EXPECT_EQ(e["error"],
                "Ollama could not embed with \"nomic-embed-text:latest\": boom (HTTP 500)");
    }
  }
}

// Two .gz files and one name without an extension are passed over. They are not among the
// summary's files, which is 1, but are counted by reason.
TEST_F(Library, CountsWhatTheScanPassedOver) {
  installed({"nomic-embed-text:latest"});
  support::write_file(docs / "s/access.log.gz", "x");
  support::write_file(docs / "s/error.log.gz", "x");
  support::write_file(docs / "s/copyright", "Copyright notice of the package");
  support::write_file(docs / "s/note.md", "A note about the garden and its many tall trees.\n");
  std::string id = collection("Skips", docs / "s");
  auto summary = index(id, 1);
  ASSERT_TRUE(summary) << summary.error();
  const Json skipped = {{"compressed", 2}, {"unknown type", 1}};
  EXPECT_EQ((*summary)["files"], 1);
  EXPECT_EQ((*summary)["skipped"], skipped);
  // The same counts are kept with the collection, so they can be shown later without another scan.
  EXPECT_EQ(ok("library_list_collections")[0]["skipped"], skipped);
}

// Keeps one run busy, tries to start a second on the same collection, then cancels the first and
// checks how it ends.
TEST_F(Library, OneRunPerCollectionAndCancel) {
  installed({"llama3:latest", "nomic-embed-text:latest"});
  for (int i = 0; i < 3; ++i)
    support::write_file(docs / "a" / ("f" + std::to_string(i) + ".txt"),
                        "Some text that is long enough to be one passage, number " +
                            std::to_string(i));
  std::string id = collection("Docs", docs / "a");
  // Each embedding reply takes 400 ms, which leaves time for the second attempt and the cancel
  // while the first run is still working.
  local.embed({.delay = 400ms});
  // A promise cannot be copied, but a shared pointer to one can, so the callback may be copied
  // freely. It also keeps the promise alive if an assertion ends the test before the answer comes.
  auto answered = std::make_shared<std::promise<shell::Answer>>();
  auto first = answered->get_future();
  env.dispatcher.dispatch({.name = "library_index",
                           .args = {{"id", id}, {"onEvent", "__CHANNEL__:1"}},
                           .channels = env.channels,
                           .respond = [answered](shell::Answer a) { answered->set_value(a); }});
  // Without this wait the second call could arrive before the first run has begun, and would then
  // be accepted.
  ASSERT_TRUE(env.channels->wait_for(1, 3)); // scanning, found, a file
  EXPECT_EQ(index(id, 2).error(), "This collection is already being indexed.");
  // The refusal arrives twice, as the command's answer and as the only event on the second
  // channel, so a page that listens to just one of them still learns of it.
  EXPECT_EQ(events(2),
            std::vector<Json>{Json(
                {{"type", "error"}, {"message", "This collection is already being indexed."}})});
  // A run is cancelled by the key "index:" followed by the collection id.
  EXPECT_EQ(ok("library_cancel", {{"key", "index:" + id}}), nullptr);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  shell::Answer a = first.get();
  ASSERT_TRUE(a.ok) << a.value;
  // A cancelled run is a successful answer with a flag, not an error. Its last event is
  // "cancelled" in place of "done".
  EXPECT_EQ(a.value["cancelled"], true);
  EXPECT_EQ(events(1).back()["type"], "cancelled");
  // The ended run must take its own entry out, or the list of running jobs would keep a job that
  // is over.
  EXPECT_TRUE(env.app.cancels->empty());
}

// Covers refusals before any work begins, then a model that disappears while a run is under way.
TEST_F(Library, IndexRefusesWithoutTheModel) {
  std::string id = collection("Docs", docs.path());
  installed({"llama3"});
  EXPECT_EQ(index(id, 1).error(),
            "The embedding model \"embeddinggemma:300m\" is not installed. Download it first.");
  // The single event is the error itself: the model is checked before "scanning" is sent.
  EXPECT_EQ(events(1).size(), 1u);
  installed({"nomic-embed-text"});
  EXPECT_EQ(index("nope", 2).error(), "That collection no longer exists.");
  EXPECT_EQ(events(2), std::vector<Json>{Json(
                           {{"type", "error"}, {"message", "That collection no longer exists."}})});

  // The model going missing during a run stops it; the file waits for the next run.
  support::write_file(docs / "a.txt", "A passage that is long enough to be embedded.");
  // Status passes, since the model is in the scripted list, and the first embedding request then
  // gets 404. Other files would meet the same answer, so the whole run ends here instead of
  // failing one file.
  local.embed({.status = 404, .error = "model \"nomic-embed-text\" not found"});
  const std::string gone = "The embedding model \"nomic-embed-text\" is not installed. Download "
                           "it from the Library page (or run: ollama pull nomic-embed-text).";
  EXPECT_EQ(index(id, 3).error(), gone);
  auto sent = events(3);
  ASSERT_GE(sent.size(), 2u);
  Json error_event = {{"type", "error"}, {"message", gone}};
  EXPECT_EQ(sent[sent.size() - 1], error_event);
  EXPECT_EQ(sent[sent.size() - 2], error_event); // the page drops the repeat
  EXPECT_EQ(ok("library_list_documents", {{"id", id}})[0]["status"], "pending");
}

// Checks the refusals first, while nothing is indexed, then the ranking, the shape of a hit and
// the way a query is cut into terms.
TEST_F(Library, SearchRanksAndExplainsItsFailures) {
  installed({"llama3:latest", "nomic-embed-text:latest"});
  support::write_file(docs / "a/one.txt", "Apples and oranges grow in the orchard near the river.");
  support::write_file(docs / "a/two.txt", "The orchard keeper sells apples every autumn morning.");
  support::write_file(docs / "a/three.txt", "Bicycles need oil on their chains after rainy rides.");
  std::string id = collection("Fruit", docs / "a");
  // A collection over an empty folder stands beside one that has files but was never indexed;
  // searching both must give one sentence, not an empty list.
  fs::create_directory(docs / "none-yet");
  std::string empty = collection("Empty", docs / "none-yet");
  EXPECT_EQ(error("library_search", {{"ids", {id}}, {"query", "   "}}), "Type a question first.");
  EXPECT_EQ(error("library_search", {{"ids", {id, empty}}, {"query", "apples"}}),
            "Nothing is indexed yet in the selected collections. Add documents and press Index.");
  ASSERT_TRUE(index(id, 1));

  // Files one and two hold both terms and three.txt holds neither, so it comes last with a keyword
  // score of 0. The repeated word counts once as a query term.
  Json hits = ok("library_search", {{"ids", {id}}, {"query", "apples apples orchard"}});
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0]["keyword"], 1.0);
  EXPECT_EQ(hits[2]["file"], "three.txt");
  EXPECT_EQ(hits[2]["keyword"], 0.0);
  // The order of the fields in a hit is checked, not only their names.
  std::vector<std::string> keys;
  for (auto& [k, v] : hits[0].items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"chunk_id", "doc_id", "collection_id",
                                            "collection_name", "file", "path", "page", "line",
                                            "score", "cosine", "keyword", "text"}));
  // Plain text has no pages, so the field is present but null.
  EXPECT_EQ(hits[0]["page"], nullptr);
  // These words are all too common to be terms, so the keyword part is 0 and the score is three
  // quarters of the cosine: a cosine of 0.4 gives 0.3.
  for (const Json& h : ok("library_search", {{"ids", {id}}, {"query", "what is the of it"}}))
    EXPECT_FLOAT_EQ(h["score"].get<float>(), 0.75f * h["cosine"].get<float>());
  // A k of 0 is honoured here and gives an empty list; the tool server raises it to 1 instead.
  EXPECT_EQ(ok("library_search", {{"ids", {id}}, {"query", "apples"}, {"k", 0}}), Json::array());
  EXPECT_EQ(ok("library_search", {{"ids", {id}}, {"query", "apples"}, {"k", 1}}).size(), 1u);

  // Tokens are lower case and have at least two characters, so "b" is dropped and "a1" stays.
  // Query terms also lose common words and repeats, whatever their case.
  EXPECT_EQ(library::search::tokenize("Hello, World! a1 b"),
            (std::vector<std::string>{"hello", "world", "a1"}));
  EXPECT_EQ(library::search::query_terms("The apples, APPLES and pears"),
            (std::vector<std::string>{"apples", "pears"}));
}

// Reads the events a page would get from a question: without a match, without a model, and with a
// streamed answer.
TEST_F(Library, AnswersWithSourcesOrSaysNothingMatched) {
  installed({"llama3:latest", "nomic-embed-text:latest"});
  support::write_file(docs / "a/one.txt", "Apples and oranges grow in the orchard near the river.");
  std::string id = collection("Fruit", docs / "a");
  ASSERT_TRUE(index(id, 1));
  // Asks with a fixed set of arguments, in which a test can replace single ones through extra. The
  // command answers null even when asking fails, so the outcome has to be read from the channel.
  auto ask = [&](std::uint64_t channel, Json extra) {
    Json args = {{"askId", "a1"},
                 {"ids", {id}},
                 {"question", " apples? "},
                 {"model", "llama3"},
                 {"onEvent", "__CHANNEL__:" + std::to_string(channel)}};
    for (auto& [k, v] : extra.items())
      args[k] = v;
    EXPECT_EQ(ok("library_ask", args), nullptr);
    return env.channels->events(channel);
  };
  // With k at 0 there are no passages. The page still gets sources, a text and a done event in the
  // usual order, but the model is never called, as the chat count of 0 shows.
  EXPECT_EQ(ask(2, {{"k", 0}}),
            (std::vector<std::string>{
                R"({"type":"sources","hits":[],"cloud_provider":null})",
                R"({"type":"token","text":"Nothing in these documents matched."})",
                types::dump(types::to_json(types::ChatEvent(types::ChatEvent::Done{})))}));
  EXPECT_EQ(local.count("POST", "/api/chat"), 0u);
  EXPECT_EQ(
      ask(3, {{"model", "  "}}),
      std::vector<std::string>{R"({"type":"error","message":"Choose a model to answer with."})"});

  // Scripts the two lines of a streamed reply, one with text and one that closes it. The text must
  // come through unchanged as a token event, after the sources.
  local.chat({{{"message", {{"content", "They grow [1]."}}}, {"done", false}},
              {{"done", true}, {"eval_count", 3}}});
  auto streamed = ask(4, {});
  ASSERT_GE(streamed.size(), 3u);
  EXPECT_TRUE(streamed[0].starts_with(R"({"type":"sources","hits":[{"chunk_id":)")) << streamed[0];
  EXPECT_EQ(streamed[1], R"({"type":"token","text":"They grow [1]."})");
  // The last request is the chat, since the query was embedded before it. The prompt is a single
  // message in which the source carries the number the answer cites, and the question has lost its
  // outer spaces.
  Json chat = local.last().json();
  EXPECT_EQ(chat["messages"].size(), 1u);
  EXPECT_EQ(chat["messages"][0]["content"],
            "Answer the question using ONLY the numbered sources below. Cite the sources you use "
            "inline like [1] or [2][3].\nIf the sources don't contain the answer, say you couldn't "
            "find it in these documents - don't guess.\nBe clear and concise.\n\nSOURCES:\n[1] "
            "one.txt\nApples and oranges grow in the orchard near the river.\n\nQUESTION: apples?");
  EXPECT_EQ(chat["options"]["temperature"], 0.2);
  EXPECT_EQ(chat["options"]["num_ctx"], 8192);
}

// Twelve matching files and a k of a million leave the limit as the only thing that can hold the
// answer to ten passages.
TEST_F(Library, AnAnswerReadsAtMostTenPassages) {
  installed({"llama3:latest", "nomic-embed-text:latest"});
  for (int i = 0; i < 12; ++i)
    support::write_file(docs / "a" / fmt::format("n{}.txt", i),
                        fmt::format("Apples number {} grow in the orchard.", i));
  std::string id = collection("Fruit", docs / "a");
  ASSERT_TRUE(index(id, 1));
  local.chat({{{"message", {{"content", "Many [1]."}}}, {"done", false}},
              {{"done", true}, {"eval_count", 3}}});
  EXPECT_EQ(ok("library_ask", {{"askId", "a3"},
                               {"ids", {id}},
                               {"question", "apples"},
                               {"model", "llama3"},
                               {"k", 1000000},
                               {"onEvent", "__CHANNEL__:2"}}),
            nullptr);
  auto sent = events(2);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0]["hits"].size(), 10u);
  const std::string prompt = local.last().json()["messages"][0]["content"];
  // Source 10 must stand as a heading after a blank line and 11 must not occur, so the prompt
  // obeys the same limit as the hits sent to the page.
  EXPECT_NE(prompt.find("\n\n[10] "), std::string::npos);
  EXPECT_EQ(prompt.find("[11] "), std::string::npos);
}

// The embedding model is local while the chat model belongs to a provider, so the search stays on
// the fake Ollama and only the answer goes out.
TEST_F(Library, ACloudAnswerNamesTheProviderAndIsLogged) {
  installed({"nomic-embed-text:latest"});
  support::FakeOpenAi cloud{"/v1"};
  env.set("providers", Json::array({{{"id", "p"},
                                     {"name", "OpenRouter"},
                                     {"preset", "custom"},
                                     {"base_url", cloud.base_url()},
                                     {"enabled", true}}}));
  // The key is stored under the provider's id, "p", which is also the part before "::" in the
  // model name used below.
  env.test.keychain->set_item("secrets-v1", R"({"provider:p":"sk-key"})");
  cloud.stream({{{"choices", {{{"delta", {{"content", "Yes [1]."}}}}}}}});
  support::write_file(docs / "a/one.txt", "Apples and oranges grow in the orchard near the river.");
  support::write_file(docs / "a/two.txt", "Pears ripen slowly in the cool cellar in the autumn.");
  std::string id = collection("Fruit", docs / "a");
  ASSERT_TRUE(index(id, 1));
  EXPECT_EQ(ok("library_ask", {{"askId", "a2"},
                               {"ids", {id}},
                               {"question", "apples"},
                               {"model", "p::gpt-x"},
                               {"onEvent", "__CHANNEL__:2"}}),
            nullptr);
  auto sent = events(2);
  ASSERT_FALSE(sent.empty());
  // The provider is named in the very first event, so the page can show where the text goes before
  // any of the answer appears.
  EXPECT_EQ(sent[0]["cloud_provider"], "OpenRouter");
  EXPECT_EQ(sent[0]["hits"].size(), 2u);
  EXPECT_EQ(sent.back()["type"], "done") << sent.back();
  // The guard holds the database until the end of the test, so no command that needs it may be
  // called after this line.
  auto guard = env.app.db->lock();
  auto rows = store::list_activity_db(guard.conn(), 100);
  // Looks through the rows because other activity may be logged as well. The 2 in the text must
  // agree with the number of hits sent above.
  bool logged = false;
  for (const auto& row : *rows)
    logged |= row.source == "library" &&
              row.text == "Library answer: question and 2 passages sent to OpenRouter";
  EXPECT_TRUE(logged);
}

// Calls the tool server directly, without a process around it, on a library that the app has
// written.
TEST_F(Library, ToolServerSearchesReadOnly) {
  installed({"llama3:latest", "nomic-embed-text:latest"});
  auto folder = env.app.data_dir / "library";
  // Opening a missing library still gives a server. It remembers the reason and describes itself
  // with an empty list of collections, so a client gets an answer it can read.
  auto missing = library::mcp_server::Server::open((docs / "none").string(), local.url(), {});
  EXPECT_EQ(missing.open_error(),
            "There is no Library database at " + (docs / "none/library.sqlite").string() + ".");
  EXPECT_TRUE(missing.tool_schema()["description"].get<std::string>().ends_with("Collections: ."));

  support::write_file(docs / "a/report.pdf",
                      support::make_pdf({{{"Revenue grew strongly in the third quarter."}}}));
  for (int i = 0; i < 12; ++i)
    support::write_file(docs / "a" / ("n" + std::to_string(i) + ".txt"),
                        "\nNotes number " + std::to_string(i) + " about quarterly revenue.");
  std::string id = collection("Docs", docs / "a");
  ASSERT_TRUE(index(id, 1));
  // The address ends in a slash here, so it has to be joined to the request path correctly. The
  // empty list of ids opens every collection.
  auto server = library::mcp_server::Server::open(folder.string(), local.url() + "/", {});
  ASSERT_EQ(server.open_error(), "");
  // Wraps the arguments in a full JSON-RPC request, so message parsing and tool dispatch are
  // tested too, and returns just the result.
  auto call = [&](Json arguments) {
    auto reply = server.handle(
        types::dump(Json{{"jsonrpc", "2.0"},
                         {"id", 7},
                         {"method", "tools/call"},
                         {"params", {{"name", "library_search"}, {"arguments", arguments}}}}));
    return Json::parse(*reply)["result"];
  };
  // Counts the numbered headings. The first opens the text and the others follow a blank line, so
  // [1], [2] and [3] are two finds plus one. A text that does not start with "[1] ", such as an
  // error, counts as 0.
  auto count = [](const Json& result) {
    std::string text = result["content"][0]["text"];
    std::size_t n = 0;
    for (std::size_t at = text.find("\n\n["); at != std::string::npos;
         at = text.find("\n\n[", at + 1))
      ++n;
    return text.starts_with("[1] ") ? n + 1 : 0;
  };
  Json best = call({{"query", "revenue grew third quarter"}, {"k", 1}});
  EXPECT_EQ(best["isError"], false);
  EXPECT_EQ(best["content"][0]["text"],
            "[1] report.pdf \u00B7 p.1 (Docs)\nRevenue grew strongly in the third quarter.\n\nCite "
            "passages by number and file name.");
  // A whole number is moved into 1 to 10, so 0 gives 1 and 50 gives 10. A string or a fraction is
  // not read as a number of passages, and the default of 5 applies.
  EXPECT_EQ(count(call({{"query", "revenue"}, {"k", 0}})), 1u);
  EXPECT_EQ(count(call({{"query", "revenue"}, {"k", 50}})), 10u);
  EXPECT_EQ(count(call({{"query", "revenue"}, {"k", "3"}})), 5u);
  EXPECT_EQ(count(call({{"query", "revenue"}, {"k", 2.5}})), 5u);
  EXPECT_NE(
      call({{"query", "notes number"}, {"k", 10}})["content"][0]["text"].get<std::string>().find(
          " \u00B7 line 2 (Docs)"),
      std::string::npos);
  // The limit itself is allowed: 2000 characters pass and 2001 do not.
  EXPECT_EQ(call({{"query", std::string(2001, 'x')}})["content"][0]["text"],
            "The query is too long (at most 2000 characters).");
  EXPECT_EQ(call({{"query", std::string(2000, 'x')}})["isError"], false);
  EXPECT_EQ(call({{"query", "  "}})["content"][0]["text"],
            "library_search needs a non-empty query.");
  // An unknown collection is reported as a tool error that lists the names that would work. The
  // next call shows that a name matches whatever its case.
  Json nope = call({{"query", "revenue"}, {"collection", "nope"}});
  EXPECT_EQ(nope["isError"], true);
  EXPECT_EQ(nope["content"][0]["text"], "No collection named \"nope\". Available: Docs.");
  EXPECT_EQ(count(call({{"query", "revenue"}, {"collection", "DOCS"}})), 5u);
  EXPECT_TRUE(
      server.tool_schema()["description"].get<std::string>().ends_with("Collections: Docs."));

  // A search through the tool server while the desktop indexes the collection.
  local.embed({.delay = 100ms});
  support::write_file(docs / "a/late.txt", "Late notes about revenue written during the run.");
  // The check made while the thread runs must not leave the test: a thread destroyed before join()
  // ends the whole program. EXPECT carries on after a failure, where ASSERT would return.
  std::thread run([&] { ASSERT_TRUE(index(id, 2)); });
  EXPECT_EQ(call({{"query", "revenue"}})["isError"], false);
  run.join();

  // The collection list is the last argument, so back() reads its value. No ids at all means
  // "all".
  library::mcp_server::Launch launch{
      .program = "/p", .library_folder = folder, .ollama = "http://h"};
  EXPECT_EQ(launch.args().back(), "all");
  launch.collections = {"a", "b"};
  EXPECT_EQ(launch.args().back(), "a,b");
  EXPECT_EQ(launch.args(),
            (std::vector<std::string>{"--mcp-library", "--data-dir", folder.string(), "--ollama",
                                      "http://h", "--collections", "a,b"}));
  // An id with a comma in it would be read back as two ids. The list then becomes empty, and does
  // not widen to other collections or to "all".
  launch.collections = {"a,b"};
  EXPECT_EQ(launch.args().back(), "");
  EXPECT_EQ(library::mcp_server::Launch::check({"a", " "}).error(),
            "a Library collection id is empty or malformed");
}

} // namespace

namespace {

// The passages that hold a word are exactly those SQLite's FTS5 matches.
TEST_F(Library, KeywordScoresCoverExactlyTheFts5Matches) {
  // The words cover capitals, accents, digits and a mix of letter and digit, where two tokenizers
  // are most likely to disagree.
  installed({"nomic-embed-text:latest"});
  const char* words[] = {"river", "Orchard", "café", "2024", "naïve", "über", "x1"};
  for (int i = 0; i < 30; ++i) {
    std::string text = "Passage " + std::to_string(i) + ":";
    // Spreads the words unevenly: each lands in 12 of the 30 passages. Passage 0 gets river, café
    // and über, the last with a comma, so that punctuation beside a word is tested as well.
    for (int w = 0; w < 7; ++w)
      if ((i * 7 + w * 3) % 5 < 2) text += std::string(" ") + words[w] + (w % 2 ? "," : "");
    text += " and enough filler words to make a passage.";
    support::write_file(docs / "a" / ("p" + std::to_string(i) + ".txt"), text);
  }
  std::string id = collection("Words", docs / "a");
  ASSERT_TRUE(index(id, 1));
  // Reads the library file over a connection of its own, beside the app's.
  auto conn = store::sqlite::Connection::open(env.app.data_dir / "library/library.sqlite");
  ASSERT_TRUE(conn);
  auto loaded = library::search::Loaded::load(*conn, id);
  ASSERT_TRUE(loaded) << loaded.error();
  // The table is temporary, so it belongs to this connection and the library keeps its own tables.
  // Accents are kept, so "café" does not match "cafe", and rowid is the chunk id, which makes the
  // two sets comparable.
  ASSERT_TRUE(conn->exec(
      "CREATE VIRTUAL TABLE temp.f USING fts5(text, tokenize = 'unicode61 remove_diacritics 0');"
      "INSERT INTO temp.f(rowid, text) SELECT id, text FROM chunks;"));
  for (const char* word : words) {
    auto terms = library::search::query_terms(word);
    ASSERT_EQ(terms.size(), 1u) << word;
    // The sums are in the order of the loaded chunks, so position i has to be turned into a chunk
    // id. A sum above 0 means the passage holds the word.
    auto sums = loaded->keyword_sums(terms);
    std::set<std::int64_t> ours, fts;
    for (std::size_t i = 0; i < sums.size(); ++i)
      if (sums[i] > 0) ours.insert(loaded->chunks[i].chunk_id);
    // The quotes make the term a plain FTS5 string, so none of its characters can be taken for
    // query syntax.
    auto q = conn->prepare("SELECT rowid FROM temp.f WHERE f MATCH ?1");
    ASSERT_TRUE(q && q->bind(1, "\"" + terms[0] + "\""));
    while (*q->step())
      fts.insert(*q->int64(0));
    // Two empty sets would be equal, so this makes sure there was something to compare.
    EXPECT_FALSE(fts.empty()) << word;
    EXPECT_EQ(ours, fts) << word;
  }
}

} // namespace

namespace {

// The headless mode of the real program, driven over its standard input as
// an external agent's client does.
TEST_F(Library, TheProgramServesTheLibraryOverStandardInput) {
  // The library is indexed through the app first; the program then opens the same folder as a
  // separate process.
  installed({"nomic-embed-text:latest"});
  support::write_file(docs / "a/report.pdf",
                      support::make_pdf({{{"Revenue grew strongly in the third quarter."}}}));
  std::string id = collection("Docs", docs / "a");
  ASSERT_TRUE(index(id, 1));
  // One message to a line. The second is a notification without an id and gets no reply, which is
  // why four messages bring three replies.
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"library_search","arguments":{"query":"revenue quarter","k":1}}})"
      "\n";
  // The id is passed with spaces around it, which the program has to trim before it looks the
  // collection up.
  auto r = support::run_process({support::built_program("src/shell/corvanthis"), "--mcp-library",
                                 "--data-dir", (env.app.data_dir / "library").string(), "--ollama",
                                 local.url(), "--collections", " " + id + " "},
                                {.input = input});
  // The program must end by itself when its input ends. An empty error stream shows that it ran
  // without complaint.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  std::vector<Json> replies;
  std::size_t start = 0;
  // Cuts the output at line ends and parses each line alone, so a stray line that is not JSON
  // makes the parse throw and fails the test.
  for (auto eol = r.out.find('\n'); eol != std::string::npos; eol = r.out.find('\n', start)) {
    replies.push_back(Json::parse(r.out.substr(start, eol - start)));
    start = eol + 1;
  }
  ASSERT_EQ(replies.size(), 3u) << r.out;
  EXPECT_EQ(replies[0]["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(replies[1]["result"]["tools"][0]["name"], "library_search");
  EXPECT_TRUE(replies[1]["result"]["tools"][0]["description"].get<std::string>().ends_with(
      "Collections: Docs."));
  EXPECT_EQ(replies[2]["result"]["content"][0]["text"],
            "[1] report.pdf \u00B7 p.1 (Docs)\nRevenue grew strongly in the third quarter.\n\nCite "
            "passages by number and file name.");
}

} // namespace

namespace {

// A large collection is tokenized in shards; its postings match a plain count.
TEST(SearchLoad, ShardedPostingsMatchAPlainCount) {
  // Writes the rows straight into the database, with no files or model, so 20,000 passages are
  // quick to make.
  support::TempDir dir;
  auto db = library::db::open(dir.path());
  ASSERT_TRUE(db);
  // The document is the first row of a new database, so its id is 1, the number the chunk insert
  // below relies on.
  ASSERT_TRUE(db->exec("INSERT INTO collections(id, name, created_at, embed_model, dim) VALUES "
                       "('c', 'C', 't', 'm', 2);"
                       "INSERT INTO docs(collection_id, path, name, status) VALUES "
                       "('c', '/a', 'a', 'indexed');"));
  const char* words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"};
  std::vector<std::string> texts;
  // One transaction holds the inserts; on its own, each would be a commit, and 20,000 commits are
  // slow.
  auto tx = store::sqlite::Transaction::begin(*db);
  // Every passage gets the same eight-byte vector, the room of two 32-bit floats, to agree with
  // the collection's dim of 2.
  auto insert = db->prepare("INSERT INTO chunks(doc_id, collection_id, ord, line, text, vec) "
                            "VALUES (1, 'c', ?1, 1, ?2, x'0000803f00000000')");
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Gives one to five words. A step of 3 among six words swings between two of them, so longer
    // texts repeat words: for i = 4 the text is "epsilon beta epsilon beta epsilon", with counts
    // of 3 and 2.
    for (int w = 0; w < 1 + i % 5; ++w)
      text += std::string(words[(i * 7 + w * 3) % 6]) + " ";
    texts.push_back(text);
    // A statement that has run must be reset before SQLite lets new values be bound to it.
    insert->reset();
    ASSERT_TRUE(insert->bind_all(std::int64_t{i}, text));
    ASSERT_TRUE(insert->run());
  }
  ASSERT_TRUE(tx->commit());
  auto loaded = library::search::Loaded::load(*db, "c");
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->chunks.size(), texts.size());
  EXPECT_EQ(loaded->matrix[0], 1.0f);
  // The plain count, made in one pass: for each token, the passages that hold it in rising order,
  // with how often it occurs there.
  std::map<std::string, std::vector<std::pair<std::uint32_t, std::uint16_t>>> expected;
  // The position in texts stands for the loaded chunk's position, so the comparison also requires
  // chunks to load in the order they were inserted.
  for (std::uint32_t i = 0; i < texts.size(); ++i) {
    std::map<std::string, std::uint16_t> counts;
    for (const auto& token : library::search::tokenize(texts[i]))
      ++counts[token];
    for (const auto& [token, count] : counts)
      expected[token].emplace_back(i, count);
  }
  ASSERT_EQ(loaded->postings.size(), expected.size());
  // Equal sizes were checked first, so finding each expected token here also rules out extra ones.
  // Lists are compared place by place, so shards joined in the wrong order would show.
  for (const auto& [token, list] : expected) {
    const auto& got = loaded->postings.at(token);
    ASSERT_EQ(got.size(), list.size()) << token;
    for (std::size_t p = 0; p < list.size(); ++p) {
      EXPECT_EQ(got[p].chunk, list[p].first);
      EXPECT_EQ(got[p].count, list[p].second);
    }
  }
}

} // namespace
