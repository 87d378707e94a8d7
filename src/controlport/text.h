// Small text codecs of the control protocol: quoted-field splitting,
// unquoting of the daemon's C-style quoted strings, and hex.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace cloistra::controlport {

// Splits `text` at `separator` outside quotes; each `quote` toggles the
// in-quotes state and stays in the field. Two separators in a row give an
// empty field; a text without separators is one field. No escapes.
std::vector<std::string> SplitQuoted(std::string_view text, char quote, char separator);

// Splits `text` at runs of white space outside double quotes; the quotes
// stay in the fields and empty fields are dropped. An unclosed quote runs to
// the end.
std::vector<std::string> SplitFields(std::string_view text);

// Decodes a double-quoted string with backslash escapes (\n \t \r \\ \" \'
// \a \b \f \v, \xHH, three-digit octal, \uXXXX, \UXXXXXXXX). Nullopt when
// the text is not exactly one well-formed quoted string.
std::optional<std::string> Unquote(std::string_view text);

// `text` as one double-quoted string of printable ASCII that Unquote turns
// back into it: a quote and a backslash escaped, CR, LF and tab by name, any
// other byte outside printable ASCII in three octal digits.
std::string Quote(std::string_view text);

// Lower-case hex digits of the bytes.
std::string HexEncode(std::span<const std::byte> data);
std::string HexEncode(std::string_view data);

// Decodes hex digits of either case.
Result<std::vector<std::byte>> HexDecode(std::string_view text);

}  // namespace cloistra::controlport
