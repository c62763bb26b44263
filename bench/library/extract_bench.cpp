// Text extraction and chunking. PDF: 20 generated files of 200 text pages,
// read by the library (its helper process included) and, as the peer, by
// `pdftotext` on the same files in the same run; items_per_second is pages per
// second. Text: 200 MB of .txt and .md files extracted and chunked, and
// chunking alone on one page of 300,000 and of 3,000,000 characters, to show
// that it is linear; bytes_per_second is the input rate. HTML: one 300 MB
// source hashed and extracted as the indexer does, in a fresh copy of this
// program so that its peak resident memory is its own, beside `wc -w` on the
// same file.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "library/chunk.h"
#include "library/extract.h"
#include "library/index.h"
#include "library/pdf.h"
#include "support/bench_scale.h"
#include "support/pdf_writer.h"

// posix_spawnp needs the environment to hand on, and POSIX leaves the declaration of this variable
// to the program.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// At full size one pass over the PDFs covers 20 × 200 = 4,000 pages.
const int kPdfFiles = bench::smoke() ? 1 : 20;
const int kPdfPages = bench::smoke() ? 5 : 200;
const std::size_t kTextBytes = bench::scaled<std::size_t>(200'000'000);
// 200 MB of text is thus split over 100 files.
constexpr std::size_t kTextFileBytes = 2'000'000;

// Prose with sentence ends and line feeds, as documents have.
std::string prose(std::size_t bytes, unsigned seed) {
  static const char* words[] = {"library", "passage", "index",  "search", "vector",     "the",
                                "of",      "and",     "model",  "page",   "report",     "a",
                                "quick",   "summary", "result", "value",  "Anglo-Saxon"};
  std::string out;
  // The loop ends with the first word that reaches the target, so the text can run up to 12 bytes
  // over. The spare 64 bytes avoid a reallocation for that.
  out.reserve(bytes + 64);
  unsigned state = seed;
  int in_line = 0;
  while (out.size() < bytes) {
    // A linear congruential generator: the same seed gives the same text in every run. The word is
    // picked from the upper bits because the low bits of such a generator repeat after a short
    // period.
    state = state * 1103515245u + 12345u;
    out += words[(state >> 16) % std::size(words)];
    // The counter runs on through the whole text: each 11th word ends with a full stop and each
    // 14th with a line feed, so word 154 gets both.
    if (++in_line % 11 == 0) out += ".";
    out += in_line % 14 == 0 ? "\n" : " ";
  }
  return out;
}

