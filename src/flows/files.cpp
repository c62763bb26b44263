/*
 * Keeps flows and templates as JSON files and derives their file names from display names. A name
 * passes through a character filter and then joined_and_cut to become a stem; save_stem and
 * save_conflict use that stem to decide which file a save writes and whether it would replace
 * another. Reads go through a size-capped read, a parse and the pruning of wires, and the listings
 * skip files that fail on the way. The field tables at the top serve both the JSON writers and the
 * readers at the end. The one thing shared between calls is the table of per-path locks used by
 * write_atomic.
 */
#include "flows/files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "bounded/bounded.h"
#include "flows/builtins.h"
#include "platform/files.h"
#include "text/text.h"
#include "types/record.h"

namespace flows::files {
namespace {

namespace record = types::record;

// These tables drive both directions, to_json and types::read, so changing a key here changes what
// is written and what is accepted. In each matching read, positional_min equals the number of
// fields listed.
constexpr auto kSavedFields = std::tuple{record::required("file", &SavedFlow::file),
                                         record::required("name", &SavedFlow::name),
                                         record::required("nodes", &SavedFlow::nodes),
                                         record::required("updated_at", &SavedFlow::updated_at)};
constexpr auto kTemplateFileFields = std::tuple{record::required("name", &TemplateFile::name),
                                                record::required("blurb", &TemplateFile::blurb),
                                                record::required("flow", &TemplateFile::flow)};
// "file" may be null because built-in templates have no file of their own.
constexpr auto kTemplateInfoFields =
    std::tuple{record::required("id", &TemplateInfo::id),
               record::required("name", &TemplateInfo::name),
               record::required("blurb", &TemplateInfo::blurb),
               record::required("category", &TemplateInfo::category),
               record::nullable("file", &TemplateInfo::file),
               record::required("flow", &TemplateInfo::flow)};

constexpr auto kBuiltinFields = std::tuple{
    record::required("id", &Builtin::id), record::required("name", &Builtin::name),
    record::required("blurb", &Builtin::blurb), record::required("flow", &Builtin::flow)};

// One mutex per target path for the life of the process: writers of one
// target share its temporary sibling.
std::mutex& target_lock(const fs::path& path) {
  // The guard protects the map and is released on return; the caller then locks the mutex it got.
  // A slow write to one path therefore does not hold up writers of other paths.
  static std::mutex guard;
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  std::error_code ec;
  // Made absolute and normalised so that different spellings share a lock: "a/../b.json" and
  // "b.json" in the same folder give one key. The normalising is lexical, so symbolic links are
  // not resolved.
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  auto& slot = locks[absolute.lexically_normal().string()];
  // Entries are not erased and the mutex sits on the heap, so the returned reference stays valid
  // while other threads add paths.
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Refused unless it is a regular file of at most `kMaxFlowBytes`.
std::expected<std::string, std::string> read_all(const fs::path& path) {
  auto text = bounded::read(path, {.cap = kMaxFlowBytes});
  if (!text) return std::unexpected(std::move(text.error().reason));
  return std::move(*text);
}

// The earlier rule: ASCII letters, digits, spaces, "-" and "_" only.
std::string ascii_kept(std::string_view name) {
  // Tests single bytes, so each byte of a non-ASCII character fails and the whole character
  // disappears: "Zoë" becomes "Zo".
  std::string kept;
  for (char c : name)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
        c == '-' || c == '_')
      kept += c;
  return kept;
}

// Letters, marks and digits of every script, spaces, "-" and "_", in NFC;
// invalid UTF-8 is dropped.
std::string unicode_kept(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // Without ICU's normaliser the earlier ASCII rule still gives a usable name.
  if (U_FAILURE(status)) return ascii_kept(name);
  auto normal = [&](const icu::UnicodeString& text) {
    UErrorCode error = U_ZERO_ERROR;
    icu::UnicodeString out = nfc->normalize(text, error);
    return U_FAILURE(error) ? text : out;
  };
  // Composed before filtering, so a letter followed by a separate accent is handled as the same
  // character as its single-code form.
  const icu::UnicodeString whole =
      normal(icu::UnicodeString::fromUTF8(icu::StringPiece(text::valid_utf8(name))));
  icu::UnicodeString kept;
  for (std::int32_t i = 0; i < whole.length();) {
    // Reads whole code points and advances by one or two UTF-16 units, so a surrogate pair is not
    // split.
    const UChar32 c = whole.char32At(i);
    i += U16_LENGTH(c);
    // The number mask covers more than decimal digits; "½", for example, is kept too.
    constexpr std::uint32_t kKinds = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK;
    // U+FFFD is what invalid bytes are turned into, so skipping it drops them.
    if (c == 0xFFFD) continue;
    if ((U_GET_GC_MASK(c) & kKinds) != 0 || c == ' ' || c == '-' || c == '_') kept.append(c);
  }
  std::string out;
  // Normalised again because dropping a character can bring a letter next to a combining mark:
  // "e", "!", U+0301 loses the "!" and must then compose to "é".
  normal(kept).toUTF8String(out);
  return out;
}

// Single spaces between the pieces, at most 80 characters and 200 bytes,
// no space at the end.
std::string joined_and_cut(std::string_view kept) {
  std::string joined;
  std::string_view rest = kept;
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    const std::string_view piece = rest.substr(0, space);
    // Leading spaces and runs of spaces give empty pieces, which are skipped: "  a  b " becomes "a
    // b".
    if (!piece.empty()) {
      if (!joined.empty()) joined += ' ';
      joined += piece;
    }
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would remove nothing and the
    // last piece would be added forever.
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  constexpr std::size_t kChars = 80;
  constexpr std::size_t kBytes = 200;
  std::size_t end = 0;
  // Steps over one character at a time, treating bytes of the form 10xxxxxx as part of the
  // character before, so the cut falls between characters. With three-byte characters the byte
  // limit wins: 66 of them take 198 bytes, and the next would end at 201.
  for (std::size_t chars = 0; end < joined.size() && chars < kChars; ++chars) {
    std::size_t next = end + 1;
    while (next < joined.size() && (static_cast<unsigned char>(joined[next]) & 0xC0) == 0x80)
      ++next;
    if (next > kBytes) break;
    end = next;
  }
  joined.resize(end);
  // The cut can fall right after a space, for instance when the 80th character is one.
  joined.resize(text::ascii_trim_end(joined, " ").size());
  return joined;
}

// File names on disk need not be valid UTF-8, while this text ends up in JSON.
std::string stem_text(const fs::path& path) {
  return text::valid_utf8(path.stem().native());
}

} // namespace

Json to_json(const SavedFlow& saved) {
  return record::write(saved, kSavedFields);
}
Json to_json(const TemplateFile& file) {
  return record::write(file, kTemplateFileFields);
}
Json to_json(const TemplateInfo& info) {
  return record::write(info, kTemplateInfoFields);
}

// The fallback is returned as given, without passing through the filter.
std::string safe_name(std::string_view name, std::string_view fallback) {
  std::string joined = joined_and_cut(unicode_kept(name));
  return joined.empty() ? std::string(fallback) : joined;
}

std::string old_safe_name(std::string_view name, std::string_view fallback) {
  std::string joined = joined_and_cut(ascii_kept(name));
  return joined.empty() ? std::string(fallback) : joined;
}

// Lets a flow saved under the earlier rule keep its file. Opened from "Zo" with the name "Zoë",
// the safe name is "Zoë" but the old one is "Zo", so the save goes back to "Zo" and leaves no
// second copy. After a rename the old stem no longer matches, and the new safe name is used.
std::string save_stem(std::string_view name, const std::optional<std::string>& opened_from) {
  std::string safe = safe_name(name, "flow");
  if (opened_from && *opened_from != safe && *opened_from == old_safe_name(name, "flow"))
    return *opened_from;
  return safe;
}

// Comparing the name with its own safe form rejects separators and dots: "../x" would become "x",
// which differs. Stems made by the earlier rule pass, since what it keeps is kept by the newer
// rule too.
std::expected<void, std::string> check_file(std::string_view file) {
  if (file.empty() || safe_name(file, "") != file)
    return std::unexpected(std::string("That is not a valid flow file name."));
  return {};
}

std::expected<void, std::string> write_atomic(const fs::path& path, std::string_view bytes) {
  if (bytes.size() > kMaxFlowBytes)
    return std::unexpected(std::string("The flow is too large to save (over 16 MiB)."));
  fs::path temp = path;
  // Turns "a.json" into "a.json.tmp". The last extension is then "tmp", so json_files does not
  // list a half-written file.
  temp.replace_extension("json.tmp");
  // Held for the whole write, since a second writer of this path would use the same temporary
  // file.
  std::lock_guard lock(target_lock(path));
  return platform::write_file_atomic(path, bytes, temp);
}

std::expected<model::Flow, std::string> read_flow(const fs::path& path) {
  auto text = read_all(path);
  if (!text)
    return std::unexpected(fmt::format("Could not read {}: {}", path.string(), text.error()));
  auto flow = model::read_text(*text);
  if (!flow)
    return std::unexpected(fmt::format("{} is not a valid flow: {}", path.string(), flow.error()));
  model::prune_edges(*flow);
  return flow;
}

// Matches by name alone and is case-sensitive, so "A.JSON" is left out, while a folder called
// "x.json" is listed and refused later by the reader. An error partway ends the listing with what
// was found so far.
std::vector<fs::path> json_files(const fs::path& folder) {
  std::vector<fs::path> paths;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return paths;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    const auto dot = name.rfind('.');
    // A dot at the start marks a hidden name, not an extension, so ".json" does not count.
    if (dot == std::string::npos || dot == 0 || name == "..") continue;
    if (name.compare(dot + 1, std::string::npos, "json") != 0) continue;
    paths.push_back(it->path());
  }
  // Directory order is unspecified; sorting gives callers a stable list.
  std::ranges::sort(paths);
  return paths;
}

