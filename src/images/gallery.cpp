/*
 * Keeps generated images as files in month folders, with no index beside them. Saving writes the
 * image first and its sidecar second, and deletion goes the other way, so a sidecar is not left
 * pointing at an image that was never finished. Listing, finding, revealing and deleting all go
 * through `month_dirs` and `read_sidecar`, which decide what counts as a gallery entry. Nothing is
 * cached or locked here, so each answer is what the disk held at that moment.
 */
#include "images/gallery.h"

#include <algorithm>
#include <ctime>
#include <span>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "bounded/bounded.h"
#include "images/transport.h"
#include "platform/files.h"
#include "store/clock.h"
#include "store/db.h"
#include "store/settings.h"
#include "text/text.h"

namespace images {
namespace {

namespace fs = std::filesystem;

// Base64 makes four characters of three bytes, so a file at this limit becomes about 16 MiB of
// text.
constexpr std::uintmax_t kPreviewLimit = 12 * 1024 * 1024;

// An id turns into a file name in `find`, so dots and path separators are refused and it can't
// point outside a month folder. Ids made by `save_images` have 24 characters, such as
// 20250131-142530-1a2b3c4d, well within 64.
bool valid_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Any other type is saved as png. `read_sidecar` probes for exactly these three extensions, so a
// new one has to be added there too or its images would not be listed.
std::string extension_for(std::string_view mime) {
  if (mime == "image/jpeg" || mime == "image/jpg") return "jpg";
  if (mime == "image/webp") return "webp";
  return "png";
}

// Eight characters can repeat, so `save_images` still tests each id against the disk.
std::string new_id_suffix() {
  std::string uuid = store::new_uuid();
  std::erase(uuid, '-');
  return uuid.substr(0, 8);
}

} // namespace

// Names in the YYYY-MM form sort as text in date order, so the reversed sort puts the newest month
// first. A missing images folder gives an empty list, and every subfolder counts, whatever its
// name.
std::vector<fs::path> month_dirs(const fs::path& data_dir) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  fs::directory_iterator it(data_dir / "images", ec);
  if (ec) return dirs;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code kind;
    if (fs::is_directory(it->path(), kind)) dirs.push_back(it->path());
  }
  std::sort(dirs.begin(), dirs.end());
  std::reverse(dirs.begin(), dirs.end());
  return dirs;
}

std::optional<types::ImageRecord> read_sidecar(const fs::path& path) {
  // A FIFO, a folder or a file over 16 MiB is skipped like an unreadable one.
  auto text = bounded::read(path, {.cap = bounded::kText});
  if (!text) return std::nullopt;
  auto record = types::read_text<types::ImageRecord>(*text);
  if (!record) return std::nullopt;
  // The path stored in the JSON is replaced by the image found beside it, so entries survive a
  // move of the data folder. If several extensions exist for one id, png wins over jpg and jpg
  // over webp.
  for (const char* ext : {"png", "jpg", "webp"}) {
    fs::path image = path;
    image.replace_extension(ext);
    std::error_code ec;
    if (!fs::exists(image, ec)) continue;
    record->path = text::valid_utf8(image.string());
    return std::move(*record);
  }
  return std::nullopt;
}

