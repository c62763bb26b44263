// Text extraction: one document file of a collection to plain text pages,
// chosen by the file's extension. Synchronous and stateless; the patterns are
// compiled once per process and then shared by every thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace library::extract {

struct Page {
  std::string text;
  // Only PDF pages carry a number: their position, counted from 1.
  std::optional<std::uint32_t> page;
};

// The 38 extensions read as plain text.
std::span<const std::string_view> text_extensions();

// The file's lower-cased extension: the part after the last dot of its name,
// empty when the name has no dot, begins with its only dot, or the extension
// is not valid UTF-8.
std::string extension_of(const std::filesystem::path& path);

// The pages of a document, or the one sentence that says why not.
std::expected<std::vector<Page>, std::string> extract(const std::filesystem::path& path);

// The whole file decoded (UTF-16 with a byte-order mark, else UTF-8 with
// invalid sequences replaced); "Looks like a binary file" for a zero byte in
// the first 4096 bytes of a non-UTF-16 file.
// At most `cap` bytes are read.
std::expected<std::string, std::string>
read_text(const std::filesystem::path& path,
          std::size_t cap = std::numeric_limits<std::size_t>::max());
// One entry of a ZIP-based document as UTF-8 text.
std::expected<std::string, std::string> read_zip_entry(const std::filesystem::path& path,
                                                       const std::string& entry);

// The readers of "word/document.xml" and "content.xml", from the entry text.
// The error is the parser's description of malformed XML.
std::expected<std::string, std::string> docx_text(std::string_view xml);
std::expected<std::string, std::string> odt_text(std::string_view xml);
std::string html_text(std::string_view html);

std::string strip_tags(std::string_view text);
std::string decode_entities(std::string_view text);
std::string fix_pdf_text(std::string_view text);
std::string tidy(std::string_view text);

// The final stage of every reader: the character budget, then empty pages
// dropped; `ext` picks the no-text sentence.
std::expected<std::vector<Page>, std::string> finish(std::vector<Page> pages, std::string_view ext);

inline constexpr std::size_t kCharBudget = 3'000'000;

} // namespace library::extract
