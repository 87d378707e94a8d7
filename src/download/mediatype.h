// The part of media-type parsing the download client needs: the file name
// that a Content-Disposition header suggests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cloistra::download {

// The "filename" parameter of a Content-Disposition value such as
// `attachment; filename="a.tar.xz"` (quoted or bare; the extended form
// filename*=UTF-8''a%20b is preferred when both are given). None when the
// value does not parse or has no such parameter. The name is returned as
// sent: callers strip any directory part.
std::optional<std::string> DispositionFilename(std::string_view value);

}  // namespace cloistra::download
