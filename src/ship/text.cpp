/*
 * Produces the commit message and pull request texts in one of two ways. from_template builds them
 * from the input alone, while prompt writes a request for a model and parse reads the reply. parse
 * recognises the headings that prompt spells out, so the two must change together. Both ways limit
 * titles with clip and take their test section from how_to_test. No state is kept between calls.
 */
#include "ship/text.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "text/text.h"
#include "types/record.h"

namespace ship::text {
namespace record = types::record;
namespace {

constexpr auto kDraftFields = std::tuple{
    record::required("commit_message", &Draft::commit_message),
    record::required("pr_title", &Draft::pr_title),
    record::required("pr_body", &Draft::pr_body),
    record::required("source", &Draft::source),
    record::nullable("note", &Draft::note),
};

std::string trimmed(std::string_view text) {
  return std::string(::text::trim(text));
}

// The separator depends on whether anything has been written, so no newline leads the result: "a"
// and "b" with prefix "- " and a backtick quote give "- `a`" and "- `b`" on two lines.
std::string joined_lines(const std::vector<std::string>& lines, std::string_view prefix,
                         std::string_view quote) {
  std::string out;
  for (const auto& line : lines)
    out += fmt::format("{}{}{}{}{}", out.empty() ? "" : "\n", prefix, quote, line, quote);
  return out;
}

// Trims, drops backticks and double quotes at both ends, trims again.
std::string tidy_title(std::string_view text) {
  std::string_view inner = ::text::trim(text);
  inner = ::text::ascii_trim(inner, "`\"");
  return trimmed(inner);
}

} // namespace

types::Json to_json(const Draft& draft) {
  return record::write(draft, kDraftFields);
}

// Lengths count characters, not bytes. With max 10, "one two three four" is first cut to 9
// characters, "one two t", which leaves room for the ellipsis; the space after 7 characters lies
// past half the limit, so the result is "one two…".
std::string clip(std::string_view text, std::size_t max) {
  const auto words = ::text::words(text);
  std::string whole = fmt::format("{}", fmt::join(words, " "));
  if (::text::char_count(whole) <= max) return whole;
  // max is unsigned, so max - 1 below would wrap around at zero.
  if (max == 0) return {};
  std::string_view piece = ::text::first_chars(whole, max - 1);
  // An early space is ignored because cutting there would lose most of the title; a long word is
  // then split instead.
  if (const auto space = piece.rfind(' ');
      space != std::string_view::npos && ::text::char_count(piece.substr(0, space)) > max / 2)
    piece = piece.substr(0, space);
  // Keeps punctuation from standing right before the ellipsis.
  while (!piece.empty() && std::string_view(",.-:;").find(piece.back()) != std::string_view::npos)
    piece.remove_suffix(1);
  return std::string(piece) + "…";
}

// An empty list still yields the heading, so both callers here check the list first.
std::string how_to_test(const std::vector<std::string>& commands) {
  return "## How to test\n" + joined_lines(commands, "- ", "`");
}

Draft from_template(const TextIn& input, std::optional<std::string> note) {
  std::string subject = clip(input.task, kTitleLimit);
  // A task without words leaves clip nothing to return, yet the message and title need a subject.
  if (subject.empty()) subject = "Update project";
  const std::string summary = trimmed(input.summary);

  // Blank lines separate the parts because git takes the first paragraph as the subject. An empty
  // summary or file list adds no gap.
  std::string message = subject;
  if (!summary.empty()) message += "\n\n" + summary;
  if (!input.files.empty()) message += "\n\nFiles:\n" + joined_lines(input.files, "- ", "");

  std::string body = summary.empty() ? std::string() : summary + "\n\n";
  body += "## Changes";
  if (!input.files.empty()) body += "\n" + joined_lines(input.files, "- ", "`");
  if (!input.checks.empty()) body += "\n\n" + how_to_test(input.checks);

  return {.commit_message = std::move(message),
          .pr_title = subject,
          .pr_body = std::move(body),
          .source = "template",
          .note = std::move(note)};
}

// Empty inputs keep their headings with a blank line below, so the layout stays the same. Withheld
// files appear by name only.
std::string prompt(const TextIn& input) {
  const std::vector<std::string> lines = {
      "Write a git commit message and a pull request for this change.",
      "",
      "Reply in exactly this plain-text format, with nothing else:",
      "SUBJECT: <conventional-commit subject, imperative, under 72 characters>",
      "BODY:",
      "<commit body: what and why, a few lines>",
      "PR TITLE: <pull request title, under 72 characters>",
      "PR BODY:",
      "<pull request description with a \"## Changes\" bullet list>",
      "",
      "TASK:",
      trimmed(input.task),
      "",
      "AGENT SUMMARY:",
      trimmed(input.summary),
      "",
      "FILES:",
      joined_lines(input.files, "", ""),
      "",
      "DIFF STAT:",
      input.diff_stat,
      "",
      "DIFF (cut):",
      input.diff,
      "",
      "FILES WHOSE CONTENTS ARE WITHHELD (names only):",
      joined_lines(input.withheld, "", ""),
  };
  return fmt::format("{}\n", fmt::join(lines, "\n"));
}

// Reads line by line, with `section` remembering which body an unlabelled line belongs to. Lines
// before the first heading, or after a subject or title line, are dropped.
std::optional<Draft> parse(std::string_view reply, const std::vector<std::string>& checks) {
  enum class Section { None, Subject, Body, Title, PrBody };
  Section section = Section::None;
  std::string subject, body, title, pr_body;
  auto after = [](std::string_view line, std::string_view head) {
    return trimmed(line.substr(head.size()));
  };
  std::string_view rest = reply;
  while (true) {
    const auto end = rest.find('\n');
    // Without a newline `end` is npos and substr takes the remainder, so an unterminated last line
    // is still read before the loop breaks.
    std::string_view line = rest.substr(0, end);
    line = ::text::trim_end(line); // also drops the "\r" of a "\r\n" break
    if (line.starts_with("SUBJECT:")) {
      // A repeated subject replaces the earlier one, while repeated body headings add to their
      // text.
      subject = after(line, "SUBJECT:");
      section = Section::Subject;
    } else if (::text::trim(line) == "BODY:" || line.starts_with("BODY:")) {
      // Text on the heading's own line is kept: "BODY: Fix x" starts the body with "Fix x". An
      // indented heading counts only when it stands alone.
      if (line.starts_with("BODY:")) body += after(line, "BODY:");
      section = Section::Body;
    } else if (line.starts_with("PR TITLE:")) {
      title = after(line, "PR TITLE:");
      section = Section::Title;
    } else if (::text::trim(line) == "PR BODY:" || line.starts_with("PR BODY:")) {
      if (line.starts_with("PR BODY:")) pr_body += after(line, "PR BODY:");
      section = Section::PrBody;
    } else if (section == Section::Body) {
      body += fmt::format("\n{}", line);
    } else if (section == Section::PrBody) {
      pr_body += fmt::format("\n{}", line);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // Quotes go before clipping, so they use up none of the limit and a closing quote is not lost
  // behind the ellipsis.
  subject = clip(tidy_title(subject), kTitleLimit);
  title = clip(tidy_title(title), kTitleLimit);
  if (subject.empty() || ::text::trim(pr_body).empty()) return std::nullopt;

  Draft draft;
  draft.commit_message = subject;
  if (const std::string text = trimmed(body); !text.empty()) draft.commit_message += "\n\n" + text;
  draft.pr_body = trimmed(pr_body);
  // The search ignores ASCII case and accepts the phrase anywhere in the body, so a section the
  // model wrote is not doubled.
  if (!checks.empty() &&
      ::text::ascii_lower(draft.pr_body).find("how to test") == std::string::npos)
    draft.pr_body += "\n\n" + how_to_test(checks);
  // A missing title does not reject the reply; the subject stands in for it.
  draft.pr_title = title.empty() ? subject : title;
  draft.source = "model";
  return draft;
}

} // namespace ship::text
