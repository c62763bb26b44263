/*
 * Fetches a web page over http or https and returns it as plain text between two marker lines.
 * `Fetcher::fetch` starts a thread for `fetch_inner` and waits for its result, the time limit or
 * the stop flag. For every request, redirects included, `fetch_inner` checks the URL, resolves the
 * host, checks the addresses and only then downloads. The final body goes through `page_text`,
 * which turns HTML into text, and `framed`, which cuts it to the budget. The compiled patterns are
 * shared by all fetches and are not changed once built; each fetch has its own result slot and
 * abort flag.
 */
#include "agent/web/web_tool.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "net/http.h"
#include "text/text.h"

namespace agent::web_tool {
namespace {

using namespace std::chrono_literals;

// The nine patterns, compiled once on first use.
struct Patterns {
  // The lazy group ends at the first closing tag, and the `s` flag lets a title run over several
  // lines.
  RE2 title{R"((?is)<title[^>]*>(.*?)</title\s*>)", options()};
  RE2 comment{R"((?s)<!--.*?-->)", options()};
  // One pattern for each element removed together with its content. RE2 has no backreferences, so
  // a single pattern could not require the closing name to equal the opening one.
  std::vector<std::unique_ptr<RE2>> drop;
  // Group 1 is a double-quoted address, group 2 a single-quoted one and group 3 the label. A link
  // with an unquoted address does not match; its tags are stripped later and its label stays.
  RE2 anchor{R"re((?is)<a\b[^>]*?\bhref\s*=\s*(?:"([^"]*)"|'([^']*)')[^>]*>(.*?)</a\s*>)re",
             options()};
  RE2 img{R"re((?is)<img\b[^>]*?\balt\s*=\s*(?:"([^"]*)"|'([^']*)')[^>]*>)re", options()};
  RE2 heading{R"((?i)<h([1-6])\b[^>]*>)", options()};
  RE2 block{
      R"((?i)</?(p|div|br|li|ul|ol|tr|table|section|article|header|footer|nav|main|aside|blockquote|pre|h[1-6]|hr|form|dd|dt|dl)\b[^>]*>)",
      options()};
  RE2 tag{R"((?s)<[^>]*>)", options()};
  RE2 entity{R"(&(#x?[0-9a-fA-F]+|[a-zA-Z]+);)", options()};

  Patterns() {
    // The `\b` after the name keeps `head` from matching `<header`, whose content has to stay.
    for (const char* name : {"script", "style", "noscript", "template", "svg", "head"})
      drop.push_back(
          std::make_unique<RE2>(fmt::format(R"((?is)<{0}\b[^>]*>.*?</{0}\s*>)", name), options()));
  }
  static RE2::Options options() {
    RE2::Options o;
    o.set_log_errors(false);
    // 64 MiB for each pattern, which bounds the memory RE2 spends on its compiled program and
    // matching state.
    o.set_max_mem(64 << 20);
    return o;
  }
};

const Patterns& patterns() {
  // A local static is initialised once even when several fetch threads arrive together, and RE2
  // objects can be matched from many threads at once.
  static const Patterns compiled;
  return compiled;
}

// Replaces every match by what `with` makes of its groups.
template <class Fn>
std::string replace_each(std::string_view text, const RE2& re, int groups, Fn with) {
  // Group 0 is the whole match, hence one more entry than the pattern has groups.
  std::vector<re2::StringPiece> group(static_cast<std::size_t>(groups) + 1);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at <= text.size() &&
         re.Match(text, at, text.size(), RE2::UNANCHORED, group.data(), groups + 1)) {
    // The groups point into `text`, so the difference of the pointers is the offset. `text` must
    // stay unchanged until the loop ends, which is why the result is built in a separate string.
    const std::size_t start = static_cast<std::size_t>(group[0].data() - text.data());
    out.append(text.substr(at, start - at));
    out += with(group);
    at = start + group[0].size();
    if (group[0].empty()) { // cannot happen with these patterns; never loop
      if (at < text.size()) out += text[at];
      ++at;
    }
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

std::string remove_all(std::string text, const RE2& re) {
  RE2::GlobalReplace(&text, re, "");
  return text;
}

// Expects a valid code point: the surrogate and upper range checks are made by `entity_text`
// before the call.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // U+00A9 gives 0xC0 | 2 = 0xC2, then 0x80 | 0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Takes the part between `&` and `;`. Nothing is returned for an unknown name or a bad number, and
// the caller then leaves the entity as written.
std::optional<std::string> entity_text(std::string_view body) {
  if (body.starts_with('#')) {
    std::string_view digits = body.substr(1);
    int radix = 10;
    if (digits.starts_with('x')) {
      radix = 16;
      digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
      int d;
      // Setting bit 0x20 folds letters to lower case: `F` becomes `f`, which counts as 15.
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (radix == 16 && ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'))
        d = (c | 0x20) - 'a' + 10;
      else
        return std::nullopt;
      // For `x41` the value goes 4, then 4 * 16 + 1 = 65, the letter A. The check after each digit
      // keeps the value within 32 bits, so the next multiplication cannot overflow 64.
      value = value * radix + d;
      if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    // Values past the last code point and surrogate halves have no valid UTF-8 form.
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    std::string out;
    append_utf8(out, static_cast<char32_t>(value));
    return out;
  }
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"lt", "<"},    {"gt", ">"},        {"amp", "&"},        {"quot", "\""},      {"apos", "'"},
      {"nbsp", " "},  {"copy", "\u00A9"}, {"mdash", "\u2014"}, {"ndash", "\u2013"}, {"lsquo", "'"},
      {"rsquo", "'"}, {"ldquo", "\""},    {"rdquo", "\""},     {"hellip", "\u2026"}};
  // Names are compared with their case, so `&LT;` is not decoded.
  for (const auto& [name, text] : kNames)
    if (body == name) return std::string(text);
  return std::nullopt;
}

// The byte length of the white-space character at `at`, 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t at) {
  // Reads past the end give 0, which matches none of the tests, so a sequence cut off at the end
  // is not taken for white space.
  const auto b = [&](std::size_t i) {
    return at + i < s.size() ? static_cast<unsigned char>(s[at + i]) : 0;
  };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // From here on the tests match UTF-8 sequences: U+0085 and U+00A0, then U+1680, U+2000 to U+200A
  // with U+2028, U+2029 and U+202F, then U+205F and U+3000.
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (c == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

// Lines with their white space collapsed, blank runs as one empty line.
std::string normalise_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool blank_before = false;
  std::string line;
  std::size_t start = 0;
  // The `<=` also handles a last line without a newline. After a final newline it adds one empty
  // line, which writes nothing.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    if (end < text.size() && raw.ends_with('\r')) raw.remove_suffix(1);
    line.clear();
    bool pending_space = false;
    for (std::size_t i = 0; i < raw.size();) {
      if (const std::size_t n = space_at(raw, i)) {
        // A space is only remembered here and written when another character follows, so leading
        // and trailing white space vanish: ` a \t b ` becomes `a b`.
        pending_space = !line.empty();
        i += n;
        continue;
      }
      if (pending_space) line += ' ';
      pending_space = false;
      line += raw[i++];
    }
    if (line.empty()) {
      blank_before = true;
    } else {
      // Blank lines are written late and only between lines with text: `a`, three blank lines and
      // `b` become `a`, one empty line and `b`. Those at the start or end are dropped.
      if (blank_before && !out.empty()) out += '\n';
      blank_before = false;
      out += line;
      out += '\n';
    }
    start = end + 1;
  }
  while (!out.empty() && space_at(out, out.size() - 1)) // ASCII ends only: lines are trimmed
    out.pop_back();
  return out;
}

// A group that took no part in the match has null data and becomes an empty view.
std::string_view piece(const re2::StringPiece& p) {
  return p.data() ? std::string_view(p.data(), p.size()) : std::string_view();
}

// True for an empty string. `fetch_inner` treats a header value that fails this test as missing.
bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c < 0x7F);
  });
}

