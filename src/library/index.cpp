/*
 * Brings the stored index of one collection up to date with its files. Indexer::go scans the
 * roots, deletes the rows of vanished files, and takes each remaining file through extraction,
 * chunking, embedding and storage, reporting events on the way. Size, modification time and
 * content hash let it skip unchanged files, and vectors of unchanged chunks are reused. The run
 * shares a summary, a full re-index flag and the vector size, which must stay the same within a
 * collection. A failing file is usually counted and passed over, while database errors and an
 * unreachable embedding service end the run.
 */
#include "library/index.h"

#include <bit>
#include <chrono>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "bounded/bounded.h"
#include "core/rt.h"
#include "library/chunk.h"
#include "library/db.h"
#include "library/embed.h"
#include "library/lib.h"
#include "store/clock.h"
#include "text/text.h"
#include "types/record.h"

namespace library::index {
namespace {

namespace record = types::record;
using types::Json;
using Clock = std::chrono::steady_clock;

// Pairs each JSON key with its member for to_json.
constexpr auto kSummaryFields = std::tuple{
    record::required("files", &IndexSummary::files),
    record::required("indexed", &IndexSummary::indexed),
    record::required("unchanged", &IndexSummary::unchanged),
    record::required("failed", &IndexSummary::failed),
    record::required("removed", &IndexSummary::removed),
    record::required("chunks_total", &IndexSummary::chunks_total),
    record::required("chunks_embedded", &IndexSummary::chunks_embedded),
    record::required("ms", &IndexSummary::ms),
    record::required("cancelled", &IndexSummary::cancelled),
    record::required("skipped", &IndexSummary::skipped),
};

// Number of texts sent in one embedding request. Cancelling is checked between requests, so a
// larger batch also means a longer wait before a cancel takes effect.
constexpr std::size_t kEmbedBatch = 48;

// Updating on conflict, rather than replacing, keeps the row's id. The chunks stored under that id
// therefore stay reachable for reusable_vectors, and hash and chunk count are untouched until the
// new ones are written.
constexpr std::string_view kUpsertDoc =
    "INSERT INTO docs(collection_id, path, name, size, mtime, status) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6)\n         ON CONFLICT(collection_id, path) DO UPDATE SET name = excluded.name, size = "
    "excluded.size, mtime = excluded.mtime, status = excluded.status";

using Status = std::expected<void, std::string>;

// Runs one statement with its parameters; the error is the library sentence.
template <class... A> Status run_sql(db::Connection& c, std::string_view sql, const A&... args) {
  // Parameters are bound by position: the first argument is ?1, the second ?2, and so on.
  auto st = c.cached(sql);
  if (!st) return std::unexpected(db::db_err(st.error()));
  if (auto r = st->bind_all(args...); !r) return std::unexpected(db::db_err(r.error()));
  if (auto r = st->run(); !r) return std::unexpected(db::db_err(r.error()));
  return {};
}

// Writes each float as four bytes, lowest first, whatever the byte order of the machine: 1.0 has
// the bits 3F800000 and is stored as 00 00 80 3F. reusable_vectors reads these blobs back through
// db::decode_vec, so the two layouts must agree.
std::vector<std::byte> encode_vec(const std::vector<float>& v) {
  std::vector<std::byte> out(v.size() * 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto bits = std::bit_cast<std::uint32_t>(v[i]);
    for (int b = 0; b < 4; ++b)
      out[i * 4 + b] = static_cast<std::byte>((bits >> (8 * b)) & 0xff);
  }
  return out;
}

// Times before 1970 count as 0, and fractions of a millisecond are cut off: 5 s and 250,999,999 ns
// give 5250. The value is compared for equality with the stored one, so a change of rounding would
// make unchanged files look modified.
std::int64_t mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// Sticks at the maximum instead of wrapping: 4,294,967,290 + 10 gives 4,294,967,295.
std::uint32_t add32(std::uint32_t a, std::size_t b) {
  std::uint64_t sum = std::uint64_t{a} + b;
  return sum > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(sum);
}

IndexEvent file_event(std::uint64_t index, std::uint64_t total, const std::string& name,
                      std::string state, std::size_t chunks = 0,
                      std::optional<std::string> error = std::nullopt) {
  IndexEvent e{.kind = IndexEvent::Kind::File, .total = total};
  e.index = index;
  e.name = name;
  e.state = std::move(state);
  e.chunks = static_cast<std::uint32_t>(std::min<std::size_t>(chunks, 0xffffffffu));
  e.error = std::move(error);
  return e;
}

// One run's state.
class Indexer {
public:
  // Keeps references only, so the library, the runtime and the run must outlive the object. The
  // summary is not reset, so one object serves one run.
  Indexer(Lib& lib, rt::Runtime& runtime, const Run& run)
      : lib_(lib), runtime_(runtime), run_(run) {}

