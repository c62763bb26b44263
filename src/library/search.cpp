/*
 * Ranks stored passages against a question by blending vector dot products with BM25 keyword sums.
 * Loaded::load turns a collection's rows into parallel arrays: a passage's index in chunks is also
 * its row in the matrix and the number its postings carry, and the ranking depends on all three
 * agreeing. Passages and questions go through the same tokenizer, so posting keys and query terms
 * match byte for byte. search_collections drives the rest: it embeds the question once per
 * embedding model, takes each selected collection from the cache or loads it, ranks it, and merges
 * the hits.
 */
#include "library/search.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <numeric>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <utf8.h>

#include "library/embed.h"
#include "library/lib.h"
#include "text/text.h"

namespace library::search {
namespace {

using db::RowReader;

using types::Json;

// Compared with finished tokens, so entries must be lower case, and one-letter words need none
// because the tokenizer drops them. Only queries are filtered; passages keep these words in their
// postings and token counts.
constexpr std::string_view kStopWords[] = {
    "the",  "and",   "for",  "are",   "but",   "not",    "you",   "all",   "any",  "can",  "had",
    "her",  "was",   "one",  "our",   "out",   "has",    "how",   "who",   "what", "when", "where",
    "why",  "which", "with", "this",  "that",  "these",  "those", "from",  "have", "does", "did",
    "into", "about", "than", "then",  "them",  "they",   "their", "there", "its",  "his",  "she",
    "him",  "were",  "been", "would", "could", "should", "will",  "your",  "mine", "tell", "is",
    "of",   "to",    "in",   "on",    "it",    "as",     "at",    "be",    "by",   "do",   "an",
    "or",   "if",    "so",   "we",    "he",    "me",     "my",    "no",    "up",   "us"};

bool word_char(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

// The shortest decimal that reads back as the same float, as a double.
Json short_float(float value) {
  // JSON has no number for infinity or NaN, so these become null.
  if (!std::isfinite(value)) return Json(nullptr);
  char buffer[32];
  // Without a precision, to_chars writes the fewest digits that identify the float: 0.1f gives
  // "0.1" and so the double 0.1, where a plain cast would give 0.10000000149.
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  double out = 0;
  std::from_chars(buffer, end, out);
  return Json(out);
}

// The index breaks ties because partial_sort is not stable; equal scores would otherwise come out
// in an unspecified order.
bool better(const std::pair<float, std::size_t>& a, const std::pair<float, std::size_t>& b) {
  return a.first > b.first || (a.first == b.first && a.second < b.second);
}

} // namespace

Json to_json(const Hit& hit) {
  Json out = Json::object();
  out["chunk_id"] = hit.chunk_id;
  out["doc_id"] = hit.doc_id;
  out["collection_id"] = hit.collection_id;
  out["collection_name"] = hit.collection_name;
  out["file"] = hit.file;
  out["path"] = hit.path;
  out["page"] = hit.page ? Json(*hit.page) : Json(nullptr);
  out["line"] = hit.line;
  out["score"] = short_float(hit.score);
  out["cosine"] = short_float(hit.cosine);
  out["keyword"] = short_float(hit.keyword);
  out["text"] = hit.text;
  return out;
}

std::string location(const Hit& hit) {
  if (hit.page) return fmt::format("{} \u00B7 p.{}", hit.file, *hit.page);
  if (hit.line >= 2) return fmt::format("{} \u00B7 line {}", hit.file, hit.line);
  return hit.file;
}

namespace {

// The tokens of `text` as views into `lowered`, which receives the lower-cased
// text. Pure ASCII text skips the Unicode tables.
void tokenize_into(std::string_view text, std::string& lowered,
                   std::vector<std::string_view>& tokens) {
  // The views stay valid only until `lowered` is next changed, so a caller reusing both buffers
  // must be done with the old tokens first.
  tokens.clear();
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    lowered.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
      lowered[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    std::size_t start = 0;
    // Runs one step past the end so that a token touching the end is closed too. In "a b2-cd" the
    // "a" is dropped as too short, "b2" ends at the hyphen and "cd" at the extra step.
    for (std::size_t i = 0; i <= lowered.size(); ++i) {
      if (i < lowered.size() && std::isalnum(static_cast<unsigned char>(lowered[i]))) continue;
      if (i - start >= 2) tokens.emplace_back(lowered.data() + start, i - start);
      start = i + 1;
    }
    return;
  }
  lowered.clear();
  // Lower-casing can change a character's length in bytes, so tokens are cut from the result,
  // never by offsets into `text`. ICU replaces malformed input with U+FFFD, so the unchecked
  // decoder below meets only well-formed UTF-8.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower()
      .toUTF8String(lowered);
  const char* begin = lowered.data();
  const char* end = begin + lowered.size();
  const char* token = begin;
  // Counts code points, not bytes: a lone "é" takes two bytes but is one character, and is dropped
  // as it would be in ASCII.
  std::size_t chars = 0;
  for (const char* it = begin; it < end;) {
    const char* at = it;
    auto c = static_cast<UChar32>(utf8::unchecked::next(it));
    if (word_char(c)) {
      if (chars++ == 0) token = at;
      continue;
    }
    if (chars >= 2) tokens.emplace_back(token, static_cast<std::size_t>(at - token));
    chars = 0;
  }
  if (chars >= 2) tokens.emplace_back(token, static_cast<std::size_t>(end - token));
}

} // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::string lowered;
  std::vector<std::string_view> views;
  tokenize_into(text, lowered, views);
  return {views.begin(), views.end()};
}

std::vector<std::string> query_terms(std::string_view query) {
  std::vector<std::string> terms;
  for (std::string& token : tokenize(text::trim(query))) {
    if (std::find(std::begin(kStopWords), std::end(kStopWords), token) != std::end(kStopWords))
      continue;
    // A repeated term would add its weight twice in keyword_sums. "the cache of the cache" gives
    // just "cache"; a query of stop words alone gives no terms, and the ranking then rests on the
    // cosine.
    if (std::find(terms.begin(), terms.end(), token) == terms.end())
      terms.push_back(std::move(token));
  }
  return terms;
}

namespace {

using PostingMap = std::unordered_map<std::string, std::vector<Posting>, TextHash, std::equal_to<>>;

// Tokenizes passages [begin, end): their token counts, and their postings in
// ascending chunk index. Returns the number of tokens.
std::uint64_t index_range(std::vector<ChunkMeta>& chunks, std::size_t begin, std::size_t end,
                          PostingMap& postings) {
  std::uint64_t total = 0;
  std::string lowered;
  std::vector<std::string_view> tokens;
  for (std::size_t index = begin; index < end; ++index) {
    tokenize_into(chunks[index].text, lowered, tokens);
    // Shards share the vector of chunks, but each writes only to elements of its own range, so no
    // lock is needed.
    chunks[index].tokens = static_cast<std::uint32_t>(tokens.size());
    total += tokens.size();
    // Each distinct token once, with its count: equal tokens are adjacent.
    std::sort(tokens.begin(), tokens.end());
    // Walks the runs of equal tokens: "to be to" sorts to "be", "to", "to" and yields be 1, to 2.
    // A passage thus has one posting per token, which lets keyword_sums take a list's length as
    // the number of passages.
    for (std::size_t t = 0; t < tokens.size();) {
      std::size_t run = t + 1;
      while (run < tokens.size() && tokens[run] == tokens[t])
        ++run;
      auto it = postings.find(tokens[t]);
      // The key is copied into a string only when the token is new, since the view dies with the
      // next passage.
      if (it == postings.end())
        it = postings.emplace(std::string(tokens[t]), std::vector<Posting>{}).first;
      // The count saturates at 65535, the most its 16 bits hold, rather than wrapping to a small
      // number.
      it->second.push_back({static_cast<std::uint32_t>(index),
                            static_cast<std::uint16_t>(std::min<std::size_t>(run - t, 65535))});
      t = run;
    }
  }
  return total;
}

// Builds the postings of every passage: large collections in consecutive
// shards on threads of their own (joined before returning), merged in shard
// order so that every list stays in ascending chunk index.
std::uint64_t index_passages(Loaded& loaded) {
  constexpr std::size_t kShardMin = 4096;
  const std::size_t n = loaded.chunks.size();
  // At most eight shards, and no more than one per full 4096 passages: 10000 passages get two at
  // most. hardware_concurrency may return 0, which the lower bound lifts to 1.
  const std::size_t shards =
      std::clamp<std::size_t>(std::min<std::size_t>(std::thread::hardware_concurrency(), 8), 1,
                              std::max<std::size_t>(1, n / kShardMin));
  if (shards == 1) return index_range(loaded.chunks, 0, n, loaded.postings);
  std::vector<PostingMap> parts(shards);
  std::vector<std::uint64_t> totals(shards);
  {
    // The block's end joins the threads, so parts and totals are complete before the merge reads
    // them.
    std::vector<std::jthread> threads;
    for (std::size_t s = 0; s < shards; ++s)
      threads.emplace_back([&, s] {
        // Each shard ends where the next begins, so no passage is missed or counted twice: 10001
        // passages in two shards split into [0, 5000) and [5000, 10001).
        totals[s] = index_range(loaded.chunks, n * s / shards, n * (s + 1) / shards, parts[s]);
      });
  }
  std::uint64_t total = 0;
  for (std::size_t s = 0; s < shards; ++s) {
    total += totals[s];
    for (auto& [token, list] : parts[s]) {
      auto& merged = loaded.postings[token];
      if (merged.empty())
        merged = std::move(list);
      else
        merged.insert(merged.end(), list.begin(), list.end());
    }
  }
  return total;
}

} // namespace

std::expected<Loaded, std::string> Loaded::load(db::Connection& db, std::string_view id) {
  auto collection = db::get_collection(db, id);
  if (!collection) return std::unexpected(collection.error());
  Loaded out;
  out.id = collection->id;
  out.name = collection->name;
  out.dim = collection->dim;
  // The collection's indexed passages by document id, then position: read
  // document by document through the chunks_doc index, so that SQLite need
  // not sort every row with its vector. One read transaction keeps the two
  // statements consistent against other processes.
  auto read = store::sqlite::Transaction::begin(db);
  if (!read) return std::unexpected(db::db_err(read.error()));
  struct DocRow {
    std::int64_t id;
    std::string name, path;
  };
  std::vector<DocRow> docs;
  {
    auto st = db.cached("SELECT id, name, path FROM docs WHERE collection_id = ?1 AND status = "
                        "'indexed' ORDER BY id");
    if (!st) return std::unexpected(db::db_err(st.error()));
    if (auto r = st->bind(1, id); !r) return std::unexpected(db::db_err(r.error()));
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(db::db_err(row.error()));
      if (!*row) break;
      RowReader r(*st);
      docs.push_back({r.int64(0), r.text(1), r.text(2)});
      if (auto ok = r.status(); !ok) return std::unexpected(ok.error());
    }
  }
  auto st = db.cached("SELECT id, page, line, text, vec FROM chunks WHERE doc_id = ?1 AND "
                      "collection_id = ?2 ORDER BY ord");
  if (!st) return std::unexpected(db::db_err(st.error()));
  for (const DocRow& doc : docs) {
    // The one statement serves every document, and SQLite refuses new bindings until a stepped
    // statement is reset.
    st->reset();
    if (auto r = st->bind_all(doc.id, id); !r) return std::unexpected(db::db_err(r.error()));
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(db::db_err(row.error()));
      if (!*row) break;
      RowReader r(*st);
      ChunkMeta meta{
          .chunk_id = r.int64(0),
          .doc_id = doc.id,
          .name = doc.name,
          .path = doc.path,
          .page = {},
          .line = static_cast<std::uint32_t>(std::clamp<std::int64_t>(r.int64(2), 0, 0xffffffff)),
          .text = r.text(3)};
      if (auto page = r.opt_int64(1))
        meta.page = static_cast<std::uint32_t>(std::clamp<std::int64_t>(*page, 0, 0xffffffff));
      std::vector<std::byte> blob = r.blob(4);
      if (auto ok = r.status(); !ok) return std::unexpected(ok.error());
      // The vector cut to the dimension or padded with zeros.
      const std::size_t at = out.matrix.size();
      out.matrix.resize(at + out.dim, 0.0f);
      const std::vector<float> v = db::decode_vec(blob);
      // Every row must be exactly dim floats, since cosines steps by dim alone. With dim 4, a
      // stored vector of 3 keeps a zero at the end and one of 6 loses its last two.
      std::copy_n(v.begin(), std::min(v.size(), out.dim),
                  out.matrix.begin() + static_cast<std::ptrdiff_t>(at));
      out.chunks.push_back(std::move(meta));
    }
  }
  (void)read->commit(); // a read transaction: nothing to write
  // Runs once all passages are in place, because postings refer to them by their final index.
  const std::uint64_t total_tokens = index_passages(out);
  // The floor of 1 keeps keyword_sums from dividing by zero when no passage has a token; an empty
  // collection keeps the default.
  if (!out.chunks.empty())
    out.avgdl =
        std::max(1.0f, static_cast<float>(total_tokens) / static_cast<float>(out.chunks.size()));
  return out;
}

