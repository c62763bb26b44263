// The preview registry: server reuse, eviction, leases, the idle stop, stops
// by path, the folder signature, page addresses and remembered ports.
#include "preview/state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <sys/time.h>

#include <fmt/format.h>

#include "agent/registry.h"
#include "core/rt.h"
#include "preview/signature.h"
#include "support/raw_http.h"
#include "support/test_app.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `done` for up to ten seconds.
template <class F> bool eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // The loop ends on a sleep, so a condition that came true during the last 20 ms still gets its
  // check here.
  return done();
}

// A preview state on its own runtime and temporary folder. Members are built top to bottom and
// destroyed in reverse: `state` needs `runtime` in the constructor, and it lets go of its
// reference before the runtime and the folder go away.
struct Registry {
  explicit Registry(std::chrono::milliseconds idle = preview::kIdle)
      : state(preview::State::create(runtime, idle)) {}
  fs::path folder(const std::string& name, bool page = true) {
    // Links in the temporary folder's own path are resolved first, so tests hold the same spelling
    // that resolving the folder would give.
    const fs::path dir = fs::canonical(root.path()) / name;
    fs::create_directories(dir);
    // The page holds the folder's name. Without it the folder stays empty and has no entry to
    // show.
    if (page) support::write_file(dir / "index.html", name);
    return dir;
  }
  support::TempDir root{"corvanthis-previews"};
  rt::Runtime runtime;
  std::shared_ptr<preview::State> state;
};

TEST(PreviewState, OpensReusesAndAnswersNothingWithoutAPage) {
  Registry r;
  const auto site = r.folder("site");
  // A second page whose name needs escaping. While index.html exists it must not be chosen.
  support::write_file(site / "my page é.html", "x");
  auto first = r.state->info_pref(std::nullopt, site, std::nullopt, true);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->entry, "index.html");
  ASSERT_TRUE(first->url);
  EXPECT_TRUE(first->url->ends_with("/index.html"));
  EXPECT_EQ(first->url->find("http://127.0.0.1:"), 0u);
  // Another spelling of the same folder, ending in "/./", has to find the running server instead
  // of starting a second one.
  auto again = r.state->info_pref(std::nullopt, site / "." / "", std::nullopt, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->url, first->url) << "the same port and token";
  EXPECT_EQ(r.state->served().size(), 1u);

  fs::remove(site / "index.html");
  // An empty list, where the calls above pass none, must still fall back to the page that is left.
  auto touched = r.state->info_pref(std::vector<std::string>{}, site, std::nullopt, true);
  ASSERT_TRUE(touched);
  EXPECT_EQ(touched->entry, "my page é.html");
  // The address is escaped byte by byte: the space becomes %20, and é, two bytes in UTF-8, becomes
  // %C3%A9. The entry itself stays unescaped.
  EXPECT_TRUE(touched->url->ends_with("/my%20page%20%C3%A9.html")) << *touched->url;

  const auto other = r.folder("other");
  // This folder does have a page, so the missing address comes from the last argument being false:
  // the caller asks without starting a server.
  auto quiet = r.state->info_pref(std::nullopt, other, std::nullopt, false);
  EXPECT_EQ(quiet->url, std::nullopt);
  // The opposite case: starting is allowed, but there is no page to serve.
  const auto bare = r.folder("bare", /*page=*/false);
  auto none = r.state->info_pref(std::nullopt, bare, std::nullopt, true);
  EXPECT_EQ(none->entry, std::nullopt);
  EXPECT_EQ(none->url, std::nullopt);
  EXPECT_EQ(r.state->served().size(), 1u) << "nothing started for either";

  auto missing = r.state->info_pref(std::nullopt, r.root / "nope", std::nullopt, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Project folder " + (r.root / "nope").string() +
                                 " is not usable: No such file or directory");
  // Comparing the dumped text pins the order of the keys too, and that absent values are written
  // as null instead of being left out.
  EXPECT_EQ(preview::to_json(*none).dump(), R"({"entry":null,"url":null,"signature":")" +
                                                none->signature + R"(","dev_script":null})");
}

