// Small text helpers for parsers of line- and field-based input.
#pragma once

#include <string_view>

namespace cloistra {

// `s` without the white space (" \t\n\v\f\r") at either end.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace cloistra