// Where one request of a fetch goes.
struct Target {
  std::string host_text; // the host as the address writes it
  std::string host;      // without brackets and trailing dots, lower case
  std::uint16_t port = 0;
};

// The addresses a request may connect to; `literal` when the host is one.
struct Addresses {
  std::vector<IpAddr> list;
  bool literal = false;
};

// What one request received; `cut` when the body passed `kMaxBody`.
struct Download {
  net::Head head;
  std::string body;
  bool cut = false;
};

std::expected<Target, std::string>
target_of(const net::Url& url, int request,
          const std::function<bool(const std::string&)>& allowed) {
  if (url.scheme != "http" && url.scheme != "https")
    return std::unexpected(
        fmt::format("only http and https addresses can be fetched, not {}", url.scheme));
  if (!url.username.empty() || !url.password.empty())
    return std::unexpected(std::string("addresses with a username or password are not fetched"));
  Target target{.host_text = url.host.value_or("")};
  // Only redirects are put to `allowed`; request 0 is the address the caller asked for. An empty
  // function lets every redirect host through.
  if (request > 0 && allowed && !allowed(text::ascii_lower(target.host_text)))
    return std::unexpected(
        fmt::format("the page redirected to {}, which this run was not allowed to fetch from",
                    target.host_text));
  std::string host = url.hostname();
  // Drops trailing dots, so that `localhost.` meets the same name tests as `localhost`.
  host.resize(text::ascii_trim_end(host, ".").size());
  target.host = text::ascii_lower(host);
  target.port = url.port.value_or(url.scheme == "http" ? 80 : 443);
  return target;
}