// Months are read newest first and whole, because directory order is arbitrary and a month can
// only be cut after sorting. With a limit of 50, a newest month of 30 and an older one of 40, both
// are read and the 70 records are cut to 50.
std::vector<types::ImageRecord> list(const fs::path& data_dir, std::size_t limit) {
  std::vector<types::ImageRecord> out;
  for (const fs::path& month : month_dirs(data_dir)) {
    std::vector<types::ImageRecord> records;
    std::error_code ec;
    fs::directory_iterator it(month, ec);
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      if (platform::name_extension(it->path()) != "json") continue;
      if (auto record = read_sidecar(it->path())) records.push_back(std::move(*record));
    }
    // `created_at` is fixed-width UTC text, so comparing strings compares times. The images of one
    // batch share the same value and keep their directory order.
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
    for (auto& record : records)
      out.push_back(std::move(record));
    if (out.size() >= limit) break;
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

// The id is checked before any path is built from it. Each month is then tried by exact file name,
// so no folder has to be scanned for its files.
std::expected<types::ImageRecord, std::string> find(const fs::path& data_dir, std::string_view id) {
  if (!valid_id(id)) return std::unexpected(std::string("That is not a valid image id."));
  for (const fs::path& month : month_dirs(data_dir))
    if (auto record = read_sidecar(month / fmt::format("{}.json", id))) return std::move(*record);
  return std::unexpected(std::string("That image no longer exists."));
}

std::expected<std::string, std::string> image_data_url(std::string_view text) {
  const fs::path path{std::string(text)};
  auto ext = platform::name_extension(path);
  auto declared = ext ? mime_for_ext(*ext) : std::nullopt;
  // The extension decides before the file is opened, so other kinds of file are never read.
  if (!declared)
    return std::unexpected(std::string("Only PNG, JPEG and WebP images can be previewed."));
  auto data = bounded::read(path, {.cap = kPreviewLimit});
  if (!data && data.error().too_large) return std::unexpected(std::string("Too large to preview."));
  if (!data) return std::unexpected(fmt::format("Cannot read {}: {}", text, data.error().reason));
  const std::string mime = sniff(*data, *declared);
  return fmt::format("data:{};base64,{}", mime, encode_base64(*data));
}

// The paths come from the record `find` returned, so the image removed is the one actually on
// disk, whatever its extension.
std::expected<void, std::string> delete_image(state::AppState& app, std::string_view id) {
  auto record = find(app.data_dir, id);
  if (!record) return std::unexpected(std::move(record.error()));
  fs::path image = record->path;
  fs::path sidecar = image;
  sidecar.replace_extension("json");
  std::error_code ec;
  // The sidecar goes first: if removing the image then fails, the entry has already left the
  // gallery. A file that is already gone is not an error for `fs::remove`.
  fs::remove(sidecar, ec);
  if (ec) return std::unexpected(fmt::format("Cannot delete the image details: {}", ec.message()));
  fs::remove(image, ec);
  if (ec) return std::unexpected(fmt::format("Cannot delete the image: {}", ec.message()));
  store::log(*app.db, "info", "images", fmt::format("Deleted image {}", id));
  return {};
}

std::expected<fs::path, std::string> reveal_path(const fs::path& data_dir, std::string_view id) {
  auto record = find(data_dir, id);
  if (!record) return std::unexpected(std::move(record.error()));
  std::error_code ec;
  // `canonical` resolves links and needs an existing file, so an image removed since `find` ends
  // in the error below.
  fs::path path = fs::canonical(fs::absolute(record->path, ec), ec);
  if (ec) return std::unexpected(fmt::format("Could not reveal the file: {}", ec.message()));
  return path;
}

std::string sidecar_text(const types::ImageRecord& record) {
  return types::dump_indented(types::to_json(record));
}

std::expected<std::vector<types::ImageRecord>, std::string>
save_images(const fs::path& data_dir, const std::vector<Img>& images, const SaveInfo& info,
            std::chrono::system_clock::time_point now) {
  // The time is broken down once, before the loop, so all images of a batch share one month
  // folder, one `created_at` and one id stamp.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const std::tm utc = fmt::gmtime(seconds);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  // The remainder is negative for times before 1970; adding 1000 keeps the field within 0 to 999,
  // so -250 becomes 750.
  const std::string created_at =
      fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", utc, (millis.count() + 1000) % 1000);
  const std::string stamp = fmt::format("{:%Y%m%d-%H%M%S}", utc);
  const fs::path month = data_dir / "images" / fmt::format("{:%Y-%m}", utc);
  std::error_code ec;
  fs::create_directories(month, ec);
  if (ec) return std::unexpected(fmt::format("Cannot create the images folder: {}", ec.message()));

  const types::ImageRequest& request = info.request;
  std::vector<types::ImageRecord> records;
  for (const Img& image : images) {
    const std::string ext = extension_for(image.mime);
    std::string id;
    fs::path file, sidecar;
    // The sidecar name has no image extension, so testing it too stops a jpg from sharing the id,
    // and thereby the sidecar, of an existing png.
    do { // an image never replaces another
      id = fmt::format("{}-{}", stamp, new_id_suffix());
      file = month / fmt::format("{}.{}", id, ext);
      sidecar = month / fmt::format("{}.json", id);
    } while (fs::exists(file, ec) || fs::exists(sidecar, ec));

    // The image is written before its sidecar, so a reader in between sees a file that does not
    // count yet. A failure returns at once, and images already written stay on disk.
    if (auto written = platform::write_file_atomic(file, image.data); !written)
      return std::unexpected(fmt::format("Cannot save the image: {}",
                                         platform::write_failure_reason(file, written.error())));
    types::ImageRecord record{
        .id = id,
        .path = text::valid_utf8(file.string()),
        .prompt = request.prompt,
        .model = request.model,
        .provider_id = info.target.kind == Kind::SdWebUi ? "local" : info.target.provider_id,
        .provider_name = info.target.provider_name,
        .created_at = created_at,
        .aspect_ratio = request.aspect_ratio,
        .input_images = request.input_images.value_or(std::vector<std::string>{}),
        .text_reply = info.text_reply,
    };
    if (auto written = platform::write_file_atomic(sidecar, sidecar_text(record)); !written)
      return std::unexpected(fmt::format("Cannot save the image details: {}",
                                         platform::write_failure_reason(sidecar, written.error())));
    records.push_back(std::move(record));
  }
  return records;
}

} // namespace images
