// Codecs for what a server sends in its response header block: the lines
// as libcurl hands them over, and the file name that a Content-Disposition
// header suggests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cloistra::download {

// One line of a header block, line end included or not.
struct HeaderLine {
  enum Kind {
    kStatus,  // "HTTP/1.1 200 OK": status is the code, 0 when unreadable
    kField,   // "Name: value": name and value, value without surrounding blanks
    kEnd,     // the empty line that ends the block
    kOther,   // anything else, ignored
  } kind = kOther;
  int status = 0;
  std::string_view text;  // the line without its line end
  std::string_view name, value;
};
HeaderLine ParseHeaderLine(std::string_view line);

// A Content-Length value: a decimal number, nothing else; none otherwise.
std::optional<int64_t> ParseContentLength(std::string_view value);

// The "filename" parameter of a Content-Disposition value such as
// `attachment; filename="a.tar.xz"` (quoted or bare; the extended form
// filename*=UTF-8''a%20b is preferred when both are given). None when the
// value does not parse or has no such parameter. The name is returned as
// sent: callers strip any directory part.
std::optional<std::string> DispositionFilename(std::string_view value);

}  // namespace cloistra::download