// The host's addresses, refused when it is a local name or any address is blocked.
std::expected<Addresses, std::string> addresses_of(const Fetcher& fetcher, const Target& target) {
  const std::string& host = target.host;
  // A host in brackets counts as a literal even if it does not parse, so it gets an error below
  // and is never looked up as a name.
  Addresses out{.literal = target.host_text.starts_with('[') || IpAddr::parse(host).has_value()};
  if (out.literal) {
    auto address = IpAddr::parse(host);
    if (!address) return std::unexpected(fmt::format("{} did not resolve", target.host_text));
    out.list.push_back(*address);
  } else {
    // The suffixes include their dot: `printer.local` is refused, while `mylocal` is looked up
    // like any other name.
    if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local") ||
        host.ends_with(".internal"))
      return std::unexpected(
          fmt::format("{} is a local or internal name, which is not fetched", host));
    auto resolved = fetcher.resolve(host, target.port);
    if (!resolved)
      return std::unexpected(fmt::format("could not look up {}: {}", host, resolved.error()));
    if (resolved->empty()) return std::unexpected(fmt::format("{} did not resolve", host));
    out.list = std::move(*resolved);
  }
  // One blocked address refuses the whole host, because the download is given the full list and
  // may connect to any entry.
  for (const auto& address : out.list)
    if (fetcher.blocked(address))
      return std::unexpected(fmt::format(
          "{} points at {}, a local or private network address, which is not "
          "fetched",
          target.host_text.starts_with('[') ? fmt::format("[{}]", host) : host, address.text()));
  return out;
}

