/*
 * Decodes PNG, JPEG and WebP bytes into packed 8-bit RGB, resizes such images and encodes them as
 * PNG. decode_rgb picks a decoder from the leading bytes, and each decoder checks the size in the
 * header against kMaxInputPixels before it allocates pixels. Resizing works out the filter weights
 * once per axis, then runs a horizontal and a vertical pass over bands of rows on several threads.
 * Rows carry no padding anywhere, so a row is always width * 3 bytes, and the decoders, both
 * passes and the encoder rely on that.
 */
#include "images/pixels.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <thread>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include "images/transport.h"

namespace images {
namespace {

std::string unreadable() {
  return "Could not read the input image. Use a PNG, JPEG or WebP file.";
}
std::string too_large() {
  return "The input image is larger than 64 megapixels.";
}
// The 64-bit parameters keep the product of two 32-bit sides from wrapping. An image exactly at
// the limit passes.
bool over_limit(std::uint64_t width, std::uint64_t height) {
  return width * height > kMaxInputPixels;
}

std::expected<Rgb, std::string> decode_png(std::string_view bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  // Reads only the header, so the size can be checked before any pixel memory is allocated. An
  // exit between this call and png_image_finish_read has to free the image itself.
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return std::unexpected(unreadable());
  if (over_limit(image.width, image.height)) {
    png_image_free(&image);
    return std::unexpected(too_large());
  }
  // Transparent pixels are composed over black, as dropping alpha does.
  image.format = PNG_FORMAT_RGB;
  Rgb out{.width = image.width, .height = image.height};
  // The zero fill matters: with no background given, libpng composes transparent pixels onto what
  // the buffer already holds, and zeros make that black.
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::unexpected(unreadable());
  }
  return out;
}

struct JpegError {
  // Must stay the first member, because jpeg_fail casts the library's pointer to it back to the
  // whole JpegError.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// libjpeg's default handler exits the process, and a replacement must not return to the library,
// so this jumps back into decode_jpeg_into.
[[noreturn]] void jpeg_fail(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

// Plain C state only between setjmp and the end, so a jump skips no destructor.
enum class JpegStatus { Ok, Unreadable, TooLarge };
JpegStatus decode_jpeg_into(std::string_view bytes, std::optional<Size> at_least, Rgb& out) {
  jpeg_decompress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  error.manager.output_message = [](j_common_ptr) {};
  // Zero on the direct call; jpeg_fail returns here with 1. It has to be armed before the library
  // calls that can raise an error.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return JpegStatus::Unreadable;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  if (over_limit(info.image_width, info.image_height)) {
    jpeg_destroy_decompress(&info);
    return JpegStatus::TooLarge;
  }
  info.out_color_space = JCS_RGB;
  // Lets the decoder shrink by 2, 4 or 8 while both sides still cover at_least, which saves work
  // before the final resize. For 4000x3000 and at_least 900x700, halves (2000x1500) and quarters
  // (1000x750) fit but eighths (500x375) don't, so the denominator is 4.
  if (at_least) {
    unsigned denominator = 1;
    while (denominator < 8 && info.image_width / (denominator * 2) >= at_least->width &&
           info.image_height / (denominator * 2) >= at_least->height)
      denominator *= 2;
    info.scale_num = 1;
    info.scale_denom = denominator;
  }
  jpeg_start_decompress(&info);
  // The output size is the scaled one, which may be smaller than the header's size checked above.
  out.width = info.output_width;
  out.height = info.output_height;
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row =
        out.pixels.data() + static_cast<std::size_t>(info.output_scanline) * out.width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return JpegStatus::Ok;
}

std::expected<Rgb, std::string> decode_webp(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  int width = 0, height = 0;
  if (!WebPGetInfo(data, bytes.size(), &width, &height)) return std::unexpected(unreadable());
  if (over_limit(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)))
    return std::unexpected(too_large());
  Rgb out{.width = static_cast<std::uint32_t>(width), .height = static_cast<std::uint32_t>(height)};
  out.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  if (!WebPDecodeRGBInto(data, bytes.size(), out.pixels.data(), out.pixels.size(), width * 3))
    return std::unexpected(unreadable());
  return out;
}

// The taps of one output position: the first source index and its weights.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<float> weights; // `span` per output position
  // The same for every position, so position i starts at weights[i * span]. Slots a position
  // doesn't use stay zero.
  std::uint32_t span = 0;
};