std::vector<SavedFlow> list_saved(const fs::path& saved_folder) {
  std::vector<SavedFlow> list;
  for (const fs::path& path : json_files(saved_folder)) {
    if (path.stem().empty()) continue;
    auto flow = read_flow(path);
    if (!flow) continue;
    list.push_back({.file = stem_text(path),
                    .name = flow->name,
                    .nodes = flow->nodes.size(),
                    .updated_at = modified(path)});
  }
  return list;
}

std::string modified(const fs::path& path) {
  struct stat info {};
  // Follows symbolic links, so a link shows its target's time. The nanoseconds are then narrowed
  // to the tick of system_clock.
  if (::stat(path.c_str(), &info) != 0) return {};
  using namespace std::chrono;
  const auto since = seconds(info.st_mtim.tv_sec) + nanoseconds(info.st_mtim.tv_nsec);
  return model::timestamp(system_clock::time_point(duration_cast<system_clock::duration>(since)));
}

std::optional<SavedFlow> save_conflict(const fs::path& flows_folder, std::string_view name,
                                       const std::optional<std::string>& opened_from) {
  const std::string safe = save_stem(name, opened_from);
  // Writing back to the file the flow was opened from is an ordinary save, not a conflict.
  if (opened_from && *opened_from == safe) return std::nullopt;
  const fs::path path = flows_folder / "saved" / (safe + ".json");
  std::error_code ec;
  // Looks at the entry itself without following links, so a link whose target is gone still counts
  // as something a save would replace.
  if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
  if (auto flow = read_flow(path))
    return SavedFlow{.file = safe,
                     .name = flow->name,
                     .nodes = flow->nodes.size(),
                     .updated_at = modified(path)};
  // The file exists but cannot be read as a flow. It is still reported, under its stem and with no
  // nodes, because saving would overwrite it.
  return SavedFlow{.file = safe, .name = safe, .nodes = 0, .updated_at = modified(path)};
}