// The query must hold at least dim values; search_collections compares the sizes before ranking.
std::vector<float> Loaded::cosines(const std::vector<float>& query) const {
  const std::size_t n = chunks.size();
  std::vector<float> cosine(n);
  const float* row = matrix.data();
  const float* q = query.data();
  // Eight running sums, so the compiler can keep them in vector lanes.
  constexpr std::size_t kLanes = 8;
  // The part of a row that fills whole groups of eight: with dim 20 it is 16, and the last four
  // products are added singly.
  const std::size_t whole = dim - dim % kLanes;
  for (std::size_t i = 0; i < n; ++i, row += dim) {
    float lanes[kLanes] = {};
    for (std::size_t j = 0; j < whole; j += kLanes)
      for (std::size_t l = 0; l < kLanes; ++l)
        lanes[l] += q[j + l] * row[j + l];
    float dot = 0;
    for (std::size_t j = whole; j < dim; ++j)
      dot += q[j] * row[j];
    for (float lane : lanes)
      dot += lane;
    cosine[i] = dot;
  }
  return cosine;
}

std::vector<float> Loaded::keyword_sums(const std::vector<std::string>& terms) const {
  const std::size_t n = chunks.size();
  std::vector<float> keyword(n, 0.0f);
  const float big_n = static_cast<float>(n);
  for (const std::string& term : terms) {
    auto it = postings.find(term);
    if (it == postings.end()) continue;
    const float df = static_cast<float>(it->second.size());
    // The 1 inside the logarithm keeps the weight positive even for a term found everywhere: 10 of
    // 10 passages give log(1 + 0.5 / 10.5), about 0.047.
    const float idf = std::log(1.0f + (big_n - df + 0.5f) / (df + 0.5f));
    for (const Posting& p : it->second) {
      const float tf = p.count;
      const float dl = static_cast<float>(chunks[p.chunk].tokens);
      // 2.5 is k1 + 1 and 0.25 is 1 - b. In a passage of average length one occurrence gives 2.5 /
      // 2.5, just the idf, and three give 7.5 / 4.5, about 1.67 times it; repeats never reach 2.5
      // times.
      keyword[p.chunk] += idf * tf * 2.5f / (tf + 1.5f * (0.25f + 0.75f * dl / avgdl));
    }
  }
  return keyword;
}

