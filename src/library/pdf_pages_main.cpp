// corvanthis-pdf-pages FILE: writes the text of each page of a PDF file on
// standard output in the frames of library/pdf.h.
#include <cstdio>
#include <memory>
#include <string>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

namespace {

void frame(char tag, const std::string& body) {
  std::printf("%c %zu\n", tag, body.size());
  std::fwrite(body.data(), 1, body.size(), stdout);
}

void remember(const std::string& message, void* closure) {
  *static_cast<std::string*>(closure) = message;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: corvanthis-pdf-pages FILE\n", stderr);
    return 2;
  }
  std::string last_message;
  poppler::set_debug_error_function(remember, &last_message);
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(argv[1]));
  if (!doc || doc->is_locked()) {
    std::string cause = !last_message.empty() ? last_message
                        : doc                 ? std::string("the document is encrypted")
                                              : std::string("the file could not be opened");
    frame('E', cause);
  } else {
    const int count = doc->pages();
    for (int i = 0; i < count; ++i) {
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) break;
      // Content order keeps line-end hyphens for the library's own joining;
      // the reading-order layout joins them itself, even before a capital.
      auto bytes = page->text(poppler::rectf(), poppler::page::raw_order_layout).to_utf8();
      frame('P', std::string(bytes.begin(), bytes.end()));
      std::fflush(stdout);
    }
  }
  std::fputs("D\n", stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