// Makes the PDF and text files on disk when constructed and removes the folder when destroyed.
// Paths in pdfs and texts are valid only as long as the object lives.
class Files {
public:
  Files() {
    std::string tmpl = (fs::temp_directory_path() / "corvanthis-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    // The helper's path comes from a build definition and is set before any benchmark extracts a
    // PDF.
    library::extract::pdf::set_helper(CORVANTHIS_PDF_HELPER);
    for (int f = 0; f < kPdfFiles; ++f) {
      std::vector<support::PdfPage> pages(static_cast<std::size_t>(kPdfPages));
      for (int p = 0; p < kPdfPages; ++p) {
        // Seeds differ for each page as long as a file has at most 1,000 pages, so no two pages
        // are generated from the same seed.
        std::string text = prose(2400, static_cast<unsigned>(f * 1000 + p));
        std::size_t start = 0;
        while (start < text.size()) {
          auto eol = text.find('\n', start);
          pages[static_cast<std::size_t>(p)].lines.push_back(text.substr(start, eol - start));
          // The last line may lack a line feed. substr then clips the oversized length to the end
          // of the text, and the break is needed because npos + 1 would wrap to 0 and start the
          // page again.
          if (eol == std::string::npos) break;
          start = eol + 1;
        }
      }
      pdfs.push_back(dir_ / fmt::format("doc{:02}.pdf", f));
      write(pdfs.back(), support::make_pdf(pages));
    }
    for (std::size_t done = 0, i = 0; done < kTextBytes; done += kTextFileBytes, ++i) {
      texts.push_back(dir_ / fmt::format("t{:03}.{}", i, i % 2 ? "md" : "txt"));
      // The last file takes what remains when the total is not a multiple of the file size.
      write(texts.back(),
            prose(std::min(kTextFileBytes, kTextBytes - done), static_cast<unsigned>(i)));
    }
  }
  ~Files() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::vector<fs::path> pdfs, texts;

private:
  static void write(const fs::path& path, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the content is flushed before
    // anyone reads the file.
    std::ofstream(path, std::ios::binary) << content;
  }
  fs::path dir_;
};

// The first caller makes the files; later benchmarks share them, and they are removed at normal
// program exit.
Files& files() {
  static Files f;
  return f;
}

void BM_library_pdf(benchmark::State& state) {
  auto& f = files();
  std::int64_t pages = 0;
  for (auto _ : state)
    for (const auto& pdf : f.pdfs) {
      auto r = library::extract::extract(pdf);
      if (!r) {
        state.SkipWithError(r.error().c_str());
        return;
      }
      // Counts the pages the library returned, not the number generated.
      pages += static_cast<std::int64_t>(r->size());
    }
  state.SetItemsProcessed(pages);
}
BENCHMARK(BM_library_pdf)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: `pdftotext FILE -` per file, output read and dropped.
void BM_pdftotext(benchmark::State& state) {
  auto& f = files();
  std::string program = "pdftotext";
  for (auto _ : state)
    for (const auto& pdf : f.pdfs) {
      int fds[2];
      if (pipe(fds) != 0) std::abort();
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      // In the child, standard output becomes the write end of the pipe, and the read end is
      // closed as it has no use there.
      posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
      posix_spawn_file_actions_addclose(&actions, fds[0]);
      std::string file = pdf.string(), dash = "-";
      char* argv[] = {program.data(), file.data(), dash.data(), nullptr};
      pid_t pid = 0;
      int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
      posix_spawn_file_actions_destroy(&actions);
      // The parent must drop its own write end before reading; while it stays open, read would
      // never report the end of the output.
      close(fds[1]);
      if (rc != 0) {
        close(fds[0]);
        state.SkipWithError("pdftotext is not installed");
        return;
      }
      char buffer[65536];
      // Draining the pipe keeps pdftotext from blocking on a full buffer.
      while (read(fds[0], buffer, sizeof buffer) > 0) {
      }
      close(fds[0]);
      int status = 0;
      // Reaps the child, so finished processes do not pile up over the iterations.
      waitpid(pid, &status, 0);
    }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kPdfFiles * kPdfPages);
}
BENCHMARK(BM_pdftotext)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_extract_and_chunk_text(benchmark::State& state) {
  auto& f = files();
  std::int64_t bytes = 0, chunks = 0;
  for (auto _ : state)
    for (const auto& text : f.texts) {
      auto pages = library::extract::extract(text);
      if (!pages) {
        state.SkipWithError(pages.error().c_str());
        return;
      }
      for (const auto& page : *pages) {
        // The rate is based on the extracted text. Both sums run over all iterations, so the
        // chunks counter grows with the iteration count.
        bytes += static_cast<std::int64_t>(page.text.size());
        chunks += static_cast<std::int64_t>(library::chunk::chunk_page(page).size());
      }
    }
  state.SetBytesProcessed(bytes);
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_extract_and_chunk_text)->Unit(benchmark::kMillisecond)->UseRealTime();