TEST(PreviewState, AFifthFolderEvictsTheLeastRecentlyUsedUnleasedOne) {
  Registry r;
  std::vector<std::uint16_t> ports;
  std::vector<fs::path> folders;
  for (int i = 0; i < 4; ++i) {
    folders.push_back(r.folder("f" + std::to_string(i)));
    auto base = r.state->ensure(folders.back(), std::nullopt);
    ASSERT_TRUE(base) << base.error();
    ports.push_back(support::url_port(*base));
    // Keeps the times of last use apart, so which folder is oldest does not depend on the clock's
    // resolution.
    std::this_thread::sleep_for(2ms);
  }
  // f0 is used again, so f1 is now the oldest; f1 is leased, so f2 goes.
  ASSERT_TRUE(r.state->ensure(folders[0], std::nullopt));
  // The lease protects f1 for as long as this variable lives, so it must be kept, not discarded as
  // a temporary.
  auto lease = r.state->lease(folders[1]);
  ASSERT_TRUE(r.state->ensure(r.folder("f4"), std::nullopt));
  EXPECT_TRUE(support::refuses(ports[2]));
  EXPECT_FALSE(support::refuses(ports[1]));
  EXPECT_EQ(r.state->served().size(), 4u);

  // Now f0, f1, f3 and f4 are each leased, f1 twice. With nothing left to evict, a further folder
  // has to be refused, and the four running servers stay.
  std::vector<preview::Lease> leases;
  for (const auto& folder : r.state->served())
    leases.push_back(r.state->lease(folder));
  auto busy = r.state->ensure(r.folder("f5"), std::nullopt);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "Too many previews are busy right now. Try again in a moment.");
  EXPECT_EQ(r.state->served().size(), 4u);
}

TEST(PreviewState, LeasesCountAndProtectFromTheIdleStop) {
  Registry r(100ms);
  const auto site = r.folder("site");
  {
    // The leases are taken before any server runs: they count for the folder, not for a server.
    // The second uses another spelling and must add to the same count.
    auto a = r.state->lease(site);
    auto b = r.state->lease(site / ".");
    // Moving `a` into a variable that ends at once gives back one lease. The emptied `a` must not
    // give back another when it is destroyed later, or the count would be wrong.
    EXPECT_TRUE(r.state->leased(site));
    { preview::Lease gone = std::move(a); }
    EXPECT_TRUE(r.state->leased(site)) << "one lease is still held";
    auto base = r.state->ensure(site, std::nullopt);
    ASSERT_TRUE(base);
    // Four times the idle limit, so an unleased server would have had time to stop.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(r.state->served().size(), 1u) << "leased: kept past the idle time";
  }
  EXPECT_FALSE(r.state->leased(site));
  EXPECT_TRUE(eventually([&] { return r.state->served().empty(); }))
      << "stopped at the first check after the release";

  // An unleased server stops by itself; its port then refuses connections.
  auto base = r.state->ensure(r.folder("other"), std::nullopt);
  ASSERT_TRUE(base);
  EXPECT_TRUE(eventually([&] { return support::refuses(support::url_port(*base)); }));
}

TEST(PreviewState, StopFindsTheFolderByAnyPathThatResolvesToIt) {
  Registry r;
  const auto site = r.folder("site");
  fs::create_directory_symlink(site, r.root / "alias");
  // Each round starts a new server, because the round before stopped it. The checks after `stop`
  // do not poll: the server must be gone and its port closed when the call returns.
  for (const fs::path& path : {fs::path(r.root / "alias"), fs::path(site / "." / "")}) {
    auto base = r.state->ensure(site, std::nullopt);
    ASSERT_TRUE(base);
    r.state->stop(path);
    EXPECT_TRUE(r.state->served().empty()) << path;
    EXPECT_TRUE(support::refuses(support::url_port(*base)));
  }
  r.state->stop(r.root / "never-served"); // nothing, and no error

  auto a = r.state->ensure(site, std::nullopt);
  auto b = r.state->ensure(r.folder("b"), std::nullopt);
  ASSERT_TRUE(a && b);
  r.state->stop_all();
  EXPECT_TRUE(r.state->served().empty());
  EXPECT_TRUE(support::refuses(support::url_port(*a)));
  EXPECT_TRUE(support::refuses(support::url_port(*b)));
}

