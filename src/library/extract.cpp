/*
 * Turns one document into plain text pages. extract() picks a reader by the lower-cased extension:
 * PDFs go through pdf::pages, DOCX and ODT entries are unzipped and run through expat callbacks
 * that collect text in an XmlState, HTML and RTF are decoded block by block into a Stripper, and
 * the listed text extensions are read up to a byte cap. Pages from these readers then pass through
 * finish(), which spends one character budget over the whole document and drops blank pages.
 * Failures travel as ready-made sentences in std::expected.
 */
#include "library/extract.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include <expat.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/unistr.h>
#include <utf8.h>
#include <zip.h>

#include "bounded/bounded.h"
#include "library/pdf.h"
#include "library/rtf.h"
#include "library/stream.h"
#include "text/text.h"

namespace library::extract {
namespace {

// Entries are lower case because extract() compares them with the result of extension_of, which is
// lower-cased. Formats with a reader of their own, such as html or rtf, are matched earlier in
// extract() and are not listed.
constexpr std::array<std::string_view, 38> kTextExtensions = {
    "txt", "md",  "markdown", "csv",  "tsv", "json",  "yaml",   "yml", "toml", "xml",
    "tex", "org", "rst",      "log",  "ini", "swift", "py",     "js",  "ts",   "tsx",
    "jsx", "go",  "rs",       "java", "kt",  "c",     "h",      "cpp", "hpp",  "m",
    "rb",  "php", "sh",       "sql",  "css", "scss",  "svelte", "vue"};

// Enough bytes for the character budget in any encoding we decode, plus a
// byte-order mark.
constexpr std::size_t kTextReadCap = 4 * kCharBudget + 4;
// Upper limit on the decompressed bytes kept from one archive entry, so a small archive that
// expands enormously cannot fill memory.
constexpr std::size_t kZipEntryCap = 100'000'000;
// Shared by read_text and SourceDecoder, so both give the same verdict on whether a file is
// binary.
constexpr std::size_t kBinaryProbe = 4096;

struct Patterns {
  RE2 odt{R"((?s)</text:p>|</text:h>|<text:line-break\s*/>|<text:tab\s*/>|<text:s\s*/>)"};
  // RE2 has no backreferences, so the closing tag repeats the list of names instead of referring
  // to the opening one. An element that is never closed does not match and stays in the text.
  RE2 html_drop{
      R"((?is)<!--.*?-->|<(script|style|head|svg|noscript)\b.*?</(script|style|head|svg|noscript)\s*>)"};
  // Matches opening and closing tags alike. The \b after the name keeps <param> or <picture> from
  // being taken for <p>.
  RE2 html_block{
      R"((?i)<\s*/?\s*(p|div|br|li|ul|ol|tr|table|section|article|header|footer|h[1-6]|blockquote|pre)\b[^>]*>)"};
  // A '<' with no '>' anywhere after it does not match and stays as text.
  RE2 strip_tags{R"((?s)<[^>]*>)"};
  // Group 1 is the reference without '&' and ';', so decode_entities sees "#x41", "#65" or "amp".
  // Only a lower-case x introduces a hexadecimal number.
  RE2 entities{R"(&(#x[0-9a-fA-F]+|#[0-9]+|[a-zA-Z]+);)"};
  RE2 tidy{R"(\n{3,})"};
  // The second letter must be lower case: "exam-\nple" is a word split at a line end, while
  // "X-\nRay" keeps its hyphen and its line break.
  RE2 hyphen{R"((\p{L})-\n(\p{Ll}))"};
};

// Initialising a function-local static is thread-safe in C++, so the first callers need no lock of
// their own.
const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// The unchecked append does not validate its input, so callers must pass a code point up to
// 0x10FFFF that is no surrogate. decode_utf16 substitutes U+FFFD and decode_entities tests the
// range before calling.
void append_utf8(std::string& out, char32_t c) {
  utf8::unchecked::append(static_cast<std::uint32_t>(c), std::back_inserter(out));
}

// Reads up to `cap` bytes of a file.
std::expected<std::string, std::string> read_bytes(const std::filesystem::path& path,
                                                   std::size_t cap) {
  auto bytes = bounded::read_head(path, cap);
  if (!bytes) return std::unexpected("Cannot read file: " + bytes.error().reason);
  return std::move(*bytes);
}

// Expects the bytes after the byte-order mark. An odd byte at the end forms no unit and is
// ignored.
std::string decode_utf16(std::string_view bytes, bool little_endian) {
  std::size_t units = bytes.size() / 2;
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t i) -> char16_t {
    auto a = static_cast<unsigned char>(bytes[2 * i]);
    auto b = static_cast<unsigned char>(bytes[2 * i + 1]);
    return static_cast<char16_t>(little_endian ? (a | (b << 8)) : ((a << 8) | b));
  };
  for (std::size_t i = 0; i < units; ++i) {
    char16_t u = unit(i);
    // A valid pair becomes one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600. When the next unit is no low surrogate, control falls through, this unit becomes
    // U+FFFD and the next one is decoded on its own.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      char16_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF)
      append_utf8(out, 0xFFFD);
    else
      append_utf8(out, u);
  }
  return out;
}

// read_text's decoding of a file fed a block at a time: the byte-order mark
// and binary test on the first bytes, then each block decoded up to a point
// where decoding the whole gives the same (before a byte that starts a UTF-8
// sequence; after a UTF-16 unit that is not a high surrogate).
class SourceDecoder {
public:
  std::expected<std::string, std::string> feed(std::string_view bytes, bool last) {
    held_.append(bytes);
    if (mode_ == Mode::Unknown) {
      // An empty result here means that more bytes are wanted, not that the text has ended.
      // Deciding on fewer bytes could miss a zero byte that read_text would see in its probe.
      if (held_.size() < kBinaryProbe && !last) return std::string();
      std::string_view b = held_;
      if (b.starts_with("\xFF\xFE") || b.starts_with("\xFE\xFF")) {
        // The view b points into held_, so the mark has to be read before the erase below shifts
        // the bytes.
        mode_ = b[0] == '\xFF' ? Mode::Little : Mode::Big;
        held_.erase(0, 2);
      } else if (b.substr(0, kBinaryProbe).find('\0') != std::string_view::npos) {
        return std::unexpected(std::string("Looks like a binary file"));
      } else {
        mode_ = Mode::Utf8;
        if (b.starts_with("\xEF\xBB\xBF")) held_.erase(0, 3);
      }
    }
    // Everything before cut is decoded now and the rest waits for the next block. On the last call
    // nothing is held back, so a truncated sequence at the end is still passed to the decoder.
    std::size_t cut = held_.size();
    if (!last && mode_ == Mode::Utf8) {
      // Steps back over continuation bytes (10xxxxxx) to the byte that starts the last sequence.
      // With "ab" followed by E2 82, cut goes from 4 to 3 here and to 2 below, so "ab" is decoded
      // and E2 82 waits for its third byte.
      while (cut > 0 && (static_cast<unsigned char>(held_[cut - 1]) & 0xC0) == 0x80)
        --cut;
      if (cut > 0) --cut; // the sequence's first byte waits too
      // A long run of continuation bytes with no start byte would otherwise be held and rescanned
      // on each call. Past 1 MiB it is released as it stands.
      if (held_.size() - cut > kHeldMax) cut = held_.size();
    } else if (!last) {
      // A unit split between two blocks waits for its other byte.
      cut -= cut % 2;
      if (cut >= 2) {
        // The high byte of the last unit is its second byte in little-endian order and its first
        // in big-endian order. D8 to DB marks a high surrogate, which must wait because its
        // partner may open the next block.
        const auto hi =
            static_cast<unsigned char>(held_[mode_ == Mode::Little ? cut - 1 : cut - 2]);
        if (hi >= 0xD8 && hi <= 0xDB) cut -= 2;
      }
    }
    const std::string_view piece = std::string_view(held_).substr(0, cut);
    std::string text =
        mode_ == Mode::Utf8 ? text::valid_utf8(piece) : decode_utf16(piece, mode_ == Mode::Little);
    // The piece is a view into held_, so the bytes can go only after they have been decoded.
    held_.erase(0, cut);
    return text;
  }

private:
  enum class Mode { Unknown, Utf8, Little, Big };
  static constexpr std::size_t kHeldMax = 1 << 20;
  // Settled once from the first bytes and kept from then on, so a decoder serves a single file.
  Mode mode_ = Mode::Unknown;
  std::string held_;
};

std::string lower_unicode(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  std::string out;
  s.toLower().toUTF8String(out);
  return out;
}

// The replacement may refer to groups as \1 and \2, which fix_pdf_text uses. Taking the text by
// value lets callers move a string in and have it edited in place.
std::string replace_all(std::string text, const RE2& pattern, std::string_view with) {
  RE2::GlobalReplace(&text, pattern, re2::StringPiece(with.data(), with.size()));
  return text;
}

// ---- XML of office documents

constexpr std::string_view kWordNs[] = {
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main",
    "http://purl.oclc.org/ooxml/wordprocessingml/main"};
constexpr std::string_view kOdfTextNs = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
// Given to expat as the joint between namespace and local name. It is not a legal character in XML
// 1.0, so it cannot be mistaken for part of either.
constexpr char kNsSep = '\x01';

// "namespace\x01local" split; names without a namespace have an empty one.
std::pair<std::string_view, std::string_view> split_name(const XML_Char* name) {
  std::string_view full(name);
  auto sep = full.find(kNsSep);
  if (sep == std::string_view::npos) return {{}, full};
  return {full.substr(0, sep), full.substr(sep + 1)};
}

// A document may use either of the two WordprocessingML namespaces, and elements of both are
// treated alike.
bool is_word(std::string_view ns) {
  return std::find(std::begin(kWordNs), std::end(kWordNs), ns) != std::end(kWordNs);
}

struct XmlState {
  std::string out;
  // Open elements as (is ours, local name), for context checks.
  std::vector<std::pair<bool, std::string>> open;
  int text_depth = 0; // DOCX: open w:t elements
  bool odt = false;
};

// Looks at the innermost open element. In docx_start this is the parent, because the new element
// is pushed only after the checks.
bool parent_is(const XmlState& s, std::string_view local) {
  return !s.open.empty() && s.open.back().first && s.open.back().second == local;
}

void XMLCALL docx_start(void* data, const XML_Char* name, const XML_Char**) {
  auto& s = *static_cast<XmlState*>(data);
  auto [ns, local] = split_name(name);
  bool ours = is_word(ns);
  if (ours) {
    if (local == "t")
      ++s.text_depth;
    else if (local == "tab" && parent_is(s, "r"))
      s.out += '\t';
    else if (local == "br" || local == "cr")
      s.out += '\n';
  }
  // Elements of other namespaces are pushed too, so that each end tag pops its own start. The name
  // is copied because expat's buffer is valid only during the callback.
  s.open.emplace_back(ours, std::string(local));
}

// Separators are written when an element closes, after its content. A table cell holding the
// paragraph "A" gives "A\n\t": the paragraph ends first, then the cell.
void XMLCALL docx_end(void* data, const XML_Char* name) {
  auto& s = *static_cast<XmlState*>(data);
  auto [ns, local] = split_name(name);
  if (is_word(ns)) {
    if (local == "t")
      --s.text_depth;
    else if (local == "tc")
      s.out += '\t';
    else if (local == "p")
      s.out += '\n';
  }
  if (!s.open.empty()) s.open.pop_back();
}

// Expat may deliver one run of text in several calls, so the pieces are appended. Text outside
// w:t, such as field instructions or the white space between elements, is left out.
void XMLCALL docx_chars(void* data, const XML_Char* text, int length) {
  auto& s = *static_cast<XmlState*>(data);
  if (s.text_depth > 0) s.out.append(text, static_cast<std::size_t>(length));
}

void XMLCALL odt_start(void* data, const XML_Char* name, const XML_Char**) {
  auto& s = *static_cast<XmlState*>(data);
  auto [ns, local] = split_name(name);
  if (ns == kOdfTextNs) {
    if (local == "line-break")
      s.out += '\n';
    else if (local == "tab")
      s.out += '\t';
    else if (local == "s")
      s.out += ' ';
  }
}

void XMLCALL odt_end(void* data, const XML_Char* name) {
  auto& s = *static_cast<XmlState*>(data);
  auto [ns, local] = split_name(name);
  if (ns == kOdfTextNs && (local == "p" || local == "h")) s.out += '\n';
}

void XMLCALL odt_chars(void* data, const XML_Char* text, int length) {
  static_cast<XmlState*>(data)->out.append(text, static_cast<std::size_t>(length));
}

// `whole` false: the text was cut, so its end is not the document's end and
// what stays open there is no error.
std::expected<std::string, std::string> parse_xml(std::string_view xml, bool odt,
                                                  bool whole = true) {
  // Expat is a C library, so the smart pointer frees the parser on each of the return paths below.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreateNS("UTF-8", kNsSep), &XML_ParserFree);
  if (!parser) return std::unexpected(std::string("out of memory"));
  XmlState state;
  state.odt = odt;
  // The callbacks write through this address, so state has to stay in place until the last
  // XML_Parse call has returned.
  XML_SetUserData(parser.get(), &state);
  if (odt) {
    XML_SetElementHandler(parser.get(), odt_start, odt_end);
    XML_SetCharacterDataHandler(parser.get(), odt_chars);
  } else {
    XML_SetElementHandler(parser.get(), docx_start, docx_end);
    XML_SetCharacterDataHandler(parser.get(), docx_chars);
  }
  // Fed in pieces: expat takes an int length.
  constexpr std::size_t kPiece = 1 << 24;
  std::size_t offset = 0;
  // The body runs once even for empty input, so expat still gets its final call and reports that
  // there is no document. An entry of 100,000,000 bytes takes six calls of at most 16,777,216
  // bytes.
  do {
    std::size_t length = std::min(kPiece, xml.size() - offset);
    // The final flag makes expat check that all elements are closed. Without it, an unfinished end
    // is simply left waiting.
    bool last = whole && offset + length == xml.size();
    if (XML_Parse(parser.get(), xml.data() + offset, static_cast<int>(length), last) ==
        XML_STATUS_ERROR)
      return std::unexpected(fmt::format("{} at line {}",
                                         XML_ErrorString(XML_GetErrorCode(parser.get())),
                                         XML_GetCurrentLineNumber(parser.get())));
    offset += length;
  } while (offset < xml.size());
  return std::move(state.out);
}

std::expected<std::vector<Page>, std::string> single(std::string text) {
  std::vector<Page> pages;
  pages.push_back({std::move(text), std::nullopt});
  return pages;
}

std::expected<std::vector<Page>, std::string> office(const std::filesystem::path& path,
                                                     const std::string& entry, bool odt) {
  auto xml = read_zip_entry(path, entry);
  if (!xml) return std::unexpected(std::move(xml.error()));
  // An entry read up to the cap keeps the text before the cut.
  auto text = parse_xml(*xml, odt, xml->size() < kZipEntryCap);
  if (!text) return std::unexpected(fmt::format("Cannot read {}: {}", entry, text.error()));
  return single(tidy(*text));
}

std::expected<std::vector<Page>, std::string> pdf_pages(const std::filesystem::path& path) {
  auto texts = pdf::pages(path);
  if (!texts) return std::unexpected(std::move(texts.error()));
  std::vector<Page> pages;
  pages.reserve(texts->size());
  // Pages are numbered before finish() drops the blank ones, so the numbers keep matching the PDF:
  // if page 2 is empty, the next page is still 3.
  std::uint32_t number = 0;
  for (std::string& text : *texts)
    pages.push_back({fix_pdf_text(text::valid_utf8(text)), ++number});
  return pages;
}

} // namespace