std::vector<Hit> Loaded::rank(const std::vector<float>& query,
                              const std::vector<std::string>& terms, std::size_t k) const {
  const std::size_t n = chunks.size();
  if (n == 0 || k == 0) return {};
  const std::vector<float> cosine = cosines(query);
  std::vector<float> keyword = keyword_sums(terms);
  float max = 0;
  for (float s : keyword)
    max = std::max(max, s);
  std::vector<std::pair<float, std::size_t>> order(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Scaled by this collection's best sum, so its top keyword match counts as 1. If no term
    // matched, the maximum is 0 and the division is avoided.
    if (max > 0)
      keyword[i] /= max;
    else
      keyword[i] = 0;
    // A cosine of 0.6 with half the best keyword sum scores 0.45 + 0.125 = 0.575. The index
    // travels along so that the passage can be found after sorting.
    order[i] = {0.75f * cosine[i] + 0.25f * keyword[i], i};
  }
  const std::size_t take = std::min(k, n);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take), order.end(),
                    better);
  std::vector<Hit> hits;
  hits.reserve(take);
  for (std::size_t r = 0; r < take; ++r) {
    const std::size_t i = order[r].second;
    const ChunkMeta& c = chunks[i];
    hits.push_back({.chunk_id = c.chunk_id,
                    .doc_id = c.doc_id,
                    .collection_id = id,
                    .collection_name = name,
                    .file = c.name,
                    .path = c.path,
                    .page = c.page,
                    .line = c.line,
                    .score = order[r].first,
                    .cosine = cosine[i],
                    .keyword = keyword[i],
                    .text = c.text});
  }
  return hits;
}