// One GET to the checked addresses only, its body kept up to `kMaxBody`.
std::expected<void, std::string> download(const Fetcher& fetcher, const net::Url& url,
                                          const Target& target, const Addresses& addresses,
                                          const std::atomic<bool>& abort, Download& got) {
  // Redirects are not followed here, so that `fetch_inner` can check each new address first. The
  // proxy is bypassed because the checks apply to the addresses connected to directly. The extra
  // second lets the waiting `fetch` report its own time limit before the request gives up.
  net::Request req{.method = net::Method::Get,
                   .url = url.href(),
                   .headers = {{"Accept", "text/html,text/plain,application/json;q=0.9,*/*;q=0.1"}},
                   .timeout = fetcher.limit + 1s,
                   .cancel = &abort,
                   .follow_redirects = false,
                   .no_proxy = true,
                   .user_agent = std::string("Corvanthis/0.2.9"),
                   .ca_file = fetcher.ca_file};
  if (!addresses.literal) {
    std::string list;
    // IPv6 addresses go in brackets, since their colons would otherwise mix with the separators of
    // the entry.
    for (const auto& address : addresses.list)
      list += fmt::format("{}{}", list.empty() ? "" : ",",
                          address.v4 ? address.text() : fmt::format("[{}]", address.text()));
    // The entry has the form host:port:address,address. It ties the name to the addresses already
    // checked, so a second lookup cannot give different ones.
    req.resolve.push_back(
        fmt::format("{}:{}:{}", text::ascii_lower(target.host_text), target.port, list));
  }
  // Clears what an earlier redirect response left behind.
  got = Download{};
  req.on_head = [&got](const net::Head& h) {
    got.head = h;
    return true;
  };
  req.on_body = [&got](std::string_view chunk) {
    // Only the part that fits is kept. With a cap of 100, a body of 90 and a chunk of 20, 10 bytes
    // are added and the transfer ends. A body of exactly the cap is not marked as cut.
    if (got.body.size() + chunk.size() > kMaxBody) {
      got.body.append(chunk.substr(0, kMaxBody - got.body.size()));
      got.cut = true;
      return false;
    }
    got.body.append(chunk);
    return true;
  };
  net::Client client;
  auto response = client.send(req);
  // Stopping at the cap also ends the request early, so a missing response counts as success when
  // `cut` is set.
  if (!response && !got.cut) {
    const auto& error = response.error();
    if (error.in_body) return std::unexpected(fmt::format("read failed: {}", error.message));
    return std::unexpected(fmt::format("request failed: {}", error.message));
  }
  return {};
}

// The page as text: HTML made readable, other text as it came; refused when
// the type is neither.
std::expected<std::string, std::string> page_text(std::string body, const std::string& content_type,
                                                  const net::Url& url) {
  std::string decoded = text::valid_utf8(body);
  body.clear();
  // Expects the type in lower case, as `fetch_inner` passes it. The search also accepts
  // `application/xhtml+xml`.
  bool is_html = content_type.find("html") != std::string::npos;
  if (!is_html && content_type.empty()) {
    // Without a type the start of the page decides. 16 bytes are enough, as the longer prefix,
    // `<!doctype html`, has 14.
    const std::string start = text::ascii_lower(text::trim(decoded).substr(0, 16));
    is_html = start.starts_with("<!doctype html") || start.starts_with("<html");
  }
  const bool is_text = content_type.starts_with("text/") ||
                       content_type.find("json") != std::string::npos ||
                       content_type.find("xml") != std::string::npos || content_type.empty();
  if (!is_html && !is_text)
    return std::unexpected(fmt::format("{} is {}, not text; only pages, text and JSON can be read",
                                       url.href(), content_type));
  // Only HTML is shortened here, to limit the work of the patterns; other text is left for
  // `framed` to cut.
  std::string page =
      is_html ? html_to_text(text::prefix_bytes(decoded, kMaxHtml), url) : std::move(decoded);
  // The page cannot close or reopen the frame around it.
  while (page.find(kBegin) != std::string::npos || page.find(kEnd) != std::string::npos) {
    // The outer loop repeats both removals because taking out one marker can join the halves of
    // the other around it. This runs after entities are decoded, so a marker spelled with entities
    // is removed too.
    for (std::size_t at; (at = page.find(kBegin)) != std::string::npos;)
      page.erase(at, kBegin.size());
    for (std::size_t at; (at = page.find(kEnd)) != std::string::npos;)
      page.erase(at, kEnd.size());
  }
  return page;
}

