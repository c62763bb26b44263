// Hybrid search over 100,000 passages of dimension 768 with 1,000 queries of
// 2 to 6 terms: the cold load of a collection (rows per second; the load holds
// the connection lock throughout), then p50/p99 of the cached vector pass, the
// keyword pass and a whole ranking, beside the peers in the same run: a plain
// sequential sum over the same matrix and FTS5 (bm25(), LIMIT 6) over the same
// passages. `oracle_mismatches` counts the 200 one-word queries whose passages
// with a keyword score differ from FTS5's matches.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include "library/db.h"
#include "library/search.h"
#include "store/sqlite.h"
#include "support/bench_scale.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::size_t kPassages = bench::scaled<std::size_t>(100'000);
// The collection row inserted below repeats this number as the literal 768, so the two have to
// change together.
constexpr std::size_t kDim = 768;
const std::size_t kQueries = bench::smoke() ? 10 : 1000;

// The fixed seed makes the list the same on each run. Lengths run from 3 to 10 letters, as
// random() % 8 gives 0 to 7. Nothing removes repeats, so two positions can hold the same word.
std::vector<std::string> vocabulary() {
  std::vector<std::string> words;
  std::mt19937 random(3);
  for (int i = 0; i < 20000; ++i) {
    std::string w;
    int len = 3 + static_cast<int>(random() % 8);
    for (int c = 0; c < len; ++c)
      w += static_cast<char>('a' + random() % 26);
    words.push_back(w);
  }
  return words;
}

// Holds the generated data, the database on disk and the collection loaded from it. The word list
// is filled by its member initializer, before the constructor body draws from it.
struct Corpus {
  fs::path dir;
  std::vector<std::string> words = vocabulary();
  std::vector<std::vector<std::string>> queries;
  std::vector<std::vector<float>> vectors;
  double load_seconds = 0;
  library::search::Loaded loaded;

