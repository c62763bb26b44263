// Runs a fuzz target without libFuzzer: the seeds, then random mutations of
// them (fixed seed, a fixed number of runs), so the suite replays the target.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

// Defined by the fuzz target linked with this driver; C linkage makes the names match.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// The seeds start with a byte from 0 to 3, which the edits below leave alone. The first needs an
// explicit length, because a literal starting with a zero would give an empty string.
const std::vector<std::string> kSeeds = {
    std::string("\0", 1) + R"({\rtf1{\fonttbl{\f0 A;}}\uc1\u8217?s \'93q\'94\par{\*\gen x}})",
    "\1<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
    "<w:p><w:r><w:t>a&amp;b</w:t><w:tab/><w:br/></w:r></w:p></w:document>",
    "\2<o xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><text:p>a<text:s/>b"
    "<text:tab/>c<text:line-break/></text:p></o>",
    "\3<html><head><title>t</title></head><body><p>a&nbsp;b&#233;</p><script>x</script>"
    "<!-- c --><div>exam-\nple</div></body></html>",
};

} // namespace

int main(int argc, char** argv) {
  // An argument that is not a number yields 0, and then only the seeds are run.
  long runs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
  std::mt19937 random(12345);
  for (const std::string& seed : kSeeds)
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
  const std::string tokens[] = {"{",     "}",      "\\",       "\\'",  "\\u",      "\\*",
                                "<",     ">",      "</",       "&",    ";",        "&#x",
                                "<w:t>", "</w:t>", "<text:p>", "<!--", "\xF0\x9F", "\n"};
  for (long i = 0; i < runs; ++i) {
    std::string input = kSeeds[random() % kSeeds.size()];
    int edits = 1 + static_cast<int>(random() % 8);
    // Stops once a single byte is left, since the modulus below would then be zero.
    for (int e = 0; e < edits && input.size() > 1; ++e) {
      // For 5 bytes this gives 1 to 4, so the first byte is never the one edited.
      std::size_t at = 1 + random() % (input.size() - 1);
      switch (random() % 4) {
      case 0:
        input[at] = static_cast<char>(random());
        break;
      case 1:
        // A count reaching past the end is cut off there by erase.
        input.erase(at, 1 + random() % 8);
        break;
      case 2:
        input.insert(at, tokens[random() % std::size(tokens)]);
        break;
      default:
        // Repeats up to 31 bytes of the input at another place.
        input.insert(at, input.substr(1 + random() % (input.size() - 1), random() % 32));
        break;
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
  std::printf("%ld runs\n", runs);
  return 0;
}
