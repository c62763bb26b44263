// update_install of a 100 MiB package from a loopback fake beside curl
// fetching the same file: the time of each and the growth of this process's
// peak resident memory during the install (verification included).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <fstream>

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

std::size_t pieces() {
  return std::getenv("CORVANTHIS_BENCH_SMOKE") ? 4 : 100;
}

long peak_kb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmHWM:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

struct Package {
  support::FakeServer server;
  signer::Signer key;
  std::string piece = std::string(kPiece, 'u');

  Package() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_blake2b512(), nullptr);
    for (std::size_t i = 0; i < pieces(); ++i)
      EVP_DigestUpdate(ctx, piece.data(), piece.size());
    std::array<unsigned char, 64> digest{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, digest.data(), &n);
    EVP_MD_CTX_free(ctx);
    const std::string signature =
        key.prehashed_signature_file(std::string(digest.begin(), digest.end()));
    server.on_each("GET", "/velmor/latest.json", [this, signature](const support::Received&) {
      return support::Reply::json(
          {{"version", "0.3.0"},
           {"platforms",
            {{"linux-x86_64", {{"url", server.url() + "/pkg"}, {"signature", signature}}}}}});
    });
    server.on_each("GET", "/pkg", [this](const support::Received&) {
      auto reply = support::Reply::text(piece, 200, "application/octet-stream");
      reply.repeat_last(pieces());
      return reply;
    });
    setenv(std::string(platform::updates::kEndpointEnv).c_str(), server.url().c_str(), 1);
    setenv(std::string(platform::updates::kPublicKeyEnv).c_str(), key.public_key_file().c_str(), 1);
  }
};

Package& package() {
  static Package p;
  return p;
}

void BM_UpdateInstall(benchmark::State& state) {
  (void)package();
  support::TempDir dir;
  state::AppState app;
  app.http = std::make_shared<net::Client>();
  const auto target = dir / "corvanthis";
  long grown = 0;
  for (auto _ : state) {
    const long before = peak_kb();
    auto done = platform::updates::install(app, target, [](const types::Json&) {});
    if (!done) state.SkipWithError(done.error().c_str());
    grown = std::max(grown, peak_kb() - before);
  }
  state.counters["peak_growth_MiB"] = static_cast<double>(grown) / 1024;
  state.counters["package_MiB"] = static_cast<double>(pieces() * kPiece) / (1 << 20);
}
BENCHMARK(BM_UpdateInstall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CurlSameFile(benchmark::State& state) {
  auto& p = package();
  for (auto _ : state) {
    auto r =
        support::run_process({"/usr/bin/curl", "-s", "-o", "/dev/null", p.server.url() + "/pkg"},
                             {.timeout = std::chrono::seconds(120)});
    if (r.exit_code != 0) state.SkipWithError("curl failed");
  }
}
BENCHMARK(BM_CurlSameFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