  Corpus() {
    std::string tmpl = (fs::temp_directory_path() / "corvanthis-bench-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the path is copied to dir only after the
    // call.
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    auto db = library::db::open(dir);
    if (!db) std::abort();
    // One generator feeds passages, vectors and queries in turn. An extra draw anywhere changes
    // the data that follows it, and figures from before and after such a change no longer describe
    // the same corpus.
    std::mt19937 random(11);
    // Zipf-like word choice: frequent words are frequent.
    auto word = [&] {
      // Cubing u pushes the draws towards the front of the list: u = 0.5 gives 0.125 * 19999,
      // index 2499, so about half of all draws land in the first 2,500 of 20,000 words.
      double u = std::uniform_real_distribution<double>(0, 1)(random);
      return words[static_cast<std::size_t>(std::pow(u, 3.0) * (words.size() - 1))];
    };
    (void)db->exec("INSERT INTO collections(id, name, created_at, embed_model, dim) VALUES "
                   "('c', 'Bench', '2026-01-01T00:00:00Z', 'm', 768);"
                   "INSERT INTO docs(collection_id, path, name, status) VALUES "
                   "('c', '/b.txt', 'b.txt', 'indexed');"
                   "CREATE VIRTUAL TABLE f USING fts5(text, tokenize = 'unicode61 "
                   "remove_diacritics 0');");
    // One transaction spans all the inserts; without it SQLite would commit after each row, which
    // makes filling the tables far slower.
    auto tx = store::sqlite::Transaction::begin(*db);
    auto insert = db->prepare("INSERT INTO chunks(doc_id, collection_id, ord, line, text, vec) "
                              "VALUES (1, 'c', ?1, 1, ?2, ?3)");
    auto fts = db->prepare("INSERT INTO f(rowid, text) VALUES (?1, ?2)");
    std::normal_distribution<float> gauss;
    std::vector<float> v(kDim);
    // Four bytes per float, so the copy below moves the whole vector into the blob.
    std::vector<std::byte> blob(kDim * 4);
    for (std::size_t i = 0; i < kPassages; ++i) {
      std::string text;
      // Each passage has 120 words, with a full stop after every fifteenth, which makes eight
      // sentences.
      for (int w = 0; w < 120; ++w)
        text += word() + (w % 15 == 14 ? ". " : " ");
      float norm = 0;
      for (float& x : v) {
        x = gauss(random);
        norm += x * x;
      }
      // Dividing by the root of the summed squares gives the vector length 1, so that a dot
      // product of two such vectors is their cosine. The query vectors below are scaled the same
      // way.
      norm = std::sqrt(norm);
      for (float& x : v)
        x /= norm;
      std::memcpy(blob.data(), v.data(), blob.size());
      // A SQLite statement that has been stepped must be reset before new values can be bound to
      // it.
      insert->reset();
      (void)insert->bind_all(static_cast<std::int64_t>(i), text, store::sqlite::Blob{blob});
      (void)insert->run();
      // The rowid is i + 1 while the chunk's ord is i. BM_fts5_oracle relies on this shift when it
      // compares the two sides.
      fts->reset();
      (void)fts->bind_all(static_cast<std::int64_t>(i + 1), text);
      (void)fts->run();
    }
    (void)tx->commit();
    for (std::size_t q = 0; q < kQueries; ++q) {
      std::vector<std::string> terms;
      // random() % 5 gives 0 to 4, hence 2 to 6 terms. They come from the same skewed choice as
      // the passages, so frequent words dominate and a query can name a word twice.
      for (std::size_t t = 0, n = 2 + random() % 5; t < n; ++t)
        terms.push_back(word());
      queries.push_back(terms);
      std::vector<float> qv(kDim);
      float norm = 0;
      for (float& x : qv) {
        x = gauss(random);
        norm += x * x;
      }
      for (float& x : qv)
        x /= std::sqrt(norm);
      vectors.push_back(std::move(qv));
    }
    // Only the load is timed here, after the commit; BM_cold_load later reports this figure as
    // lock_hold_ms.
    auto start = Clock::now();
    auto got = library::search::Loaded::load(*db, "c");
    load_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!got) std::abort();
    loaded = std::move(*got);
    // The connection moves into the member only now, because the load above still reads through
    // db.
    connection.emplace(std::move(*db));
  }
  // The connection is closed before its folder is deleted. The error_code overload keeps a failed
  // removal from throwing out of the destructor.
  ~Corpus() {
    connection.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Optional, so that it can stay empty until the constructor has finished with the database and
  // be closed early by the destructor.
  std::optional<store::sqlite::Connection> connection;
};

// Built on the first call and shared by the benchmarks in this program. Each of them calls this
// before its timed loop, so the long setup stays out of the measurements.
Corpus& corpus() {
  static Corpus c;
  return c;
}

// Runs `fn` once per query and reports the p50 and p99 in milliseconds.
template <class F> void percentiles(benchmark::State& state, F fn) {
  auto& c = corpus();
  std::vector<double> ms;
  for (auto _ : state) {
    // Clearing here means the counters describe the last iteration alone.
    ms.clear();
    for (std::size_t q = 0; q < c.queries.size(); ++q) {
      auto start = Clock::now();
      fn(q);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  // The indexes below need sorted values. With 1,000 queries p50 is index 500 and p99 is index
  // 990; with 10 they are 5 and 9, the latter being the slowest query.
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_cold_load(benchmark::State& state) {
  auto& c = corpus();
  for (auto _ : state) {
    auto start = Clock::now();
    auto got = library::search::Loaded::load(*c.connection, "c");
    benchmark::DoNotOptimize(got);
    // The time is taken while got is still alive, so freeing the loaded collection is not counted.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  // The rate divides by the manual time set above, giving passages loaded per second of load.
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(kPassages) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["lock_hold_ms"] = c.load_seconds * 1000;
}
BENCHMARK(BM_cold_load)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_vector_pass(benchmark::State& state) {
  auto& c = corpus();
  percentiles(state,
              [&](std::size_t q) { benchmark::DoNotOptimize(c.loaded.cosines(c.vectors[q])); });
}
BENCHMARK(BM_vector_pass)->Iterations(1)->Unit(benchmark::kMillisecond);

// The peer of the vector pass: one plain sequential sum over the same matrix
// (eight running sums, as vector lanes hold them).
void BM_plain_sum(benchmark::State& state) {
  auto& c = corpus();
  percentiles(state, [&](std::size_t) {
    const float* m = c.loaded.matrix.data();
    float lanes[8] = {};
    // Rounding down to a multiple of 8 keeps m[i + l] inside the matrix. Rows of 768 floats divide
    // evenly, so whole rows leave nothing out.
    const std::size_t size = c.loaded.matrix.size() - c.loaded.matrix.size() % 8;
    for (std::size_t i = 0; i < size; i += 8)
      for (std::size_t l = 0; l < 8; ++l)
        lanes[l] += m[i + l];
    float sum = 0;
    for (float lane : lanes)
      sum += lane;
    // Without a use of the sum the compiler could drop the whole loop.
    benchmark::DoNotOptimize(sum);
  });
}
BENCHMARK(BM_plain_sum)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_keyword_pass(benchmark::State& state) {
  auto& c = corpus();
  percentiles(
      state, [&](std::size_t q) { benchmark::DoNotOptimize(c.loaded.keyword_sums(c.queries[q])); });
}
BENCHMARK(BM_keyword_pass)->Iterations(1)->Unit(benchmark::kMillisecond);

// The peer of the keyword pass.
void BM_fts5(benchmark::State& state) {
  auto& c = corpus();
  auto st = c.connection->prepare(
      "SELECT rowid, bm25(f) FROM f WHERE f MATCH ?1 ORDER BY bm25(f) LIMIT 6");
  percentiles(state, [&](std::size_t q) {
    // Builds a query such as "abc" OR "defg". The quotes make FTS5 read each term as a string and
    // not as query syntax, and OR admits passages that hold just some of the terms. This work
    // falls inside the measured time.
    std::string match;
    for (const auto& t : c.queries[q])
      match += (match.empty() ? "\"" : " OR \"") + t + "\"";
    st->reset();
    (void)st->bind(1, match);
    // The rows are fetched and dropped; stepping to the end makes SQLite do the full work of the
    // query.
    while (*st->step()) {
    }
  });
}
BENCHMARK(BM_fts5)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_cached_query(benchmark::State& state) {
  auto& c = corpus();
  percentiles(state, [&](std::size_t q) {
    benchmark::DoNotOptimize(c.loaded.rank(c.vectors[q], c.queries[q], 6));
  });
}
BENCHMARK(BM_cached_query)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_fts5_oracle(benchmark::State& state) {
  auto& c = corpus();
  auto st = c.connection->prepare("SELECT rowid FROM f WHERE f MATCH ?1");
  int mismatches = 0;
  for (auto _ : state)
    for (std::size_t w = 0; w < 200; ++w) {
      // Takes positions 0, 7, 14 up to 1393, all in the frequent front part of the list, so the
      // words tend to match many passages.
      const std::string& word = c.words[w * 7];
      std::set<std::int64_t> ours, fts;
      auto sums = c.loaded.keyword_sums({word});
      // Position i of the sums stands for the passage with rowid i + 1, and a sum above zero
      // counts as a match.
      for (std::size_t i = 0; i < sums.size(); ++i)
        if (sums[i] > 0) ours.insert(static_cast<std::int64_t>(i) + 1);
      st->reset();
      (void)st->bind(1, "\"" + word + "\"");
      while (*st->step())
        fts.insert(*st->int64(0));
      // Adds one per word whose two sets differ, however many passages they differ in.
      mismatches += ours != fts;
    }
  state.counters["oracle_mismatches"] = mismatches;
}
BENCHMARK(BM_fts5_oracle)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