std::span<const std::string_view> text_extensions() {
  return kTextExtensions;
}

std::string extension_of(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  // A dot at position 0 only hides the file, so ".profile" has no extension, while
  // "archive.tar.gz" yields "gz".
  if (dot == std::string::npos || dot == 0) return {};
  std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!text::is_utf8(ext)) return {};
  return lower_unicode(ext);
}

std::expected<std::string, std::string> read_text(const std::filesystem::path& path,
                                                  std::size_t cap) {
  auto bytes = read_bytes(path, cap);
  if (!bytes) return bytes;
  std::string_view b = *bytes;
  // The UTF-16 marks are tested before the search for zero bytes, because ordinary Latin text in
  // UTF-16 is full of them: "A" is stored as 41 00.
  if (b.size() >= 2 && b[0] == '\xFF' && b[1] == '\xFE') return decode_utf16(b.substr(2), true);
  if (b.size() >= 2 && b[0] == '\xFE' && b[1] == '\xFF') return decode_utf16(b.substr(2), false);
  if (b.substr(0, kBinaryProbe).find('\0') != std::string_view::npos)
    return std::unexpected(std::string("Looks like a binary file"));
  if (b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
  return text::valid_utf8(b);
}

std::expected<std::string, std::string> read_zip_entry(const std::filesystem::path& path,
                                                       const std::string& entry) {
  auto opened = bounded::Reader::open(path, {.cap = bounded::kUnbounded});
  if (!opened) return std::unexpected("Cannot read file: " + opened.error().reason);
  // From here the descriptor belongs to this function. A successful zip_fdopen takes it over, but
  // after a failure it is still open and must be closed by hand.
  const int fd = opened->release();
  int error = 0;
  zip_t* archive = zip_fdopen(fd, ZIP_RDONLY, &error);
  if (!archive) {
    ::close(fd);
    zip_error_t ze;
    zip_error_init_with_code(&ze, error);
    // The message is copied into a string before zip_error_fini releases the memory it may live
    // in.
    std::string cause = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return std::unexpected("Not a valid zip-based document: " + cause);
  }
  // The archive is only read, so it is discarded rather than closed, which also frees it on each
  // return below.
  std::unique_ptr<zip_t, decltype(&zip_discard)> owner(archive, &zip_discard);
  const std::string missing =
      fmt::format("Document is missing {} (damaged or password-protected)", entry);
  // The raw flag compares the stored name byte for byte, without guessing its character encoding.
  zip_int64_t index = zip_name_locate(archive, entry.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::unexpected(missing);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &st) != 0)
    return std::unexpected(missing);
  // The method field means something only when its bit in valid is set. An encrypted entry gets
  // the same sentence as an absent one, which mentions the password.
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    return std::unexpected(missing);
  zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
  if (!file) {
    zip_error_t* ze = zip_get_error(archive);
    int code = zip_error_code_zip(ze);
    // A local header that cannot be read or reached counts as missing.
    if (code == ZIP_ER_SEEK || code == ZIP_ER_READ || code == ZIP_ER_INCONS ||
        code == ZIP_ER_NOPASSWD || code == ZIP_ER_WRONGPASSWD || code == ZIP_ER_ENCRNOTSUPP)
      return std::unexpected(missing);
    return std::unexpected(fmt::format("Cannot read {}: {}", entry, zip_error_strerror(ze)));
  }
  // Declared after owner and therefore destroyed before it, so the entry is closed while its
  // archive still exists.
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> reader(file, &zip_fclose);
  std::string text;
  char buffer[65536];
  while (text.size() < kZipEntryCap) {
    // Each request is limited to the room left under the cap, so text never grows beyond it.
    zip_int64_t n =
        zip_fread(file, buffer, std::min<std::size_t>(sizeof buffer, kZipEntryCap - text.size()));
    if (n < 0)
      return std::unexpected(
          fmt::format("Cannot read {}: {}", entry, zip_error_strerror(zip_file_get_error(file))));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (text.size() >= kZipEntryCap) {
    // A character the cap cut in two is dropped.
    std::size_t start = text.size();
    // Finds the start of the last character and compares its announced length with the bytes
    // present. A text ending in E2 82 has two of three bytes and loses both, while a complete C3
    // A9 stays. Without this, the strict UTF-8 check below would refuse the entire entry.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80)
      --start;
    if (start > 0 && static_cast<unsigned char>(text[start - 1]) >= 0xC0) {
      const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
      const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (text.size() - (start - 1) < need) text.resize(start - 1);
    }
  }
  if (!text::is_utf8(text))
    return std::unexpected(
        fmt::format("Cannot read {}: stream did not contain valid UTF-8", entry));
  return text;
}

std::expected<std::string, std::string> docx_text(std::string_view xml) {
  return parse_xml(xml, false);
}

std::expected<std::string, std::string> odt_text(std::string_view xml) {
  return parse_xml(xml, true);
}

// A space takes the place of the dropped part, so "a<!-- x -->b" becomes "a b" and the words do
// not run together.
std::string drop_hidden(std::string text) {
  return replace_all(std::move(text), patterns().html_drop, " ");
}

// Turns block tags into line breaks while they can still be recognised: "<p>a</p>" becomes
// "\na\n".
std::string break_blocks(std::string text) {
  return replace_all(std::move(text), patterns().html_block, "\n");
}

std::string html_text(std::string_view html) {
  // The order matters. Scripts and styles go while their tags still mark them, and block tags
  // become line breaks before the remaining tags vanish. Entities are decoded after that, so
  // "&lt;b&gt;" ends as the visible text "<b>" instead of being stripped as a tag.
  return tidy(decode_entities(strip_tags(break_blocks(drop_hidden(std::string(html))))));
}

std::expected<std::string, std::string> stripped_text(const std::filesystem::path& path,
                                                      Stripper::Kind kind) {
  auto reader = bounded::Reader::open(path, {.cap = bounded::kUnbounded});
  if (!reader) return std::unexpected("Cannot read file: " + reader.error().reason);
  Stripper stripper(kind, kCharBudget);
  SourceDecoder decoder;
  while (!stripper.full()) {
    auto block = reader->next();
    if (!block) return std::unexpected("Cannot read file: " + block.error().reason);
    // An empty block marks the end of the file. It is still passed on as the last one, so the
    // decoder releases the bytes it held back and the stripper receives them before the loop ends.
    auto text = decoder.feed(*block, block->empty());
    if (!text) return std::unexpected(std::move(text.error()));
    stripper.feed(*text);
    if (block->empty()) break;
  }
  return stripper.finish();
}

std::string strip_tags(std::string_view text) {
  return replace_all(std::string(text), patterns().strip_tags, "");
}

// Makes a single pass and does not look at its own output again, so "&amp;lt;" becomes "&lt;" and
// not "<".
std::string decode_entities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  const RE2& re = patterns().entities;
  std::string out;
  out.reserve(text.size());
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match[2];
  std::size_t pos = 0;
  while (pos < text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, match, 2)) {
    // The match points into text itself, so the pointer difference is its offset.
    std::size_t start = static_cast<std::size_t>(match[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    std::string_view name(match[1].data(), match[1].size());
    std::optional<char32_t> value;
    // Names are compared exactly, so "&AMP;" stays as written. The non-breaking space becomes an
    // ordinary one.
    static constexpr std::pair<std::string_view, char32_t> kNamed[] = {
        {"amp", '&'},      {"lt", '<'},       {"gt", '>'},       {"quot", '"'},
        {"apos", '\''},    {"nbsp", ' '},     {"copy", 0xA9},    {"bull", 0x2022},
        {"ndash", 0x2013}, {"mdash", 0x2014}, {"lsquo", 0x2018}, {"rsquo", 0x2019},
        {"ldquo", 0x201C}, {"rdquo", 0x201D}, {"hellip", 0x2026}};
    if (name.starts_with('#')) {
      bool hex = name.size() > 1 && name[1] == 'x';
      std::string_view digits = name.substr(hex ? 2 : 1);
      std::uint64_t code = 0;
      bool fits = true;
      for (char c : digits) {
        // The pattern admits only digits here, or hexadecimal letters after x. Setting bit 0x20
        // folds the case, so 'F' and 'f' both give 15, and "#x41" gives 4 * 16 + 1 = 65, the
        // letter A.
        unsigned d = c <= '9' ? static_cast<unsigned>(c - '0')
                              : static_cast<unsigned>((c | 0x20) - 'a' + 10);
        code = code * (hex ? 16 : 10) + d;
        // Stopping as soon as the value passes 32 bits keeps the 64-bit product from overflowing,
        // however many digits follow.
        if (code > 0xFFFFFFFFull) {
          fits = false;
          break;
        }
      }
      if (fits && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF))
        value = static_cast<char32_t>(code);
    } else {
      for (auto [n, c] : kNamed)
        if (n == name) value = c;
    }
    // Unknown names and impossible code points such as "&#xD800;" are copied unchanged.
    if (value)
      append_utf8(out, *value);
    else
      out.append(match[0].data(), match[0].size());
    pos = start + match[0].size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string fix_pdf_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // U+00AD is C2 AD in UTF-8.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xAD') {
      ++i;
      continue;
    }
    out += text[i];
  }
  // Soft hyphens are already gone at this point. One left between the letter, the hyphen and the
  // line break would keep the pattern from matching.
  out = replace_all(std::move(out), patterns().hyphen, "\\1\\2");
  return tidy(out);
}