  std::expected<IndexSummary, std::string> go();

private:
  // Stop ends the loop over the files without an error, after a cancel. Errors that end the run
  // travel in the unexpected side of the result instead.
  enum class Next { Continue, Stop };
  // The file being indexed, as its events name it.
  struct Item {
    std::uint64_t index = 0;
    std::uint64_t total = 0;
    std::string name;
  };
  // Chunk vectors, each either reused or embedded; `failure` when embedding stopped on an error.
  struct Vectors {
    // Has one slot per chunk, in the same order. A slot without a value was neither reused nor
    // embedded.
    std::vector<std::optional<std::vector<float>>> of;
    std::optional<std::string> failure;
  };

  Status reset_collection();
  std::expected<std::vector<std::string>, std::string> scan(const db::Collection& collection);
  std::expected<std::uint64_t, std::string> remove_missing(const std::vector<std::string>& files);
  Status record_model();

  std::expected<Next, std::string> file(const std::string& path, std::uint64_t index,
                                        std::uint64_t total);
  std::expected<std::optional<db::Doc>, std::string> earlier_doc(const std::string& path);
  std::expected<std::int64_t, std::string> upsert_doc(const std::string& path,
                                                      const std::string& name, std::int64_t size,
                                                      std::int64_t mtime);
  std::expected<Hashed, std::string> extract_file(const std::string& path_text);
  std::expected<Next, std::string> embed_and_store(std::int64_t doc, const Hashed& hashed,
                                                   const std::vector<chunk::RawChunk>& chunks,
                                                   const Item& item);
  std::unordered_map<std::string, std::vector<float>> reusable_vectors(std::int64_t doc);
  Vectors embed_chunks(std::int64_t doc, const std::vector<chunk::RawChunk>& chunks);
  Status store_chunks(std::int64_t doc, const Hashed& hashed,
                      const std::vector<chunk::RawChunk>& chunks, const Vectors& vectors);

  void emit(const IndexEvent& e) const {
    if (run_.emit) run_.emit(e);
  }
  // A run without a cancel callback cannot be cancelled.
  bool cancelled() const { return run_.cancelled && run_.cancelled(); }
  // Chunks of unchanged files count towards the total but not towards chunks_embedded, so the two
  // figures show how much work was saved.
  void count_unchanged(const Item& item, std::uint32_t chunks) {
    ++summary_.unchanged;
    summary_.chunks_total = add32(summary_.chunks_total, chunks);
    emit(file_event(item.index, item.total, item.name, "unchanged", chunks));
  }
  // Records the reason in the document's row before the event goes out. The returned status tells
  // only whether that write succeeded, so an error here is a database error and ends the run.
  Status fail_doc(std::int64_t doc, const std::string& why, const Item& item) {
    ++summary_.failed;
    if (auto r =
            lib_.db([&](db::Connection& c) { return db::set_doc_status(c, doc, "failed", why); });
        !r)
      return r;
    emit(file_event(item.index, item.total, item.name, "failed", 0, why));
    return {};
  }
  // Used when a file was interrupted rather than found faulty. A pending document matches neither
  // of the unchanged tests in file(), so a later run takes it up again.
  Status back_to_pending(std::int64_t doc) {
    return lib_.db(
        [&](db::Connection& c) { return db::set_doc_status(c, doc, "pending", std::nullopt); });
  }

