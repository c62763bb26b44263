// The gallery: each image a file in <data>/images/<YYYY-MM>/ beside its JSON
// sidecar. The folders are the whole store; every call reads them afresh, and
// an image without a readable sidecar (or a sidecar without its image) does
// not exist here.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "images/generate.h"
#include "images/target.h"
#include "types/image_records.h"

namespace images {

// Month folders, newest first; never fails.
std::vector<std::filesystem::path> month_dirs(const std::filesystem::path& data_dir);
// The record, its `path` the image file beside the sidecar; none otherwise.
std::optional<types::ImageRecord> read_sidecar(const std::filesystem::path& path);
// The newest `limit` records; never fails.
std::vector<types::ImageRecord> list(const std::filesystem::path& data_dir, std::size_t limit);
std::expected<types::ImageRecord, std::string> find(const std::filesystem::path& data_dir,
                                                    std::string_view id);
// "data:{type};base64,{bytes}" for a PNG, JPEG or WebP file of at most 12 MiB.
std::expected<std::string, std::string> image_data_url(std::string_view path);
// Removes the sidecar, then the image, and logs it.
std::expected<void, std::string> delete_image(state::AppState& app, std::string_view id);
// The image file's canonical path, for the file manager.
std::expected<std::filesystem::path, std::string> reveal_path(const std::filesystem::path& data_dir,
                                                              std::string_view id);

// The sidecar text: indented JSON without a final line break.
std::string sidecar_text(const types::ImageRecord& record);

// What a finished generation saves about each of its images.
struct SaveInfo {
  const Target& target;
  const types::ImageRequest& request;
  std::optional<std::string> text_reply;
};

// Writes every image and its sidecar into the month folder of `now`.
std::expected<std::vector<types::ImageRecord>, std::string>
save_images(const std::filesystem::path& data_dir, const std::vector<Img>& images,
            const SaveInfo& info, std::chrono::system_clock::time_point now);

} // namespace images
