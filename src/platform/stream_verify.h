// An update package's signature check made in one pass as the package
// streams by: the BLAKE2b-512 digest for a prehashed ("ED") signature, and
// for one over the whole package ("Ed") SHA-512 over R ‖ A ‖ package, whose
// equation is finished without the package. `verify_package` still reads the
// signature file and checks its trusted comment:
//
//   StreamVerifier v(signature, key);
//   for each piece: v.update(piece);
//   verify_package([&] { return v.blake2b(); },
//                  [&](auto sig) { return v.whole(sig); }, signature, key);
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/updater.h"

namespace platform::updater {

class StreamVerifier {
public:
  // Reads the signature's algorithm tag and, for "Ed", its R; a signature
  // file it cannot read is hashed as prehashed and left to verify_package.
  StreamVerifier(std::string_view base64_signature_file, const PublicKey& key);
  ~StreamVerifier();
  StreamVerifier(const StreamVerifier&) = delete;
  StreamVerifier& operator=(const StreamVerifier&) = delete;

  void update(std::span<const std::uint8_t> piece);
  // Each may be asked once, after the last piece.
  std::optional<std::array<std::uint8_t, 64>> blake2b();
  bool whole(std::span<const std::uint8_t> signature);

private:
  struct State;
  std::unique_ptr<State> state_;
};

// RFC 8032's check of an Ed25519 signature whose SHA-512(R ‖ A ‖ message) is
// `hram`, with OpenSSL's verdicts: S must be below L and [S]B - [k]A must
// encode as R byte for byte.
bool ed25519_verify_hashed(std::span<const std::uint8_t, 32> key,
                           std::span<const std::uint8_t> signature,
                           std::span<const std::uint8_t, 64> hram);

} // namespace platform::updater
