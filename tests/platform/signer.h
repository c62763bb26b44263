// An Ed25519 signing key in the updater's key and signature file formats,
// for tests of update verification. Header-only.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "platform/updater.h"

namespace signer {

using namespace platform::updater;

// Copies nothing, so the characters must outlive the span. The temporaries passed below live until
// the end of their full expression, which is long enough for base64_encode.
inline std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A signing key in the two-line key and signature file formats.
class Signer {
public:
  // Each Signer makes a fresh key, so a signature verifies only against the public key file of the
  // same object. Key generation allocates the key because key_ starts as null.
  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~Signer() { EVP_PKEY_free(key_); }

  std::string public_key_file() const {
    std::array<std::uint8_t, 32> pk{};
    std::size_t len = pk.size();
    EVP_PKEY_get_raw_public_key(key_, pk.data(), &len);
    // 2 bytes of tag, 8 of id and 32 of key make 42 bytes, or 56 characters of base64. The
    // finished two-line text is then encoded once more as a whole.
    std::string raw = "Ed" + std::string(id_, 8) + std::string(pk.begin(), pk.end());
    return base64_encode(
        bytes("untrusted comment: minisign public key\n" + base64_encode(bytes(raw)) + "\n"));
  }

  std::string signature_file(std::string_view data, bool prehash,
                             std::string comment = "timestamp:1") const {
    // Without prehash the data itself is signed; otherwise its 64-byte digest is signed in its
    // place, and the tag tells the two apart.
    if (!prehash) return signature_of(data, "Ed", comment);
    std::array<std::uint8_t, 64> digest{};
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_blake2b512(), nullptr);
    return prehashed_signature_file(std::string(digest.begin(), digest.end()), comment);
  }

  // A prehashed ("ED") signature from the BLAKE2b-512 digest of the data, for
  // packages too large to hold.
  std::string prehashed_signature_file(const std::string& digest,
                                       std::string comment = "timestamp:1") const {
    // The digest is passed as raw bytes, not as hex, just as signature_file hands it over.
    return signature_of(digest, "ED", comment);
  }

private:
  std::string signature_of(std::string_view message, std::string_view tag,
                           const std::string& comment) const {
    std::string sig = sign(message);
    std::string raw = std::string(tag) + std::string(id_, 8) + sig;
    // The second signature covers the 64 bytes of the first followed by the comment, so changing
    // either one invalidates it.
    std::string global = sign(sig + comment);
    return base64_encode(bytes("untrusted comment: signature\n" + base64_encode(bytes(raw)) +
                               "\ntrusted comment: " + comment + "\n" +
                               base64_encode(bytes(global)) + "\n"));
  }

  std::string sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 takes no separate digest, hence the null type, and signs the whole message in one
    // call rather than in pieces.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }

  EVP_PKEY* key_ = nullptr;
  // Eight fixed bytes shared by all Signers and written to both files, so two Signers' files
  // differ in key and signatures but not in id.
  const char* id_ = "\x01\x02\x03\x04\x05\x06\x07\x08";
};

} // namespace signer
