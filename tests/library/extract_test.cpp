/*
 * Writes small documents into a temporary folder, extracts them and compares text, page numbers
 * and exact error messages. Most cases enter through extract(), which picks a reader by extension;
 * the clean-up steps, such as finish(), tidy() and fix_pdf_text(), are also called directly. PDFs
 * are read by a separate helper program whose path is shared state. The fixture therefore sets
 * that path before each of its tests, and a test may swap in a script without restoring it.
 */
#include "library/extract.h"
#include "library/pdf.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utf8.h>

#include "fixtures.h"
#include "support/pdf_writer.h"
#include "support/temp_dir.h"

namespace {

namespace ex = library::extract;
using support::write_file;

const std::string kUnsupported =
    "Unsupported file type (.{}). Supported: PDF, DOCX, ODT, RTF, HTML, Markdown, text and code.";

// Fills the "{}" of the message: "gz" gives "(.gz)", and an empty extension gives "(.)".
std::string unsupported(const std::string& ext) {
  std::string s = kUnsupported;
  s.replace(s.find("{}"), 2, ext);
  return s;
}

// Counts code points, not bytes: "é" is 1 here and 2 in size(). utf8::distance throws on invalid
// UTF-8, so the text must be valid.
std::size_t chars(const std::string& text) {
  return utf8::distance(text.begin(), text.end());
}

class Extract : public ::testing::Test {
protected:
  // Also undoes a set_helper() call made by an earlier test in the same process.
  void SetUp() override { fixtures::use_built_pdf_helper(); }
  std::filesystem::path file(const std::string& name, const std::string& content) {
    auto path = dir / name;
    write_file(path, content);
    return path;
  }
  support::TempDir dir{"corvanthis-extract"};
};

TEST_F(Extract, ChoosesTheReaderByTheLowerCasedExtension) {
  // ".MD" is read as Markdown. A text file comes back as a single page without a page number.
  auto md = ex::extract(file("Notes.MD", "# Title\r\n\n\nbody  \n"));
  ASSERT_TRUE(md) << md.error();
  ASSERT_EQ(md->size(), 1u);
  EXPECT_EQ((*md)[0].text, "# Title\r\n\n\nbody  \n"); // text files are not tidied
  EXPECT_FALSE((*md)[0].page);

  struct Case {
    std::string name, error;
  };
  // A leading dot starts no extension, only the part after the last dot counts, and the message
  // shows it in lower case.
  for (const Case& c : std::vector<Case>{{".bashrc", unsupported("")},
                                         {"Makefile", unsupported("")},
                                         {"archive.tar.gz", unsupported("gz")},
                                         {"photo.JPEG", unsupported("jpeg")}}) {
    auto r = ex::extract(file(c.name, "x"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // Lower-casing reaches beyond ASCII (Ü becomes ü), and a dot in a folder's name is not taken for
  // an extension.
  EXPECT_EQ(ex::extension_of("dir.d/ÄRGER.ÜX"), "üx");
  EXPECT_EQ(ex::extension_of("dir.d/noext"), "");
  auto missing = ex::extract(dir / "gone.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Cannot read file: No such file or directory");
}

TEST_F(Extract, DecodesTextFiles) {
  // A zero as the fifth byte marks the file as binary, while one at offset 4500 passes as text and
  // is kept. It is appended as a char because a literal would end at it.
  std::string fifth_zero = "abcd";
  fifth_zero += '\0';
  fifth_zero += "efgh";
  std::string late_zero(5000, 'a');
  late_zero[4500] = '\0';
  // "hi", U+1F600, an unpaired surrogate, then an odd byte.
  const std::string utf16("\xFF\xFEh\0i\0\x3D\xD8\x00\xDE\x00\xD8!", 13);
  // The length is passed because of the zero bytes inside: a 2-byte mark and two 2-byte letters
  // make 6.
  std::string utf16be = std::string("\xFE\xFF\0h\0i", 6);
  struct Case {
    // A case sets either the text or the error; the loop checks the error if there is one.
    std::string content;
    std::optional<std::string> text, error;
  };
  // Byte order marks choose the decoding and are dropped. Invalid input turns into U+FFFD and does
  // not fail the file: the unpaired surrogate and the odd last byte of the UTF-16 case give one
  // between them. A file of blanks alone is an error.
  for (const Case& c : std::vector<Case>{
           {fifth_zero, {}, "Looks like a binary file"},
           {late_zero,
            late_zero.substr(0, 4500) + std::string(1, '\0') + late_zero.substr(4501),
            {}},
           {utf16, "hi\U0001F600\uFFFD", {}},
           {utf16be, "hi", {}},
           {"\xEF\xBB\xBFok \xFF", "ok \uFFFD", {}},
           {"  \n\n \t\n", {}, "No text found in this file"},
       }) {
    auto r = ex::extract(file("t.txt", c.content));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ((*r)[0].text, *c.text);
    }
  }
}

// The budget is 3,000,000 characters for a whole document, not for a page and not in bytes.
TEST_F(Extract, SpendsTheCharacterBudget) {
  std::string big;
  // Builds 1,750,000 two-byte and 1,750,000 one-byte characters: 3,500,000 characters in 5,250,000
  // bytes. A limit counted in bytes would give a different length.
  for (int i = 0; i < 3'500'000 / 2; ++i)
    big += "é";
  big += std::string(3'500'000 - 3'500'000 / 2, 'a');
  auto r = ex::extract(file("big.log", big));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(chars((*r)[0].text), 3'000'000u);

  // The first page spends 2,000,000 and the blank one 3, which leaves 999,997 for the third and
  // nothing for "late". The blank page is not returned, yet the third keeps its number.
  std::vector<ex::Page> pages{
      {std::string(2'000'000, 'a'), 1}, {"   ", 2}, {std::string(2'000'000, 'b'), 3}, {"late", 4}};
  auto finished = ex::finish(pages, "pdf");
  ASSERT_TRUE(finished);
  ASSERT_EQ(finished->size(), 2u);
  EXPECT_EQ((*finished)[1].page, 3u);
  EXPECT_EQ((*finished)[1].text.size(), 999'997u); // the blank page spent 3
  auto none = ex::finish({{" \n", 1}}, "pdf");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No text found (a scanned PDF? image-only PDFs are not supported)");
}

TEST(ExtractText, HtmlEntitiesAndTidy) {
  struct Case {
    std::string html, text;
  };
  // Entities are decoded once, so "&amp;lt;" ends as "&lt;". Unknown names, surrogates and numbers
  // above U+10FFFF stay as written. Script, style, head and comments vanish with their content,
  // and at most one blank line is left between blocks.
  for (const Case& c : std::vector<Case>{
           {"a<br>b", "a\nb"},
           {"<script>x</script>y", "y"},
           {"<STYLE type=x>p{}</style >kept<!-- gone -->", "kept"},
           {"<head><title>t</title></head><p>one</p><p>two</p>", "one\n\ntwo"},
           {"&amp;lt; &AMP; &foo; &#xD800; x&nbsp;y &#233;&#x2014;&hellip;",
            "&lt; &AMP; &foo; &#xD800; x y é—…"},
           {"&#99999999999;&#x110000;", "&#99999999999;&#x110000;"},
           {"<div>a</div>\n\n\n\n<div>b</div>  ", "a\n\nb"},
       })
    EXPECT_EQ(ex::html_text(c.html), c.text) << c.html;
  // Line ends become "\n", blanks at line ends go, and a run of empty lines shrinks to one.
  EXPECT_EQ(ex::tidy("  a \r\nb\t\n\n\n\nc  \n"), "a\nb\n\nc");
  // A hyphen at a line end is removed only before a lower-case letter, so "Anglo-" before "Saxon"
  // keeps both hyphen and break. Soft hyphens are dropped.
  EXPECT_EQ(ex::fix_pdf_text("exam-\nple Anglo-\nSaxon co\u00ADop"), "example Anglo-\nSaxon coop");
  // The lower-case test must also hold for letters outside ASCII.
  EXPECT_EQ(ex::fix_pdf_text("été-\néa"), "étééa");
}

TEST_F(Extract, ReadsDocxAndOdt) {
  // The w:tab inside w:tabs defines a tab stop and must give no character, unlike the one in the
  // run. Field instructions and deleted text are left out, and the second table cell is set off by
  // a tab.
  fixtures::write_zip(
      dir / "a.docx",
      {{"word/document.xml",
        fixtures::docx_xml(
            R"(<w:p><w:pPr><w:tabs><w:tab w:val="left" w:pos="720"/></w:tabs></w:pPr>)"
            R"(<w:r><w:t>Hello</w:t><w:tab/><w:t xml:space="preserve"> A&amp;B</w:t></w:r>)"
            R"(<w:r><w:instrText>PAGE</w:instrText><w:delText>old</w:delText><w:br/><w:t>next</w:t></w:r></w:p>)"
            R"(<w:tbl><w:tr><w:tc><w:p><w:r><w:t>c1</w:t></w:r></w:p></w:tc>)"
            R"(<w:tc><w:p><w:r><w:t>c2</w:t></w:r></w:p></w:tc></w:tr></w:tbl>)")}});
  auto docx = ex::extract(dir / "a.docx");
  ASSERT_TRUE(docx) << docx.error();
  EXPECT_EQ((*docx)[0].text, "Hello\t A&B\nnext\nc1\n\tc2");

  // A text:s gives one space even with a count of 3, and "<text:tab />" works like "<text:tab/>".
  fixtures::write_zip(
      dir / "a.odt",
      {{"content.xml",
        fixtures::odt_xml(R"(<text:h>Title</text:h><text:p>a<text:tab/>b</text:p>)"
                          R"(<text:p>a<text:s/>b<text:s text:c="3"/>c<text:tab />d</text:p>)"
                          R"(<text:p>x<text:line-break/>y &lt;z&gt;</text:p>)")}});
  auto odt = ex::extract(dir / "a.odt");
  ASSERT_TRUE(odt) << odt.error();
  EXPECT_EQ((*odt)[0].text, "Title\na\tb\na b c\td\nx\ny <z>");

  // Read by namespace, whatever the prefix: a writer's own prefixes and
  // elements of other namespaces change nothing.
  fixtures::write_zip(
      dir / "b.odt",
      {{"content.xml",
        R"(<?xml version="1.0" encoding="UTF-8"?>)"
        R"(<o:document-content xmlns:o="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
        R"(xmlns:t="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:text="urn:x:other">)"
        R"(<o:body><o:text><t:p>for<t:s/>obj<text:s/>in<t:tab/>bucket</t:p><t:p>b</t:p>)"
        R"(</o:text></o:body></o:document-content>)"}});
  // Here "text" is bound to another namespace, so its s element adds nothing and "obj" and "in"
  // join, while t:s between "for" and "obj" gives a space.
  auto prefixed = ex::extract(dir / "b.odt");
  ASSERT_TRUE(prefixed) << prefixed.error();
  EXPECT_EQ((*prefixed)[0].text, "for objin\tbucket\nb");
}

TEST_F(Extract, ADocxPastTheEntryCapKeepsTheTextBeforeTheCut) {
  // 100.5 MB of paragraphs, whose end the 100,000,000-byte read never sees.
  const std::string words = "Über " + std::string(4000, 'x');
  // A paragraph takes 4,039 bytes: 4,006 of text, as Ü needs two, and 33 of tags.
  const std::string paragraph = "<w:p><w:r><w:t>" + words + "</w:t></w:r></w:p>";
  std::string body;
  // The loop overshoots its limit by less than one paragraph, so this reservation holds the whole
  // body without regrowing.
  body.reserve(100'500'000 + paragraph.size());
  while (body.size() < 100'500'000)
    body += paragraph;
  fixtures::write_zip(dir / "big.docx", {{.name = "word/document.xml",
                                          .content = fixtures::docx_xml(body),
                                          .encrypt = false,
                                          .stored = true}});
  body = {};
  auto docx = ex::extract(dir / "big.docx");
  ASSERT_TRUE(docx) << docx.error();
  ASSERT_FALSE(docx->empty());
  // The closing tags lie beyond the cut, so an unfinished document must count as readable and not
  // as bad XML.
  EXPECT_TRUE((*docx)[0].text.starts_with(words + "\n" + words + "\n"))
      << (*docx)[0].text.substr(0, 40);
}

TEST_F(Extract, ZipFailures) {
  write_file(dir / "plain.docx", "not a zip");
  fixtures::write_zip(dir / "other.docx", {{"word/other.xml", "<x/>"}});
  fixtures::write_zip(dir / "bad.odt", {{"content.xml", "<a><b></a>"}});
  fixtures::write_zip(dir / "latin.odt", {{"content.xml", "<a>\xE9</a>"}});
  struct Case {
    std::string name, error;
  };
  // One case for each stage: opening the archive, finding the entry, parsing its XML and checking
  // its encoding. The byte E9 alone is not valid UTF-8.
  for (const Case& c : std::vector<Case>{
           {"plain.docx", "Not a valid zip-based document: Not a zip archive"},
           {"other.docx", "Document is missing word/document.xml (damaged or password-protected)"},
           {"bad.odt", "Cannot read content.xml: mismatched tag at line 1"},
           {"latin.odt", "Cannot read content.xml: stream did not contain valid UTF-8"},
       }) {
    auto r = ex::extract(dir / c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // write_zip throws when encryption is not available. Only the locked case is then skipped, as
  // the four above have already run.
  try {
    fixtures::write_zip(dir / "locked.docx",
                        {{"word/document.xml", fixtures::docx_xml("<w:p/>"), true}});
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "this libzip writes no encrypted entries";
  }
  // An encrypted entry gives the same message as an absent one.
  auto locked = ex::extract(dir / "locked.docx");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(),
            "Document is missing word/document.xml (damaged or password-protected)");
}

TEST_F(Extract, ReadsPdfPagesThroughTheHelper) {
  // The second page has no text and is left out, but the third is still numbered 3. The line-end
  // hyphens show that fix_pdf_text() is applied to the pages.
  write_file(
      dir / "r.pdf",
      support::make_pdf({{{"First page", "exam-", "ple"}}, {}, {{"Third", "Anglo-", "Saxon"}}}));
  auto r = ex::extract(dir / "r.pdf");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].page, 1u);
  EXPECT_EQ((*r)[0].text, "First page\nexample");
  EXPECT_EQ((*r)[1].page, 3u);
  EXPECT_EQ((*r)[1].text, "Third\nAnglo-\nSaxon");

  write_file(dir / "scan.pdf", support::make_pdf({{{}, true}}));
  auto scanned = ex::extract(dir / "scan.pdf");
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error(), "No text found (a scanned PDF? image-only PDFs are not supported)");

  // Only the start of the message is compared, since the reason after it is left open.
  write_file(dir / "junk.pdf", "%PDF-1.4 nothing else");
  auto junk = ex::extract(dir / "junk.pdf");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().starts_with("Could not read this PDF: ")) << junk.error();
}