  Lib& lib_;
  rt::Runtime& runtime_;
  const Run& run_;
  IndexSummary summary_;
  // When set, the unchanged tests in file() and the reuse of stored vectors are both switched off.
  bool full_ = false;
  // Vector size of the collection, or 0 while it is unknown. The first file stored then sets it.
  std::uint64_t dim_ = 0;
};

std::expected<IndexSummary, std::string> Indexer::go() {
  const auto start = Clock::now();
  const std::string& id = run_.collection_id;
  auto collection = lib_.db([&](db::Connection& c) { return db::get_collection(c, id); });
  if (!collection) return std::unexpected(collection.error());
  // Vectors of different models cannot be compared, so a change of model forces a full re-index.
  // An empty stored name means that none has been recorded yet and does not count as a change.
  full_ = run_.force || (!collection->embed_model.empty() && collection->embed_model != run_.model);
  if (full_) {
    if (auto reset = reset_collection(); !reset) return std::unexpected(reset.error());
  }
  lib_.invalidate(id);
  emit({.kind = IndexEvent::Kind::Scanning});

  auto files = scan(*collection);
  if (!files) return std::unexpected(files.error());
  auto removed = remove_missing(*files);
  if (!removed) return std::unexpected(removed.error());
  emit({.kind = IndexEvent::Kind::Found, .total = files->size(), .removed = *removed});
  summary_.files = files->size();
  summary_.removed = *removed;
  // A full run accepts whatever size the model delivers. Otherwise new vectors must match the size
  // recorded with the collection, unless that is 0.
  dim_ = full_ ? 0 : collection->dim;

  for (std::size_t i = 0; i < files->size(); ++i) {
    if (cancelled()) {
      summary_.cancelled = true;
      break;
    }
    auto next = file((*files)[i], i + 1, files->size());
    // Leaves before the model is recorded and before a final event is sent.
    if (!next) return std::unexpected(next.error());
    if (*next == Next::Stop) break;
  }

  // Also reached after a cancel. The new model is then on record, so the next run with it is not a
  // full one by itself: it keeps the documents already indexed and continues with those still
  // pending. Skipped only when there is neither a vector size nor a model name to record.
  if (!(dim_ == 0 && run_.model.empty())) {
    if (auto updated = record_model(); !updated) return std::unexpected(updated.error());
  }
  lib_.invalidate(id);
  summary_.ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  emit({.kind = summary_.cancelled ? IndexEvent::Kind::Cancelled : IndexEvent::Kind::Done,
        .summary = summary_});
  return summary_;
}

// A full re-index drops every chunk and sets every document back to pending.
Status Indexer::reset_collection() {
  const std::string& id = run_.collection_id;
  return lib_.db([&](db::Connection& c) -> Status {
    if (auto r = run_sql(c, "DELETE FROM chunks WHERE collection_id = ?1", id); !r) return r;
    // The hash is emptied together with the status, because it stands for content whose chunks
    // have just been deleted.
    return run_sql(c,
                   "UPDATE docs SET status = 'pending', hash = '', chunks = 0, error = NULL "
                   "WHERE collection_id = ?1",
                   id);
  });
}

// The files under the collection's roots; what the scan passed over is kept with the collection.
std::expected<std::vector<std::string>, std::string>
Indexer::scan(const db::Collection& collection) {
  std::vector<std::string> roots;
  for (const auto& source : collection.roots)
    roots.push_back(source.path);
  std::vector<std::string> files;
  Skipped skipped;
  // An exception thrown during the scan becomes an ordinary error sentence here, as the callers of
  // go() expect.
  try {
    files = runtime_.run_blocking([&roots, &skipped] { return scan_sources(roots, &skipped); });
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Scan failed: {}", e.what()));
  }
  summary_.skipped = skipped;
  if (auto kept = lib_.db([&](db::Connection& c) {
        return run_sql(c, "UPDATE collections SET skipped = ?2 WHERE id = ?1", run_.collection_id,
                       types::dump(types::record::write_value(skipped)));
      });
      !kept)
    return std::unexpected(kept.error());
  return files;
}

// Deletes the documents whose files the scan no longer found; their count.
std::expected<std::uint64_t, std::string>
Indexer::remove_missing(const std::vector<std::string>& files) {
  std::unordered_set<std::string> found;
  // Rows hold paths in the form valid_utf8 gives them, as file() writes them. Without the same
  // conversion here, a file whose name is not valid UTF-8 would look missing and lose its row.
  for (const auto& f : files)
    found.insert(text::valid_utf8(f));
  return lib_.db([&](db::Connection& c) -> std::expected<std::uint64_t, std::string> {
    auto docs = db::list_docs(c, run_.collection_id);
    if (!docs) return std::unexpected(docs.error());
    std::uint64_t n = 0;
    for (const auto& doc : *docs)
      if (!found.contains(doc.path)) {
        if (auto r = run_sql(c, "DELETE FROM docs WHERE id = ?1", doc.id); !r)
          return std::unexpected(r.error());
        ++n;
      }
    return n;
  });
}

Status Indexer::record_model() {
  return lib_.db([&](db::Connection& c) {
    return run_sql(c,
                   "UPDATE collections SET embed_model = ?2, dim = ?3, indexed_at = ?4 WHERE id "
                   "= ?1",
                   run_.collection_id, run_.model, static_cast<std::int64_t>(dim_),
                   store::now_rfc3339());
  });
}

std::expected<Indexer::Next, std::string> Indexer::file(const std::string& path_text,
                                                        std::uint64_t index, std::uint64_t total) {
  // Two forms of the path are in use: this one for the database, and the original bytes of
  // path_text for opening the file, since a repaired name may not exist on disk.
  const std::string path = text::valid_utf8(path_text);
  const Item item{.index = index, .total = total, .name = file_label(path_text)};
  struct stat st {};
  // A file can vanish between the scan and this call. It is counted as failed and its row, if
  // there is one, is left as it was.
  if (::stat(path_text.c_str(), &st) != 0) {
    ++summary_.failed;
    emit(file_event(index, total, item.name, "failed", 0,
                    fmt::format("Cannot read file: {}", std::strerror(errno))));
    return Next::Continue;
  }
  const std::int64_t size = st.st_size;
  const std::int64_t mtime = mtime_ms(st);

  // Has to be read before upsert_doc, which overwrites size, modification time and status. The
  // comparisons below work on this earlier copy.
  auto earlier = earlier_doc(path);
  if (!earlier) return std::unexpected(earlier.error());
  const bool was_indexed = *earlier && (*earlier)->status == "indexed";
  // The cheap test: with equal size and time the file is not even opened. Only an indexed document
  // qualifies, so failed and pending ones are tried again on each run.
  if (!full_ && was_indexed && (*earlier)->size == static_cast<std::uint64_t>(size) &&
      (*earlier)->mtime == mtime) {
    count_unchanged(item, (*earlier)->chunks);
    return Next::Continue;
  }
  emit(file_event(index, total, item.name, "extracting"));

  auto doc_id = upsert_doc(path, item.name, size, mtime);
  if (!doc_id) return std::unexpected(doc_id.error());
  const std::int64_t doc = *doc_id;

  auto hashed = extract_file(path_text);
  // An unreadable or unsupported file is recorded as failed and the run goes on.
  if (!hashed) {
    if (auto r = fail_doc(doc, hashed.error(), item); !r) return std::unexpected(r.error());
    return Next::Continue;
  }

  // The file was touched but its bytes are the same, for instance after being copied again. Its
  // chunks are still right, so only size and time are renewed. The status must be set back too,
  // because upsert_doc has changed it to "indexing".
  if (!full_ && was_indexed && (*earlier)->hash == hashed->hash) {
    auto touched = lib_.db([&](db::Connection& c) -> Status {
      if (auto r = db::touch_doc(c, doc, size, mtime); !r) return r;
      return db::set_doc_status(c, doc, "indexed", std::nullopt);
    });
    if (!touched) return std::unexpected(touched.error());
    count_unchanged(item, (*earlier)->chunks);
    return Next::Continue;
  }

  std::vector<chunk::RawChunk> chunks;
  for (const auto& page : hashed->pages)
    for (auto& c : chunk::chunk_page(page))
      chunks.push_back(std::move(c));
  // Treated as a failure so that the user sees why the document cannot be found. It also
  // guarantees embed_and_store at least one chunk.
  if (chunks.empty()) {
    if (auto r = fail_doc(doc, "Too little text to index", item); !r)
      return std::unexpected(r.error());
    return Next::Continue;
  }
  emit(file_event(index, total, item.name, "embedding", chunks.size()));
  return embed_and_store(doc, *hashed, chunks, item);
}

std::expected<std::optional<db::Doc>, std::string> Indexer::earlier_doc(const std::string& path) {
  return lib_.db([&](db::Connection& c) -> std::expected<std::optional<db::Doc>, std::string> {
    // Built on first use and then kept. The column list has to be the one db::doc_from reads by
    // position.
    static const std::string sql =
        fmt::format("SELECT {} FROM docs WHERE collection_id = ?1 AND path = ?2", db::kDocColumns);
    auto q = c.cached(sql);
    if (!q) return std::unexpected(db::db_err(q.error()));
    if (auto r = q->bind_all(run_.collection_id, path); !r)
      return std::unexpected(db::db_err(r.error()));
    auto row = q->step();
    if (!row) return std::unexpected(db::db_err(row.error()));
    // No row means a new file, which is a normal result and not an error.
    if (!*row) return std::optional<db::Doc>();
    auto doc = db::doc_from(*q);
    if (!doc) return std::unexpected(doc.error());
    return std::optional<db::Doc>(std::move(*doc));
  });
}

// The document's row, written as being indexed; its id.
std::expected<std::int64_t, std::string> Indexer::upsert_doc(const std::string& path,
                                                             const std::string& name,
                                                             std::int64_t size,
                                                             std::int64_t mtime) {
  const std::string& id = run_.collection_id;
  return lib_.db([&](db::Connection& c) -> std::expected<std::int64_t, std::string> {
    if (auto r = run_sql(c, kUpsertDoc, id, path, name, size, mtime, "indexing"); !r)
      return std::unexpected(r.error());
    // The id is queried separately because SQLite's last insert id does not change when the upsert
    // takes its update branch.
    auto q = c.cached("SELECT id FROM docs WHERE collection_id = ?1 AND path = ?2");
    if (!q) return std::unexpected(db::db_err(q.error()));
    if (auto r = q->bind_all(id, path); !r) return std::unexpected(db::db_err(r.error()));
    auto row = q->step();
    if (!row) return std::unexpected(db::db_err(row.error()));
    if (!*row) return std::unexpected(db::db_err("query returned no rows"));
    auto v = q->int64(0);
    if (!v) return std::unexpected(db::db_err(v.error()));
    return *v;
  });
}

std::expected<Hashed, std::string> Indexer::extract_file(const std::string& path_text) {
  // An exception during extraction is turned into the reason for this one file's failure, so a
  // single damaged document does not end the run.
  try {
    return runtime_.run_blocking([&path_text] { return hash_and_extract(path_text); });
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Extraction failed: {}", e.what()));
  }
}

// Embeds what cannot be reused and stores the chunks. A lost connection or a
// missing model ends the run; another embedding error fails only this file.
std::expected<Indexer::Next, std::string>
Indexer::embed_and_store(std::int64_t doc, const Hashed& hashed,
                         const std::vector<chunk::RawChunk>& chunks, const Item& item) {
  const Vectors vectors = embed_chunks(doc, chunks);
  if (const auto& failure = vectors.failure) {
    // The kind of error is recognised by its wording, so these phrases must match the messages of
    // embed::embed. If they drifted apart, a lost connection would mark one file after another as
    // failed instead of ending the run.
    if (failure->starts_with("Could not connect") ||
        failure->find("is not installed") != std::string::npos) {
      if (auto r = back_to_pending(doc); !r) return std::unexpected(r.error());
      emit({.kind = IndexEvent::Kind::Error, .message = *failure});
      return std::unexpected(*failure);
    }
    if (auto r = fail_doc(doc, *failure, item); !r) return std::unexpected(r.error());
    return Next::Continue;
  }
  // With no failure reported, an empty slot can only come from a cancel between batches. Nothing
  // is stored for this file, so its earlier chunks remain as they were.
  if (std::any_of(vectors.of.begin(), vectors.of.end(), [](const auto& v) { return !v; })) {
    if (auto r = back_to_pending(doc); !r) return std::unexpected(r.error());
    summary_.cancelled = true;
    return Next::Stop;
  }
  // There is a first element because file() turns away documents without chunks, and it holds a
  // value because of the check above.
  const std::uint64_t dim = vectors.of.front()->size();
  // With a recorded size of 768, a first vector of 1024 numbers ends the run here, before anything
  // of this file is stored. The document goes back to pending, since its content is not at fault.
  if (dim_ != 0 && dim_ != dim) {
    if (auto r = back_to_pending(doc); !r) return std::unexpected(r.error());
    return std::unexpected(fmt::format(
        "The embedding model changed size ({} -> {}); run a full re-index.", dim_, dim));
  }
  dim_ = dim;

  if (auto stored = store_chunks(doc, hashed, chunks, vectors); !stored)
    return std::unexpected(stored.error());
  // Counted only after the transaction has been committed, so the summary does not include files
  // whose storing failed.
  ++summary_.indexed;
  summary_.chunks_total = add32(summary_.chunks_total, chunks.size());
  emit(file_event(item.index, item.total, item.name, "indexed", chunks.size()));
  return Next::Continue;
}

// The vectors of the document's stored chunks by their text; none when any row is unreadable.
std::unordered_map<std::string, std::vector<float>> Indexer::reusable_vectors(std::int64_t doc) {
  std::unordered_map<std::string, std::vector<float>> reuse;
  (void)lib_.db([&](db::Connection& c) -> Status {
    auto q = c.cached("SELECT text, vec FROM chunks WHERE doc_id = ?1");
    if (!q || !q->bind(1, doc)) return {};
    while (true) {
      auto row = q->step();
      if (!row || !*row) break;
      auto text = q->text(0);
      auto vec = q->blob(1);
      if (!text || !vec) {
        reuse.clear();
        break;
      }
      // When a text occurs in several chunks, the last row read wins.
      reuse[*text] = db::decode_vec(*vec);
    }
    return {};
  });
  return reuse;
}

// Reuses the vectors of unchanged chunks and embeds the rest in batches,
// stopping at a cancel or the first error.
Indexer::Vectors Indexer::embed_chunks(std::int64_t doc,
                                       const std::vector<chunk::RawChunk>& chunks) {
  std::unordered_map<std::string, std::vector<float>> reuse;
  // After a full reset the old vectors are gone or belong to another model, so nothing is looked
  // up.
  if (!full_) reuse = reusable_vectors(doc);
  Vectors vectors{.of = std::vector<std::optional<std::vector<float>>>(chunks.size())};
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // The whole text of a chunk is the key, so a single changed character means a new embedding,
    // while a chunk that has only moved within the document keeps its vector.
    if (auto it = reuse.find(chunks[i].text); it != reuse.end())
      vectors.of[i] = it->second;
    else
      missing.push_back(i);
  }
  // With 100 missing chunks the batches hold 48, 48 and 4 texts.
  for (std::size_t start = 0; start < missing.size(); start += kEmbedBatch) {
    // Leaves the remaining slots empty, from which embed_and_store recognises the cancel.
    if (cancelled()) break;
    std::vector<std::string> texts;
    const std::size_t end = std::min(missing.size(), start + kEmbedBatch);
    for (std::size_t j = start; j < end; ++j)
      texts.push_back(chunks[missing[j]].text);
    auto got =
        embed::embed(*lib_.http(), run_.endpoint, run_.model, texts, embed::Purpose::Document);
    if (!got) {
      vectors.failure = std::move(got.error());
      break;
    }
    // The reply is read by position, so it must hold one vector per text in the order sent. In the
    // batch starting at 48, reply item 2 belongs to missing[50], which is the index of the chunk
    // itself.
    for (std::size_t j = start; j < end; ++j)
      vectors.of[missing[j]] = std::move((*got)[j - start]);
    summary_.chunks_embedded = add32(summary_.chunks_embedded, texts.size());
  }
  return vectors;
}

// Replaces the document's chunks and marks it indexed, in one transaction.
Status Indexer::store_chunks(std::int64_t doc, const Hashed& hashed,
                             const std::vector<chunk::RawChunk>& chunks, const Vectors& vectors) {
  const std::string& id = run_.collection_id;
  return lib_.db([&](db::Connection& c) -> Status {
    // The returns below that come before the commit leave the transaction uncommitted, so a failed
    // insert does not leave a half-replaced document behind.
    auto tx = store::sqlite::Transaction::begin(c);
    if (!tx) return std::unexpected(db::db_err(tx.error()));
    // Removing the old rows first matters when a document has become shorter: overwriting by
    // position would leave its former last chunks in the index.
    if (auto r = run_sql(c, "DELETE FROM chunks WHERE doc_id = ?1", doc); !r) return r;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      // Every slot must hold a vector at this point, which embed_and_store has checked.
      auto blob = encode_vec(*vectors.of[i]);
      // Stays empty for text without page numbers and is then stored as NULL.
      std::optional<std::int64_t> page;
      if (chunks[i].page) page = *chunks[i].page;
      if (auto r = run_sql(c,
                           "INSERT INTO chunks(doc_id, collection_id, ord, page, line, text, vec) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                           doc, id, static_cast<std::int64_t>(i), page,
                           static_cast<std::int64_t>(chunks[i].line), chunks[i].text,
                           store::sqlite::Blob{blob});
          !r)
        return r;
    }
    // The hash is written in the same transaction as the chunks. A stored hash therefore stands
    // for content whose chunks are in the table, which is what the comparison in file() relies on.
    if (auto r = run_sql(c,
                         "UPDATE docs SET status = 'indexed', error = NULL, hash = ?2, pages = ?3, "
                         "chunks = ?4, indexed_at = ?5 WHERE id = ?1",
                         doc, hashed.hash, static_cast<std::int64_t>(hashed.pages.size()),
                         static_cast<std::int64_t>(chunks.size()), store::now_rfc3339());
        !r)
      return r;
    if (auto r = tx->commit(); !r) return std::unexpected(db::db_err(r.error()));
    return {};
  });
}

} // namespace