// The framed result, cut to the budget, with a note of what was left out.
std::string framed(std::string page, const net::Url& url, int status,
                   const std::string& content_type, bool cut, std::size_t budget) {
  // A budget of 0 becomes 1, and one above `kMaxChars` is lowered to it.
  const std::size_t limit_chars = std::clamp<std::size_t>(budget, 1, kMaxChars);
  bool truncated = false;
  // Counts characters, not bytes, so the cut does not split a multi-byte character.
  if (text::char_count(page) > limit_chars) {
    page = std::string(text::first_chars(page, limit_chars));
    truncated = true;
  }
  std::vector<std::string> notes;
  if (cut) notes.push_back(fmt::format("the download stopped at {} MB", kMaxBody / (1024 * 1024)));
  if (truncated) notes.push_back(fmt::format("truncated to about {} characters", limit_chars));
  std::string note;
  // Both reasons share one note, joined by a semicolon. It goes after the end marker, outside the
  // page's own text.
  if (!notes.empty()) {
    note = "\n[Note: " + notes[0];
    for (std::size_t i = 1; i < notes.size(); ++i)
      note += "; " + notes[i];
    note += ".]";
  }
  return fmt::format("URL: {}\nStatus: {}\nContent-Type: {}\n\n{}\n{}\n{}{}", url.href(), status,
                     content_type.empty() ? "unknown" : content_type, kBegin, page, kEnd, note);
}

} // namespace

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // `inet_pton` needs a terminated string, which a view does not promise.
  const std::string s(text);
  IpAddr out;
  in_addr v4{};
  // Accepts only four decimal parts. Shortened or hexadecimal forms are therefore not literals;
  // they go to the resolver, and the addresses it returns are checked.
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::memcpy(out.bytes.data(), &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    out.v4 = false;
    std::memcpy(out.bytes.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

std::string IpAddr::text() const {
  char buffer[INET6_ADDRSTRLEN] = {0};
  inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

bool v4_blocked(const std::array<std::uint8_t, 4>& a) {
  // Puts the first octet in the highest bits, so that a prefix can be compared by shifting.
  const std::uint32_t x =
      (std::uint32_t(a[0]) << 24) | (std::uint32_t(a[1]) << 16) | (std::uint32_t(a[2]) << 8) | a[3];
  static constexpr std::pair<std::uint32_t, int> kRanges[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
      {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC0586300, 24}, {0xC0A80000, 16},
      {0xC6120000, 15}, {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 4},  {0xF0000000, 4}};
  // Compares only the leading bits. For 0xAC140105 and the 12-bit entry 0xAC100000, a shift by 20
  // gives 0xAC1 on both sides, a match; 0xAC200000 gives 0xAC2 and passes that entry. Prefixes run
  // from 4 to 24 bits, so the shift stays below 32.
  for (const auto& [net, bits] : kRanges)
    if ((x >> (32 - bits)) == (net >> (32 - bits))) return true;
  return false;
}

bool ip_blocked(const IpAddr& address) {
  if (address.v4)
    return v4_blocked({address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]});
  const auto& b = address.bytes;
  // The range is half open: `zeros(0, 10)` looks at bytes 0 to 9.
  const auto zeros = [&](std::size_t from, std::size_t to) {
    return std::all_of(b.begin() + from, b.begin() + to, [](std::uint8_t v) { return v == 0; });
  };
  // The IPv4 address that the mapped, compatible and NAT64 forms carry in their last four bytes.
  // Those forms are judged by the IPv4 rules, so a blocked address stays blocked when written as
  // IPv6.
  const std::array<std::uint8_t, 4> tail{b[12], b[13], b[14], b[15]};
  if (zeros(0, 16)) return true;                                               // ::
  if (zeros(0, 15) && b[15] == 1) return true;                                 // ::1
  if (zeros(0, 10) && b[10] == 0xFF && b[11] == 0xFF) return v4_blocked(tail); // mapped
  if (zeros(0, 12)) return v4_blocked(tail);                                   // compatible
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && zeros(4, 12))
    return v4_blocked(tail); // NAT64
  // The first three 16-bit groups, for the prefix tests below.
  const std::uint16_t first = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
  const std::uint16_t second = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
  const std::uint16_t third = static_cast<std::uint16_t>((b[4] << 8) | b[5]);
  if (first == 0x0064 && second == 0xFF9B && third == 0x0001) return true; // 64:ff9b:1::/48
  if (first == 0x0100 && zeros(2, 8)) return true;                         // 100::/64
  if (first == 0x2001 && second == 0x0000) return true;                    // Teredo
  if (first == 0x2002) return true;                                        // 6to4
  // The mask keeps the top 7 bits, so 0xFD12 becomes 0xFC00 and matches, as does any group
  // starting with fc or fd.
  if ((first & 0xFE00) == 0xFC00) return true;                             // unique local
  // The top 10 bits: 0xFE80 to 0xFEBF all reduce to 0xFE80.
  if ((first & 0xFFC0) == 0xFE80) return true;                             // link-local
  if ((first & 0xFFC0) == 0xFEC0) return true;                             // site-local
  if ((first & 0xFF00) == 0xFF00) return true;                             // multicast
  return false;
}

std::string decode_entities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  // A single pass, so decoded text is not decoded again: `&amp;lt;` becomes `&lt;`, not `<`. An
  // entity that cannot be decoded is put back whole.
  return replace_each(text, patterns().entity, 1, [](const std::vector<re2::StringPiece>& g) {
    auto decoded = entity_text(piece(g[1]));
    return decoded ? *decoded : std::string(piece(g[0]));
  });
}

