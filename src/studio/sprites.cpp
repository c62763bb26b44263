/*
 * Stores custom sprites as JSON files named after their ids, writes text exports, and offers both
 * through dispatcher commands. Saving and deleting check the id before a path is built from it,
 * and listing drops files whose contents break the same rules. Reading and writing share one field
 * table, so the JSON form is defined once. No sprite is kept in memory between calls: each listing
 * reads the folder again. Failures travel as text up to the command bodies, which pass them on
 * unchanged.
 */
#include "studio/sprites.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "bounded/bounded.h"
#include "core/dispatcher.h"
#include "platform/files.h"
#include "text/text.h"
#include "types/record.h"

namespace studio {
namespace {

namespace fs = std::filesystem;

// Used by both to_json and the read specialisation at the end, so a new member of CustomSprite
// must be added here to be saved and loaded. A field added as required makes older files without
// it unreadable.
constexpr auto kFields = std::tuple{
    types::record::required("id", &CustomSprite::id),
    types::record::required("name", &CustomSprite::name),
    types::record::with_default("facesRight", &CustomSprite::facesRight),
    types::record::with_default("fps", &CustomSprite::fps),
    types::record::with_default("motion", &CustomSprite::motion),
    types::record::required("anims", &CustomSprite::anims),
};

// The id becomes a file name, so dots and slashes are refused: "walk-2" passes, "../x" and "a.b"
// don't. The ranges are spelled out to stay ASCII whatever the locale, which also makes 64 bytes
// equal 64 characters.
bool valid_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// Decides which files are listed. save() makes the same two checks separately to give each its own
// message, so change both together. An empty frame list under "move" still passes.
bool valid(const CustomSprite& sprite) {
  return valid_id(sprite.id) && sprite.anims.contains("move");
}

// The failure text is a format string with one {} for the reason. It arrives at run time, so the
// compiler can't check it, and a malformed one makes fmt throw.
std::expected<void, std::string> write(const fs::path& path, std::string_view content,
                                       std::string_view failure) {
  auto written = platform::write_file_atomic(path, content);
  if (!written)
    return std::unexpected(
        fmt::format(fmt::runtime(failure), platform::write_failure_reason(path, written.error())));
  return {};
}

} // namespace

std::string walker() {
  return "walker";
}

Json to_json(const CustomSprite& sprite) {
  return types::record::write(sprite, kFields);
}

std::expected<fs::path, std::string> sprites_dir() {
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (!home) return std::unexpected(std::string("Cannot find your home folder"));
  return fs::path(home) / ".corvanthis" / "sprites";
}

std::vector<CustomSprite> list_in(const fs::path& folder) {
  std::vector<CustomSprite> sprites;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A missing folder is the normal state before the first save and gives an empty list, not an
  // error.
  if (ec) return sprites;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // An error while advancing ends the listing but keeps the sprites read so far.
    if (ec) break;
    if (platform::name_extension(it->path()) != "json") continue;
    // A FIFO, a folder or a file over 16 MiB is skipped like an unreadable one.
    auto text = bounded::read(it->path(), {.cap = bounded::kText});
    if (!text) continue;
    // parse_strict refuses invalid UTF-8, repeated keys and trailing text.
    auto sprite = types::read_text<CustomSprite>(*text);
    if (sprite && valid(*sprite)) sprites.push_back(std::move(*sprite));
  }
  // Directory order is unspecified, hence the sort. Names compare byte by byte, so "Zebra" comes
  // before "ant", and equal names keep the order in which they were found.
  std::stable_sort(sprites.begin(), sprites.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  return sprites;
}

std::expected<void, std::string> save(const CustomSprite& sprite) {
  auto dir = sprites_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  // Checked before the id is used in the path below, and before any folder is created, so a
  // refused sprite leaves nothing on disk.
  if (!valid_id(sprite.id))
    return std::unexpected(std::string("Sprite id may only contain letters, digits, '-' and '_'"));
  if (!sprite.anims.contains("move"))
    return std::unexpected(std::string("A sprite needs a \"move\" animation"));
  std::error_code ec;
  // A folder that already exists is not an error here.
  fs::create_directories(*dir, ec);
  if (ec)
    return std::unexpected(fmt::format("Could not create the sprites folder: {}", ec.message()));
  return write(*dir / fmt::format("{}.json", sprite.id), types::dump_indented(to_json(sprite)),
               "Could not save the sprite: {}");
}

std::expected<void, std::string> remove(std::string_view id) {
  if (!valid_id(id)) return std::unexpected(std::string("Invalid sprite id"));
  auto dir = sprites_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::error_code ec;
  // Removing a file that doesn't exist sets no error, so deleting the same sprite twice succeeds.
  fs::remove(*dir / fmt::format("{}.json", id), ec);
  if (ec) return std::unexpected(fmt::format("Could not delete the sprite: {}", ec.message()));
  return {};
}

std::expected<void, std::string> save_text(std::string_view path, std::string_view content) {
  const fs::path target{std::string(path)};
  // Lowercased so that "art.HTML" is accepted. A name without an extension becomes an empty string
  // and is refused below.
  const std::string ext = text::ascii_lower(platform::name_extension(target).value_or(""));
  if (ext != "txt" && ext != "html")
    return std::unexpected(std::string("Exports are saved as .txt or .html"));
  // The user picked the folder; none is made for the file.
  std::error_code ec;
  // A bare name such as "art.txt" has no parent, and an empty path would fail the folder test, so
  // the current folder stands in.
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // The test is false for a missing folder and for a parent that is a plain file; both are
  // reported as no such file or directory.
  if (!fs::is_directory(parent, ec))
    return std::unexpected(
        fmt::format("Could not write {}: {}", path,
                    std::make_error_code(std::errc::no_such_file_or_directory).message()));
  auto written = platform::write_file_atomic(target, content);
  if (!written)
    return std::unexpected(fmt::format("Could not write {}: {}", path,
                                       platform::write_failure_reason(target, written.error())));
  return {};
}

// The bodies only translate between arguments, results and JSON; the rules stay in the functions
// they call. Commands with nothing to return answer JSON null on success.
void register_commands(shell::Dispatcher& dispatcher) {
  dispatcher.add({.name = "studio_sprites_list", .body = [](shell::Context&) -> shell::Result {
                    auto dir = sprites_dir();
                    if (!dir) return std::unexpected(std::move(dir.error()));
                    Json out = Json::array();
                    // With no sprites the loop doesn't run and the answer is an empty array, not
                    // null.
                    for (const auto& sprite : list_in(*dir))
                      out.push_back(to_json(sprite));
                    return out;
                  }});
  dispatcher.add({.name = "studio_sprite_save",
                  .params = {shell::record_param<CustomSprite>("sprite")},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto done = save(ctx.args.record<CustomSprite>("sprite"));
                    if (!done) return std::unexpected(std::move(done.error()));
                    return Json(nullptr);
                  }});
  dispatcher.add({.name = "studio_sprite_delete",
                  .params = {{.key = "id"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto done = remove(ctx.args.text("id"));
                    if (!done) return std::unexpected(std::move(done.error()));
                    return Json(nullptr);
                  }});
  dispatcher.add({.name = "studio_save_text",
                  .params = {{.key = "path"}, {.key = "content"}},
                  .body = [](shell::Context& ctx) -> shell::Result {
                    auto done = save_text(ctx.args.text("path"), ctx.args.text("content"));
                    if (!done) return std::unexpected(std::move(done.error()));
                    return Json(nullptr);
                  }});
}

} // namespace studio

namespace types {
// The header declares this specialisation, so list_in can use it through read_text before this
// definition. It sits in this source file because kFields is visible only here.
template <>
std::expected<studio::CustomSprite, std::string> read<studio::CustomSprite>(const Json& value) {
  return record::read<studio::CustomSprite>(value, {.name = "CustomSprite"}, studio::kFields);
}
} // namespace types