double lanczos3(double x) {
  x = std::abs(x);
  // The formula would divide zero by zero at the centre, where its limit is 1. Between 1 and 2 the
  // result is negative, about -0.135 at 1.5, so weighted sums can leave the byte range.
  if (x < 1e-8) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Both sizes must be at least 1. Shrinking 100 to 50 gives scale 2, support 6 and span 13;
// position 0 has its centre at 1.0, so its window from -5 to 7 is cut to source pixels 0 to 6.
Taps make_taps(std::uint32_t source, std::uint32_t target) {
  const double scale = static_cast<double>(source) / target;
  const double support = 3.0 * std::max(1.0, scale);
  // When shrinking, the kernel widens with the scale so that source pixels between output centres
  // still count; when enlarging it keeps its natural width.
  const double stretch = std::max(1.0, scale);
  Taps taps;
  taps.span = static_cast<std::uint32_t>(std::ceil(support) * 2 + 1);
  taps.first.resize(target);
  taps.weights.assign(static_cast<std::size_t>(target) * taps.span, 0.0f);
  for (std::uint32_t i = 0; i < target; ++i) {
    const double center = (i + 0.5) * scale;
    auto lo = static_cast<std::int64_t>(std::floor(center - support));
    lo = std::clamp<std::int64_t>(lo, 0, source - 1);
    auto hi = static_cast<std::int64_t>(std::ceil(center + support));
    hi = std::min<std::int64_t>({hi, source, lo + taps.span});
    double sum = 0;
    float* w = &taps.weights[static_cast<std::size_t>(i) * taps.span];
    for (std::int64_t j = lo; j < hi; ++j) {
      const double value = lanczos3((j + 0.5 - center) / stretch);
      w[j - lo] = static_cast<float>(value);
      sum += value;
    }
    // Makes the weights sum to 1, also where the image edge cuts the window, so flat areas keep
    // their brightness up to the border.
    if (sum != 0)
      for (std::uint32_t k = 0; k < taps.span; ++k)
        w[k] = static_cast<float>(w[k] / sum);
    taps.first[i] = static_cast<std::uint32_t>(lo);
  }
  return taps;
}

// Runs `work(from, to)` over [0, rows) in a few bands at once.
template <class Work> void split_rows(std::uint32_t rows, Work& work) {
  // hardware_concurrency may report 0, which the clamp raises to 1. With 200 rows and 8 cores the
  // cap is 200 / 64 + 1 = 4 bands of 50 rows, three on new threads and the first on the caller's.
  const std::uint32_t bands = std::clamp<std::uint32_t>(
      std::min(std::thread::hardware_concurrency(), 8u), 1, rows / 64 + 1);
  // The threads join when this vector is destroyed, so all bands are finished on return. Bands run
  // unsynchronized, so work may write only to its own rows.
  std::vector<std::jthread> threads;
  const std::uint32_t per = (rows + bands - 1) / bands;
  for (std::uint32_t from = per; from < rows; from += per)
    threads.emplace_back([&work, from, to = std::min(rows, from + per)] { work(from, to); });
  work(0, std::min(rows, per));
}

std::uint8_t to_byte(float value) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

} // namespace