Json to_json(const IndexSummary& summary) {
  return record::write(summary, kSummaryFields);
}

// Writes just the keys that belong to the kind of event. A file event always has its "error" key,
// which is null when nothing went wrong.
Json to_json(const IndexEvent& e) {
  Json out = Json::object();
  switch (e.kind) {
  case IndexEvent::Kind::Scanning:
    out["type"] = "scanning";
    break;
  case IndexEvent::Kind::Found:
    out["type"] = "found";
    out["total"] = e.total;
    out["removed"] = e.removed;
    break;
  case IndexEvent::Kind::File:
    out["type"] = "file";
    out["index"] = e.index;
    out["total"] = e.total;
    out["name"] = e.name;
    out["state"] = e.state;
    out["chunks"] = e.chunks;
    out["error"] = e.error ? Json(*e.error) : Json(nullptr);
    break;
  case IndexEvent::Kind::Done:
  // Both endings carry the summary, so a listener learns how far a cancelled run got.
  case IndexEvent::Kind::Cancelled:
    out["type"] = e.kind == IndexEvent::Kind::Done ? "done" : "cancelled";
    out["summary"] = to_json(e.summary);
    break;
  case IndexEvent::Kind::Error:
    out["type"] = "error";
    out["message"] = e.message;
    break;
  }
  return out;
}