std::string tidy(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    auto eol = text.find('\n', start);
    std::string_view line = text.substr(start, eol == std::string_view::npos ? eol : eol - start);
    // Line ends are trimmed before line breaks are collapsed, so lines of blanks count as empty:
    // "a\n \n \nb" becomes "a\n\n\nb" and then "a\n\nb".
    joined.append(text::trim_end(line));
    if (eol == std::string_view::npos) break;
    joined += '\n';
    start = eol + 1;
  }
  joined = replace_all(std::move(joined), patterns().tidy, "\n\n");
  return std::string(text::trim(joined));
}

std::expected<std::vector<Page>, std::string> finish(std::vector<Page> pages,
                                                     std::string_view ext) {
  std::vector<Page> kept;
  // One budget for all pages together. After a page of 2,000,000 characters, a second one of
  // 1,500,000 is cut to 1,000,000 and later pages are dropped.
  std::size_t budget = kCharBudget;
  for (Page& page : pages) {
    if (budget == 0) break;
    std::size_t chars = 0;
    auto it = page.text.begin();
    while (it != page.text.end() && chars < budget) {
      // Steps over whole code points, so the cut never splits a character. The unchecked iterator
      // does not test for the end inside a sequence and needs valid UTF-8.
      utf8::unchecked::next(it);
      ++chars;
    }
    page.text.erase(it, page.text.end());
    budget -= chars;
    if (!text::trim(page.text).empty()) kept.push_back(std::move(page));
  }
  if (kept.empty())
    return std::unexpected(std::string(
        ext == "pdf" ? "No text found (a scanned PDF? image-only PDFs are not supported)"
                     : "No text found in this file"));
  return kept;
}

