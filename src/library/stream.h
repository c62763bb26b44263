// HTML and RTF sources turned into tidied text a block at a time, so that a
// large source is never held whole: each stage carries into the next block
// only what a block's end leaves open (a comment, a dropped element, a tag,
// an entity, an RTF group's state, a line being tidied).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace library::extract {

// The first two steps of html_text, for a piece of whole matches: hidden
// elements and comments become a space, block tags a line break.
std::string drop_hidden(std::string text);
std::string break_blocks(std::string text);

// tidy() of the text fed so far, given as it becomes final: lines whose end
// has come, runs of empty lines kept to one, and both ends trimmed.
class Tidy {
public:
  void feed(std::string_view text);
  // The tidied text; nothing may be fed after it.
  std::string finish();
  // Characters given out so far.
  std::size_t chars() const { return chars_; }

private:
  void end_line(bool ended);
  void give(std::string_view part);
  std::string out_;
  std::string line_;         // the current line's bytes not given out yet
  bool begun_ = false;       // part of the current line was given out
  bool started_ = false;     // some text was given out
  std::size_t newlines_ = 0; // line ends since the last text given out
  std::size_t chars_ = 0;
};

// Decoded text of an HTML or RTF source, fed in pieces of valid UTF-8, to
// the text html_text() or tidy(rtf()) gives for the whole source. Once the
// text holds more than `budget` characters, later pieces are not read.
class Stripper {
public:
  enum class Kind { Html, Rtf };
  Stripper(Kind kind, std::size_t budget);
  ~Stripper();
  void feed(std::string_view text);
  std::string finish();
  // Enough text for the budget: what follows cannot change its start.
  bool full() const;

private:
  void html(std::string_view text, bool last);
  Kind kind_;
  std::size_t budget_;
  Tidy tidy_;
  struct Html;
  std::unique_ptr<Html> html_;
  struct Rtf;
  std::unique_ptr<Rtf> rtf_;
};

} // namespace library::extract
