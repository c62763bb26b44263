/*
 * Hashes a package as its pieces arrive and settles the signature at the end without holding the
 * package. The constructor picks one of two digests from the signature's tag, update feeds it, and
 * blake2b or whole finishes it, each refusing when the other digest was picked. The ok flag
 * carries a hash failure forward and also marks a finished state as spent.
 */
#include "platform/stream_verify.h"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>
#include <sodium.h>

namespace platform::updater {
namespace {

// The group order L, little-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Compares from the most significant byte, index 31, downwards; the first difference decides. A
// value equal to the order is not below it and gives false.
bool below_order(std::span<const std::uint8_t> s) {
  for (std::size_t i = 32; i-- > 0;)
    if (s[i] != kOrder[i]) return s[i] < kOrder[i];
  return false;
}

// sodium_init returns 0 the first time and 1 when already initialised, so only a negative result
// is a failure. The static runs it once, even with several threads.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

} // namespace

struct StreamVerifier::State {
  bool legacy = false;
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 32> r{};
  crypto_generichash_blake2b_state blake{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha{nullptr, EVP_MD_CTX_free};
  bool ok = true;
};

StreamVerifier::StreamVerifier(std::string_view base64_signature_file, const PublicKey& key)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.key = key.key;
  // The signature line is the file's second; verify_package reads it again.
  if (auto file = base64_decode(base64_signature_file)) {
    std::string_view rest(*file);
    auto nl = rest.find('\n');
    if (nl != std::string_view::npos) {
      rest.remove_prefix(nl + 1);
      rest = rest.substr(0, rest.find('\n'));
      if (rest.ends_with('\r')) rest.remove_suffix(1);
      auto raw = base64_decode(rest);
      // The 74 bytes are a 2-byte tag, an 8-byte key id and a 64-byte signature. R is the
      // signature's first half, hence 32 bytes from offset 10.
      if (raw && raw->size() == 74 && raw->starts_with("Ed")) {
        s.legacy = true;
        std::memcpy(s.r.data(), raw->data() + 10, 32);
      }
    }
  }
  if (s.legacy) {
    s.sha.reset(EVP_MD_CTX_new());
    // Ed25519 hashes R, then the public key, then the message, so both must go in before the first
    // piece.
    s.ok = s.sha && EVP_DigestInit_ex(s.sha.get(), EVP_sha512(), nullptr) == 1 &&
           EVP_DigestUpdate(s.sha.get(), s.r.data(), s.r.size()) == 1 &&
           EVP_DigestUpdate(s.sha.get(), s.key.data(), s.key.size()) == 1;
  } else {
    // A null key of length 0 selects the unkeyed hash; 64 is the digest length in bytes.
    s.ok = sodium_ready() && crypto_generichash_blake2b_init(&s.blake, nullptr, 0, 64) == 0;
  }
}

StreamVerifier::~StreamVerifier() = default;

void StreamVerifier::update(std::span<const std::uint8_t> piece) {
  State& s = *state_;
  if (!s.ok) return;
  s.ok = s.legacy ? EVP_DigestUpdate(s.sha.get(), piece.data(), piece.size()) == 1
                  : crypto_generichash_blake2b_update(&s.blake, piece.data(), piece.size()) == 0;
}

std::optional<std::array<std::uint8_t, 64>> StreamVerifier::blake2b() {
  State& s = *state_;
  std::array<std::uint8_t, 64> digest{};
  if (s.legacy || !s.ok || crypto_generichash_blake2b_final(&s.blake, digest.data(), 64) != 0)
    return std::nullopt;
  // Finalising uses up the hash state, so a second request gets nullopt.
  s.ok = false;
  return digest;
}

bool StreamVerifier::whole(std::span<const std::uint8_t> signature) {
  State& s = *state_;
  std::array<std::uint8_t, 64> hram{};
  unsigned int n = 0;
  // The running hash began with the R read in the constructor. A signature with another R would
  // not belong to that hash and is refused before the digest is finished.
  if (!s.legacy || !s.ok || signature.size() != 64 ||
      !std::equal(s.r.begin(), s.r.end(), signature.begin()) ||
      EVP_DigestFinal_ex(s.sha.get(), hram.data(), &n) != 1 || n != hram.size())
    return false;
  s.ok = false;
  return ed25519_verify_hashed(s.key, signature, hram);
}

bool ed25519_verify_hashed(std::span<const std::uint8_t, 32> key,
                           std::span<const std::uint8_t> signature,
                           std::span<const std::uint8_t, 64> hram) {
  if (signature.size() != 64 || !sodium_ready()) return false;
  const std::uint8_t* r = signature.data();
  const std::uint8_t* s = signature.data() + 32;
  if (!below_order(signature.subspan(32))) return false;
  // A must be a canonical point of the prime-order group; the scalar
  // multiplication below refuses any other.
  std::array<std::uint8_t, 32> k{}, sb{}, ka{}, check{};
  // Reduces the 64-byte hash modulo L to the 32-byte scalar k.
  crypto_core_ed25519_scalar_reduce(k.data(), hram.data());
  // The noclamp forms are needed because S and k are plain scalars; clamping would change their
  // bits and break the equation.
  if (crypto_scalarmult_ed25519_base_noclamp(sb.data(), s) != 0 ||
      crypto_scalarmult_ed25519_noclamp(ka.data(), k.data(), key.data()) != 0 ||
      crypto_core_ed25519_sub(check.data(), sb.data(), ka.data()) != 0)
    return false;
  // Compared as encodings, as OpenSSL does: a non-canonical R never matches.
  return sodium_memcmp(check.data(), r, 32) == 0;
}

} // namespace platform::updater
