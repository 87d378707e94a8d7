/*
 * Turns raw HTTP response header text into typed values. A line is classified first, and a field's
 * value can then go to the length parser or the file name parser. The file name parser moves one
 * view along its input: the small helpers take that view by reference and cut off what they
 * consumed, so each step starts where the last stopped. Malformed input gives an empty optional or
 * the fallback kind, not an exception.
 */
#include "download/headers.h"

#include <charconv>
#include <map>

#include "core/text.h"

namespace cloistra::download {

// The views in the result point into the caller's buffer, so they are valid only as long as that
// buffer is.
HeaderLine ParseHeaderLine(std::string_view line) {
  HeaderLine h;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  h.text = line;
  if (line.empty()) {
    h.kind = HeaderLine::kEnd;
    return h;
  }
  if (line.starts_with("HTTP/")) {
    h.kind = HeaderLine::kStatus;
    auto sp = line.find(' ');
    // Three characters must follow the space: for "HTTP/2 200" the space is at 6 and the size is
    // 10, which just passes. Text such as "2x0" or "099" leaves the status at 0.
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      std::string_view code = line.substr(sp + 1, 3);
      int v = 0;
      auto [end, ec] = std::from_chars(code.data(), code.data() + 3, v);
      if (ec == std::errc() && end == code.data() + 3 && v >= 100) h.status = v;
    }
    return h;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return h;
  h.kind = HeaderLine::kField;
  h.name = line.substr(0, colon);
  std::string_view v = line.substr(colon + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  h.value = v;
  return h;
}

std::optional<int64_t> ParseContentLength(std::string_view value) {
  // from_chars accepts a minus sign, so the first character must be a digit. Overflow shows up in
  // ec, and trailing text such as "12 " in end.
  if (value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return v;
}
namespace {

// The characters *, ' and % pass, so "filename*" and an unquoted UTF-8''a%20b are each read as one
// token.
bool isTokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

std::string_view token(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// The caller must have seen the opening quote. A backslash makes the next character literal, so \"
// does not end the string; input that ends before the closing quote gives none.
std::optional<std::string> quoted(std::string_view& s) {
  s.remove_prefix(1);  // the opening quote
  std::string out;
  while (!s.empty()) {
    char c = s.front();
    s.remove_prefix(1);
    if (c == '"') return out;
    if (c == '\\') {
      if (s.empty()) return std::nullopt;
      c = s.front();
      s.remove_prefix(1);
    }
    out += c;
  }
  return std::nullopt;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = AsciiLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// charset'language'percent-encoded, for the charsets that need no conversion.
std::optional<std::string> extended(std::string_view v) {
  auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string_view charset = v.substr(0, q1);
  if (!EqualFoldASCII(charset, "utf-8") && !EqualFoldASCII(charset, "us-ascii")) return std::nullopt;
  std::string out;
  for (size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    // Both hex digits must exist. In "a%20b" the % is at 1 and 3 < 5 holds; 2 and 0 give 32, a
    // space, and the loop goes on at "b".
    if (i + 2 >= v.size()) return std::nullopt;
    int hi = hexValue(v[i + 1]), lo = hexValue(v[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::string> DispositionFilename(std::string_view s) {
  skipSpace(s);
  if (token(s).empty()) return std::nullopt;
  if (!s.empty() && s.front() == '/') {
    s.remove_prefix(1);
    if (token(s).empty()) return std::nullopt;
  }
  std::map<std::string, std::string> params;
  for (;;) {
    skipSpace(s);
    if (s.empty()) break;
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
    skipSpace(s);
    if (s.empty()) break;  // a trailing ";" is tolerated
    // Lower-casing makes "FileName" and "filename" one key, for the lookups and for the duplicate
    // check.
    std::string name = AsciiLower(token(s));
    if (name.empty()) return std::nullopt;
    skipSpace(s);
    if (s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    skipSpace(s);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      auto q = quoted(s);
      if (!q) return std::nullopt;
      value = *q;
    } else {
      value = std::string(token(s));
      if (value.empty()) return std::nullopt;
    }
    if (!params.emplace(name, value).second) return std::nullopt;  // duplicate parameter
  }
  // An extended value with another charset or a broken escape falls through to the plain
  // parameter.
  if (auto it = params.find("filename*"); it != params.end()) {
    if (auto v = extended(it->second)) return v;
  }
  if (auto it = params.find("filename"); it != params.end()) return it->second;
  return std::nullopt;
}

}  // namespace cloistra::download
