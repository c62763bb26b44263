// update_install of 10 and 100 MiB packages from a loopback fake, prehashed
// and signed whole, beside curl writing the same body to a new file and
// fsyncing it: the time of each, and for the install the growth of this
// process's peak resident memory (verification included) beside a 1 MiB
// package's.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "core/state.h"
#include "net/http.h"
#include "platform/updates/updates.h"
#include "signer.h"
#include "store/db.h"
#include "support/fake_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

constexpr std::size_t kPiece = 1 << 20;

bool smoke() {
  return std::getenv("CORVANTHIS_BENCH_SMOKE") != nullptr;
}

// MiB as asked, or a small stand-in for a smoke run.
std::size_t mib(std::int64_t asked) {
  return smoke() ? std::min<std::size_t>(static_cast<std::size_t>(asked), 2)
                 : static_cast<std::size_t>(asked);
}

long status_kb(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == field) {
      status >> value;
      return value;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

// Lowers the peak to the current resident size.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Packages {
  support::FakeServer server;
  signer::Signer key;
  const std::string piece = std::string(kPiece, 'u');
  std::mutex mutex;
  std::map<std::pair<std::size_t, bool>, std::string> signatures;
  std::pair<std::size_t, bool> offered{1, true};

  Packages() {
    server.on_each("GET", "/velmor/latest.json", [this](const support::Received&) {
      std::lock_guard lock(mutex);
      return support::Reply::json(
          {{"version", "0.3.0"},
           {"platforms",
            {{"linux-x86_64",
              {{"url", server.url() + "/pkg/" + std::to_string(offered.first)},
               {"signature", signatures.at(offered)}}}}}});
    });
    for (std::size_t size : {1, 2, 10, 100}) {
      server.on_each("GET", "/pkg/" + std::to_string(size), [this, size](const support::Received&) {
        auto reply = support::Reply::text(piece, 200, "application/octet-stream");
        reply.repeat_last(size);
        return reply;
      });
    }
    setenv(std::string(platform::updates::kEndpointEnv).c_str(), server.url().c_str(), 1);
    setenv(std::string(platform::updates::kPublicKeyEnv).c_str(), key.public_key_file().c_str(), 1);
  }

  // Signs a package before it is offered; the whole-file form holds it once
  // here, before any peak is taken.
  void offer(std::size_t size, bool prehash) {
    std::lock_guard lock(mutex);
    offered = {size, prehash};
    if (signatures.contains(offered)) return;
    if (prehash) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      EVP_DigestInit_ex(ctx, EVP_blake2b512(), nullptr);
      for (std::size_t i = 0; i < size; ++i)
        EVP_DigestUpdate(ctx, piece.data(), piece.size());
      std::array<unsigned char, 64> digest{};
      unsigned int n = 0;
      EVP_DigestFinal_ex(ctx, digest.data(), &n);
      EVP_MD_CTX_free(ctx);
      signatures[offered] = key.prehashed_signature_file(std::string(digest.begin(), digest.end()));
    } else {
      std::string whole;
      whole.reserve(size * kPiece);
      for (std::size_t i = 0; i < size; ++i)
        whole += piece;
      signatures[offered] = key.signature_file(whole, false);
      whole = std::string();
      malloc_trim(0);
    }
  }
};

Packages& packages() {
  static Packages p;
  return p;
}

void BM_UpdateInstall(benchmark::State& state) {
  const std::size_t size = mib(state.range(0));
  const bool prehash = state.range(1) != 0;
  packages().offer(size, prehash);
  support::TempDir dir;
  state::AppState app;
  app.http = std::make_shared<net::Client>();
  const auto target = dir / "corvanthis";
  long grown = 0;
  for (auto _ : state) {
    malloc_trim(0);
    reset_peak();
    const long before = status_kb("VmRSS:");
    auto done = platform::updates::install(app, target, [](const types::Json&) {});
    if (!done) state.SkipWithError(done.error().c_str());
    grown = std::max(grown, status_kb("VmHWM:") - before);
  }
  state.counters["peak_growth_MiB"] = static_cast<double>(grown) / 1024;
  state.counters["package_MiB"] = static_cast<double>(size);
  state.SetLabel(prehash ? "prehashed" : "whole file");
}
// The peer: curl writes the body to a new file, which is then fsynced.
void BM_CurlFsync(benchmark::State& state) {
  const std::size_t size = mib(state.range(0));
  auto& p = packages();
  support::TempDir dir;
  const auto file = dir / "curl.out";
  for (auto _ : state) {
    std::filesystem::remove(file);
    auto r = support::run_process({"/usr/bin/curl", "-s", "-o", file.string(),
                                   p.server.url() + "/pkg/" + std::to_string(size)},
                                  {.timeout = std::chrono::seconds(120)});
    const int fd = ::open(file.c_str(), O_RDONLY);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (r.exit_code != 0 || !synced) state.SkipWithError("curl failed");
  }
  state.counters["package_MiB"] = static_cast<double>(size);
}
// Each size's installs beside their peer, so that a busy disk weighs on both.
template <class Bench> Bench* timed(Bench* b) {
  return b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
}
BENCHMARK(BM_UpdateInstall)->Apply([](auto* b) { timed(b)->Args({1, 1})->Args({1, 0}); });
BENCHMARK(BM_UpdateInstall)->Apply([](auto* b) { timed(b)->Args({10, 1})->Args({10, 0}); });
BENCHMARK(BM_CurlFsync)->Apply([](auto* b) { timed(b)->Arg(10); });
BENCHMARK(BM_UpdateInstall)->Apply([](auto* b) { timed(b)->Args({100, 1})->Args({100, 0}); });
BENCHMARK(BM_CurlFsync)->Apply([](auto* b) { timed(b)->Arg(100); });

} // namespace

BENCHMARK_MAIN();