std::string html_to_text(std::string_view html, const net::Url& base) {
  const Patterns& p = patterns();
  std::optional<std::string> title;
  re2::StringPiece title_group;
  // Must come before the removals below, since `head` is dropped with the title in it.
  if (RE2::PartialMatch(html, p.title, &title_group)) {
    std::string t(text::trim(remove_all(std::string(piece(title_group)), p.tag)));
    t = decode_entities(t);
    if (!t.empty()) title = std::move(t);
  }
  std::string text = remove_all(std::string(html), p.comment);
  for (const auto& drop : p.drop)
    text = remove_all(std::move(text), *drop);
  // Links, images and headings are rewritten while their tags still exist; the later passes strip
  // whatever tags remain.
  text = replace_each(text, p.anchor, 3, [&](const std::vector<re2::StringPiece>& g) {
    const std::string label(text::trim(remove_all(std::string(piece(g[3])), p.tag)));
    // Null data, not emptiness, tells which quote style matched: `href=""` is a present but empty
    // address. Entities are decoded before parsing so that `&amp;` in a query becomes `&`.
    const std::string target = decode_entities(text::trim(g[1].data() ? piece(g[1]) : piece(g[2])));
    auto joined = net::parse_url(target, &base);
    // A link without a label vanishes. One with another scheme or an address that does not parse
    // keeps only its label.
    if (joined && !label.empty() &&
        (joined->scheme == "http" || joined->scheme == "https" || joined->scheme == "mailto"))
      return fmt::format("{} ({})", label, joined->href());
    return label;
  });
  text = replace_each(text, p.img, 2, [](const std::vector<re2::StringPiece>& g) {
    const std::string_view alt = text::trim(g[1].data() ? piece(g[1]) : piece(g[2]));
    return alt.empty() ? std::string() : fmt::format("[image: {}]", alt);
  });
  text = replace_each(text, p.heading, 1, [](const std::vector<re2::StringPiece>& g) {
    // `<h3>` becomes two newlines and `### `. The pattern admits only the digits 1 to 6. This must
    // run before the block pass, which would turn the opening tag into a plain newline.
    return "\n\n" + std::string(static_cast<std::size_t>(g[1][0] - '0'), '#') + " ";
  });
  // A newline in place of each block tag keeps neighbouring paragraphs and table rows from running
  // together.
  RE2::GlobalReplace(&text, p.block, "\n");
  text = remove_all(std::move(text), p.tag);
  // Entities are decoded after the tags are stripped, so `&lt;b&gt;` stays as the text `<b>`.
  // Lines are tidied last, which also collapses spaces that came from entities.
  text = normalise_lines(decode_entities(text));
  if (title) return fmt::format("Title: {}\n\n{}", *title, text);
  return text;
}

