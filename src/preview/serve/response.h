// How a preview server shapes its responses: the fixed header set, error
// answers, media types by file name, the single byte range of a Range header,
// and the file list of a folder without index.html. Pure functions, apart
// from `auto_index`, which reads the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/server.h"

namespace preview::serve {

// The status with Content-Type, Content-Length, Cache-Control,
// X-Content-Type-Options, Referrer-Policy, Accept-Ranges and, for HTML, a
// Content-Security-Policy, in that order. No body.
http::Response base(unsigned status, std::string_view content_type, std::uint64_t length);

// A complete error answer: the status's reason phrase (or "error") as plain
// text; with `head`, the same headers and no body.
http::Response fail(unsigned status, bool head);

// The content type by the file name's extension; "application/octet-stream"
// for anything unknown.
std::string_view mime(const std::filesystem::path& path);

// An inclusive byte range of a file.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};
struct Unsatisfiable {
  bool operator==(const Unsatisfiable&) const = default;
};
// No range (the whole file), one range, or unsatisfiable.
using RangeResult = std::variant<std::monostate, ByteRange, Unsatisfiable>;

RangeResult parse_range(std::optional<std::string_view> header, std::uint64_t size);

// The generated list page of `folder`; an unreadable folder lists nothing.
std::string auto_index(const std::filesystem::path& folder);

// "&", "<", ">" and the double quote as character references.
std::string esc(std::string_view text);

} // namespace preview::serve
