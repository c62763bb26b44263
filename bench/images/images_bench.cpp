// The local img2img input path (a 4096×4096 JPEG decoded, resized to
// 1344×768 with Lanczos, written as an RGB PNG and Base64) beside
// ImageMagick's `convert -filter Lanczos -resize 1344x768! -alpha off` on the
// same file, when `convert` is on the PATH; and the gallery listing of 500
// records over 12 month folders of 300 sidecars. peak_rss_mb is the process's
// peak resident memory after the run, decoded_mb the size of the decoded
// pixels (a JPEG decodes at a reduced scale when the target allows it).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include "images/gallery.h"
#include "images/pixels.h"
#include "images/transport.h"
#include "proc/child.h"
#include "support/bench_scale.h"
#include "support/jpeg.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A smoke run uses a 256-pixel side, which is smaller than the 1344×768 target, so there the
// resize enlarges.
std::uint32_t side() {
  return bench::smoke() ? 256 : 4096;
}

// A photo-like test card: gradients with some detail.
std::string make_jpeg(std::uint32_t size) {
  return support::encode_jpeg(size, size, [size](std::uint32_t y, std::uint8_t* row) {
    for (std::uint32_t x = 0; x < size; ++x) {
      std::uint8_t* p = row + static_cast<std::size_t>(x) * 3;
      // The products fit in 32 bits: at size 4096 the largest is 4095 × 255 = 1,044,225. Column
      // 2048 gives 127.
      p[0] = static_cast<std::uint8_t>(x * 255 / size);
      p[1] = static_cast<std::uint8_t>(y * 255 / size);
      // A checkerboard of 16-pixel squares: the pixel at (0, 0) gets 30 and the one at (16, 0)
      // gets 220.
      p[2] = static_cast<std::uint8_t>(((x / 16) ^ (y / 16)) & 1 ? 220 : 30);
    }
  });
}

// Encoded once and kept, so the cost of making the picture is not part of each iteration.
const std::string& jpeg() {
  static const std::string bytes = make_jpeg(side());
  return bytes;
}

// The same bytes as a file, for the external program. It is written on the first call, and main
// removes it at the end.
const fs::path& jpeg_file() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / fmt::format("corvanthis-bench-{}.jpg", getpid());
    std::FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(jpeg().data(), 1, jpeg().size(), f);
    std::fclose(f);
    return p;
  }();
  return path;
}

// Linux gives ru_maxrss in KiB, so this is MiB. It is a high-water mark for the whole process and
// never falls, so benchmarks that ran earlier count too.
double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_Img2ImgInput(benchmark::State& state) {
  const std::string& bytes = jpeg();
  double decoded_mb = 0;
  for (auto _ : state) {
    // The target size is passed as a hint, so the decoded picture may be smaller than the source.
    // At full scale 4096×4096 RGB would take 48 MiB.
    auto pixels = images::decode_rgb(bytes, images::Size{1344, 768});
    if (!pixels) {
      state.SkipWithError(pixels.error().c_str());
      return;
    }
    // Must be read before the pixels are released below.
    decoded_mb = static_cast<double>(pixels->pixels.size()) / (1024.0 * 1024.0);
    images::Rgb resized = images::resize_lanczos3(*pixels, 1344, 768);
    // Frees the decoded picture before the PNG is encoded, so that the two are not held in memory
    // together.
    pixels = images::Rgb{};
    auto png = images::encode_png(resized);
    std::string text = images::encode_base64(*png);
    benchmark::DoNotOptimize(text);
  }
  state.counters["decoded_mb"] = decoded_mb;
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_Img2ImgInput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImageMagickConvert(benchmark::State& state) {
  // The lookup comes before the loop; without the program this benchmark reports an error and the
  // others still run.
  auto convert = proc::find_program("convert");
  if (!convert) {
    state.SkipWithError("convert is not on the PATH");
    return;
  }
  // The .png ending tells convert the output format. Each iteration overwrites the same file.
  const fs::path out = jpeg_file().string() + ".png";
  for (auto _ : state) {
    auto child = proc::Child::spawn({.program = convert->string(),
                                     .args = {jpeg_file().string(), "-filter", "Lanczos", "-resize",
                                              "1344x768!", "-alpha", "off", out.string()}});
    if (!child) {
      state.SkipWithError(child.error().message.c_str());
      return;
    }
    // Three cases count as failure: the wait itself failed, the child was still running after 120
    // seconds, or it ended without success.
    auto exit = child->wait_for(120s);
    if (!exit || !*exit || !(*exit)->success()) {
      state.SkipWithError("convert failed");
      return;
    }
  }
  fs::remove(out);
}
BENCHMARK(BM_ImageMagickConvert)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListImages(benchmark::State& state) {
  const fs::path data = fs::temp_directory_path() / fmt::format("corvanthis-gallery-{}", getpid());
  // At full size this makes 12 × 300 = 3,600 sidecars, from which the listing asks for 500.
  const int months = 12, per_month = bench::scaled(300);
  for (int m = 1; m <= months; ++m) {
    const fs::path month = data / "images" / fmt::format("2025-{:02}", m);
    fs::create_directories(month);
    for (int i = 0; i < per_month; ++i) {
      // For month 3 and index 75 the id is 20250301-000075-0000004b, and the time below is
      // 00:01:15, so ids and times rise together within a month.
      const std::string id = fmt::format("2025{:02}01-{:06}-{:08x}", m, i, i);
      types::ImageRecord record{
          .id = id,
          .path = (month / (id + ".png")).string(),
          .prompt = "a lighthouse at dusk, oil painting",
          .model = "sdxl",
          .provider_id = "local",
          .provider_name = "Draw",
          .created_at = fmt::format("2025-{:02}-01T00:{:02}:{:02}.000Z", m, i / 60 % 60, i % 60),
          .aspect_ratio = "16:9"};
      std::FILE* f = std::fopen((month / (id + ".json")).c_str(), "wb");
      const std::string text = images::sidecar_text(record);
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
      // The picture is an empty file: it gives the record's path something to point at without the
      // cost of real pixels.
      std::fclose(std::fopen((month / (id + ".png")).c_str(), "wb"));
    }
  }
  for (auto _ : state) {
    auto listed = images::list(data, 500);
    benchmark::DoNotOptimize(listed);
  }
  fs::remove_all(data);
}
BENCHMARK(BM_ListImages)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

// Written out in place of BENCHMARK_MAIN so that the shared JPEG can be deleted after the last
// benchmark that may use it.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove(jpeg_file(), ec);
  return 0;
}