std::expected<std::vector<IpAddr>, std::string> system_resolve(const std::string& host,
                                                               std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, `getaddrinfo` would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(std::string(gai_strerror(rc)));
  // Frees the list on every path. It is set up only after the error check, since a failed lookup
  // gives no list to free.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, &freeaddrinfo);
  std::vector<IpAddr> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    IpAddr address;
    if (a->ai_family == AF_INET) {
      std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr,
                  4);
    } else if (a->ai_family == AF_INET6) {
      address.v4 = false;
      std::memcpy(address.bytes.data(),
                  &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
    } else {
      // Other families are skipped, so the result can be empty; `addresses_of` reports that as
      // unresolved.
      continue;
    }
    out.push_back(address);
  }
  return out;
}

std::expected<std::string, std::string> Fetcher::fetch(std::string_view url, std::size_t budget,
                                                       const std::atomic<bool>* stop) const {
  // The fetch runs on a thread of its own so that a slow lookup cannot hold
  // the caller past the limit; a late result is dropped with the state.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::expected<std::string, std::string>> result;
    std::atomic<bool> abort = false;
  };
  // Held jointly with the thread, which is detached and can outlive this call.
  auto shared = std::make_shared<Shared>();
  // Copies the fetcher and the URL, as the caller's may be gone before the thread ends. `stop` is
  // not handed over for the same reason; the thread sees only the shared `abort`.
  std::thread([shared, self = *this, text = std::string(url), budget] {
    auto result = self.fetch_inner(text, budget, shared->abort);
    std::lock_guard lock(shared->mutex);
    shared->result = std::move(result);
    shared->done.notify_all();
  }).detach();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(shared->mutex);
  while (!shared->result) {
    if (stop && stop->load()) {
      shared->abort = true;
      return std::unexpected(std::string("the fetch was stopped"));
    }
    // Wakes at least every 50 ms to look at `stop`. A timeout before the deadline just loops, and
    // a result that arrives right at the deadline is still returned.
    if (shared->done.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                             50ms)) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline && !shared->result) {
      shared->abort = true;
      return std::unexpected(
          fmt::format("the request took longer than {} seconds",
                      std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
  }
  return std::move(*shared->result);
}

std::expected<std::string, std::string> Fetcher::fetch_inner(std::string_view text,
                                                             std::size_t budget,
                                                             const std::atomic<bool>& abort) const {
  auto parsed = net::parse_url(text);
  if (!parsed) return std::unexpected(fmt::format("not a valid URL: {}", parsed.error()));
  net::Url url = std::move(*parsed);

  Download got;
  // At most six requests: the first and five redirects. A redirect in the answer to request 5 is
  // an error.
  for (int request = 0;; ++request) {
    auto target = target_of(url, request, host_allowed);
    if (!target) return std::unexpected(std::move(target.error()));
    auto addresses = addresses_of(*this, *target);
    if (!addresses) return std::unexpected(std::move(addresses.error()));
    if (auto done = download(*this, url, *target, *addresses, abort, got); !done)
      return std::unexpected(std::move(done.error()));
    const int status = got.head.status;
    if (status < 300 || status > 399) break;
    const auto location = got.head.header("location");
    if (!location || !visible_ascii(*location))
      return std::unexpected(
          fmt::format("HTTP {} from {}: the server sent no page and no address to follow",
                      net::status_text(status), url.href()));
    if (request == 5) return std::unexpected(fmt::format("more than {} redirects", 5));
    // The current URL is the base, so a relative location works. The loop then repeats all checks
    // for the new address.
    auto next = net::parse_url(*location, &url);
    if (!next) return std::unexpected(fmt::format("bad redirect target: {}", next.error()));
    url = std::move(*next);
  }

  std::string content_type;
  if (auto header = got.head.header("content-type"); header && visible_ascii(*header))
    content_type = text::ascii_lower(*header);
  // Redirects have left the loop by now, so this refuses what lies below 200 or from 400 up. The
  // error names the last URL, not the one first asked for.
  if (got.head.status < 200 || got.head.status > 299)
    return std::unexpected(
        fmt::format("HTTP {} from {}", net::status_text(got.head.status), url.href()));
  auto page = page_text(std::move(got.body), content_type, url);
  if (!page) return page;
  return framed(std::move(*page), url, got.head.status, content_type, got.cut, budget);
}

} // namespace agent::web_tool