TEST(PreviewState, PreferredPortsAreTriedOnlyWhenAllowed) {
  Registry r;
  const auto site = r.folder("site");
  auto first = r.state->ensure(site, std::nullopt);
  ASSERT_TRUE(first);
  const auto port = support::url_port(*first);
  // Frees the port, so that the next start can ask for it again.
  r.state->stop(site);
  auto again = r.state->ensure(site, port);
  ASSERT_TRUE(again);
  EXPECT_EQ(support::url_port(*again), port);
  EXPECT_NE(*again, *first) << "a fresh token";
  // Taken by the running server: another port, no error.
  auto other = r.state->ensure(r.folder("other"), port);
  ASSERT_TRUE(other);
  EXPECT_NE(support::url_port(*other), port);
  // A preferred port that is not allowed is passed over without an error: the server still starts,
  // on another port.
  for (std::uint16_t refused : {std::uint16_t(1420), std::uint16_t(80)}) {
    const auto folder = r.folder("p" + std::to_string(refused));
    auto base = r.state->ensure(folder, refused);
    ASSERT_TRUE(base);
    EXPECT_NE(support::url_port(*base), refused);
    r.state->stop(folder);
  }
}

TEST(PreviewState, RememberedPortsKeepFiftyFolders) {
  support::TestApp test;
  rt::Runtime runtime;
  test.app.preview = preview::State::create(runtime);
  support::TempDir dir;
  const fs::path site = fs::canonical(dir.path());
  support::write_file(site / "index.html", "x");
  types::Json ports = types::Json::object();
  for (int i = 0; i < 50; ++i)
    ports[fmt::format("/z{:02}", i)] = 2000 + i;
  // The loop made 50 entries, this one makes 51, and erasing /z00 brings the store back to exactly
  // 50. Remembering one more folder then has to push one out.
  ports["/a-first"] = 1234;
  ports.erase("/z00");
  test.set("preview_ports", ports);

  preview::remember_port(test.app, site); // no server yet: nothing written
  EXPECT_EQ(test.get("preview_ports")->size(), 50u);
  auto base = test.app.preview->ensure(site, std::nullopt);
  ASSERT_TRUE(base);
  preview::remember_port(test.app, site);
  const auto stored = *test.get("preview_ports");
  EXPECT_EQ(stored.size(), 50u);
  EXPECT_FALSE(stored.contains("/a-first")) << "the smallest key goes first";
  EXPECT_EQ(preview::remembered_port(test.app, site), support::url_port(*base));

  // Stored values may be malformed. A port must be a whole number that fits 16 bits: 65536 is one
  // too many and would wrap to 0 if merely cast. Text and fractions are not converted.
  for (const auto& [value, port] :
       std::vector<std::pair<types::Json, std::optional<std::uint16_t>>>{{8080, 8080},
                                                                         {-1, std::nullopt},
                                                                         {65536, std::nullopt},
                                                                         {"8080", std::nullopt},
                                                                         {80.5, std::nullopt}}) {
    test.set("preview_ports", types::Json{{"/f", value}});
    EXPECT_EQ(preview::remembered_port(test.app, "/f"), port) << value.dump();
  }
  // A setting of the wrong shape reads as no remembered port, not as a failure.
  test.set("preview_ports", types::Json::array());
  EXPECT_EQ(preview::remembered_port(test.app, "/f"), std::nullopt);
}

TEST(PreviewState, EncodeSeg) {
  EXPECT_EQ(preview::encode_seg("aZ09-._~"), "aZ09-._~");
  // The slash is escaped as well, since the text is a single path segment and must not split into
  // two. The percent sign becomes %25, so decoding gives back the original.
  EXPECT_EQ(preview::encode_seg("a b/é%"), "a%20b%2F%C3%A9%25");
  EXPECT_EQ(preview::encode_seg(""), "");
}

