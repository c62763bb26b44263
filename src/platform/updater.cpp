/*
 * Decides whether a fetched manifest offers a newer version, and whether the bytes downloaded for
 * it were signed with the expected key. `check` turns the manifest into an offer;
 * `parse_public_key`, one form of `verify_package` and then `check_signed_name` judge the package
 * behind that offer. The order matters, because the name check relies on a comment that only the
 * signature check has proved. No state is shared between calls. OpenSSL supplies the Base64 coding
 * and the cryptography.
 */
#include "platform/updater.h"

#include <charconv>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "text/text.h"
#include "types/json.h"

namespace platform::updater {

namespace {

// Splits a decoded key or signature file into its lines (without "\r").
std::vector<std::string_view> lines(std::string_view text) {
  // The lines are views into `text`, so the decoded file must outlive them. Blank lines inside are
  // kept, since callers pick lines by index; a final newline adds no extra line, so "a\nb\n" gives
  // two.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool ed25519_verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sig,
                    std::span<const std::uint8_t> message) {
  // A key of the wrong length yields no handle. Both owners release their OpenSSL objects on each
  // way out.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 hashes internally, so no digest is named here and the one-shot call below needs the
  // whole message in memory.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> out{};
  unsigned int len = 0;
  // The length is compared too, so that a shorter digest could not pass as 64 bytes with a zero
  // tail.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 ||
      len != out.size())
    return std::nullopt;
  return out;
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

} // namespace

std::optional<Version> parse_version(std::string_view text) {
  // "0.3.0-beta.1" is cut at its dash into the core "0.3.0" and the pre-release flag. The text
  // after the dash is not kept, so "beta.1" and "beta.2" read alike.
  text = text::ascii_trim(text);
  text = text::ascii_trim_start(text, "v");
  Version v;
  std::string_view core = text;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    v.pre_release = true;
  }
  core = core.substr(0, core.find('+'));
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t index = 0;
  while (true) {
    if (index == 3) return std::nullopt;
    auto dot = core.find('.');
    std::string_view part = core.substr(0, dot);
    if (part.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[index]);
    // The number must fill its part, so "3a" fails, as does a value beyond 64 bits.
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    ++index;
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  return v;
}

bool is_newer(const Version& candidate, const Version& running) {
  auto a = std::tie(candidate.major, candidate.minor, candidate.patch);
  auto b = std::tie(running.major, running.minor, running.patch);
  // Parts compare as numbers, so 0.10.0 beats 0.9.9. With equal numbers only a final release beats
  // a pre-release; of two pre-releases neither is newer.
  if (a != b) return a > b;
  return !candidate.pre_release && running.pre_release;
}

std::string base64_encode(std::span<const std::uint8_t> data) {
  // Four characters for each started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // White space goes first, so that wrapped Base64 decodes and the length test counts only real
  // characters.
  std::string clean;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off afterwards: "TQ=="
  // returns 3, two of them are padding, and the single byte "M" remains.
  std::size_t padding = 0;
  if (!clean.empty() && clean.back() == '=') ++padding;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_key_file) {
  auto file = base64_decode(base64_key_file);
  if (!file) return std::unexpected(std::string("The update public key is not valid Base64."));
  auto rows = lines(*file);
  if (rows.size() < 2)
    return std::unexpected(std::string("The update public key has no key line."));
  // The 42 bytes are 2 of tag, 8 of key number and 32 of key, which gives the offsets 2 and 10
  // below. A key carries "Ed" even when its signatures say "ED", since the tag there tells how the
  // message was prepared.
  auto raw = base64_decode(rows[1]);
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
    return std::unexpected(std::string("The update public key is not an Ed25519 key."));
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<void, std::string> verify(std::span<const std::uint8_t> data,
                                        std::string_view base64_signature_file,
                                        const PublicKey& key) {
  // The second callback takes no argument, which selects the overload for a package held in
  // memory.
  return verify_package(
      [&]() -> std::optional<std::array<std::uint8_t, 64>> { return blake2b512(data); },
      [&] { return data; }, base64_signature_file, key);
}

std::expected<void, std::string>
verify_package(const std::function<std::optional<std::array<std::uint8_t, 64>>()>& blake2b,
               const std::function<bool(std::span<const std::uint8_t>)>& whole,
               std::string_view base64_signature_file, const PublicKey& key) {
  // Format, tag and key number are settled before either callback runs, so a malformed or foreign
  // signature costs no hashing of the package.
  auto file = base64_decode(base64_signature_file);
  if (!file) return std::unexpected(std::string("The signature is not valid Base64."));
  auto rows = lines(*file);
  if (rows.size() < 4) return std::unexpected(std::string("The signature file is incomplete."));
  auto raw = base64_decode(rows[1]);
  if (!raw || raw->size() != 74) return std::unexpected(std::string("The signature is malformed."));
  std::string_view tag = std::string_view(*raw).substr(0, 2);
  if (tag != "Ed" && tag != "ED")
    return std::unexpected(fmt::format("Unsupported signature algorithm {}.", tag));
  // A matching key number proves nothing by itself; it only lets a signature from another key be
  // reported as such instead of as a mismatch.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), raw->begin() + 2))
    return std::unexpected(std::string("The signature was made with another key."));
  auto sig = bytes(std::string_view(*raw).substr(10, 64));
  bool ok = false;
  if (tag == "ED") {
    // An empty digest means that hashing failed, and it leaves `ok` false.
    auto digest = blake2b();
    ok = digest && ed25519_verify(key.key, sig, *digest);
  } else {
    ok = whole(sig);
  }
  if (!ok) return std::unexpected(std::string("The signature does not match the update."));

  constexpr std::string_view trusted_prefix = "trusted comment: ";
  if (!rows[2].starts_with(trusted_prefix))
    return std::unexpected(std::string("The signature has no trusted comment."));
  auto global = base64_decode(rows[3]);
  if (!global || global->size() != 64)
    return std::unexpected(std::string("The signature's global signature is malformed."));
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // prefix, in that order. A comment moved here from another signature file therefore fails, which
  // is what lets `check_signed_name` rely on it.
  std::string signed_part(raw->substr(10, 64));
  signed_part += rows[2].substr(trusted_prefix.size());
  if (!ed25519_verify(key.key, bytes(*global), bytes(signed_part)))
    return std::unexpected(std::string("The signature's trusted comment was altered."));
  return {};
}

std::optional<std::string_view> named_version(std::string_view name) {
  const auto digit = [&](std::size_t i) {
    return i < name.size() && name[i] >= '0' && name[i] <= '9';
  };
  const auto alnum = [&](std::size_t i) {
    return digit(i) || (i < name.size() &&
                        ((name[i] >= 'a' && name[i] <= 'z') || (name[i] >= 'A' && name[i] <= 'Z')));
  };
  // A leading dot of the run is a bound, so the run starts at its first digit.
  std::size_t begin = 0;
  while (begin < name.size() && !digit(begin))
    ++begin;
  if (begin == name.size()) return std::nullopt;
  std::size_t end = begin;
  while (digit(end) || (end < name.size() && name[end] == '.'))
    ++end;
  // This needs no bound test, because it stops at the digit at `begin` at the latest. In
  // "corvanthis-0.3.0.tar.gz" the run is "0.3.0." and becomes "0.3.0".
  while (name[end - 1] == '.')
    --end;
  if (begin > 0 && name[begin - 1] == 'v') --begin;
  // The dash counts only when a letter or digit follows, and the step of 2 passes both: "0.3.0-"
  // holds "0.3.0", while "0.3.0-rc.1" is taken whole.
  if (end < name.size() && name[end] == '-' && alnum(end + 1)) {
    end += 2;
    while (alnum(end) || (end < name.size() && (name[end] == '.' || name[end] == '-')))
      ++end;
  }
  return name.substr(begin, end - begin);
}

std::expected<void, std::string> check_signed_name(std::string_view base64_signature_file,
                                                   std::string_view package_name,
                                                   std::string_view offered_version) {
  constexpr std::string_view trusted_prefix = "trusted comment: ";
  auto file = base64_decode(base64_signature_file);
  // A file that does not decode gives no lines and ends in the missing name error below.
  // `signed_name` will point into `file`, which must stay alive until the return.
  auto rows = file ? lines(*file) : std::vector<std::string_view>{};
  std::optional<std::string_view> signed_name;
  if (rows.size() >= 3 && rows[2].starts_with(trusted_prefix)) {
    // Fields separated by tabs: "timestamp:1700000000\tfile:corvanthis-0.3.0".
    std::string_view comment = rows[2].substr(trusted_prefix.size());
    // The first "file:" field wins. Without a further tab the rest becomes empty, which ends the
    // loop.
    while (!signed_name && !comment.empty()) {
      const auto tab = comment.find('\t');
      const std::string_view field = comment.substr(0, tab);
      if (field.starts_with("file:")) signed_name = field.substr(5);
      comment = tab == std::string_view::npos ? std::string_view() : comment.substr(tab + 1);
    }
  }
  if (!signed_name) return std::unexpected(std::string("The signature does not name its file."));
  if (*signed_name != package_name)
    return std::unexpected(
        fmt::format("The package was signed as {}, but the update feed offers {}.", *signed_name,
                    package_name));
  if (auto held = named_version(*signed_name)) {
    const auto named = parse_version(*held);
    const auto offered = parse_version(offered_version);
    // Neither being newer than the other is the test for equality, so "v0.3.0" and "0.3.0" agree
    // although their texts differ. A name without a digit skips this block and rests on the exact
    // match above.
    if (!named || !offered || is_newer(*named, *offered) || is_newer(*offered, *named))
      return std::unexpected(
          fmt::format("The package was signed as {}, which is not version {} that the update "
                      "feed offers.",
                      *signed_name, offered_version));
  }
  return {};
}

// The result is looked up as it stands under "platforms" in the manifest, so it has to match the
// feed's keys.
std::string_view platform_target() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

std::expected<std::optional<Offer>, std::string>
check(std::string_view manifest_body, std::string_view target, std::string_view running) {
  auto parsed = types::parse_lenient(manifest_body);
  if (!parsed)
    return std::unexpected(fmt::format("The update feed is not valid JSON: {}", parsed.error()));
  types::Json& manifest = *parsed;
  if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string())
    return std::unexpected(std::string("The update feed has no version."));
  std::string version = manifest["version"].get<std::string>();
  auto offered = parse_version(version);
  auto current = parse_version(running);
  if (!offered || !current)
    return std::unexpected(
        fmt::format("The update feed has an unreadable version \"{}\".", version));
  // The version is judged before the platform entry, so a feed with nothing newer succeeds even
  // when it lacks this target.
  if (!is_newer(*offered, *current)) return std::optional<Offer>();

  const types::Json* entry = nullptr;
  if (auto it = manifest.find("platforms"); it != manifest.end() && it->is_object()) {
    if (auto e = it->find(std::string(target)); e != it->end() && e->is_object()) entry = &*e;
  }
  if (!entry) return std::unexpected(fmt::format("The update feed offers nothing for {}.", target));
  // A value of another type counts as absent: that leaves the notes or date empty, but makes a
  // missing url or signature an error.
  auto text = [&](const types::Json& obj, const char* key) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto url = text(*entry, "url");
  auto signature = text(*entry, "signature");
  if (!url || !signature || signature->empty())
    return std::unexpected(fmt::format("The update for {} has no signed package.", target));
  return std::optional<Offer>(Offer{.version = version,
                                    .notes = text(manifest, "notes"),
                                    .pub_date = text(manifest, "pub_date"),
                                    .url = *url,
                                    .signature = *signature});
}

std::expected<void, std::string>
verify_package(const std::function<std::optional<std::array<std::uint8_t, 64>>()>& blake2b,
               const std::function<std::span<const std::uint8_t>()>& data,
               std::string_view base64_signature_file, const PublicKey& key) {
  // The lambda must take the signature: that selects the overload above, whereas one without
  // arguments would select this function again and recurse without end. `data` is called only for
  // an "Ed" signature.
  return verify_package(
      blake2b,
      [&](std::span<const std::uint8_t> sig) { return ed25519_verify(key.key, sig, data()); },
      base64_signature_file, key);
}

} // namespace platform::updater
