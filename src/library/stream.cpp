#include "library/stream.h"

#include <algorithm>
#include <array>

#include "library/extract.h"
#include "library/rtf.h"
#include "text/text.h"

namespace library::extract {
namespace {

constexpr auto npos = std::string_view::npos;
// Bytes of a line held before its text so far is given out.
constexpr std::size_t kLineHeld = 1 << 16;
// Bytes an open comment, element or tag may hold while its end is awaited.
// A longer comment or hidden element is passed over as it comes, to be
// dropped once it ends; a longer tag is read as it stands.
constexpr std::size_t kOpenHeld = 8 << 20;
// Bytes kept of a hidden part passed over: enough for its end's start.
constexpr std::size_t kCloseHeld = 64;
// Bytes after an "&" that may still end as an entity.
constexpr std::size_t kEntityHeld = 4096;

constexpr std::array<std::string_view, 5> kHidden = {"script", "style", "head", "svg", "noscript"};

enum class Found { No, Yes, Unknown };

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `name` (lower case) starts at `at` as the patterns' case-blind
// matching reads it, where U+017F folds to "s"; `end` is where it ends.
Found name_at(std::string_view s, std::size_t at, std::string_view name, std::size_t& end) {
  std::size_t j = at;
  for (char c : name) {
    if (j >= s.size()) return Found::Unknown;
    if (lower(s[j]) == c) {
      ++j;
    } else if (c == 's' && s[j] == '\xC5') {
      if (j + 1 >= s.size()) return Found::Unknown;
      if (s[j + 1] != '\xBF') return Found::No;
      j += 2;
    } else {
      return Found::No;
    }
  }
  end = j;
  return Found::Yes;
}

// The end of the first closing tag of a hidden element from `from` on.
Found hidden_close(std::string_view s, std::size_t from, std::size_t& end) {
  for (std::size_t k = s.find("</", from); k != npos; k = s.find("</", k + 1)) {
    for (std::string_view name : kHidden) {
      std::size_t j = 0;
      const Found found = name_at(s, k + 2, name, j);
      if (found == Found::Unknown) return Found::Unknown;
      if (found == Found::No) continue;
      while (j < s.size() &&
             (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\f' || s[j] == '\r'))
        ++j;
      if (j >= s.size()) return Found::Unknown;
      if (s[j] == '>') {
        end = j + 1;
        return Found::Yes;
      }
    }
  }
  return Found::Unknown;
}

// Where a comment or hidden element opens that the text so far does not
// close, as the hidden-element pattern finds them from the left; npos: none.
std::size_t open_hidden(std::string_view s) {
  std::size_t i = 0;
  while ((i = s.find('<', i)) != npos) {
    const std::string_view rest = s.substr(i);
    if (rest.starts_with("<!--")) {
      const std::size_t close = s.find("-->", i + 4);
      if (close == npos) return i;
      i = close + 3;
      continue;
    }
    if (rest.size() < 4 && std::string_view("<!--").starts_with(rest)) return i;
    Found element = Found::No;
    std::size_t end = 0;
    for (std::string_view name : kHidden) {
      const Found found = name_at(s, i + 1, name, end);
      if (found == Found::Yes) {
        element = end >= s.size() ? Found::Unknown : word_char(s[end]) ? Found::No : Found::Yes;
        if (element != Found::No) break;
      } else if (found == Found::Unknown) {
        element = Found::Unknown;
      }
    }
    if (element == Found::Unknown) return i;
    if (element == Found::Yes) {
      std::size_t close = 0;
      if (hidden_close(s, end, close) != Found::Yes) return i;
      i = close;
      continue;
    }
    ++i;
  }
  return npos;
}

// Where a tag opens that the text so far does not close: the first "<"
// after the last ">".
std::size_t open_tag(std::string_view s) {
  const std::size_t last = s.rfind('>');
  const std::size_t open = s.find('<', last == npos ? 0 : last + 1);
  return open == npos ? s.size() : open;
}

// Where an entity may have begun that more text could still finish.
std::size_t open_entity(std::string_view s) {
  const std::size_t amp = s.rfind('&');
  if (amp == npos || s.size() - amp > kEntityHeld) return s.size();
  for (std::size_t j = amp + 1; j < s.size(); ++j)
    if (!word_char(s[j]) && s[j] != '#') return s.size();
  return amp;
}

// `held` cut where `open` says, unless what would wait is longer than `limit`.
std::string take(std::string& held, std::size_t open, std::size_t limit) {
  if (open == npos || held.size() - open > limit) open = held.size();
  std::string piece = held.substr(0, open);
  held.erase(0, open);
  return piece;
}

} // namespace

void Tidy::feed(std::string_view text) {
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    line_.append(text.substr(0, newline));
    if (newline == npos) break;
    end_line(true);
    text.remove_prefix(newline + 1);
  }
  if (line_.size() <= kLineHeld) return;
  // A long line: all but its trailing white space is final.
  std::string_view kept = text::trim_end(line_);
  if (!started_) kept = text::trim(kept);
  if (kept.empty()) {
    if (!started_) line_.clear();
    return;
  }
  const std::size_t end = static_cast<std::size_t>(kept.data() - line_.data()) + kept.size();
  give(kept);
  begun_ = true;
  line_.erase(0, end);
}

void Tidy::give(std::string_view part) {
  if (!begun_ && started_) {
    const std::size_t breaks = std::min<std::size_t>(newlines_, 2);
    out_.append(breaks, '\n');
    chars_ += breaks;
  }
  out_.append(part);
  chars_ += text::char_count(part);
  started_ = true;
  newlines_ = 0;
}

void Tidy::end_line(bool ended) {
  std::string_view kept = text::trim_end(line_);
  if (!started_) kept = text::trim(kept);
  if (!kept.empty()) give(kept);
  line_.clear();
  begun_ = false;
  if (ended && started_) ++newlines_;
}

std::string Tidy::finish() {
  end_line(false);
  return std::move(out_);
}

struct Stripper::Html {
  enum class Hidden { None, Comment, Element };
  Hidden passing = Hidden::None; // inside a hidden part too long to hold
  std::string source;            // not yet past the hidden-element pass
  std::string blocks;            // past it, block tags not yet made line breaks
  std::string tags;              // past that, tags not yet removed
  std::string text;              // past those, entities not yet decoded
};

struct Stripper::Rtf {
  RtfStream reader;
};

Stripper::Stripper(Kind kind, std::size_t budget) : kind_(kind), budget_(budget) {
  if (kind == Kind::Html)
    html_ = std::make_unique<Html>();
  else
    rtf_ = std::make_unique<Rtf>();
}

Stripper::~Stripper() = default;

bool Stripper::full() const {
  return tidy_.chars() > budget_;
}

void Stripper::feed(std::string_view text) {
  if (full()) return;
  if (kind_ == Kind::Html)
    html(text, false);
  else
    tidy_.feed(rtf_->reader.feed(text));
}

std::string Stripper::finish() {
  if (!full()) {
    if (kind_ == Kind::Html)
      html({}, true);
    else
      tidy_.feed(rtf_->reader.feed({}, true));
  }
  return tidy_.finish();
}

namespace {

// Passes over the hidden part being skipped: true once its end has come,
// the source then starting after it.
bool pass_hidden(std::string& source, bool comment, bool last) {
  std::size_t end = npos;
  if (comment) {
    if (const std::size_t close = source.find("-->"); close != npos) end = close + 3;
  } else if (std::size_t close = 0; hidden_close(source, 0, close) == Found::Yes) {
    end = close;
  }
  if (end != npos) {
    source.erase(0, end);
    return true;
  }
  // Unclosed at the end it stays dropped, unlike a short one.
  if (last)
    source.clear();
  else if (source.size() > kCloseHeld)
    source.erase(0, source.size() - kCloseHeld);
  return false;
}

} // namespace

void Stripper::html(std::string_view text, bool last) {
  using Hidden = Html::Hidden;
  Html& h = *html_;
  h.source.append(text);
  if (h.passing != Hidden::None && pass_hidden(h.source, h.passing == Hidden::Comment, last))
    h.passing = Hidden::None;
  if (h.passing == Hidden::None) {
    const std::size_t open = last ? npos : open_hidden(h.source);
    if (open != npos && h.source.size() - open > kOpenHeld) {
      // Dropped as the pattern drops it once it closes: one space.
      h.blocks += drop_hidden(h.source.substr(0, open));
      h.blocks += ' ';
      h.passing = h.source.compare(open, 4, "<!--") == 0 ? Hidden::Comment : Hidden::Element;
      h.source.erase(0, open + 4); // its end comes after "<!--" or the element's name
      if (pass_hidden(h.source, h.passing == Hidden::Comment, last)) h.passing = Hidden::None;
    } else {
      h.blocks += drop_hidden(take(h.source, open, npos));
    }
  }
  h.tags += break_blocks(take(h.blocks, last ? npos : open_tag(h.blocks), kOpenHeld));
  h.text += strip_tags(take(h.tags, last ? npos : open_tag(h.tags), kOpenHeld));
  tidy_.feed(decode_entities(take(h.text, last ? npos : open_entity(h.text), kEntityHeld)));
}

} // namespace library::extract