TEST_F(Extract, AHelperThatDiesOrHangsFailsTheFileOnly) {
  write_file(dir / "r.pdf", support::make_pdf({{{"text"}}}));
  auto crash = dir / "crash";
  // Prints some output before dying, so the test shows that output from a crashed helper is not
  // taken as a result.
  write_file(crash, "#!/bin/sh\nprintf 'P 3\\nabc'\nkill -SEGV $$\n");
  auto hang = dir / "hang";
  // With exec the process started is the sleep itself, with no shell around it. Its 30 seconds far
  // outlast the 300 ms limit below.
  write_file(hang, "#!/bin/sh\nexec sleep 30\n");
  std::filesystem::permissions(crash, std::filesystem::perms::owner_all);
  std::filesystem::permissions(hang, std::filesystem::perms::owner_all);
  // A crash, a timeout and a helper that does not exist end in the same error.
  for (const auto& helper : {crash, hang, dir / "missing"}) {
    ex::pdf::set_helper(helper);
    auto r = ex::pdf::pages(dir / "r.pdf", std::chrono::milliseconds(300));
    ASSERT_FALSE(r) << helper;
    EXPECT_EQ(r.error(), "Could not read this PDF (unsupported or damaged)");
  }
}

// The helper reads untrusted files: a descriptor the program holds is not
// passed on to it.
TEST_F(Extract, TheHelperGetsNoDescriptorOfTheProgram) {
  write_file(dir / "r.pdf", support::make_pdf({{{"text"}}}));
  auto helper = dir / "writes-nine";
  // Were descriptor 9 passed on, the X would land in outside.txt. The exit code makes the read
  // fail in either case, so the file's size is the real check.
  write_file(helper, "#!/bin/sh\necho X >&9\nexit 1\n");
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  const auto outside = dir / "outside.txt";
  write_file(outside, "");
  const int fd = ::open(outside.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // A descriptor made by dup2 has no close-on-exec flag, so it would survive into a started
  // program unless closed there. It must stay open until pages() returns.
  ASSERT_EQ(::dup2(fd, 9), 9); // inheritable, as a descriptor the program was started with
  ex::pdf::set_helper(helper);
  auto r = ex::pdf::pages(dir / "r.pdf", std::chrono::milliseconds(2000));
  ::close(9);
  ::close(fd);
  EXPECT_FALSE(r);
  EXPECT_EQ(std::filesystem::file_size(outside), 0u);
}

} // namespace