// A page of prose with markup, scripts, comments and entities, repeated.
struct Html {
  // The process id separates this folder from those of other runs. The file is declared after the
  // folder because its path is built from it.
  fs::path dir = fs::temp_directory_path() / fmt::format("corvanthis-bench-html-{}", getpid());
  fs::path file = dir / "big.html";
  std::size_t bytes = 0;
  Html() {
    fs::create_directories(dir);
    const std::size_t target = bench::scaled<std::size_t>(300'000'000);
    std::ofstream out(file, std::ios::binary);
    out << "<html><head><title>t</title><style>p{margin:0}</style></head><body>\n";
    std::string block;
    // About 1 MiB of varied markup is generated once and then written again and again, roughly 286
    // times for 300 MB, which is far cheaper than generating the whole source.
    for (unsigned i = 0; block.size() < (1 << 20); ++i)
      block += fmt::format("<div class=\"c{}\"><p>{}</p><!-- note {} --><script>var x={};"
                           "</script><a href=\"#{}\">link&nbsp;&amp;&#233;</a></div>\n",
                           i, prose(400, i), i, i, i);
    while (bytes < target) {
      out << block;
      // Counts the repeated blocks only; the short head and tail are left out of the byte rate.
      bytes += block.size();
    }
    out << "</body></html>\n";
  }
  ~Html() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Html& html() {
  static Html made;
  return made;
}

// One hash_and_extract in this process: its peak resident memory (kB).
int extract_once(const char* path) {
  auto hashed = library::index::hash_and_extract(path);
  // A source that yields no pages is a failure too; the exit status of 1 tells the parent process.
  if (!hashed || hashed->pages.empty()) return 1;
  std::ifstream status("/proc/self/status");
  long peak_kb = 0;
  // The line holds a label, blanks, a number and a unit. The label is 6 characters long, and stol
  // skips the blanks and stops before the unit.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) peak_kb = std::stol(line.substr(6));
  std::printf("%ld\n", peak_kb);
  return 0;
}

void BM_library_html(benchmark::State& state) {
  auto& source = html();
  long peak_kb = 0;
  for (auto _ : state) {
    // The link is resolved here because inside the shell that popen starts, /proc/self would mean
    // another process. Both paths stand in single quotes, so spaces are fine but a single quote in
    // a path would break the command.
    const std::string command = fmt::format(
        "'{}' --extract '{}'", fs::read_symlink("/proc/self/exe").string(), source.file.string());
    FILE* child = popen(command.c_str(), "r");
    if (!child) std::abort();
    long kb = 0;
    const int read = std::fscanf(child, "%ld", &kb);
    // Both checks are needed: the exit status shows whether the extraction worked, and the count
    // from fscanf whether a number was printed.
    if (pclose(child) != 0 || read != 1) {
      state.SkipWithError("the HTML source was not extracted");
      return;
    }
    // Keeps the highest figure of all iterations.
    peak_kb = std::max(peak_kb, kb);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.bytes));
  state.counters["peak_MiB"] = static_cast<double>(peak_kb) / 1024;
}
BENCHMARK(BM_library_html)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The peer: `wc -w` over the same source.
void BM_wc_w_html(benchmark::State& state) {
  auto& source = html();
  for (auto _ : state) {
    const std::string command = fmt::format("wc -w '{}' >/dev/null", source.file.string());
    // The shell's status is that of wc, so a missing program or an unreadable file ends the
    // benchmark with an error.
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("wc failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.bytes));
}
BENCHMARK(BM_wc_w_html)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_chunk_page(benchmark::State& state) {
  // The page is made once, outside the loop. The words are plain ASCII, so the argument is a size
  // in characters as well as in bytes.
  library::extract::Page page{prose(static_cast<std::size_t>(state.range(0)), 7), std::nullopt};
  for (auto _ : state)
    benchmark::DoNotOptimize(library::chunk::chunk_page(page));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(page.text.size()));
}
BENCHMARK(BM_chunk_page)
    ->Arg(bench::scaled(300'000))
    ->Arg(bench::scaled(3'000'000))
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  // This is the entry for the child that BM_library_html starts. It comes before the benchmark
  // library is set up, so the peak figure is the only thing printed to standard output.
  if (argc == 3 && std::string_view(argv[1]) == "--extract") return extract_once(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
