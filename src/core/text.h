// Small text helpers for parsers of line- and field-based input.
#pragma once

#include <string>
#include <string_view>

namespace cloistra {

// `s` without the white space (" \t\n\v\f\r") at either end.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// ASCII's case mapping; every other byte is left as it is. Keywords, header
// and parameter names, schemes and hex digits are ASCII, and so is their
// case: the C library's tolower, toupper and strcasecmp follow the process's
// locale, which the toolkit sets from the user's environment, and under a
// Turkish one "I" and "i" are not each other's case.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// Whether `a` and `b` are the same but for the case of ASCII letters.
constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace cloistra
