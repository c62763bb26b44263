// Character classes and percent-encode sets of the URL Standard, shared by
// the basic parser and its host parser. A byte above 0x7F falls in every
// percent-encode set, so encoding bytes one by one gives the Standard's
// result for UTF-8 input.
#pragma once

#include <string>
#include <string_view>

namespace net::whatwg {

inline bool alpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
inline bool hex(unsigned char c) {
  return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline int hex_value(unsigned char c) {
  if (digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

inline bool c0_set(unsigned char c) {
  return c < 0x20 || c > 0x7E;
}
inline bool fragment_set(unsigned char c) {
  return c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
inline bool query_set(unsigned char c) {
  return c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
inline bool special_query_set(unsigned char c) {
  return query_set(c) || c == '\'';
}
inline bool path_set(unsigned char c) {
  return query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
inline bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= ']') || c == '|';
}

// Appends `c`, percent-encoded when it is in the set.
inline void encode(std::string& out, unsigned char c, bool (*in_set)(unsigned char)) {
  if (!in_set(c)) {
    out += static_cast<char>(c);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

} // namespace net::whatwg