std::expected<IndexSummary, std::string> index_collection(Lib& lib, rt::Runtime& runtime,
                                                          const Run& run) {
  // A fresh Indexer per call, so counts and vector size do not carry over from one run to the
  // next.
  return Indexer(lib, runtime, run).go();
}

// Reads the file twice: once in blocks for the hash, then again in extract(). The hash covers the
// raw bytes and not the text, so any change to the file counts, even one that leaves the extracted
// text as it was.
std::expected<Hashed, std::string> hash_and_extract(const std::filesystem::path& path) {
  auto reader = bounded::Reader::open(path, {.cap = bounded::kUnbounded});
  if (!reader) return std::unexpected(fmt::format("Cannot read file: {}", reader.error().reason));
  // The hash serves to notice changes and is no cryptographic digest. Stored hashes are compared
  // with new ones, so altering the start value or the multiplier would make touched but unchanged
  // files be processed again.
  std::uint64_t hash = 14695981039346656037ull;
  while (true) {
    auto block = reader->next();
    if (!block) return std::unexpected(fmt::format("Cannot read file: {}", block.error().reason));
    if (block->empty()) break;
    for (const char c : *block) {
      // Without the cast, bytes from 0x80 up would be sign-extended where char is signed, and the
      // hash would depend on the platform. The multiplication below wraps at 64 bits, which is
      // defined for unsigned types.
      hash ^= static_cast<unsigned char>(c);
      hash *= 1099511628211ull;
    }
  }
  auto pages = extract::extract(path);
  if (!pages) return std::unexpected(std::move(pages.error()));
  // Padded to 16 digits, so the stored strings have one length: 0xab becomes "00000000000000ab".
  return Hashed{fmt::format("{:016x}", hash), std::move(*pages)};
}

} // namespace library::index
