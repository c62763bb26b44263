// Writes small PDF files for tests and benchmarks: each page holds lines of
// Helvetica text (an empty page holds none; an "image" page only a filled
// rectangle). Header-only.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

namespace support {

struct PdfPage {
  std::vector<std::string> lines; // Latin-1 safe ASCII text
  bool drawing_only = false;      // a filled rectangle and no text
};

inline std::string pdf_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

inline std::string make_pdf(const std::vector<PdfPage>& pages) {
  std::vector<std::string> objects; // object n is objects[n - 1]
  const int n = static_cast<int>(pages.size());
  // 1 catalog, 2 pages, 3 font, then per page: page object, content stream.
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < n; ++i)
    kids += fmt::format("{} 0 R ", 4 + 2 * i);
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, n));
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < n; ++i) {
    objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                                  "/Resources << /Font << /F1 3 0 R >> >> /Contents {} 0 R >>",
                                  5 + 2 * i));
    std::string content;
    const PdfPage& page = pages[static_cast<std::size_t>(i)];
    if (page.drawing_only) {
      content = "0.5 g 72 72 300 300 re f\n";
    } else if (!page.lines.empty()) {
      content = "BT /F1 11 Tf 14 TL 72 740 Td\n";
      for (const std::string& line : page.lines)
        content += fmt::format("({}) Tj T*\n", pdf_escape(line));
      content += "ET\n";
    }
    objects.push_back(
        fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content));
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (std::size_t offset : offsets)
    out += fmt::format("{:010} 00000 n \n", offset);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                     objects.size() + 1, xref);
  return out;
}

} // namespace support
