// PDF pages through a helper program of ours, so that a fault in the PDF
// library ends the helper and not the program. The helper,
// "corvanthis-pdf-pages", is built beside the program's executables and found
// beside the running one.
//
// Its protocol on standard output: for each page "P <n>\n" and n bytes of
// UTF-8 text; on a failure "E <n>\n" and n bytes of the library's description;
// "D\n" when it has finished.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace library::extract::pdf {

inline constexpr std::string_view kHelperName = "corvanthis-pdf-pages";

// The text of each page in page order. Errors: "Could not read this PDF:
// {cause}", or "Could not read this PDF (unsupported or damaged)" when the
// helper dies, cannot start, or is silent for `silence`.
std::expected<std::vector<std::string>, std::string>
pages(const std::filesystem::path& file,
      std::chrono::milliseconds silence = std::chrono::seconds(300));

// Uses `program` in place of the helper beside the running program (tests).
void set_helper(std::filesystem::path program);

} // namespace library::extract::pdf
