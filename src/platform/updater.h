// The updater facility's check and signature verification. The manifest is
// fetched by the caller; installing is not part of this build.
//
// Keys and signatures are Base64 texts of two-line key and signature files:
// a comment line, then the Base64 of a two-letter algorithm tag ("Ed", or "ED"
// for a BLAKE2b-512 prehash), an 8-byte key number and the key (32 bytes) or
// signature (64 bytes). Signature files add a trusted comment line and a
// global signature over the signature and that comment.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::updater {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  bool pre_release = false;
};

// "v0.3.0", "1.2" (1.2.0), "0.3.0-beta.1" (pre-release); nullopt when unreadable.
std::optional<Version> parse_version(std::string_view text);
bool is_newer(const Version& candidate, const Version& running);

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_key_file);

// Verifies `data` against the Base64 signature file text.
std::expected<void, std::string> verify(std::span<const std::uint8_t> data,
                                        std::string_view base64_signature_file,
                                        const PublicKey& key);
// The same for a package read as it arrived: a prehashed signature takes its
// BLAKE2b-512 digest, any other the whole package; each is asked only when
// the signature needs it.
std::expected<void, std::string>
verify_package(const std::function<std::optional<std::array<std::uint8_t, 64>>()>& blake2b,
               const std::function<std::span<const std::uint8_t>()>& data,
               std::string_view base64_signature_file, const PublicKey& key);
// The same with an "Ed" signature's 64 bytes judged by `whole`, for a package
// checked as it streamed (StreamVerifier).
std::expected<void, std::string>
verify_package(const std::function<std::optional<std::array<std::uint8_t, 64>>()>& blake2b,
               const std::function<bool(std::span<const std::uint8_t>)>& whole,
               std::string_view base64_signature_file, const PublicKey& key);

// The signature's trusted comment binds it to one package: its "file:"
// field must be `package_name`, the last segment of the address the feed
// offers, and a version the name holds must be `offered_version`, so that an
// older package cannot be offered again under a newer version. Read from a
// signature `verify_package` accepted.
std::expected<void, std::string> check_signed_name(std::string_view base64_signature_file,
                                                   std::string_view package_name,
                                                   std::string_view offered_version);

// The version a package name holds: the first run of digits and dots bounded
// by the name's ends or other characters, its outer dots left out, with a "v"
// before it and a "-pre-release" after it ("corvanthis-v0.3.0-beta.1" holds
// "v0.3.0-beta.1"); nothing when the name holds no digit.
std::optional<std::string_view> named_version(std::string_view name);

struct Offer {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

// Reads a manifest body and gives the offer for `target` ("linux-x86_64") when
// its version is newer than `running`; nullopt when nothing newer is offered.
std::expected<std::optional<Offer>, std::string>
check(std::string_view manifest_body, std::string_view target, std::string_view running);

// "linux-x86_64" on this build.
std::string_view platform_target();

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<std::string> base64_decode(std::string_view text);

} // namespace platform::updater