TEST(PreviewState, SignatureCountsAndNoticesChanges) {
  support::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  support::write_file(root / "a.txt", "a");
  // More files than the signature counts: the number at its end stops at 5001, although over 6000
  // exist.
  for (int i = 0; i < 6000; ++i)
    support::write_file(root / "many" / fmt::format("{:04}.txt", i), "");
  // Eight nested folders put nine.txt at the ninth level. Changes there, like those in
  // node_modules, must leave the signature alone.
  fs::path deep = root;
  for (int i = 0; i < 8; ++i)
    deep /= "d";
  support::write_file(deep / "nine.txt", "x");
  support::write_file(root / "node_modules/x.js", "x");

  const std::string before = preview::signature(root);
  EXPECT_TRUE(before.ends_with("-5001")) << before;
  // Sixteen characters stand before the dash, as many as a 64-bit value takes in hex with its
  // leading zeros.
  EXPECT_EQ(before.find('-'), 16u);
  EXPECT_EQ(preview::signature(root), before) << "equal contents, equal signatures";
  support::write_file(root / "node_modules/x.js", "changed");
  support::write_file(deep / "nine.txt", "changed");
  EXPECT_EQ(preview::signature(root), before);
  // The new text is also longer, so the change shows even if the file's time happens to stay the
  // same.
  support::write_file(root / "a.txt", "ab");
  const std::string after = preview::signature(root);
  EXPECT_NE(after, before);
  EXPECT_TRUE(after.ends_with("-5001"));

  support::TempDir small;
  support::write_file(small / "x", "1");
  const auto one = preview::signature(small.path());
  // Sets both times to one second after the epoch. Name, size and contents stay equal, which
  // leaves the time as the sole difference.
  timeval times[2] = {{1, 0}, {1, 0}};
  ::utimes((small / "x").c_str(), times);
  EXPECT_NE(preview::signature(small.path()), one) << "the modification time counts";
  EXPECT_TRUE(preview::signature(small.path()).ends_with("-1"));
}

TEST(PreviewState, SipHash13KnownValues) {
  // With both keys zero, as the interpreter of a well-known scripting
  // language computes it for byte strings (PYTHONHASHSEED=0).
  struct Case {
    // The first message begins with a zero byte, so it is built with an explicit length; a plain
    // literal would end there and give an empty string.
    std::string message;
    std::uint64_t hash;
  } cases[] = {
      {std::string("\0\1\2\3\4\5\6\7", 8), 0xead411e67ebe2eeaULL},
      {"abc", 0xc03bc3a0042630f2ULL},
      {"hello world, this is a test", 0x8b9469cd6df0e703ULL},
  };
  for (const auto& c : cases) {
    preview::SipHash13 hash;
    // Fed in two pieces: the split must not matter.
    const auto half = c.message.size() / 2;
    // The halves are 4 and 4, 1 and 2, and 13 and 14 bytes, so each split falls inside an 8-byte
    // word and the hash must carry the partial word into the next write.
    hash.write({reinterpret_cast<const unsigned char*>(c.message.data()), half});
    hash.write(
        {reinterpret_cast<const unsigned char*>(c.message.data()) + half, c.message.size() - half});
    EXPECT_EQ(hash.finish(), c.hash) << c.message;
  }
}

TEST(PreviewState, TouchedByFollowsResumedRuns) {
  support::TestApp test;
  test.app.agents = std::make_shared<agent::Registry>();
  support::TempDir dir;
  const std::string root = fs::canonical(dir.path()).string();
  auto session = [&](std::string id, std::optional<std::string> from,
                     std::vector<std::string> paths) {
    auto s = agent::Session::create(id, types::AgentConfig{.project_path = root}, root, nullptr);
    // Links this run to the one it resumes. The persister does nothing, as the test needs just the
    // link.
    if (from) s->set_persister([](runs::Op) {}, agent::Session::CarryOver{.from = *from});
    for (auto& p : paths)
      s->emit(types::AgentEvent::FileChanged{.path = p, .kind = "modified"});
    test.app.agents->insert(s);
  };
  session("a", std::nullopt, {"x.js", "y.js"});
  session("b", "a", {"z.js", "x.js"});
  // Following b back to a gives x, y, then z, x. A repeated path keeps the place of its latest
  // change, so the first x drops out and y, z, x remain.
  EXPECT_EQ(preview::touched_by(test.app, "b", root),
            (std::vector<std::string>{"y.js", "z.js", "x.js"}));
  EXPECT_TRUE(preview::touched_by(test.app, "unknown", root).empty());
}

} // namespace
