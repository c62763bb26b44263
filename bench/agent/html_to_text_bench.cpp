// html_to_text over 512,000-byte pages: an ordinary article, and a hostile
// page of thousands of unclosed <script and <a href= openings with
// 10,000-deep nesting. Both should take well under 40 ms, the hostile one
// within twice the ordinary one.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/web/web_tool.h"

namespace {

constexpr std::size_t kSize = 512'000;

std::string clean_page() {
  std::string page = "<html><head><title>An article</title><style>p{}</style></head><body>";
  for (int i = 0; page.size() < kSize - 400; ++i)
    page += fmt::format("<h2>Section {0}</h2><p>Paragraph {0} has <a href=\"/s/{0}\">a link</a>, "
                        "an <img alt=\"figure {0}\" src=\"f.png\"> and &amp; entities &#65;.</p>"
                        "<ul><li>one</li><li>two</li></ul><!-- note {0} -->\n",
                        i);
  page += "</body></html>";
  return page.substr(0, kSize);
}

std::string hostile_page() {
  std::string page;
  for (int i = 0; i < 10'000; ++i)
    page += "<div><span>";
  for (int i = 0; page.size() < kSize; ++i)
    page += (i % 2) ? "<script type=x>var a=" : "<a href=\"/x\">text ";
  return page.substr(0, kSize);
}

void run(benchmark::State& state, const std::string& page) {
  const auto base = *net::parse_url("http://example.com/a/b");
  for (auto _ : state)
    benchmark::DoNotOptimize(agent::web_tool::html_to_text(page, base));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}

void BM_HtmlToTextClean(benchmark::State& state) {
  static const std::string page = clean_page();
  run(state, page);
}
void BM_HtmlToTextHostile(benchmark::State& state) {
  static const std::string page = hostile_page();
  run(state, page);
}

BENCHMARK(BM_HtmlToTextClean)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmlToTextHostile)->Unit(benchmark::kMillisecond);

} // namespace