std::vector<Hit> merge(std::vector<Hit> hits, std::size_t k) {
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return a.score > b.score; });
  // Cutting each collection to k beforehand loses nothing: a hit among the best k overall is also
  // among the best k of its own collection.
  if (hits.size() > k) hits.resize(k);
  return hits;
}

} // namespace library::search

namespace library::ask {

std::expected<std::vector<search::Hit>, std::string>
search_collections(Lib& lib, std::string_view endpoint, const std::vector<std::string>& ids,
                   std::string_view query_text, std::size_t k) {
  // Trimmed before the check, so a question of white space alone is refused too.
  const std::string query(text::trim(query_text));
  if (query.empty()) return std::unexpected(std::string("Type a question first."));
  auto all = lib.db([](db::Connection& c) { return db::list_collections(c); });
  if (!all) return std::unexpected(all.error());
  // Model name to its collections, models in byte order.
  std::map<std::string, std::vector<std::string>> groups;
  // Walks the stored collections rather than `ids`, so an unknown id is ignored, a repeated one
  // has no effect, and collections keep the database's order within a model.
  for (const auto& c : *all)
    if (c.chunks > 0 && !c.embed_model.empty() &&
        std::find(ids.begin(), ids.end(), c.id) != ids.end())
      groups[c.embed_model].push_back(c.id);
  if (groups.empty())
    return std::unexpected(std::string(
        "Nothing is indexed yet in the selected collections. Add documents and press Index."));
  const auto terms = search::query_terms(query);
  std::vector<search::Hit> hits;
  for (const auto& [model, collection_ids] : groups) {
    // Vectors of different models cannot be compared, hence one embedding per model. A failure
    // here ends the whole search, and hits already gathered are dropped.
    auto vectors = embed::embed(*lib.http(), endpoint, model, {query}, embed::Purpose::Query);
    if (!vectors) return std::unexpected(std::move(vectors.error()));
    const std::vector<float>& q = vectors->front();
    for (const std::string& id : collection_ids) {
      auto loaded = lib.cached(id);
      if (!loaded) {
        auto fresh = lib.db([&](db::Connection& c) { return search::Loaded::load(c, id); });
        if (!fresh) return std::unexpected(fresh.error());
        // Shared ownership keeps the collection alive through the ranking below, even if the cache
        // lets go of it meanwhile.
        loaded = std::make_shared<const search::Loaded>(std::move(*fresh));
        lib.cache(id, loaded);
      }
      // Rows of another length cannot be multiplied with this query, so the collection is passed
      // over without an error; if that happens to all of them, the result is an empty list.
      if (loaded->dim != q.size()) continue;
      for (auto& hit : loaded->rank(q, terms, k))
        hits.push_back(std::move(hit));
    }
  }
  return search::merge(std::move(hits), k);
}

} // namespace library::ask
