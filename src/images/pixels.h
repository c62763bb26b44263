// Pixels of input images: decoding PNG, JPEG and WebP to 8-bit RGB, a
// three-lobe Lanczos resize, and 8-bit RGB PNG encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace images {

struct Rgb {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels; // rows of width × 3 bytes, top first
};

// The largest input image decoded (64 megapixels): 20 MiB of compressed data
// can otherwise decode to gigabytes.
inline constexpr std::uint64_t kMaxInputPixels = 64ull * 1000 * 1000;

// Decodes by content; alpha is dropped. The error is the one sentence for a
// file that cannot be read or is larger than kMaxInputPixels. With `at_least`,
// a JPEG may be decoded at 1/2, 1/4 or 1/8 of its size (in the DCT, much
// faster) so long as both sides stay at least that large.
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::expected<Rgb, std::string> decode_rgb(std::string_view bytes,
                                           std::optional<Size> at_least = std::nullopt);

// Resizes to exactly width × height (stretching), with a Lanczos filter of
// three lobes, widened when shrinking.
Rgb resize_lanczos3(const Rgb& image, std::uint32_t width, std::uint32_t height);

// The image as an 8-bit RGB PNG; the error is the encoder's message.
std::expected<std::string, std::string> encode_png(const Rgb& image);

} // namespace images