// at_least affects JPEG only; the other formats decode at full size. Even for JPEG the result may
// be larger than asked, so callers still have to resize.
std::expected<Rgb, std::string> decode_rgb(std::string_view bytes, std::optional<Size> at_least) {
  const std::string type = sniff(bytes, "");
  if (bytes.size() >= 4 && bytes.starts_with("\x89PNG")) return decode_png(bytes);
  if (type == "image/jpeg") {
    Rgb out;
    switch (decode_jpeg_into(bytes, at_least, out)) {
    case JpegStatus::Ok:
      return out;
    case JpegStatus::TooLarge:
      return std::unexpected(too_large());
    case JpegStatus::Unreadable:
      return std::unexpected(unreadable());
    }
  }
  if (type == "image/webp") return decode_webp(bytes);
  return std::unexpected(unreadable());
}

Rgb resize_lanczos3(const Rgb& image, std::uint32_t width, std::uint32_t height) {
  // Horizontal pass into 8-bit rows (the intermediate stays no larger than
  // the source), then the vertical pass; each pass splits its rows over a
  // few threads.
  const Taps across = make_taps(image.width, width);
  const Taps down = make_taps(image.height, height);
  // New width but old height, as only the horizontal pass has run on it.
  std::vector<std::uint8_t> middle(static_cast<std::size_t>(width) * image.height * 3);
  Rgb result{.width = width, .height = height};
  result.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  const std::size_t stride = static_cast<std::size_t>(width) * 3;

  auto horizontal = [&](std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t y = from; y < to; ++y) {
      const std::uint8_t* row = image.pixels.data() + static_cast<std::size_t>(y) * image.width * 3;
      std::uint8_t* out = middle.data() + y * stride;
      for (std::uint32_t x = 0; x < width; ++x) {
        const float* w = &across.weights[static_cast<std::size_t>(x) * across.span];
        const std::uint32_t first = across.first[x];
        // Near the right edge fewer than span pixels remain; the weights left out are zero, so the
        // sum doesn't change.
        const std::uint32_t count = std::min(across.span, image.width - first);
        float r = 0, g = 0, b = 0;
        const std::uint8_t* p = row + static_cast<std::size_t>(first) * 3;
        for (std::uint32_t k = 0; k < count; ++k, p += 3) {
          r += w[k] * p[0];
          g += w[k] * p[1];
          b += w[k] * p[2];
        }
        out[x * 3] = to_byte(r);
        out[x * 3 + 1] = to_byte(g);
        out[x * 3 + 2] = to_byte(b);
      }
    }
  };
  auto vertical = [&](std::uint32_t from, std::uint32_t to) {
    // One row of running sums per band, so threads share no scratch memory. Adding whole source
    // rows in turn reads memory in order instead of jumping down columns.
    std::vector<float> sums(stride);
    for (std::uint32_t y = from; y < to; ++y) {
      const float* w = &down.weights[static_cast<std::size_t>(y) * down.span];
      const std::uint32_t first = down.first[y];
      const std::uint32_t count = std::min(down.span, image.height - first);
      std::fill(sums.begin(), sums.end(), 0.0f);
      for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint8_t* row = middle.data() + (first + k) * stride;
        const float weight = w[k];
        for (std::size_t i = 0; i < stride; ++i)
          sums[i] += weight * row[i];
      }
      std::uint8_t* out = result.pixels.data() + y * stride;
      for (std::size_t i = 0; i < stride; ++i)
        out[i] = to_byte(sums[i]);
    }
  };
  // Must finish before the vertical pass, which reads rows of middle written by other bands.
  split_rows(image.height, horizontal);
  split_rows(height, vertical);
  return result;
}

std::expected<std::string, std::string> encode_png(const Rgb& image) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGB;
  png.flags = PNG_IMAGE_FLAG_FAST; // the PNG only travels to the local server
  png_alloc_size_t size = 0;
  // Measures the encoded size without a buffer. This is a macro that takes the struct itself,
  // unlike the write call below, which takes its address.
  if (!png_image_write_get_memory_size(png, size, 0, image.pixels.data(), 0, nullptr))
    return std::unexpected(std::string(png.message));
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr))
    return std::unexpected(std::string(png.message));
  out.resize(size);
  return out;
}

} // namespace images