std::vector<TemplateInfo> list_user_templates(const fs::path& templates_folder) {
  std::vector<TemplateInfo> list;
  for (const fs::path& path : json_files(templates_folder)) {
    if (path.stem().empty()) continue;
    auto text = read_all(path);
    if (!text) continue;
    auto file = types::read_text<TemplateFile>(*text);
    if (!file) continue;
    // This path does not go through read_flow, so the wires are pruned here.
    model::prune_edges(file->flow);
    const std::string stem = stem_text(path);
    list.push_back({.id = "user." + stem,
                    .name = std::move(file->name),
                    .blurb = std::move(file->blurb),
                    .category = "MINE",
                    .file = stem,
                    .flow = std::move(file->flow)});
  }
  return list;
}

// Parses the embedded text afresh on each call; a draft prompt with its two examples does so
// twice.
std::vector<TemplateInfo> builtin_templates() {
  auto value = types::parse_strict(kBuiltinTemplates);
  std::vector<Builtin> list;
  // The text is a constant of the program that its tests read.
  if (!value || !record::read_value(*value, list)) std::abort();
  std::vector<TemplateInfo> out;
  out.reserve(list.size());
  for (Builtin& entry : list)
    out.push_back({.id = "builtin." + entry.id,
                   .name = std::move(entry.name),
                   .blurb = std::move(entry.blurb),
                   .category = "BUILT-IN",
                   .file = std::nullopt,
                   .flow = std::move(entry.flow)});
  return out;
}

} // namespace flows::files

namespace types {

using namespace flows::files;

// These specialisations stand in this source file because the field tables they use are in its
// unnamed namespace and cannot be reached from elsewhere.
template <> std::expected<SavedFlow, std::string> read(const Json& value) {
  return record::read<SavedFlow>(value, {.name = "SavedFlow", .positional_min = 4},
                                 flows::files::kSavedFields);
}

template <> std::expected<TemplateFile, std::string> read(const Json& value) {
  return record::read<TemplateFile>(value, {.name = "TemplateFile", .positional_min = 3},
                                    flows::files::kTemplateFileFields);
}

template <> std::expected<TemplateInfo, std::string> read(const Json& value) {
  return record::read<TemplateInfo>(value, {.name = "TemplateInfo", .positional_min = 6},
                                    flows::files::kTemplateInfoFields);
}

template <> std::expected<Builtin, std::string> read(const Json& value) {
  return record::read<Builtin>(value, {.name = "Builtin", .positional_min = 4},
                               flows::files::kBuiltinFields);
}

} // namespace types
