/*
 * Turns control-protocol text into fields and bytes and back. The two splitters track whether they
 * are inside quotes and leave the quote characters in each field, so a quoted value must be
 * separated out before Unquote can decode it. Unquote and HexDecode share one digit parser and
 * reject malformed input as a whole instead of returning a partial result. The functions keep no
 * state between calls.
 */
#include "controlport/text.h"

#include <fmt/format.h>

namespace cloistra::controlport {

std::vector<std::string> SplitQuoted(std::string_view text, char quote, char separator) {
  std::vector<std::string> out;
  std::string field;
  bool inQuotes = false;
  // Byte-wise is the same as character-wise here: in UTF-8 an ASCII quote or
  // separator byte never occurs inside a multi-byte character.
  for (char c : text) {
    // The quote falls through to the append below, which keeps it in the field; only a separator
    // skips that append.
    if (c == quote) {
      inQuotes = !inQuotes;
    } else if (c == separator && !inQuotes) {
      out.push_back(std::move(field));
      field.clear();
      continue;
    }
    field += c;
  }
  // Pushed unconditionally, so empty text gives one empty field and a trailing separator gives a
  // last empty one: "a " becomes "a" and "".
  out.push_back(std::move(field));
  return out;
}

namespace {

// Returns -1 for a non-digit, so callers must test the sign before combining digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point already checked by the caller, since surrogates and values above 0x10FFFF
// are not refused here. Each trailing byte carries six bits: U+20AC gives 0xE0|2, 0x80|2 and
// 0x80|0x2C, that is E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::vector<std::string> SplitFields(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (!quoted && isSpace(c)) {
      // Skipping an empty field is what collapses runs of blanks and ignores leading ones. A field
      // of just two quotes is not empty here, because its quotes were kept.
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::optional<std::string> Unquote(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  std::string_view in = text.substr(1, text.size() - 2);
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // A bare quote here means the string ended early, as in "a"b", so the text is not a single
    // quoted string.
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    // Steps onto the escape letter. If none is left, the backslash had escaped the closing quote,
    // so the string was never closed.
    if (++i == in.size()) return std::nullopt;
    switch (char e = in[i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case '\\': case '"': case '\'': out += e; break;
      case 'x': case 'u': case 'U': {
        std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        // At this point i is on the letter, so in.size() - i - 1 characters follow it. Checking
        // first keeps in[i + k] within bounds.
        if (in.size() - i - 1 < digits) return std::nullopt;
        char32_t v = 0;
        for (std::size_t k = 1; k <= digits; ++k) {
          int d = hexValue(in[i + k]);
          if (d < 0) return std::nullopt;
          v = v * 16 + static_cast<char32_t>(d);
        }
        i += digits;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          appendUtf8(out, v);
        }
        break;
      }
      default: {
        // For octal, i is already on the first digit, so three characters are needed counting from
        // i itself.
        if (e < '0' || e > '7' || in.size() - i < 3) return std::nullopt;
        unsigned v = 0;
        for (std::size_t k = 0; k < 3; ++k) {
          char d = in[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + static_cast<unsigned>(d - '0');
        }
        // Three octal digits reach 511, but the result must fit a byte: \377 is 255 and passes,
        // \400 is 256 and fails.
        if (v > 255) return std::nullopt;
        // Moves to the last digit only; the loop's own increment steps past it.
        i += 2;
        out += static_cast<char>(v);
      }
    }
  }
  return out;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up compare as large values and print as positive octal.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          // Padding to three digits keeps a following digit out of the escape: byte 1 before the
          // character "2" becomes \0012, which Unquote reads as byte 1 and then "2".
          out += fmt::format("\\{:03o}", c);
        }
    }
  }
  return out + "\"";
}

std::string HexEncode(std::span<const std::byte> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::byte b : data) {
    out += kDigits[static_cast<unsigned>(b) >> 4];
    out += kDigits[static_cast<unsigned>(b) & 0xF];
  }
  return out;
}

std::string HexEncode(std::string_view data) { return HexEncode(std::as_bytes(std::span(data.data(), data.size()))); }

Result<std::vector<std::byte>> HexDecode(std::string_view text) {
  std::vector<std::byte> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hexValue(text[i]);
    if (hi < 0) return Fail(Errorf("invalid hex digit at offset {}", i));
    // Tested after the high digit, so a bad final character is reported as a bad digit rather than
    // as an odd length.
    if (i + 1 == text.size()) return Fail(Error("odd length hex string"));
    int lo = hexValue(text[i + 1]);
    if (lo < 0) return Fail(Errorf("invalid hex digit at offset {}", i + 1));
    out.push_back(static_cast<std::byte>(hi * 16 + lo));
  }
  return out;
}

}  // namespace cloistra::controlport