std::expected<std::vector<Page>, std::string> extract(const std::filesystem::path& path) {
  std::string ext = extension_of(path);
  std::expected<std::vector<Page>, std::string> pages;
  if (ext == "pdf") {
    pages = pdf_pages(path);
  } else if (ext == "docx") {
    pages = office(path, "word/document.xml", false);
  } else if (ext == "odt") {
    pages = office(path, "content.xml", true);
  } else if (ext == "html" || ext == "htm" || ext == "rtf") {
    auto text = stripped_text(path, ext == "rtf" ? Stripper::Kind::Rtf : Stripper::Kind::Html);
    if (!text) return std::unexpected(std::move(text.error()));
    pages = single(std::move(*text));
  } else if (std::find(kTextExtensions.begin(), kTextExtensions.end(), ext) !=
             kTextExtensions.end()) {
    auto text = read_text(path, kTextReadCap);
    if (!text) return std::unexpected(std::move(text.error()));
    // Plain text and code are not tidied, so their indentation and blank lines survive.
    pages = single(std::move(*text));
  } else {
    return std::unexpected(fmt::format(
        "Unsupported file type (.{}). Supported: PDF, DOCX, ODT, RTF, HTML, Markdown, text and "
        "code.",
        ext));
  }
  if (!pages) return pages;
  return finish(std::move(*pages), ext);
}

} // namespace library::extract
